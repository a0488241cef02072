// The document itself on its screen: a PDF on its pages with each finding boxed, or the text
// (part by part for a Word file) with each finding marked; a click on a mark or a box shows
// its row in the list, and text selected in the document can be added as a finding.

import { effect } from "@preact/signals-core";
import type { PagesReply } from "../../api_pages";
import { categoryLabel, highlightRanges, manualPlaces, valueKey, type Highlight } from "../../detections";
import { occurrencesByPage } from "../../page_boxes";
import { partAt, partsInUnits } from "../../text_parts";
import { h, replace, type Child } from "../../ui/dom";
import { toast } from "../../ui/feedback";
import { categoryNames } from "../../vocabulary";
import { pageReview, type PageReview } from "../page_review";
import { flash, markedText, pagedText } from "./marks";
import { emptyMessage, onlyPropertiesHaveText, PROPERTIES_ONLY, type ReviewState } from "./state";

export interface TextViewHooks {
  matterId: string;
  docId: string;
  state: ReviewState;
  /** The stored text, null until loaded. */
  text(): string | null;
  sourceType(): string | undefined;
  /** A mark, a box or a part's chip was chosen: its row in the list is shown. */
  showRow(key: string): void;
  /** Text selected in the document is to be added as a finding of `category`. */
  addManual(value: string, category: string): void;
}

export interface TextView {
  /** The card's header line (its title row with the Pages/Text switch, and the hint) and its body. */
  viewSwitch: HTMLElement;
  textHint: HTMLElement;
  body: Child[];
  /** Draws the text again with the findings as they are now. */
  render(): void;
  /** The text could not be loaded. */
  clear(): void;
  /** Shows the next place of a value, going round: on its page when the pages are shown, else in the text. */
  jump(key: string): void;
  /** The PDF's pages are known: it is reviewed on them. */
  pagesLoaded(info: PagesReply): void;
  dispose(): void;
}

export function textView(hooks: TextViewHooks): TextView {
  const { matterId, docId, state } = hooks;
  const disposers: Array<() => void> = [];
  const textHost = h("div", { class: "text-box text-document", tabIndex: 0, "data-testid": "document-text" },
    h("span", { class: "muted" }, "Loading…"));
  let marks = new Map<string, HTMLElement[]>();
  const cursor = new Map<string, number>();

  // --- review on the page (a PDF) and by part (a Word file) -------------------------
  let pageView: PageReview | null = null;
  const pageHost = h("div", { hidden: true });
  const viewSwitch = h("div", { class: "segmented", role: "group", "aria-label": "Show the document as", hidden: true });
  const textHint = h("p", { class: "muted small" }, "Findings are marked by category. Select text to add it as a finding.");
  /** Said above the pages and the text alike: a file without text has nothing to find yet. */
  const emptyNote = h("p", { class: "notice notice-info", hidden: true, "data-testid": "no-text" });
  let showingPages = false;

  function setPagesShown(on: boolean) {
    showingPages = on && pageView !== null;
    pageHost.hidden = !showingPages;
    textHost.hidden = showingPages;
    for (const b of viewSwitch.querySelectorAll<HTMLButtonElement>("button")) {
      b.setAttribute("aria-pressed", String((b.dataset.view === "pages") === showingPages));
    }
    textHint.textContent = showingPages
      ? "Each finding is drawn on the page where its words stand. Click a box to find it in the list."
      : "Findings are marked by category. Select text to add it as a finding.";
  }

  /** The page review follows once the pages are known: PDFs are reviewed on their pages by default. */
  function pagesLoaded(info: PagesReply) {
    if (hooks.sourceType() !== "pdf" || info.pages.length === 0 || pageView) return;
    pageView = pageReview(matterId, docId, info, (key) => hooks.showRow(key));
    disposers.push(() => pageView?.dispose());
    replace(pageHost, pageView.el);
    replace(viewSwitch,
      h("button", { type: "button", class: "btn-small", "data-view": "pages", onclick: () => setPagesShown(true) }, "Pages"),
      h("button", { type: "button", class: "btn-small", "data-view": "text", onclick: () => setPagesShown(false) }, "Text"));
    viewSwitch.hidden = false;
    placeOnPages();
    pageView.paint(state.selected.value);
    setPagesShown(true);
  }

  function placeOnPages() {
    const text = hooks.text();
    if (!pageView || text === null) return;
    // Values added by hand are placed where they stand in the text, as detections are.
    const places = [
      ...state.detections.map((d) => ({ key: valueKey(d.category, d.text), category: d.category, text: d.text,
        start: d.start })),
      ...manualPlaces(text, state.manualValues()),
    ];
    // Findings in parts after the last page (form fields, notes, metadata) have no place on a page.
    const onPages = places.filter((p) => {
      const part = state.parts.length > 0 ? partAt(state.parts, p.start) : null;
      return part === null || part.kind === "page";
    });
    pageView.setOccurrences(occurrencesByPage(text, onPages));
  }
  disposers.push(effect(() => {
    const sel = state.selected.value;
    pageView?.paint(sel);
  }));

  /** The parts as spans of the text in UTF-16 units, gaps between them as unlabelled spans. */
  function partSpans(t: string): Array<{ label: string | null; kind: string; start: number; end: number }> {
    const sorted = partsInUnits(t, state.parts).sort((a, b) => a.start - b.start);
    const out: Array<{ label: string | null; kind: string; start: number; end: number }> = [];
    let at = 0;
    for (const p of sorted) {
      const start = Math.max(at, p.start);
      const end = Math.min(t.length, p.end);
      if (end <= start) continue;
      if (start > at && t.slice(at, start).trim() !== "") out.push({ label: null, kind: "", start: at, end: start });
      out.push({ label: p.label, kind: p.kind, start, end });
      at = end;
    }
    if (at < t.length && t.slice(at).trim() !== "") out.push({ label: null, kind: "", start: at, end: t.length });
    return out;
  }

  /** The text part by part, each under its label, with the findings made in it listed beneath the label. */
  function partedText(t: string, ranges: readonly Highlight[]): Child[] {
    return partSpans(t).map((span) => {
      const inside = ranges.filter((r) => r.start >= span.start && r.end <= span.end)
        .map((r) => ({ ...r, start: r.start - span.start, end: r.end - span.start }));
      const found = new Map<string, Highlight>();
      for (const r of inside) if (!found.has(r.key)) found.set(r.key, r);
      return h("section", { class: `text-part text-part-${span.kind || "other"}`, "data-testid": "text-part" },
        h("h3", { class: "text-part-label" }, span.label ?? "Other text"),
        found.size > 0 ? h("div", { class: "text-part-findings", "data-testid": "part-findings" },
          [...found.values()].map((r) => h("button", { type: "button", class: `chip hl-swatch-${r.category}`,
            "data-key": r.key, onclick: () => hooks.showRow(r.key) },
          valueOfKey(r.key)))) : null,
        h("div", { class: "text-part-body" }, markedText(t.slice(span.start, span.end), inside, marks)));
    });
  }

  function valueOfKey(key: string): string {
    const at = key.indexOf("\u0000");
    return key.slice(at + 1).replace(/^\u0001/, "");
  }

  function render() {
    marks = new Map();
    cursor.clear();
    const text = hooks.text();
    if (text === null) return;
    const propertiesOnly = text !== "" && onlyPropertiesHaveText(state.parts);
    emptyNote.hidden = text !== "" && !propertiesOnly;
    emptyNote.textContent = text === "" ? emptyMessage(hooks.sourceType()) : propertiesOnly ? PROPERTIES_ONLY : "";
    if (text === "") {
      replace(textHost, h("span", { class: "muted" }, emptyMessage(hooks.sourceType())));
      return;
    }
    const manual = state.manualValues();
    placeOnPages();
    const ranges = state.detections.length === 0 && manual.length === 0 ? []
      : highlightRanges(text, state.detections, manual);
    if (state.parts.length > 1) {
      replace(textHost, partedText(text, ranges));
    } else if (ranges.length === 0) {
      replace(textHost, pagedText(text));
      return;
    } else {
      replace(textHost, markedText(text, ranges, marks));
    }
    paintMarks();
  }

  /** Marks of unselected findings stay visible but faint, so what will be encoded stands out. */
  function paintMarks() {
    const sel = state.selected.value;
    for (const [key, list] of marks) {
      const off = !sel.has(key) && !key.includes("\u0001");
      for (const m of list) m.classList.toggle("hl-off", off);
    }
  }
  disposers.push(effect(() => {
    void state.selected.value;
    paintMarks();
  }));

  // Clicking a mark shows its row in the review list.
  textHost.addEventListener("click", (e) => {
    const mark = (e.target as HTMLElement).closest("mark.hl") as HTMLElement | null;
    if (!mark) return;
    hooks.showRow(mark.dataset.key ?? "");
  });

  function jump(key: string) {
    if (showingPages && pageView) {
      const i = (cursor.get(key) ?? -1) + 1;
      cursor.set(key, i);
      void pageView.showFinding(key, i).then((ok) => {
        if (!ok) toast("This value does not stand on any page; see it in the text", "info");
      });
      return;
    }
    const list = marks.get(key);
    if (!list || list.length === 0) {
      toast("This value is not marked in the shown text", "info");
      return;
    }
    const i = (cursor.get(key) ?? -1) + 1;
    const mark = list[i % list.length];
    cursor.set(key, i % list.length);
    mark.scrollIntoView({ behavior: "smooth", block: "center" });
    flash(mark);
  }

  disposers.push(selectionPicker(textHost, hooks.addManual));

  return {
    viewSwitch,
    textHint,
    body: [emptyNote, pageHost, textHost],
    render,
    clear: () => replace(textHost),
    jump,
    pagesLoaded,
    dispose: () => {
      for (const d of disposers) d();
    },
  };
}

/** Text selected in the document becomes a finding: a small picker offers to add it. Returns its disposer. */
function selectionPicker(textHost: HTMLElement, addManual: (value: string, category: string) => void): () => void {
  const pickCategory = h("select", { "aria-label": "Category of the selected text" },
    categoryNames().map((c) => h("option", { value: c }, categoryLabel(c))));
  const pickValue = h("span", { class: "finding-text" });
  let picked = "";
  const picker = h("div", { class: "selection-picker", hidden: true, role: "dialog", "aria-label": "Add as finding" },
    h("span", { class: "muted small" }, "Add"), pickValue, h("span", { class: "muted small" }, "as"), pickCategory,
    h("button", { type: "button", class: "btn-small btn-primary", onclick: () => {
      addManual(picked, pickCategory.value);
      picker.hidden = true;
      window.getSelection()?.removeAllRanges();
    } }, "Add as finding"),
    h("button", { type: "button", class: "btn-small btn-quiet", "aria-label": "Close", onclick: () => {
      picker.hidden = true;
    } }, "×"));
  textHost.addEventListener("mouseup", () => setTimeout(showPicker, 0));
  textHost.addEventListener("keyup", (e) => {
    if (e.shiftKey) showPicker();
  });

  function showPicker() {
    const sel = window.getSelection();
    if (!sel || sel.isCollapsed || sel.rangeCount === 0) return;
    if (!textHost.contains(sel.anchorNode) || !textHost.contains(sel.focusNode)) return;
    const value = sel.toString().replace(/\s+/g, " ").trim();
    if (value === "" || value.length > 300) return;
    picked = value;
    pickValue.textContent = value.length > 60 ? `${value.slice(0, 57)}…` : value;
    picker.hidden = false;
    placePicker(sel);
  }
  function placePicker(sel: Selection) {
    const rect = sel.getRangeAt(0).getBoundingClientRect();
    const width = picker.offsetWidth;
    picker.style.left = `${Math.max(8, Math.min(window.innerWidth - width - 8, rect.left))}px`;
    // Always inside the window, even while the selection is scrolled out of it.
    picker.style.top = `${Math.max(8, Math.min(window.innerHeight - picker.offsetHeight - 8, rect.bottom + 6))}px`;
  }
  // The picker follows its selection while the page scrolls (a jump to a finding may still be
  // gliding when the user selects); it goes once the selection has gone from the text.
  const followSelection = () => {
    if (picker.hidden) return;
    const sel = window.getSelection();
    if (!sel || sel.isCollapsed || sel.rangeCount === 0 || !textHost.contains(sel.anchorNode)) picker.hidden = true;
    else placePicker(sel);
  };
  window.addEventListener("scroll", followSelection, true);
  document.body.append(picker);
  return () => {
    window.removeEventListener("scroll", followSelection, true);
    picker.remove();
  };
}
