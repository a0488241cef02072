// The batches tab of a matter: run detection over chosen documents, or over new
// files added on the spot, follow each document, cancel, open the results, and
// look back at past batches.

import { api, isAbort } from "../api";
import { toolsApi, type BatchManifest } from "../api_tools";
import { applyBatchEvent, barPercent, initialRun, interruptRun, runSummary, type RunDoc, type RunState } from "../batch_run";
import { formatBytes, formatCount, formatDateTime, plural } from "../format";
import { href } from "../router";
import type { BatchEvent, DocumentRecord } from "../types";
import { actionButton, h, replace } from "../ui/dom";
import { dropZone } from "../ui/files";
import { ErrorSlot, ProgressBar, errorMessage, notice, toast } from "../ui/feedback";
import { PAGE_LOOKUPS, pagesCell } from "./documents";

/**
 * A run in progress. It lives beside the screen, not in it: leaving the tab
 * keeps reading the stream (so the batch goes on), and coming back shows it again.
 */
class LiveRun {
  state: RunState;
  private readonly listeners = new Set<() => void>();

  constructor(docs: { docId: string; filename: string }[]) {
    this.state = initialRun(docs);
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  set(state: RunState): void {
    this.state = state;
    for (const l of this.listeners) l();
  }
}

const liveRuns = new Map<string, LiveRun>();

function startRun(matterId: string, docs: { docId: string; filename: string }[],
                  stream: (onEvent: (e: BatchEvent) => void) => Promise<unknown>): LiveRun {
  const run = new LiveRun(docs);
  liveRuns.set(matterId, run);
  stream((e) => run.set(applyBatchEvent(run.state, e)))
    .then(() => run.set(interruptRun(run.state, "The server ended the run without saying how it went.")))
    .catch((err) => { if (!isAbort(err)) run.set(interruptRun(run.state, errorMessage(err))); });
  return run;
}

const STATUS_LABELS: Record<string, string> = {
  queued: "Waiting", running: "Running", extracting: "Reading", detecting: "Detecting", working: "Working",
  completed: "Done", partial_failed: "Done with failures", failed: "Failed", cancelled: "Cancelled",
  interrupted: "Interrupted",
};
const statusLabel = (s: string) => STATUS_LABELS[s] ?? s;
const statusBadge = (s: string) => h("span", { class: `badge badge-batch-${s}` }, statusLabel(s));

export function batchesTab(matterId: string, onCountsChanged: () => void): { el: HTMLElement; dispose: () => void } {
  const errors = new ErrorSlot();
  let docs: DocumentRecord[] = [];
  const docName = (id: string) => docs.find((d) => d.doc_id === id)?.filename ?? `${id.slice(0, 8)}…`;
  const docLink = (id: string, name?: string) =>
    h("a", { class: "strong-link", href: href({ name: "document", matterId, docId: id }) }, name ?? docName(id));

  // --- choosing what to run -------------------------------------------------
  const chooserHost = h("div", { class: "stack" }, h("p", { class: "muted" }, "Loading documents…"));
  const checks = new Map<string, HTMLInputElement>();
  const runButton = h("button", { type: "button", class: "btn-primary" }, "Run detection");
  runButton.addEventListener("click", () => runChosen());

  function updateRunButton() {
    const n = [...checks.values()].filter((c) => c.checked).length;
    runButton.textContent = n === 0 ? "Run detection" : `Run detection on ${plural(n, "document")}`;
    runButton.disabled = n === 0 || isRunning();
  }

  function renderChooser() {
    checks.clear();
    if (docs.length === 0) {
      replace(chooserHost, h("p", { class: "muted" }, "No documents in this matter yet. Add files below, or on the ",
        h("a", { href: href({ name: "matter", matterId, tab: "documents" }) }, "Documents"), " tab."));
      return;
    }
    const all = h("input", { type: "checkbox", "aria-label": "Choose every document with text" });
    // The same honest count as the documents list: the file's own pages, or none.
    const batchPagesCell = (d: DocumentRecord, i: number) => {
      const cell = pagesCell(matterId, d, i < PAGE_LOOKUPS);
      cell.removeAttribute("data-testid");
      return cell;
    };
    all.addEventListener("change", () => {
      for (const c of checks.values()) c.checked = all.checked;
      updateRunButton();
    });
    const rows = docs.map((d, i) => {
      const hasText = d.char_count > 0;
      const box = h("input", { type: "checkbox", disabled: !hasText, checked: hasText,
        "aria-label": `Include ${d.filename}` });
      if (hasText) checks.set(d.doc_id, box);
      box.addEventListener("change", updateRunButton);
      return h("tr", { class: hasText ? "" : "row-disabled" },
        h("td", { class: "check" }, box),
        h("td", null, docLink(d.doc_id, d.filename)),
        batchPagesCell(d, i),
        h("td", null, hasText ? `${formatCount(d.char_count)} characters`
          : h("span", { class: "text-warning" }, "No text yet: open it to run text recognition (OCR)")));
    });
    all.checked = checks.size > 0;
    replace(chooserHost,
      h("div", { class: "table-scroll table-scroll-tall" }, h("table", { class: "table table-compact" },
        h("thead", null, h("tr", null, h("th", { class: "check" }, all), h("th", null, "Document"),
          h("th", { class: "num" }, "Pages"), h("th", null, "Text"))),
        h("tbody", null, rows))),
      h("div", { class: "button-row" }, runButton));
    updateRunButton();
  }

  function runChosen() {
    const chosen = docs.filter((d) => checks.get(d.doc_id)?.checked);
    if (chosen.length === 0 || isRunning()) return;
    const run = startRun(matterId, chosen.map((d) => ({ docId: d.doc_id, filename: d.filename })),
      (onEvent) => api.runBatch(matterId, chosen.map((d) => d.doc_id), onEvent));
    watch(run);
  }

  // --- adding files and running over them -----------------------------------
  let pickedFiles: File[] = [];
  const pickedHost = h("ul", { class: "upload-list" });
  const uploadButton = h("button", { type: "button", class: "btn-primary", disabled: true }, "Add and run detection");
  uploadButton.addEventListener("click", () => runUpload());
  const addFile = (file: File) => {
    pickedFiles = [...pickedFiles, file];
    renderPicked();
  };
  function renderPicked() {
    replace(pickedHost, pickedFiles.map((f, i) => h("li", { class: "upload-item upload-row" },
      h("div", { class: "upload-name" }, h("strong", null, f.name), h("span", { class: "muted" }, formatBytes(f.size))),
      h("button", { type: "button", class: "btn-small btn-quiet", onclick: () => {
        pickedFiles = pickedFiles.filter((_, k) => k !== i);
        renderPicked();
      } }, "Remove"))));
    uploadButton.textContent = pickedFiles.length === 0 ? "Add and run detection"
      : `Add ${plural(pickedFiles.length, "file")} and run detection`;
    uploadButton.disabled = pickedFiles.length === 0 || isRunning();
  }

  function runUpload() {
    if (pickedFiles.length === 0 || isRunning()) return;
    const files = pickedFiles;
    pickedFiles = [];
    renderPicked();
    const run = startRun(matterId, files.map((f, i) => ({ docId: `upload-${i}`, filename: f.name })),
      (onEvent) => toolsApi.uploadBatch<BatchEvent>(matterId, files, onEvent));
    watch(run);
  }

  const uploadPane = h("div", { class: "stack" },
    dropZone("Choose files to add to the matter", "PDF, Word or text files. Each is added as a document, then "
      + "scanned.", ".pdf,.docx,.doc,.txt", addFile, { multiple: true }),
    pickedHost,
    h("div", { class: "button-row" }, uploadButton));

  // --- the current run ------------------------------------------------------
  const bar = new ProgressBar();
  const runList = h("ul", { class: "findings batch-docs" });
  const runNotice = h("div");
  const runTitle = h("h2", null, "Current run");
  const cancelButton = actionButton("Cancel", () => cancelCurrent(), { class: "btn-danger-text" });
  const runCard = h("div", { class: "card", hidden: true },
    h("div", { class: "card-header" }, runTitle, cancelButton),
    h("div", { class: "card-body stack" }, bar.el, runNotice, runList));
  let current: LiveRun | null = null;
  let unsubscribe: (() => void) | null = null;
  let lastEnd: string | null = null;

  function isRunning(): boolean {
    return current !== null && current.state.end === null;
  }

  function docRow(d: RunDoc): HTMLElement {
    const realId = !d.docId.startsWith("upload-");
    const detail = d.status === "completed"
      ? h("span", null, `${plural(d.entitiesFound, "value")} found`,
        d.ambiguous > 0 ? h("span", { class: "text-warning" }, `, ${formatCount(d.ambiguous)} to check`) : null)
      : d.status === "failed" ? h("span", { class: "text-error" }, d.error ?? "Failed")
        : d.status === "working" ? h("span", { class: "muted" }, `${d.stage}…`) : null;
    return h("li", { class: `finding batch-doc batch-doc-${d.status}` },
      h("div", { class: "finding-main" },
        statusBadge(d.status),
        realId ? docLink(d.docId, d.filename) : h("strong", null, d.filename),
        detail,
        realId && d.status === "completed"
          ? h("a", { class: "btn btn-small push-right", href: href({ name: "document", matterId, docId: d.docId }) },
            "Open and review") : null));
  }

  function renderRun() {
    if (!current) return;
    const s = current.state;
    runCard.hidden = false;
    // A stopped run shows how far it got, never a full bar.
    const stopped = s.end === "cancelled" || s.end === "interrupted";
    bar.set(barPercent(s), runSummary(s));
    bar.el.classList.toggle("progress-stopped", stopped);
    runTitle.textContent = s.end === "cancelled" ? "Cancelled run" : s.end === "interrupted" ? "Stopped run"
      : s.end === null ? "Current run" : "Finished run";
    cancelButton.hidden = s.end !== null;
    cancelButton.disabled = s.batchId === null || s.cancelRequested;
    replace(runList, s.docs.map(docRow));
    replace(runNotice, s.end === "interrupted" && s.message ? notice("warning", s.message) : null);
    if (s.end !== null && lastEnd === null) {
      // Finished now: the documents' counts and the list of batches changed.
      // The past batches name their documents from the list, so the list comes first.
      void loadDocs().then(loadPast);
      onCountsChanged();
    }
    lastEnd = s.end;
    updateRunButton();
    renderPicked();
  }

  function watch(run: LiveRun) {
    unsubscribe?.();
    current = run;
    lastEnd = run.state.end;
    unsubscribe = run.subscribe(renderRun);
    renderRun();
  }

  async function cancelCurrent() {
    const run = current;
    if (!run || run.state.batchId === null) return;
    run.set({ ...run.state, cancelRequested: true });
    const ok = await errors.run(() => toolsApi.cancelBatch(matterId, run.state.batchId!), "The batch could not be "
      + "cancelled");
    if (!ok) run.set({ ...run.state, cancelRequested: false });
  }

  // --- past batches ---------------------------------------------------------
  const pastHost = h("div", { class: "card-body" }, h("p", { class: "muted" }, "Loading…"));

  function manifestDetails(m: BatchManifest): HTMLElement {
    return h("ul", { class: "findings batch-docs" }, m.documents.map((d) => h("li", { class: "finding" },
      h("div", { class: "finding-main" }, statusBadge(d.status), docLink(d.doc_id),
        d.error ? h("span", { class: "text-error" }, d.error) : null))));
  }

  function pastRow(m: BatchManifest): HTMLElement[] {
    const detailRow = h("tr", { class: "detail-row", hidden: true },
      h("td", { colSpan: 5 }, manifestDetails(m)));
    const toggle = h("button", { type: "button", class: "btn-small btn-quiet", "aria-expanded": "false" },
      "Show documents");
    toggle.addEventListener("click", () => {
      detailRow.hidden = !detailRow.hidden;
      toggle.setAttribute("aria-expanded", String(!detailRow.hidden));
      toggle.textContent = detailRow.hidden ? "Show documents" : "Hide documents";
    });
    const live = current?.state.batchId === m.batch_id && current.state.end === null;
    const cancellable = (m.status === "queued" || m.status === "running") && !live;
    return [
      h("tr", null,
        h("td", { class: "nowrap" }, formatDateTime(m.created_at)),
        h("td", null, statusBadge(m.status)),
        h("td", { class: "num" }, formatCount(m.total_documents)),
        h("td", null, `${formatCount(m.completed_documents)} done`,
          m.failed_documents > 0 ? h("span", { class: "text-error" }, `, ${formatCount(m.failed_documents)} failed`)
            : null),
        h("td", { class: "actions" }, toggle,
          cancellable ? actionButton("Cancel", async () => {
            if (await errors.run(() => toolsApi.cancelBatch(matterId, m.batch_id), "The batch could not be cancelled")) {
              toast("Batch cancelled");
              await loadPast();
            }
          }, { class: "btn-small btn-quiet btn-danger-text" }) : null)),
      detailRow,
    ];
  }

  async function loadPast() {
    try {
      const batches = await toolsApi.listBatches(matterId);
      replace(pastHost, batches.length === 0 ? h("p", { class: "muted" }, "No batch has run in this matter yet.")
        : h("table", { class: "table" },
          h("thead", null, h("tr", null, h("th", null, "Started"), h("th", null, "Status"),
            h("th", { class: "num" }, "Documents"), h("th", null, "Results"),
            h("th", null, h("span", { class: "sr-only" }, "Actions")))),
          h("tbody", null, batches.flatMap(pastRow))));
    } catch (err) {
      replace(pastHost);
      errors.show(err, "The past batches could not be loaded");
    }
  }

  async function loadDocs() {
    try {
      docs = await api.listDocuments(matterId);
      docs.sort((a, b) => a.filename.localeCompare(b.filename));
      renderChooser();
    } catch (err) {
      replace(chooserHost);
      errors.show(err, "The documents could not be loaded");
    }
  }

  const modes = h("div", { class: "segmented", role: "tablist" });
  const chooserPane = h("div", { class: "stack" }, chooserHost);
  const uploadWrap = h("div", { hidden: true }, uploadPane);
  for (const [label, pane] of [["Documents in the matter", chooserPane], ["Add files", uploadWrap]] as const) {
    const b = h("button", { type: "button", role: "tab", "aria-selected": String(pane === chooserPane) }, label);
    b.addEventListener("click", () => {
      chooserPane.hidden = pane !== chooserPane;
      uploadWrap.hidden = pane !== uploadWrap;
      for (const x of modes.children) x.setAttribute("aria-selected", String(x === b));
    });
    modes.append(b);
  }

  void loadDocs();
  void loadPast();
  const existing = liveRuns.get(matterId);
  if (existing) watch(existing);

  return {
    el: h("div", { class: "stack-lg" },
      h("div", { class: "card" },
        h("div", { class: "card-header" },
          h("h2", null, "Detect personal data in several documents"), modes,
          h("p", { class: "muted" }, "Each document is scanned in turn. Open a document afterwards to review what "
            + "was found and encode it.")),
        h("div", { class: "card-body" }, chooserPane, uploadWrap)),
      errors.el,
      runCard,
      h("div", { class: "card" }, h("div", { class: "card-header" }, h("h2", null, "Past batches")), pastHost)),
    // The run itself goes on; only this screen stops listening.
    dispose: () => unsubscribe?.(),
  };
}
