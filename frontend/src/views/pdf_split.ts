// The PDF splitter: upload one PDF, see its pages, choose page ranges (typed or
// by cutting between pages), and download one PDF per range.

import { isAbort } from "../api";
import { toolsApi, type PdfAnalysis, type SplitFile } from "../api_tools";
import { formatBytes, formatCount, plural } from "../format";
import {
  cutsFromRanges, formatRanges, parseRanges, partOfPage, rangesBySize, rangesFromCuts, type PageRange,
} from "../page_ranges";
import { href } from "../router";
import { actionButton, h, replace } from "../ui/dom";
import { baseName, downloadBlob, dropZone } from "../ui/files";
import { ErrorSlot, ProgressBar, errorMessage } from "../ui/feedback";
import type { View } from "./view";

/** The server refuses larger PDFs; saying so before sending saves the wait. */
export const PDF_TOOL_LIMIT_BYTES = 50 * 1024 * 1024;

/** Why a chosen file cannot go to a PDF tool, or null. */
export function pdfFileProblem(file: File): string | null {
  if (!file.name.toLowerCase().endsWith(".pdf")) return `“${file.name}” is not a PDF file.`;
  if (file.size > PDF_TOOL_LIMIT_BYTES) return `“${file.name}” is larger than 50 MB.`;
  return null;
}

/** The title shared by the PDF tools, with the tabs between them. */
export function pdfToolsHeader(active: "pdf_split" | "pdf_merge"): HTMLElement[] {
  return [
    h("header", { class: "page-header" }, h("div", null, h("h1", null, "PDF tools"),
      h("p", { class: "muted" }, "Work on PDF files outside any matter. Nothing is encoded here, and files are "
        + "removed when you leave this page."))),
    h("nav", { class: "tabs", "aria-label": "PDF tools" },
      ([["pdf_split", "Split a PDF"], ["pdf_merge", "Merge PDFs"]] as const).map(([name, label]) =>
        h("a", { href: href({ name }), class: name === active ? "tab active" : "tab",
          "aria-current": name === active ? "page" : undefined }, label))),
  ];
}

/** A drop area for PDFs that also opens the file chooser. */
export function pdfDropZone(label: string, multiple: boolean, onFiles: (files: File[]) => void): HTMLElement {
  return dropZone(label, "PDF files up to 50 MB. They stay on this computer.", ".pdf,application/pdf",
    (file) => onFiles([file]), { multiple });
}

/** Fetches a file the server made and saves it under the name it offers. */
/** Saves a file the server made; `name`, when given, is the name it is saved under instead of the server's. */
export async function saveServerFile(url: string, fallbackName: string, errors: ErrorSlot, name?: string):
    Promise<void> {
  await errors.run(async () => {
    const { blob, filename } = await toolsApi.download(url, fallbackName);
    downloadBlob(blob, name ?? filename);
  }, "The file could not be downloaded");
}

/** A part keeps the name of the file it was cut from: "Lease, pages 4-9.pdf". */
export function splitPartName(source: string, start: number, end: number): string {
  const base = baseName(source).replace(/[\\/:*?"<>|]+/g, " ").trim() || "document";
  return `${base}, ${start === end ? `page ${start}` : `pages ${start}-${end}`}.pdf`;
}

export function pdfSplitView(): View {
  const errors = new ErrorSlot();
  const uploadHost = h("div", { class: "stack" });
  const workHost = h("div", { class: "stack-lg" });
  let analysis: PdfAnalysis | null = null;
  let abortUpload: (() => void) | null = null;

  function closeSession() {
    if (analysis) void toolsApi.closeSplit(analysis.session_id).catch(() => undefined);
    analysis = null;
  }

  function chooseFile(files: File[]) {
    errors.clear();
    const file = files[0];
    if (!file) return;
    const problem = pdfFileProblem(file);
    if (problem) {
      replace(uploadHost, h("p", { class: "text-error", role: "alert" }, problem), zone);
      return;
    }
    closeSession();
    replace(workHost);
    const bar = new ProgressBar();
    bar.set(0, `Uploading “${file.name}”…`);
    replace(uploadHost, bar.el);
    const upload = toolsApi.analyzePdf(file, (sent, total) => {
      if (sent >= total) bar.set(null, "Reading the pages…");
      else bar.set((sent / total) * 100, `Uploading… ${Math.round((sent / total) * 100)}%`);
    });
    abortUpload = upload.abort;
    upload.promise.then((a) => {
      analysis = a;
      replace(uploadHost, h("div", { class: "file-line" },
        h("strong", { class: "wrap-anywhere" }, a.filename),
        h("span", { class: "muted" }, `${plural(a.page_count, "page")} · ${formatBytes(file.size)}`),
        h("button", { type: "button", class: "btn-small btn-quiet push-right", onclick: startOver },
          "Choose another PDF")));
      showPages(a);
    }, (err) => {
      replace(uploadHost, isAbort(err) ? null : h("p", { class: "text-error", role: "alert" }, errorMessage(err)), zone);
    }).finally(() => { abortUpload = null; });
  }

  function startOver() {
    closeSession();
    replace(workHost);
    replace(uploadHost, zone);
  }

  function showPages(a: PdfAnalysis) {
    if (a.page_count === 0) {
      replace(workHost, h("p", { class: "muted" }, "This PDF has no pages to split."));
      return;
    }
    let ranges: PageRange[] = rangesBySize(a.page_count, a.page_count);
    const rangesInput = h("input", { type: "text", value: formatRanges(ranges), "aria-label": "Page ranges",
      class: "ranges-input", spellcheck: false });
    const problemsHost = h("div", { class: "text-error", role: "alert" });
    const summary = h("span", { class: "muted" });
    const grid = h("ol", { class: "page-grid" });
    const resultHost = h("div", { class: "stack" });
    const splitButton = actionButton("Split", () => split(), { class: "btn-primary" });

    function setRanges(next: PageRange[], fromText = false) {
      ranges = next;
      if (!fromText) rangesInput.value = formatRanges(next);
      replace(problemsHost);
      summary.textContent = `${plural(next.length, "file")} will be made.`;
      splitButton.disabled = next.length === 0;
      drawPages();
    }

    rangesInput.addEventListener("input", () => {
      const parsed = parseRanges(rangesInput.value, a.page_count);
      if (parsed.problems.length > 0) {
        replace(problemsHost, parsed.problems.map((p) => h("p", null, p)));
        summary.textContent = "";
        splitButton.disabled = true;
        return;
      }
      setRanges(parsed.ranges, true);
    });

    function drawPages() {
      const cuts = cutsFromRanges(ranges, a.page_count);
      replace(grid, a.pages.map((p) => {
        const part = partOfPage(ranges, p.page_number);
        const cut = cuts?.has(p.page_number) ?? false;
        const last = p.page_number === a.page_count;
        return h("li", { class: `page-card${part === -1 ? " page-unused" : ""}${cut ? " page-cut" : ""}`,
          "data-page": String(p.page_number) },
          h("div", { class: "thumb" }, p.thumbnail
            ? h("img", { src: p.thumbnail, alt: `Page ${p.page_number}`, loading: "lazy" })
            : h("span", { class: "muted" }, "No preview")),
          h("div", { class: "page-meta" },
            h("strong", null, `Page ${p.page_number}`),
            part === -1 ? h("span", { class: "badge" }, "Not used")
              : h("span", { class: `badge part-badge part-${part % 6}` }, `File ${part + 1}`)),
          h("p", { class: "page-line", title: p.first_line }, p.first_line),
          h("p", { class: "muted small" }, plural(p.word_count, "word")),
          cuts !== null && !last ? h("button", { type: "button", class: `btn-small cut-button${cut ? " active" : ""}`,
            "aria-pressed": String(cut), title: cut ? "Join this page with the next again" : "Start a new file after "
              + "this page",
            onclick: () => {
              const next = new Set(cuts);
              if (cut) next.delete(p.page_number);
              else next.add(p.page_number);
              setRanges(rangesFromCuts(next, a.page_count));
            } }, cut ? "✂ Cut here (undo)" : "✂ Cut after") : null);
      }));
    }

    async function split() {
      if (!analysis) return;
      const session = analysis.session_id;
      await errors.run(async () => {
        const reply = await toolsApi.splitPdf(session, ranges);
        showFiles(reply.files);
      }, "The PDF could not be split");
    }

    function showFiles(files: SplitFile[]) {
      const source = analysis?.filename ?? "document.pdf";
      const named = (f: SplitFile) => splitPartName(source, f.page_start, f.page_end);
      const downloadAll = actionButton(`Download all ${files.length}`, async () => {
        for (const f of files) await saveServerFile(f.download_url, f.filename, errors, named(f));
      }, { class: "btn-primary" });
      replace(resultHost, h("div", { class: "card" },
        h("div", { class: "card-header" }, h("h2", null, `${plural(files.length, "file")} ready`),
          files.length > 1 ? downloadAll : null),
        h("ul", { class: "findings" }, files.map((f) => h("li", { class: "finding" },
          h("div", { class: "finding-main" },
            h("span", { class: "finding-text split-name" }, named(f)),
            h("span", { class: "muted" }, f.page_start === f.page_end ? `page ${f.page_start}`
              : `pages ${f.page_start}–${f.page_end} (${formatCount(f.page_count)})`),
            actionButton("Download", () => saveServerFile(f.download_url, f.filename, errors, named(f)),
              { class: "btn-small push-right" })))))));
      resultHost.scrollIntoView({ behavior: "smooth", block: "nearest" });
    }

    const quick = (label: string, make: () => PageRange[]) =>
      h("button", { type: "button", class: "btn-small btn-quiet", onclick: () => setRanges(make()) }, label);
    const sizeInput = h("input", { type: "number", min: "1", max: String(a.page_count), value: "1",
      "aria-label": "Pages per file", class: "num-input" });

    replace(workHost,
      h("div", { class: "card" },
        h("div", { class: "card-header" }, h("h2", null, "Choose the files to make"),
          h("p", { class: "muted" }, "Type page ranges, one file per range (for example 1-3, 4-6, 8), or cut between "
            + "the pages below.")),
        h("div", { class: "card-body stack" },
          h("label", { class: "field" }, h("span", { class: "field-label" }, "Page ranges"), rangesInput),
          problemsHost,
          h("div", { class: "button-row" },
            quick("One file per page", () => rangesBySize(a.page_count, 1)),
            quick("Whole PDF", () => rangesBySize(a.page_count, a.page_count)),
            h("span", { class: "inline-field" }, "Files of", sizeInput, "pages",
              h("button", { type: "button", class: "btn-small btn-quiet",
                onclick: () => setRanges(rangesBySize(a.page_count, Number(sizeInput.value) || 1)) }, "Apply"))),
          h("div", { class: "button-row" }, splitButton, summary))),
      resultHost,
      grid);
    setRanges(ranges);
  }

  const zone = pdfDropZone("Choose a PDF to split", false, chooseFile);
  replace(uploadHost, zone);

  return {
    title: "Split a PDF",
    el: h("section", { class: "page" },
      pdfToolsHeader("pdf_split"),
      h("div", { class: "card" }, h("div", { class: "card-body" }, uploadHost)),
      errors.el,
      workHost),
    dispose: () => {
      abortUpload?.();
      closeSession();
    },
  };
}
