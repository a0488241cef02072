import { describe, expect, it } from "vitest";
import { applyBatchEvent, barPercent, initialRun, interruptRun, runSummary, type RunState } from "./batch_run";
import type { BatchEvent } from "./types";

const ts = "2026-12-15T10:00:00+00:00";
const ev = (e: Record<string, unknown>) => ({ ts, batch_id: "b1", ...e }) as BatchEvent;

function run(state: RunState, events: Record<string, unknown>[]): RunState {
  return events.reduce((s, e) => applyBatchEvent(s, ev(e)), state);
}

describe("a batch run", () => {
  it("follows two documents where the second has no text, ending partly failed", () => {
    const s = run(initialRun([{ docId: "a", filename: "A.pdf" }, { docId: "b", filename: "B.txt" }]), [
      { event: "batch.started", total_documents: 2 },
      { event: "document.started", doc_id: "a", filename: "A.pdf" },
      { event: "document.stage_changed", doc_id: "a", stage: "detecting", stage_label: "Detecting sensitive information" },
      { event: "document.completed", doc_id: "a", entities_found: 7, ambiguous_count: 2 },
      { event: "batch.progress", total_documents: 2, completed_documents: 1, failed_documents: 0, percent: 50 },
      { event: "document.started", doc_id: "b", filename: "B.txt" },
      { event: "document.failed", doc_id: "b", error: "Document has no extractable text", recoverable: false },
      { event: "batch.progress", total_documents: 2, completed_documents: 1, failed_documents: 1, percent: 100 },
      { event: "batch.partial_failed", total_documents: 2, completed_documents: 1, failed_documents: 1,
        failed_document_ids: ["b"], error_summaries: ["Document has no extractable text"] },
    ]);
    expect(s.batchId).toBe("b1");
    expect(s.docs.map((d) => [d.docId, d.status, d.entitiesFound, d.ambiguous, d.error])).toEqual([
      ["a", "completed", 7, 2, null],
      ["b", "failed", 0, 0, "Document has no extractable text"],
    ]);
    expect(s.end).toBe("partial_failed");
    expect(runSummary(s)).toBe("1 scanned, 1 document could not be scanned.");
  });

  it("marks the documents not reached as cancelled", () => {
    let s = initialRun([{ docId: "a", filename: "A" }, { docId: "b", filename: "B" }, { docId: "c", filename: "C" }]);
    s = run(s, [
      { event: "batch.started", total_documents: 3 },
      { event: "document.started", doc_id: "a", filename: "A" },
    ]);
    s = { ...s, cancelRequested: true };
    expect(runSummary(s)).toBe("Stopping after the current document… 0 of 3 done.");
    s = run(s, [
      { event: "document.completed", doc_id: "a", entities_found: 1, ambiguous_count: 0 },
      { event: "batch.progress", total_documents: 3, completed_documents: 1, failed_documents: 0, percent: 33 },
      { event: "batch.cancelled", completed_before_cancel: 1 },
    ]);
    expect(s.docs.map((d) => d.status)).toEqual(["completed", "cancelled", "cancelled"]);
    expect(runSummary(s)).toBe("Cancelled: 1 of 3 scanned before the stop.");
  });

  it("takes the identifiers of uploaded files from the start event", () => {
    const s = run(initialRun([{ docId: "upload-0", filename: "x.txt" }, { docId: "upload-1", filename: "y.pdf" }]), [
      { event: "batch.started", total_documents: 2, uploaded_doc_ids: ["d1", "d2"] },
      { event: "document.started", doc_id: "d2", filename: "y.pdf" },
    ]);
    expect(s.docs.map((d) => [d.docId, d.filename, d.status])).toEqual([["d1", "x.txt", "queued"],
      ["d2", "y.pdf", "working"]]);
  });

  it("reports a document asked for twice under each of its two entries", () => {
    const s = run(initialRun([{ docId: "a", filename: "A" }, { docId: "a", filename: "A" }]), [
      { event: "batch.started", total_documents: 2 },
      { event: "document.started", doc_id: "a", filename: "A" },
      { event: "document.completed", doc_id: "a", entities_found: 3, ambiguous_count: 0 },
      { event: "document.started", doc_id: "a", filename: "A" },
    ]);
    expect(s.docs.map((d) => d.status)).toEqual(["completed", "working"]);
  });

  it("ignores other batches' events and keeps a finished state when the stream then breaks", () => {
    let s = run(initialRun([{ docId: "a", filename: "A" }]), [{ event: "batch.started", total_documents: 1 }]);
    s = applyBatchEvent(s, { ...ev({ event: "batch.cancelled", completed_before_cancel: 0 }), batch_id: "other" });
    expect(s.end).toBeNull();
    s = interruptRun(s, "The connection to the server was lost during processing.");
    expect(s.end).toBe("interrupted");
    expect(runSummary(s)).toBe("The run was interrupted after 0 of 1. The connection to the server was lost during "
      + "processing.");
    const done = run(initialRun([]), [{ event: "batch.completed", total_documents: 0, completed_documents: 0,
      failed_documents: 0 }]);
    expect(interruptRun(done, "x").end).toBe("completed");
  });
});

describe("the run's bar", () => {
  const three = () => initialRun([{ docId: "a", filename: "A" }, { docId: "b", filename: "B" }, { docId: "c", filename: "C" }]);
  it("shows a cancelled run as far as it got, never full", () => {
    const s = run(three(), [
      { event: "batch.started", total_documents: 3 },
      { event: "document.started", doc_id: "a", filename: "A" },
      { event: "document.completed", doc_id: "a", entities_found: 1, ambiguous_count: 0 },
      { event: "batch.progress", total_documents: 3, completed_documents: 1, failed_documents: 0, percent: 33 },
      { event: "batch.cancelled", completed_before_cancel: 1 },
    ]);
    expect(s.end).toBe("cancelled");
    expect(barPercent(s)).toBeCloseTo(100 / 3);
    expect(runSummary(s)).toMatch(/^Cancelled/);
  });
  it("moves before the first document, follows the server's percent, and fills when done", () => {
    expect(barPercent(three())).toBeNull();
    const s = run(three(), [
      { event: "batch.started", total_documents: 3 },
      { event: "document.completed", doc_id: "a", entities_found: 1, ambiguous_count: 0 },
      { event: "batch.progress", total_documents: 3, completed_documents: 1, failed_documents: 0, percent: 33 },
    ]);
    expect(barPercent(s)).toBe(33);
    expect(barPercent(interruptRun(s, "lost"))).toBeCloseTo(100 / 3);
    expect(barPercent(run(s, [{ event: "batch.completed", total_documents: 3, completed_documents: 3 }]))).toBe(100);
  });
});
