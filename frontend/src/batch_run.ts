// The state of one batch run as its events arrive, kept apart from the screen so
// that a run started on the batches tab goes on, and shows again, when the user
// leaves the tab and comes back.

import type { BatchEvent } from "./types";

export type RunDocStatus = "queued" | "working" | "completed" | "failed" | "cancelled";

export interface RunDoc {
  docId: string;
  filename: string;
  status: RunDocStatus;
  stage: string;
  entitiesFound: number;
  ambiguous: number;
  error: string | null;
}

export type RunEnd = "completed" | "partial_failed" | "cancelled" | "interrupted";

export interface RunState {
  batchId: string | null;
  total: number;
  done: number;
  failed: number;
  percent: number;
  /** In the order the server reports them (the order asked for). */
  docs: RunDoc[];
  /** Null while the run goes on. */
  end: RunEnd | null;
  /** Why the run was interrupted (connection lost, refusal). */
  message: string | null;
  cancelRequested: boolean;
}

export function initialRun(docs: { docId: string; filename: string }[]): RunState {
  return {
    batchId: null, total: docs.length, done: 0, failed: 0, percent: 0, end: null, message: null,
    cancelRequested: false,
    docs: docs.map((d) => ({ ...d, status: "queued", stage: "", entitiesFound: 0, ambiguous: 0, error: null })),
  };
}

function withDoc(state: RunState, docId: string, change: (d: RunDoc) => RunDoc, filename?: string): RunDoc[] {
  // A document listed twice is worked on twice: the server reports both under the
  // first entry, so the first one not yet finished takes the news.
  const i = state.docs.findIndex((d) => d.docId === docId && (d.status === "queued" || d.status === "working"));
  const j = i !== -1 ? i : state.docs.findIndex((d) => d.docId === docId);
  if (j === -1) {
    return [...state.docs, change({ docId, filename: filename ?? docId, status: "queued", stage: "", entitiesFound: 0,
      ambiguous: 0, error: null })];
  }
  return state.docs.map((d, k) => (k === j ? change(d) : d));
}

/** The state after one event; events of another batch are ignored. */
export function applyBatchEvent(state: RunState, e: BatchEvent): RunState {
  if (state.batchId !== null && e.batch_id !== state.batchId) return state;
  switch (e.event) {
    case "batch.started": {
      const uploaded = e.uploaded_doc_ids;
      // An upload learns its document identifiers only now; the files were listed by name.
      const docs = uploaded && uploaded.length === state.docs.length
        ? state.docs.map((d, i) => ({ ...d, docId: uploaded[i] }))
        : state.docs;
      return { ...state, batchId: e.batch_id, total: e.total_documents, docs };
    }
    case "document.started":
      return { ...state, docs: withDoc(state, e.doc_id, (d) => ({ ...d, filename: e.filename, status: "working",
        stage: "Reading the text" }), e.filename) };
    case "document.stage_changed":
      return { ...state, docs: withDoc(state, e.doc_id, (d) => ({ ...d, stage: e.stage_label })) };
    case "document.completed":
      return { ...state, docs: withDoc(state, e.doc_id, (d) => ({ ...d, status: "completed", stage: "",
        entitiesFound: e.entities_found, ambiguous: e.ambiguous_count })) };
    case "document.failed":
      return { ...state, docs: withDoc(state, e.doc_id, (d) => ({ ...d, status: "failed", stage: "",
        error: e.error })) };
    case "batch.progress":
      return { ...state, total: e.total_documents, done: e.completed_documents, failed: e.failed_documents,
        percent: e.percent };
    case "batch.completed":
      return { ...state, end: "completed", percent: 100, done: e.completed_documents, failed: 0 };
    case "batch.partial_failed":
      return { ...state, end: "partial_failed", percent: 100, done: e.completed_documents, failed: e.failed_documents };
    case "batch.cancelled":
      return { ...state, end: "cancelled", docs: state.docs.map((d) => (d.status === "queued"
        ? { ...d, status: "cancelled" } : d)) };
  }
  return state;
}

/** A run whose stream ended without a last event (connection lost, server stopped). */
export function interruptRun(state: RunState, message: string): RunState {
  return state.end !== null ? state : { ...state, end: "interrupted", message };
}

/** One line on where the run stands. */
export function runSummary(s: RunState): string {
  const n = (k: number, one: string, many: string) => `${k} ${k === 1 ? one : many}`;
  const finished = s.done + s.failed;
  switch (s.end) {
    case null:
      if (s.cancelRequested) return `Stopping after the current document… ${finished} of ${s.total} done.`;
      return `${finished} of ${s.total} done`;
    case "completed":
      return `All ${n(s.total, "document", "documents")} scanned.`;
    case "partial_failed":
      return `${s.done} scanned, ${n(s.failed, "document", "documents")} could not be scanned.`;
    case "cancelled":
      return `Cancelled: ${s.done} of ${s.total} scanned before the stop.`;
    case "interrupted":
      return `The run was interrupted after ${finished} of ${s.total}. ${s.message ?? ""}`.trim();
  }
}

/**
 * How full the run's bar is: null (moving) until the first document is done, the server's
 * percent while it runs, full once it finished, and for a run cancelled or cut short only the
 * share of documents it got through, never full.
 */
export function barPercent(s: RunState): number | null {
  if (s.end === null) return s.done + s.failed === 0 ? null : s.percent;
  if (s.end === "cancelled" || s.end === "interrupted") return s.total > 0 ? ((s.done + s.failed) / s.total) * 100 : 0;
  return 100;
}
