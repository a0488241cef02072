// The documents tab of a matter: upload with progress, pasted text, and the list.

import { ApiError, api, isAbort } from "../api";
import { hasPages, pageCountCell, pagesApi } from "../api_pages";
import { uploadErrorMessage, formatBytes, formatCount, formatDateTime, plural, sourceTypeLabel, documentStatusLabel } from "../format";
import { href } from "../router";
import type { AuditRecord, DocumentRecord, OcrManifest } from "../types";
import { unreadPages } from "./ocr";
import { h, replace } from "../ui/dom";
import { ErrorSlot, ProgressBar, confirmDialog, errorMessage, toast } from "../ui/feedback";
import { dropZone } from "../ui/files";
import "../ui/review.css";

const ACCEPTED = ".pdf,.docx,.doc,.txt";

/** A long list asks the server for the page counts of its first documents only. */
export const PAGE_LOOKUPS = 200;

/**
 * A table cell with a document's pages as the file counts them (a PDF's own pages, a Word
 * file's saved statistic), filled in when known; a dash for text, for a Word file that does
 * not say, or when `lookUp` is false. Nothing is made up from the text.
 */
export function pagesCell(matterId: string, d: DocumentRecord, lookUp = true): HTMLElement {
  const cell = h("td", { class: "num", "data-testid": "pages-cell" }, "—");
  if (!hasPages(d)) {
    cell.title = "Text has no pages";
    return cell;
  }
  if (!lookUp) return cell;
  pagesApi.pages(matterId, d.doc_id).then((reply) => {
    cell.textContent = pageCountCell(reply);
    cell.title = reply.page_count === null ? "This Word file does not say how many pages it has"
      : reply.counted_from === "word_statistics" ? "As counted by the word processor that saved the file" : "";
  }, () => undefined);
  return cell;
}
const ACCEPTED_EXTENSIONS = new Set(["pdf", "docx", "doc", "txt"]);
/** The server refuses anything above this; saying so before sending saves a long wait. */
const HARD_LIMIT_BYTES = 500 * 1024 * 1024;

function extension(name: string): string {
  const dot = name.lastIndexOf(".");
  return dot === -1 ? "" : name.slice(dot + 1).toLowerCase();
}

// Uploads go on when the user moves to another screen; only the Cancel button stops them.
export function documentsTab(matterId: string, onCountsChanged: () => void): { el: HTMLElement } {
  const errors = new ErrorSlot();
  const listHost = h("div", { class: "card-body" }, h("p", { class: "muted" }, "Loading documents…"));
  const uploadsHost = h("ul", { class: "upload-list" });
  let queue: Promise<void> = Promise.resolve();

  // --- upload ---------------------------------------------------------------
  function enqueue(files: File[]) {
    for (const file of Array.from(files)) {
      const item = uploadItem(file);
      uploadsHost.prepend(item.el);
      queue = queue.then(() => item.start());
    }
  }

  function uploadItem(file: File) {
    const bar = new ProgressBar();
    const status = h("div", { class: "upload-status" });
    const el = h("li", { class: "upload-item" },
      h("div", { class: "upload-name" }, h("strong", null, file.name), h("span", { class: "muted" }, formatBytes(file.size))),
      bar.el, status);
    bar.set(0, "Waiting…");

    async function start() {
      if (!ACCEPTED_EXTENSIONS.has(extension(file.name))) {
        el.classList.add("upload-failed");
        bar.el.remove();
        replace(status, h("span", { class: "text-error" }, "Only PDF, Word (.docx) and text (.txt) files can be added."));
        return;
      }
      if (file.size > HARD_LIMIT_BYTES) {
        el.classList.add("upload-failed");
        bar.el.remove();
        replace(status, h("span", { class: "text-error" },
          "This file is larger than 500 MB. Please split the document into smaller parts."));
        return;
      }
      const upload = api.uploadDocument(matterId, file, (sent, total) => {
        if (sent >= total) bar.set(null, "Reading the document…");
        else bar.set((sent / total) * 100, `Uploading… ${Math.round((sent / total) * 100)}%`);
      });
      const cancel = h("button", { type: "button", class: "btn-small btn-quiet", onclick: () => upload.abort() },
        "Cancel");
      el.append(cancel);
      try {
        const reply = await upload.promise;
        bar.el.remove();
        el.classList.add("upload-done");
        const link = href({ name: "document", matterId, docId: reply.document.doc_id });
        replace(status,
          h("span", { class: "text-success" }, "Added. "),
          h("a", { href: link }, "Open document"),
          reply.warning ? h("p", { class: "text-warning" }, reply.warning) : null,
          reply.ocr_required > 0
            ? h("p", { class: "text-warning" },
              `${plural(reply.ocr_required, "page")} ${reply.ocr_required === 1 ? "has" : "have"} no readable text `
              + "layer. Open the document to run text "
              + "recognition (OCR) on them.")
            : null);
        await loadList();
        onCountsChanged();
      } catch (err) {
        el.classList.add("upload-failed");
        bar.el.remove();
        const message = isAbort(err) ? "Upload cancelled."
          : err instanceof ApiError ? uploadErrorMessage(file.name, err.status, err.message) : errorMessage(err);
        replace(status, h("span", { class: "text-error" }, message));
      } finally {
        cancel.remove();
      }
    }
    return { el, start };
  }

  const drop = dropZone("Drop files here or click to choose", "PDF, Word (.docx) or text files, up to 500 MB each",
    ACCEPTED, (f) => enqueue([f]), { multiple: true, id: "file-input" });

  // --- paste ----------------------------------------------------------------
  const pasteErrors = new ErrorSlot();
  const titleInput = h("input", { type: "text", maxLength: 200, placeholder: "Pasted text", "aria-label": "Title" });
  const textArea = h("textarea", { rows: 8, required: true, placeholder: "Paste the text here…",
    "aria-label": "Text to add" });
  const pasteButton = h("button", { type: "submit", class: "btn-primary" }, "Add text");
  const pasteForm = h("form", { class: "stack" },
    h("label", { class: "field" }, h("span", null, "Title"), titleInput),
    h("label", { class: "field" }, h("span", null, "Text"), textArea),
    pasteErrors.el,
    h("div", null, pasteButton));
  pasteForm.addEventListener("submit", async (e) => {
    e.preventDefault();
    if (textArea.value.length === 0) return;
    pasteButton.disabled = true;
    const ok = await pasteErrors.run(async () => {
      const reply = await api.pasteText(matterId, titleInput.value || "Pasted text", textArea.value);
      toast(`“${reply.document.filename}” added`);
    }, "The text could not be added");
    pasteButton.disabled = false;
    if (ok) {
      textArea.value = "";
      titleInput.value = "";
      await loadList();
      onCountsChanged();
    }
  });

  const addModes = h("div", { class: "segmented", role: "tablist" });
  const uploadPane = h("div", { class: "stack" }, drop, uploadsHost);
  const pastePane = h("div", { hidden: true }, pasteForm);
  const modeButton = (label: string, pane: HTMLElement, other: HTMLElement) => {
    const b = h("button", { type: "button", role: "tab" }, label);
    b.addEventListener("click", () => {
      pane.hidden = false;
      other.hidden = true;
      for (const x of addModes.children) x.setAttribute("aria-selected", String(x === b));
    });
    return b;
  };
  const uploadMode = modeButton("Upload files", uploadPane, pastePane);
  const pasteMode = modeButton("Paste text", pastePane, uploadPane);
  uploadMode.setAttribute("aria-selected", "true");
  pasteMode.setAttribute("aria-selected", "false");
  addModes.append(uploadMode, pasteMode);

  // --- scan all -------------------------------------------------------------
  let listed: DocumentRecord[] = [];
  const scanHost = h("div", { class: "stack" });
  const hasScan = () => scanHost.parentElement?.classList.add("scan-active");
  const scanButton = h("button", { type: "button", title: "Look for personal data in every document, one after "
    + "another" }, "Scan all documents");
  scanButton.addEventListener("click", () => void scanAll());

  async function scanAll() {
    const docs = listed.filter((d) => d.char_count > 0);
    if (docs.length === 0) {
      replace(scanHost, h("p", { class: "muted" }, "No document has text to scan yet."));
      hasScan();
      return;
    }
    const names = new Map(docs.map((d) => [d.doc_id, d.filename]));
    const bar = new ProgressBar();
    const results = h("ul", { class: "findings" });
    bar.set(0, `Scanning ${plural(docs.length, "document")}…`);
    replace(scanHost, bar.el, results);
    hasScan();
    scanButton.disabled = true;
    const row = (docId: string, ...children: (HTMLElement | string)[]) =>
      results.append(h("li", { class: "finding" }, h("div", { class: "finding-main" },
        h("a", { href: href({ name: "document", matterId, docId }) }, names.get(docId) ?? docId), ...children)));
    try {
      await api.runBatch(matterId, docs.map((d) => d.doc_id), (e) => {
        switch (e.event) {
          case "document.started":
            bar.set(null, `Scanning “${e.filename}”…`);
            break;
          case "document.completed":
            row(e.doc_id, h("span", { class: "muted" }, `${plural(e.entities_found, "value")} found`
              + (e.ambiguous_count > 0 ? `, ${formatCount(e.ambiguous_count)} to check` : "")));
            break;
          case "document.failed":
            row(e.doc_id, h("span", { class: "text-error" }, e.error));
            break;
          case "batch.progress":
            bar.set(e.percent, `${formatCount(e.completed_documents + e.failed_documents)} of `
              + `${formatCount(e.total_documents)} scanned`);
            break;
          case "batch.completed":
            bar.set(100, `All ${plural(e.total_documents, "document")} scanned. Open a document to review its `
              + "findings and encode it.");
            break;
          case "batch.partial_failed":
            bar.set(100, `${formatCount(e.completed_documents)} scanned, ${formatCount(e.failed_documents)} could `
              + "not be scanned.");
            break;
          case "batch.cancelled":
            bar.set(null, "The scan was cancelled.");
            break;
        }
      });
    } catch (err) {
      if (!isAbort(err)) errors.show(err, "The scan could not be run");
    } finally {
      scanButton.disabled = false;
    }
  }

  // --- list -----------------------------------------------------------------
  async function remove(doc: DocumentRecord) {
    const ok = await confirmDialog({
      title: `Delete “${doc.filename}”?`,
      body: h("p", null, "The document, its text and its exports are deleted permanently. Tokens in the matter's "
        + "list of codes stay, so encoded text can still be decoded."),
      confirmLabel: "Delete document",
      danger: true,
    });
    if (!ok) return;
    if (await errors.run(() => api.deleteDocument(matterId, doc.doc_id), "The document could not be deleted")) {
      toast("Document deleted");
      await loadList();
      onCountsChanged();
    }
  }

  /** What has happened to each document: OCR still needed, detection run, encoded, exported. */
  async function progressOf(docs: DocumentRecord[]): Promise<Map<string, HTMLElement[]>> {
    const out = new Map<string, HTMLElement[]>();
    const add = (docId: string, badge: HTMLElement) => {
      const list = out.get(docId);
      if (list) list.push(badge);
      else out.set(docId, [badge]);
    };
    const [audit, manifests] = await Promise.all([
      api.auditLog(matterId).catch((): AuditRecord[] => []),
      Promise.all(docs.filter((d) => d.source_type === "pdf").slice(0, 200).map(async (d) =>
        [d.doc_id, await api.ocrManifest(matterId, d.doc_id).catch(() => null)] as [string, OcrManifest | null])),
    ]);
    for (const [docId, m] of manifests) {
      if (!m) continue;
      const unread = unreadPages(m).length;
      const ran = m.pages.some((p) => p.method !== undefined);
      if (unread > 0) {
        add(docId, h("span", { class: "badge badge-warn", title: "Pages without text: run OCR on the document" },
          ran ? `OCR incomplete: ${plural(unread, "page")} unread` : `Needs OCR: ${plural(unread, "page")}`));
      }
    }
    const seen = new Map<string, Set<string>>();
    for (const r of audit) {
      const docId = typeof r.doc_id === "string" ? r.doc_id : null;
      if (!docId) continue;
      const kind = r.event === "detection.completed" ? "detected"
        : r.event === "export_encoded" || r.event === "export_redacted_pdf" || r.event === "export_encoded_original"
          ? "encoded" : r.event.startsWith("export_") ? "exported" : null;
      if (!kind) continue;
      const set = seen.get(docId) ?? new Set<string>();
      set.add(kind);
      seen.set(docId, set);
    }
    for (const [docId, kinds] of seen) {
      if (kinds.has("detected")) add(docId, h("span", { class: "badge" }, "Scanned"));
      if (kinds.has("encoded")) add(docId, h("span", { class: "badge badge-ocr_complete",
        title: "Encoded text or an encoded file was kept or exported" }, "Encoded"));
      if (kinds.has("exported")) add(docId, h("span", { class: "badge badge-ready_for_detection" }, "Exported"));
    }
    return out;
  }

  async function loadList() {
    try {
      const docs = await api.listDocuments(matterId);
      listed = docs;
      if (docs.length === 0) {
        replace(listHost, h("div", { class: "empty" }, h("p", null, "No documents yet."),
          h("p", { class: "muted" }, "Upload a PDF, Word or text file, or paste text, to begin.")));
        return;
      }
      docs.sort((a, b) => (a.created_at < b.created_at ? 1 : a.created_at > b.created_at ? -1 : 0));
      const names = new Map(docs.map((d) => [d.doc_id, d.filename]));
      const progress = await progressOf(docs);
      replace(listHost, h("table", { class: "table" },
        h("thead", null, h("tr", null,
          h("th", null, "Document"), h("th", null, "Type"), h("th", { class: "num" }, "Pages"),
          h("th", { class: "num" }, "Characters"), h("th", null, "Status"), h("th", null, "Added"),
          h("th", null, h("span", { class: "sr-only" }, "Actions")))),
        h("tbody", null, docs.map((d, i) => {
          const link = href({ name: "document", matterId, docId: d.doc_id });
          const parent = d.parent_doc_id ? names.get(d.parent_doc_id) : undefined;
          return h("tr", null,
            h("td", null, h("a", { href: link, class: "strong-link" }, d.filename),
              parent ? h("div", { class: "muted small" }, `Edited version of ${parent}`) : null),
            h("td", { class: "nowrap" }, sourceTypeLabel(d.source_type)),
            pagesCell(matterId, d, i < PAGE_LOOKUPS),
            h("td", { class: "num" }, formatCount(d.char_count)),
            h("td", null, h("div", { class: "badge-list" },
              h("span", { class: `badge badge-${d.status}` }, documentStatusLabel(d.status)),
              progress.get(d.doc_id) ?? null)),
            h("td", null, formatDateTime(d.created_at)),
            h("td", { class: "actions" },
              h("a", { href: link, class: "btn btn-small" }, "Open"),
              h("button", { type: "button", class: "btn-small btn-quiet btn-danger-text", onclick: () => remove(d) },
                "Delete")));
        }))));
    } catch (err) {
      replace(listHost);
      errors.show(err, "The documents could not be loaded");
    }
  }

  void loadList();

  const el = h("div", { class: "stack-lg" },
    h("div", { class: "card" },
      h("div", { class: "card-header" }, h("h2", null, "Add documents"), addModes),
      h("div", { class: "card-body" }, uploadPane, pastePane)),
    errors.el,
    h("div", { class: "card" },
      h("div", { class: "card-header" }, h("h2", null, "Documents"), scanButton),
      h("div", { class: "card-body scan-host" }, scanHost),
      listHost));
  return { el };
}
