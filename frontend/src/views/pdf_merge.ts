// The PDF merger: add PDFs one after another, put the cards in order (drag them,
// or use the arrows), remove some, merge, and download the result.

import { isAbort } from "../api";
import { toolsApi, type MergeSession } from "../api_tools";
import { formatBytes, formatCount, plural } from "../format";
import { moveItem } from "../page_ranges";
import { actionButton, h, replace } from "../ui/dom";
import { ErrorSlot, ProgressBar, errorMessage } from "../ui/feedback";
import { pdfDropZone, pdfFileProblem, pdfToolsHeader, saveServerFile } from "./pdf_split";
import type { View } from "./view";

export function pdfMergeView(): View {
  const errors = new ErrorSlot();
  const uploadsHost = h("ul", { class: "upload-list" });
  const cardsHost = h("ol", { class: "merge-grid", "aria-label": "PDFs in merge order" });
  const totalsHost = h("p", { class: "muted" });
  const resultHost = h("div", { class: "stack" });
  const nameInput = h("input", { type: "text", value: "merged.pdf", maxLength: 200, "aria-label": "Name of the merged file" });
  const mergeButton = actionButton("Merge", () => merge(), { class: "btn-primary", disabled: true });
  const mergeCard = h("div", { class: "card", hidden: true },
    h("div", { class: "card-header" }, h("h2", null, "Order"), totalsHost,
      h("p", { class: "muted" }, "Drag the cards into the order the pages should follow, or use the arrows.")),
    h("div", { class: "card-body stack" }, cardsHost,
      h("div", { class: "inline-form merge-bar" },
        h("label", { class: "field field-inline" }, h("span", null, "File name"), nameInput),
        mergeButton)),
    h("div", { class: "card-body result-body" }, resultHost));

  let session: MergeSession | null = null;
  let sessionId: string | null = null;
  let queue: Promise<void> = Promise.resolve();
  let disposed = false;
  const aborts = new Set<() => void>();
  // Changes to one session go one at a time, in the order the user made them.
  let busy = false;

  function show(next: MergeSession | null) {
    session = next;
    replace(resultHost);
    const docs = session?.documents ?? [];
    mergeCard.hidden = docs.length === 0 && uploadsHost.childElementCount === 0;
    mergeButton.disabled = docs.length === 0;
    totalsHost.textContent = docs.length === 0 ? "" : `${plural(docs.length, "PDF")} · ${plural(session!.total_pages,
      "page")} in all`;
    replace(cardsHost, docs.map((d, i) => {
      const card = h("li", { class: "merge-card", draggable: true, "data-index": String(d.doc_index) },
        h("div", { class: "merge-position", "aria-hidden": "true" }, String(i + 1)),
        h("div", { class: "thumb" }, d.thumbnail ? h("img", { src: d.thumbnail, alt: `First page of ${d.filename}` })
          : h("span", { class: "muted" }, "No pages")),
        h("strong", { class: "merge-name wrap-anywhere" }, d.filename),
        h("span", { class: "muted small" }, `${plural(d.page_count, "page")} · ${formatBytes(d.file_size)}`),
        h("div", { class: "button-row merge-actions" },
          h("button", { type: "button", class: "btn-small btn-quiet", disabled: i === 0, title: "Move earlier",
            "aria-label": `Move ${d.filename} earlier`, onclick: () => reorder(i, i - 1) }, "←"),
          h("button", { type: "button", class: "btn-small btn-quiet", disabled: i === docs.length - 1,
            title: "Move later", "aria-label": `Move ${d.filename} later`, onclick: () => reorder(i, i + 1) }, "→"),
          h("button", { type: "button", class: "btn-small btn-quiet btn-danger-text push-right",
            "aria-label": `Remove ${d.filename}`, onclick: () => remove(d.doc_index) }, "Remove")));
      card.addEventListener("dragstart", (e) => {
        e.dataTransfer?.setData("application/x-velmora-merge", String(i));
        if (e.dataTransfer) e.dataTransfer.effectAllowed = "move";
        card.classList.add("dragging");
      });
      card.addEventListener("dragend", () => card.classList.remove("dragging"));
      card.addEventListener("dragover", (e) => {
        if (!e.dataTransfer?.types.includes("application/x-velmora-merge")) return;
        e.preventDefault();
        card.classList.add("drop-target");
      });
      card.addEventListener("dragleave", () => card.classList.remove("drop-target"));
      card.addEventListener("drop", (e) => {
        const from = Number(e.dataTransfer?.getData("application/x-velmora-merge"));
        card.classList.remove("drop-target");
        if (!Number.isInteger(from)) return;
        e.preventDefault();
        e.stopPropagation();
        reorder(from, i);
      });
      return card;
    }));
  }

  async function change(action: () => Promise<MergeSession>, title: string) {
    if (busy) return;
    busy = true;
    await errors.run(async () => show(await action()), title);
    busy = false;
  }

  function reorder(from: number, to: number) {
    if (!session || !sessionId || from === to) return;
    const order = moveItem(session.documents.map((d) => d.doc_index), from, to);
    const id = sessionId;
    void change(() => toolsApi.reorderMerge(id, order), "The order could not be changed");
  }

  function remove(docIndex: number) {
    if (!sessionId) return;
    const id = sessionId;
    void change(async () => {
      const next = await toolsApi.removeFromMerge(id, docIndex);
      return next;
    }, "The PDF could not be removed");
  }

  function addFiles(files: File[]) {
    errors.clear();
    for (const file of files) {
      const bar = new ProgressBar();
      const status = h("div");
      const item = h("li", { class: "upload-item" },
        h("div", { class: "upload-name" }, h("strong", { class: "wrap-anywhere" }, file.name),
          h("span", { class: "muted" }, formatBytes(file.size))), bar.el, status);
      const problem = pdfFileProblem(file);
      if (problem) {
        bar.el.remove();
        item.classList.add("upload-failed");
        replace(status, h("span", { class: "text-error" }, problem));
        uploadsHost.prepend(item);
        continue;
      }
      bar.set(0, "Waiting…");
      uploadsHost.prepend(item);
      mergeCard.hidden = false;
      // The first add makes the session; the others must wait for its id.
      queue = queue.then(async () => {
        if (disposed) return;
        const upload = toolsApi.addToMerge(sessionId, file, (sent, total) => {
          if (sent >= total) bar.set(null, "Reading the PDF…");
          else bar.set((sent / total) * 100, `Uploading… ${Math.round((sent / total) * 100)}%`);
        });
        aborts.add(upload.abort);
        try {
          const next = await upload.promise;
          sessionId = next.session_id;
          item.remove();
          show(next);
        } catch (err) {
          bar.el.remove();
          item.classList.add("upload-failed");
          replace(status, h("span", { class: "text-error" }, isAbort(err) ? "Upload cancelled." : errorMessage(err)));
        } finally {
          aborts.delete(upload.abort);
        }
      });
    }
  }

  async function merge() {
    if (!sessionId) return;
    const id = sessionId;
    await errors.run(async () => {
      const result = await toolsApi.executeMerge(id, nameInput.value.trim() || "merged.pdf");
      replace(resultHost, h("div", { class: "notice notice-success result-line", role: "status" },
        h("span", { class: "wrap-anywhere" }, h("strong", null, result.filename),
          ` · ${plural(result.page_count, "page")} from ${plural(result.doc_count, "PDF")} · `
          + formatBytes(result.file_size)),
        actionButton("Download", () => saveServerFile(result.download_url, result.filename, errors),
          { class: "btn-primary" })));
    }, "The PDFs could not be merged");
  }

  const startOver = h("button", { type: "button", class: "btn-small btn-quiet" }, "Start over");
  startOver.addEventListener("click", () => {
    if (sessionId) void toolsApi.closeMerge(sessionId).catch(() => undefined);
    sessionId = null;
    replace(uploadsHost);
    show(null);
  });

  return {
    title: "Merge PDFs",
    el: h("section", { class: "page" },
      pdfToolsHeader("pdf_merge"),
      h("div", { class: "card" },
        h("div", { class: "card-header" }, h("h2", null, "PDFs to merge"), startOver),
        h("div", { class: "card-body stack" }, pdfDropZone("Add PDFs", true, addFiles), uploadsHost)),
      errors.el,
      mergeCard,
      h("p", { class: "muted small" }, `Up to ${formatCount(50)} PDFs of at most 50 MB each.`)),
    dispose: () => {
      disposed = true;
      for (const abort of aborts) abort();
      if (sessionId) void toolsApi.closeMerge(sessionId).catch(() => undefined);
    },
  };
}
