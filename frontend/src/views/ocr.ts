// Text recognition (OCR) of scanned PDF pages: the run with page-by-page
// progress, then review of each recognised page beside its image.

import { ApiError, api, isAbort } from "../api";
import { formatCount, formatPercent, plural } from "../format";
import { CONFIDENCE_HINT, ocrConfidenceText } from "../engines";
import type { DocumentRecord, OcrManifest, OcrPageEntry, OcrStreamEvent } from "../types";
import { h, replace } from "../ui/dom";
import { ErrorSlot, ProgressBar, choiceDialog, notice, toast } from "../ui/feedback";

const REVIEW_LABELS: Record<string, string> = {
  accepted: "Text layer",
  unreviewed: "Not reviewed",
  review_required: "Needs review",
  reviewed: "Corrected",
  accepted_as_is: "Accepted",
  excluded: "Excluded",
};

export function reviewLabel(entry: OcrPageEntry): string {
  if (entry.excluded) return "Excluded";
  if (!entry.review_status) return entry.requires_ocr ? "Needs OCR" : "Text layer";
  return REVIEW_LABELS[entry.review_status] ?? entry.review_status;
}

/** Pages the user still has to look at, in page order. */
export function pagesToReview(manifest: OcrManifest): OcrPageEntry[] {
  return manifest.pages.filter((p) => p.method === "ocr" && !p.excluded &&
    (p.review_status === "review_required" || p.review_status === "unreviewed"));
}

/**
 * Pages whose text was never read: a stopped run lists only the pages it finished, and
 * a page counted at upload without a run has no method yet.
 */
export function unreadPages(manifest: OcrManifest): number[] {
  const listed = new Map(manifest.pages.map((p) => [p.page, p]));
  const out: number[] = [];
  for (let n = 1; n <= manifest.total_pages; n++) {
    const p = listed.get(n);
    if (!p || (p.method === undefined && p.requires_ocr)) out.push(n);
  }
  return out;
}

/** "3", "3–6" or "2, 4–6": page numbers as a person reads them. */
export function pageRanges(pages: readonly number[]): string {
  const parts: string[] = [];
  for (let i = 0; i < pages.length; i++) {
    let j = i;
    while (j + 1 < pages.length && pages[j + 1] === pages[j] + 1) j++;
    parts.push(j === i ? String(pages[i]) : `${pages[i]}–${pages[j]}`);
    i = j;
  }
  return parts.join(", ");
}

export function ocrPanel(
  matterId: string,
  doc: DocumentRecord,
  onTextChanged: () => Promise<void>,
): { el: HTMLElement; dispose: () => void } {
  const errors = new ErrorSlot();
  const body = h("div", { class: "card-body stack" });
  const el = h("div", { class: "card", hidden: true },
    h("div", { class: "card-header" }, h("h2", null, "Scanned pages (OCR)")),
    errors.el, body);
  let manifest: OcrManifest | null = null;
  let running: AbortController | null = null;
  const reviewHost = h("div");

  async function loadManifest() {
    try {
      manifest = await api.ocrManifest(matterId, doc.doc_id);
    } catch (err) {
      // No manifest: the PDF was stored before page counting, or is not a PDF.
      if (err instanceof ApiError && err.status === 404) manifest = null;
      else errors.show(err, "The page list could not be loaded");
    }
    render();
  }

  function render() {
    const m = manifest;
    const hasRun = m !== null && m.pages.some((p) => p.method !== undefined);
    if (m === null || (!hasRun && m.ocr_required_count === 0)) {
      el.hidden = true;
      return;
    }
    el.hidden = false;
    const runButton = h("button", { type: "button", class: hasRun ? "btn-quiet" : "btn-primary", onclick: run },
      hasRun ? "Run OCR again" : "Run OCR");
    if (!hasRun) {
      replace(body,
        notice("warning", h("p", null,
          `${formatCount(m.ocr_required_count)} of ${plural(m.total_pages, "page")} have no readable text layer. `
          + "Their text is missing until text recognition reads them.")),
        h("div", null, runButton));
      return;
    }
    const toReview = pagesToReview(m);
    const ocrPages = m.pages.filter((p) => p.method === "ocr");
    const unread = unreadPages(m);
    const finalize = h("button", { type: "button", class: "btn-primary", onclick: finalizeReview },
      "Finish review and rebuild the text");
    if (unread.length > 0) runButton.textContent = "Resume reading";
    replace(body,
      unread.length > 0 ? notice("warning", h("strong", { "data-testid": "unread-pages" },
        `${unread.length === 1 ? "Page" : "Pages"} ${pageRanges(unread)} of ${m.total_pages} ${unread.length === 1
          ? "was" : "were"} never read.`),
      h("p", null, "Text recognition stopped before reaching them, so their text is missing from the document. "
        + "Resume reading to read them.")) : null,
      h("p", null, `${plural(ocrPages.length, "page")} read by OCR`,
        toReview.length > 0 ? `, ${formatCount(toReview.length)} still to review.` : ", all reviewed."),
      pageTable(m),
      reviewHost,
      h("div", { class: "button-row" }, finalize, runButton),
      h("p", { class: "muted small" }, "Finishing rebuilds the document's text from the pages as reviewed; "
        + "excluded pages are left out."));
  }

  function pageTable(m: OcrManifest): HTMLElement {
    const listed = new Set(m.pages.map((p) => p.page));
    const never = unreadPages(m).filter((n) => !listed.has(n));
    return h("div", { class: "table-scroll" }, h("table", { class: "table table-compact" },
      h("thead", null, h("tr", null, h("th", null, "Page"), h("th", null, "Read from"),
        h("th", { class: "num" }, "Confidence"), h("th", { class: "num" }, "Characters"), h("th", null, "Status"),
        h("th", null, h("span", { class: "sr-only" }, "Actions")))),
      h("tbody", null, m.pages.map((p) => h("tr", null,
        h("td", null, String(p.page)),
        h("td", null, p.method === "ocr" ? "OCR" : p.method === "text" ? "Text layer" : "—"),
        h("td", { class: "num", title: p.method === "ocr" ? CONFIDENCE_HINT : "" },
          ocrConfidenceText(p.confidence, p.method)),
        h("td", { class: "num" }, formatCount(p.char_count)),
        h("td", null, h("span", { class: `badge badge-review-${p.excluded ? "excluded" : p.review_status ?? "none"}` },
          reviewLabel(p))),
        h("td", { class: "actions" }, h("button", { type: "button", class: "btn-small btn-quiet",
          onclick: () => openReview(p.page) }, "Review")))),
      never.map((n) => h("tr", { class: "page-unread" },
        h("td", null, String(n)), h("td", null, "—"), h("td", { class: "num" }, "—"), h("td", { class: "num" }, "—"),
        h("td", null, h("span", { class: "badge badge-warn" }, "Never read")), h("td", null))))));
  }

  async function openReview(page: number) {
    if (!manifest) return;
    const slot = new ErrorSlot();
    const area = h("textarea", { rows: 16, "aria-label": `Text of page ${page}` });
    const source = h("p", { class: "muted small" }, "Loading the page text…");
    const image = h("img", { alt: `Page ${page} as scanned`, class: "page-image", loading: "lazy",
      src: api.ocrPageImageUrl(matterId, doc.doc_id, page) });
    image.addEventListener("error", () => replace(imageBox, h("p", { class: "muted" }, "The page image is not available.")));
    const imageBox = h("div", { class: "page-image-box" }, image);

    const act = async (action: "correct" | "accept" | "exclude") => {
      if (action === "correct" && area.value === "") {
        slot.show(new ApiError(400, "Enter the corrected text, or exclude the page."));
        return;
      }
      const ok = await slot.run(() => api.reviewOcrPage(matterId, doc.doc_id, page, action,
        action === "correct" ? area.value : undefined), "The review could not be saved");
      if (!ok) return;
      toast(action === "correct" ? `Page ${page} corrected` : action === "accept" ? `Page ${page} accepted`
        : `Page ${page} excluded`);
      await loadManifest();
      const next = manifest ? pagesToReview(manifest).find((p) => p.page > page) : undefined;
      if (next) await openReview(next.page);
      else replace(reviewHost);
    };

    replace(reviewHost, h("div", { class: "review-panel" },
      h("div", { class: "review-header" }, h("h3", null, `Page ${page}`),
        h("button", { type: "button", class: "btn-quiet btn-small", onclick: () => replace(reviewHost) }, "Close")),
      h("div", { class: "review-grid" }, imageBox, h("div", { class: "stack" }, source, area)),
      slot.el,
      h("div", { class: "button-row" },
        h("button", { type: "button", class: "btn-primary", onclick: () => act("correct") }, "Save corrected text"),
        h("button", { type: "button", onclick: () => act("accept") }, "Accept as is"),
        h("button", { type: "button", class: "btn-quiet btn-danger-text", onclick: () => act("exclude") },
          "Leave page out"))));
    reviewHost.scrollIntoView({ behavior: "smooth", block: "nearest" });
    try {
      const reply = await api.ocrPageText(matterId, doc.doc_id, page);
      area.value = reply.text;
      source.textContent = reply.source === "reviewed" ? "Your corrected text" : "Text as recognised";
    } catch (err) {
      source.textContent = "";
      slot.show(err, "The page text could not be loaded");
    }
  }

  async function finalizeReview() {
    const unread = manifest ? unreadPages(manifest) : [];
    if (unread.length > 0) {
      const answer = await choiceDialog({
        title: `${plural(unread.length, "page")} never read`,
        body: [h("p", null, `${unread.length === 1 ? "Page" : "Pages"} ${pageRanges(unread)} ${unread.length === 1
          ? "has" : "have"} no text yet. If you finish now, ${unread.length === 1 ? "it keeps its" : "they keep their"} `
          + "place in the document but stay empty, and the document is marked incomplete."),
        h("p", null, "Anything on those pages will not be found or encoded.")],
        confirmLabel: "Finish with pages unread",
        danger: true,
        choices: [{ label: "Resume reading", value: "resume" }],
      });
      if (answer === "resume") {
        void run();
        return;
      }
      if (answer !== "confirm") return;
    }
    const ok = await errors.run(async () => {
      const reply = await api.finalizeOcr(matterId, doc.doc_id) as Awaited<ReturnType<typeof api.finalizeOcr>>
        & { unread_pages?: number };
      const left = reply.unread_pages ?? unread.length;
      toast(`Text rebuilt from ${plural(reply.page_count, "page")}`
        + (left > 0 ? `; ${plural(left, "page")} left unread` : ""), left > 0 ? "info" : "success");
    }, "The review could not be finished");
    if (ok) {
      await onTextChanged();
      await loadManifest();
    }
  }

  async function run() {
    if (running) return;
    running = new AbortController();
    errors.clear();
    replace(reviewHost);
    const bar = new ProgressBar();
    const log = h("ol", { class: "page-log" });
    const lines = new Map<number, HTMLElement>();
    const line = (page: number, ...content: Array<string | HTMLElement>) => {
      let li = lines.get(page);
      if (!li) {
        li = h("li");
        lines.set(page, li);
        log.append(li);
      }
      replace(li, h("strong", null, `Page ${page}`), " ", ...content);
      li.scrollIntoView({ block: "nearest" });
    };
    const cancel = h("button", { type: "button", class: "btn-quiet", onclick: () => running?.abort() }, "Stop");
    bar.set(null, "Starting…");
    replace(body, bar.el, h("div", { class: "page-log-box" }, log), h("div", null, cancel));
    let completed = false;
    const onEvent = (e: OcrStreamEvent) => {
      if (e.event === "progress" && e.status === "processing") {
        bar.set(((e.page - 1) / e.total) * 100, `Reading page ${e.page} of ${e.total}…`);
        line(e.page, h("span", { class: "muted" }, "recognising text…"));
      } else if (e.event === "progress" && e.status === "done") {
        bar.set((e.page / e.total) * 100, `Page ${e.page} of ${e.total} done`);
        line(e.page, e.method === "ocr"
          ? `read by OCR: ${plural(e.chars, "character")}, ${formatPercent(e.confidence ?? 0)} confidence`
          : `text layer used: ${plural(e.chars, "character")}`,
        h("span", { class: "muted" }, ` (${e.elapsed_sec.toFixed(1)} s)`));
      } else if (e.event === "complete") {
        completed = true;
        bar.set(100, `Done: ${plural(e.page_count, "page")}, ${plural(e.char_count, "character")}`);
      }
    };
    try {
      const outcome = await api.reprocess(matterId, doc.doc_id, onEvent, running.signal);
      if (outcome.kind === "json") completed = true;
      if (!completed) errors.show(new ApiError(0, "Text recognition stopped before the last page. The pages read so "
        + "far are kept; run it again to finish."));
      else toast("Text recognition finished");
    } catch (err) {
      if (isAbort(err)) toast("Text recognition stopped; the pages read so far are kept", "info");
      else errors.show(err, "Text recognition failed");
    } finally {
      running = null;
    }
    await onTextChanged();
    await loadManifest();
  }

  void loadManifest();
  return { el, dispose: () => running?.abort() };
}
