// Text as the document screen shows it: page dividers between the pages of a PDF's text, a
// mark on each finding, and the flash that shows where the eye should go.

import { categoryLabel, type Highlight } from "../../detections";
import { h, type Child } from "../../ui/dom";

/** Plain text with a divider between PDF pages (form feeds). */
export function pagedText(text: string): Child[] {
  const pages = text.split("\f");
  if (pages.length === 1) return [text];
  return pages.map((p, i) => [i > 0 ? h("span", { class: "page-divider" }, `Page ${i + 1}`) : null, p]);
}

/** Text nodes, page dividers and one mark per highlight; marks are collected by review row. */
export function markedText(text: string, ranges: readonly Highlight[], marks: Map<string, HTMLElement[]>): Child[] {
  const out: Child[] = [];
  let page = 1;
  const plain = (s: string) => {
    const parts = s.split("\f");
    parts.forEach((p, i) => {
      if (i > 0) out.push(h("span", { class: "page-divider" }, `Page ${++page}`));
      if (p !== "") out.push(p);
    });
  };
  let at = 0;
  for (const r of ranges) {
    plain(text.slice(at, r.start));
    const mark = h("mark", { class: `hl hl-${r.category}`, "data-key": r.key, title: categoryLabel(r.category) },
      text.slice(r.start, r.end));
    const list = marks.get(r.key);
    if (list) list.push(mark);
    else marks.set(r.key, [mark]);
    out.push(mark);
    at = r.end;
  }
  plain(text.slice(at));
  return out;
}

export function flash(el: HTMLElement): void {
  el.classList.remove("flash");
  void el.offsetWidth;
  el.classList.add("flash");
}
