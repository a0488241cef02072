// A PDF reviewed on its pages: the page image with a box drawn over the words of each
// finding, thumbnails to move through a long file, and both ways between a box and its
// row in the findings list. The words and their boxes come from the server (the text layer,
// or text recognition on a scanned page); the page image is the one the OCR review shows.

import { api } from "../api";
import { pagesApi, type PagesReply, type PageWordsReply } from "../api_pages";
import { categoryLabel } from "../detections";
import { plural } from "../format";
import { findWordRuns, runRects, type Occurrence } from "../page_boxes";
import { h, replace } from "../ui/dom";

export interface PageReview {
  el: HTMLElement;
  /** Places the findings; the page shown keeps its place. */
  setOccurrences(occurrences: readonly Occurrence[]): void;
  /** Shows the `index`-th occurrence of a finding (going round) and marks its box as current. */
  showFinding(key: string, index: number): Promise<boolean>;
  /** Boxes of findings not ticked stay visible but faint. */
  paint(selected: ReadonlySet<string>): void;
  dispose(): void;
}

export function pageReview(matterId: string, docId: string, info: PagesReply,
                           onBoxClick: (key: string) => void): PageReview {
  const pages = info.pages;
  let current = 0;  // 1-based page on screen, 0 before the first
  let occurrences: readonly Occurrence[] = [];
  let selected: ReadonlySet<string> = new Set();
  let currentKey: string | null = null;
  let currentOccurrence: Occurrence | null = null;
  const words = new Map<number, Promise<PageWordsReply | null>>();
  const controller = new AbortController();

  const image = h("img", { class: "page-image", alt: "", draggable: false });
  const boxes = h("div", { class: "page-boxes", "data-testid": "page-boxes" });
  const canvas = h("div", { class: "page-canvas" }, image, boxes);
  const pageLabel = h("span", { class: "page-label", "data-testid": "page-label" });
  const sourceNote = h("span", { class: "muted small" });
  const prev = h("button", { type: "button", class: "btn-small btn-quiet", "aria-label": "Previous page",
    onclick: () => void go(current - 1) }, "‹");
  const next = h("button", { type: "button", class: "btn-small btn-quiet", "aria-label": "Next page",
    onclick: () => void go(current + 1) }, "›");
  const thumbs = h("nav", { class: "page-thumbs", "aria-label": "Pages" },
    pages.map((p) => h("button", { type: "button", class: "page-thumb", "data-page": String(p.page),
      "aria-label": `Page ${p.page}`, onclick: () => void go(p.page) },
      h("img", { loading: "lazy", alt: "", src: pagesApi.thumbnailUrl(matterId, docId, p.page),
        style: { aspectRatio: `${p.width || 612} / ${p.height || 792}` } }),
      h("span", { class: "page-thumb-number" }, String(p.page)),
      h("span", { class: "page-thumb-count", hidden: true }))));
  const el = h("div", { class: "page-review", "data-testid": "page-review" },
    thumbs,
    h("div", { class: "page-main" },
      h("div", { class: "page-toolbar" }, prev, pageLabel, next, sourceNote),
      canvas));

  function wordsOf(page: number): Promise<PageWordsReply | null> {
    let pending = words.get(page);
    if (!pending) {
      pending = pagesApi.pageWords(matterId, docId, page, controller.signal).catch(() => null);
      words.set(page, pending);
    }
    return pending;
  }

  function counts() {
    const per = new Map<number, number>();
    for (const o of occurrences) per.set(o.page, (per.get(o.page) ?? 0) + 1);
    for (const t of thumbs.querySelectorAll<HTMLElement>(".page-thumb")) {
      const n = per.get(Number(t.dataset.page)) ?? 0;
      const badge = t.querySelector<HTMLElement>(".page-thumb-count")!;
      badge.hidden = n === 0;
      badge.textContent = String(n);
      badge.title = plural(n, "finding");
    }
  }

  async function drawBoxes(page: number) {
    const reply = await wordsOf(page);
    if (page !== current) return;
    replace(boxes);
    if (!reply) {
      sourceNote.textContent = "The words of this page could not be read.";
      return;
    }
    sourceNote.textContent = reply.words.length === 0 ? "No words were found on this page."
      : reply.source === "ocr" ? "Boxes placed by text recognition" : "";
    const onPage = occurrences.filter((o) => o.page === page);
    for (const o of onPage) {
      const runs = findWordRuns(reply.words, o.text);
      const run = runs[o.nth] ?? runs[runs.length - 1];
      if (!run) continue;
      for (const r of runRects(reply.words, run)) {
        const pad = 1.5;
        const box = h("button", {
          type: "button", class: `page-box hl-${o.category}`, "data-key": o.key, "data-testid": "page-box",
          title: `${o.text} (${categoryLabel(o.category)})`, "aria-label": `${o.text}, ${categoryLabel(o.category)}`,
          style: {
            left: `${((r.x0 - pad) / reply.width) * 100}%`, top: `${((r.y0 - pad) / reply.height) * 100}%`,
            width: `${((r.x1 - r.x0 + 2 * pad) / reply.width) * 100}%`,
            height: `${((r.y1 - r.y0 + 2 * pad) / reply.height) * 100}%`,
          },
        });
        (box as HTMLElement & { occurrence?: Occurrence }).occurrence = o;
        boxes.append(box);
      }
    }
    paintBoxes();
  }

  function paintBoxes() {
    for (const b of boxes.querySelectorAll<HTMLElement & { occurrence?: Occurrence }>(".page-box")) {
      const key = b.dataset.key ?? "";
      b.classList.toggle("hl-off", !selected.has(key) && !key.includes("\u0001"));
      const isCurrent = currentOccurrence !== null && b.occurrence === currentOccurrence;
      b.classList.toggle("page-box-current", isCurrent || (currentOccurrence === null && key === currentKey));
    }
  }

  boxes.addEventListener("click", (e) => {
    const box = (e.target as HTMLElement).closest<HTMLElement & { occurrence?: Occurrence }>(".page-box");
    if (!box) return;
    currentKey = box.dataset.key ?? null;
    currentOccurrence = box.occurrence ?? null;
    paintBoxes();
    if (currentKey) onBoxClick(currentKey);
  });

  async function go(page: number) {
    if (page < 1 || page > pages.length) return;
    if (page !== current) {
      current = page;
      const size = pages[page - 1];
      // The page keeps its own proportions, as wide as fits and never taller than most of the window,
      // so the boxes (placed in fractions of the page) fall on the image's words.
      const aspect = (size.width || 612) / (size.height || 792);
      canvas.style.aspectRatio = String(aspect);
      canvas.style.setProperty("--page-aspect", String(aspect));
      image.src = api.ocrPageImageUrl(matterId, docId, page);
      image.alt = `Page ${page}`;
      pageLabel.textContent = `Page ${page} of ${pages.length}`;
      prev.disabled = page === 1;
      next.disabled = page === pages.length;
      for (const t of thumbs.querySelectorAll<HTMLElement>(".page-thumb")) {
        const on = Number(t.dataset.page) === page;
        t.classList.toggle("active", on);
        if (on) t.setAttribute("aria-current", "page");
        else t.removeAttribute("aria-current");
      }
      thumbs.querySelector<HTMLElement>(".page-thumb.active")?.scrollIntoView({ block: "nearest", inline: "nearest" });
      replace(boxes);
      sourceNote.textContent = "";
    }
    await drawBoxes(page);
  }

  el.addEventListener("keydown", (e) => {
    if (e.target instanceof HTMLElement && e.target.closest(".page-box")) return;
    if (e.key === "PageDown") {
      e.preventDefault();
      void go(current + 1);
    } else if (e.key === "PageUp") {
      e.preventDefault();
      void go(current - 1);
    }
  });

  void go(1);

  return {
    el,
    setOccurrences(list) {
      occurrences = list;
      currentOccurrence = null;
      counts();
      if (current > 0) void drawBoxes(current);
    },
    async showFinding(key, index) {
      const mine = occurrences.filter((o) => o.key === key);
      if (mine.length === 0) return false;
      const o = mine[((index % mine.length) + mine.length) % mine.length];
      currentKey = key;
      currentOccurrence = o;
      await go(o.page);
      paintBoxes();
      const box = [...boxes.querySelectorAll<HTMLElement & { occurrence?: Occurrence }>(".page-box")]
        .find((b) => b.occurrence === o);
      box?.scrollIntoView({ block: "center", inline: "nearest", behavior: "smooth" });
      return true;
    },
    paint(keys) {
      selected = keys;
      paintBoxes();
    },
    dispose() {
      controller.abort();
    },
  };
}
