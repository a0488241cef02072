// Screen 3: one document. Its text with every finding marked, detection with live
// progress, review of the findings, encoding with a leak check before anything
// leaves, the document's own file encoded, decoding, and edited versions.

import { computed, effect, signal } from "@preact/signals-core";
import { ApiError, api, isAbort, requestFile, type Annotation } from "../api";
import { headerCount, reviewApi } from "../api_review";
import { hasPages, pageCountLabel, pagesApi, type PagesReply } from "../api_pages";
import {
  buildAnnotations, categoryLabel, defaultSelection, groupDetections, highlightRanges, manualPlaces, mapKey,
  unselectedCount, valueKey, type CategoryGroup, type DetectedValue, type Highlight,
} from "../detections";
import { documentStatusLabel, formatCount, formatPercent, plural, sourceTypeLabel } from "../format";
import { href } from "../router";
import { fetchTextParts, headerList, partAt, partLabelsByKey, partsInUnits, type TextPart } from "../text_parts";
import {
  type Detection, type DetectStreamEvent, type DocumentRecord, type EncodeReply, type VerifyReply,
} from "../types";
import { categoryNames } from "../vocabulary";
import { h, replace, type Child } from "../ui/dom";
import { ErrorSlot, ProgressBar, confirmDialog, notice, toast } from "../ui/feedback";
import { downloadBlob } from "../ui/files";
import { copyAndRecord, saveAndRecord, saveTextAndRecord, type DownloadKind } from "../leaving";
import "../ui/review.css";
import { decodePanel, fileButton, keepButton } from "./decode";
import { checkBeforeLeaving } from "./leak_check";
import { breadcrumbs } from "./matter";
import { pageReview, type PageReview } from "./page_review";
import { occurrencesByPage } from "../page_boxes";
import { ocrPanel, pageRanges } from "./ocr";
import { profilePanel } from "./profile_panel";
import type { View } from "./view";

const SENSITIVITY_LABELS = ["1 — fewest findings", "2", "3 — balanced", "4", "5 — most findings"];

/** The value shown inside its context, so the user can judge it. */
function contextLine(v: DetectedValue): HTMLElement | null {
  // Line and page breaks inside the snippet would only break it up on screen.
  const context = v.context.replace(/\s+/g, " ").trim();
  const value = v.text.replace(/\s+/g, " ");
  if (!context) return null;
  const at = context.indexOf(value);
  if (at === -1) return h("div", { class: "context" }, `…${context}…`);
  return h("div", { class: "context" }, "…", context.slice(0, at), h("mark", null, value),
    context.slice(at + value.length), "…");
}

/** Plain text with a divider between PDF pages (form feeds). */
function pagedText(text: string): Child[] {
  const pages = text.split("\f");
  if (pages.length === 1) return [text];
  return pages.map((p, i) => [i > 0 ? h("span", { class: "page-divider" }, `Page ${i + 1}`) : null, p]);
}

/** Text nodes, page dividers and one mark per highlight; marks are collected by review row. */
function markedText(text: string, ranges: readonly Highlight[], marks: Map<string, HTMLElement[]>): Child[] {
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

function flash(el: HTMLElement): void {
  el.classList.remove("flash");
  void el.offsetWidth;
  el.classList.add("flash");
}

export function documentView(matterId: string, docId: string): View {
  const errors = new ErrorSlot();
  const crumbs = h("div");
  const title = h("h1", { class: "wrap-anywhere" }, "…");
  const meta = h("p", { class: "muted" });
  const family = h("div", { class: "muted small" });
  const textHost = h("div", { class: "text-box text-document", tabIndex: 0, "data-testid": "document-text" },
    h("span", { class: "muted" }, "Loading…"));
  const ocrHost = h("div");
  const downloads = h("div", { class: "header-actions" });
  const editHost = h("div");
  let doc: DocumentRecord | null = null;
  let text: string | null = null;
  let pagesInfo: PagesReply | null = null;
  let ocr: { dispose: () => void } | null = null;
  let detecting: AbortController | null = null;
  const disposers: Array<() => void> = [];
  /** Effects of the rows on screen; dropped whenever the list is drawn again. */
  let rowEffects: Array<() => void> = [];

  // Review state: what detection found, what the user ticked, what they added by hand.
  let detected = false;
  let detections: Detection[] = [];
  let groups: CategoryGroup[] = [];
  /** The labelled parts of the text, and per review row the parts its value stands in. */
  let parts: TextPart[] = [];
  let partLabels = new Map<string, string[]>();
  let known = new Set<string>();
  const selected = signal<ReadonlySet<string>>(new Set());
  const added = signal<readonly Annotation[]>([]);
  const addedKey = (a: Annotation) => valueKey(a.category, `\u0001${a.text}`);
  /** Keys of review rows, for the jump from a mark in the text to its row. */
  const rows = new Map<string, HTMLElement>();
  let marks = new Map<string, HTMLElement[]>();
  const cursor = new Map<string, number>();

  const annotations = computed(() => buildAnnotations(groups, selected.value, added.value));
  /** Categories the user set on findings, and the entity chosen where a name could be several people. */
  const categoryOf = new Map<string, string>();
  const choiceOf = new Map<string, string>();

  /** The annotations as encoding takes them: the user's categories, and each value's entity in the map. */
  function withChoices(list: readonly Annotation[]): Annotation[] {
    const byKey = new Map(groups.flatMap((g) => g.values).map((v) => [valueKey(v.category, v.text), v]));
    return list.map((a) => {
      const v = byKey.get(valueKey(a.category, a.text));
      if (!v) return { ...a, category_chosen: true };  // added by hand: the user named its category
      const out: Annotation = { ...a };
      const category = categoryOf.get(v.key);
      if (category !== undefined && category !== v.category) {
        out.category = category;
        out.category_chosen = true;
        return out;
      }
      const token = choiceOf.get(v.key) ?? v.mapToken;
      if (token !== undefined) out.token = token;
      return out;
    });
  }

  /** Findings the user left unticked that the map does not hold: the matter remembers them as rejected. */
  function rejections(): Annotation[] {
    const sel = selected.value;
    return groups.flatMap((g) => g.values).filter((v) => !sel.has(v.key) && v.mapToken === undefined
      && !known.has(mapKey(v.text))).map((v) => ({ text: v.text, category: v.category }));
  }
  const unselected = computed(() => unselectedCount(groups, selected.value));

  function setSelected(key: string, on: boolean) {
    const next = new Set(selected.value);
    if (on) next.add(key);
    else next.delete(key);
    selected.value = next;
  }

  // --- the document ---------------------------------------------------------------
  async function loadDocument() {
    try {
      const [d, matter, all] = await Promise.all([api.getDocument(matterId, docId), api.getMatter(matterId),
        api.listDocuments(matterId)]);
      doc = d;
      title.textContent = d.filename;
      document.title = `${d.filename} — Velmora`;
      const unread = (d as DocumentRecord & { ocr_unread_pages?: number[] }).ocr_unread_pages ?? [];
      // Pages as the file counts them (a Word file's own statistic, a scan's pages), or none.
      const showMeta = (pagesLabel: string | null) => {
        meta.textContent = [sourceTypeLabel(d.source_type), pagesLabel, d.char_count === 0 ? "no text"
          : plural(d.char_count, "character"), documentStatusLabel(d.status)].filter((x) => x !== null).join(" · ")
          + (unread.length > 0 ? ` (${unread.length === 1 ? "page" : "pages"} ${pageRanges(unread)} never read)` : "");
      };
      showMeta(null);
      if (hasPages(d)) {
        pagesApi.pages(matterId, docId).then((reply) => {
          pagesInfo = reply;
          showMeta(pageCountLabel(reply));
          pagesLoaded();
        }, () => undefined);
      }
      replace(crumbs, breadcrumbs(["Matters", href({ name: "matters" })],
        [matter.name || "(unnamed)", href({ name: "matter", matterId, tab: "documents" })], [d.filename, null]));
      const parent = d.parent_doc_id ? all.find((x) => x.doc_id === d.parent_doc_id) : undefined;
      const versions = all.filter((x) => x.parent_doc_id === docId);
      replace(family,
        parent ? ["Edited version of ", h("a", { href: href({ name: "document", matterId, docId: parent.doc_id }) },
          parent.filename), ". "] : null,
        versions.length > 0 ? ["Versions: ", versions.map((v, i) => [i > 0 ? ", " : "",
          h("a", { href: href({ name: "document", matterId, docId: v.doc_id }) }, v.filename)])] : null);
      // The document as it is, unencoded: each download is noted in the activity like every export.
      const saveFile = (label: string, url: string, fallback: string, kind: DownloadKind) =>
        fileButton(label, "Preparing…", async () => {
          await errors.run(async () => {
            const file = await requestFile(url, undefined, fallback);
            await saveAndRecord(matterId, kind, docId, file.blob, file.filename);
          }, "The file could not be downloaded");
        }, { class: "btn-quiet", title: "Not encoded: it holds the real values" });
      replace(downloads,
        d.source_type === "paste" || d.source_type === "variant" ? null
          : saveFile("Original file", api.documentFileUrl(matterId, docId), d.filename, "original_file"),
        saveFile("Text as Word", api.documentExportUrl(matterId, docId, "docx"), "document.docx", "document_word"),
        saveFile("Text as .txt", api.documentExportUrl(matterId, docId, "txt"), "document.txt", "document_text"),
        h("button", { type: "button", class: "btn-quiet", onclick: openEditor }, "Edit text"));
      if (!ocr && d.source_type === "pdf") {
        const panel = ocrPanel(matterId, d, reloadText);
        ocr = panel;
        replace(ocrHost, panel.el);
      }
      renderOriginalButtons();
    } catch (err) {
      errors.show(err, "The document could not be loaded");
    }
  }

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
  function pagesLoaded() {
    if (!pagesInfo || doc?.source_type !== "pdf" || pagesInfo.pages.length === 0 || pageView) return;
    pageView = pageReview(matterId, docId, pagesInfo, (key) => setCurrentRow(key, { reveal: true }));
    disposers.push(() => pageView?.dispose());
    replace(pageHost, pageView.el);
    replace(viewSwitch,
      h("button", { type: "button", class: "btn-small", "data-view": "pages", onclick: () => setPagesShown(true) }, "Pages"),
      h("button", { type: "button", class: "btn-small", "data-view": "text", onclick: () => setPagesShown(false) }, "Text"));
    viewSwitch.hidden = false;
    placeOnPages();
    pageView.paint(selected.value);
    setPagesShown(true);
  }

  function placeOnPages() {
    if (!pageView || text === null) return;
    // Values added by hand are placed where they stand in the text, as detections are.
    const places = [
      ...detections.map((d) => ({ key: valueKey(d.category, d.text), category: d.category, text: d.text, start: d.start })),
      ...manualPlaces(text, manualValues()),
    ];
    // Findings in parts after the last page (form fields, notes, metadata) have no place on a page.
    const onPages = places.filter((p) => {
      const part = parts.length > 0 ? partAt(parts, p.start) : null;
      return part === null || part.kind === "page";
    });
    pageView.setOccurrences(occurrencesByPage(text, onPages));
  }

  function manualValues(): Array<{ text: string; category: string; key: string }> {
    return added.value.map((a) => ({ text: a.text, category: a.category, key: addedKey(a) }));
  }
  disposers.push(effect(() => {
    const sel = selected.value;
    pageView?.paint(sel);
  }));

  /** The parts as spans of the text in UTF-16 units, gaps between them as unlabelled spans. */
  function partSpans(t: string): Array<{ label: string | null; kind: string; start: number; end: number }> {
    const sorted = partsInUnits(t, parts).sort((a, b) => a.start - b.start);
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
            "data-key": r.key, onclick: () => setCurrentRow(r.key, { reveal: true }) },
          valueOfKey(r.key)))) : null,
        h("div", { class: "text-part-body" }, markedText(t.slice(span.start, span.end), inside, marks)));
    });
  }

  function valueOfKey(key: string): string {
    const at = key.indexOf("\u0000");
    return key.slice(at + 1).replace(/^\u0001/, "");
  }

  function renderText() {
    marks = new Map();
    cursor.clear();
    if (text === null) return;
    const propertiesOnly = text !== "" && onlyPropertiesHaveText();
    emptyNote.hidden = text !== "" && !propertiesOnly;
    emptyNote.textContent = text === "" ? emptyMessage() : propertiesOnly ? PROPERTIES_ONLY : "";
    if (text === "") {
      replace(textHost, h("span", { class: "muted" }, emptyMessage()));
      return;
    }
    const manual = manualValues();
    placeOnPages();
    const ranges = detections.length === 0 && manual.length === 0 ? [] : highlightRanges(text, detections, manual);
    if (parts.length > 1) {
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
    const sel = selected.value;
    for (const [key, list] of marks) {
      const off = !sel.has(key) && !key.includes("\u0001");
      for (const m of list) m.classList.toggle("hl-off", off);
    }
  }
  disposers.push(effect(() => {
    void selected.value;
    paintMarks();
  }));

  async function loadText() {
    try {
      [text, parts] = await Promise.all([api.getDocumentText(matterId, docId).then((r) => r.text),
        fetchTextParts(matterId, docId)]);
      renderText();
    } catch (err) {
      text = null;
      replace(textHost);
      errors.show(err, "The document text could not be loaded");
    }
  }

  async function reloadText() {
    await Promise.all([loadDocument(), loadText()]);
    // Findings refer to the old text; start the review again.
    if (detected || encoded.value !== null) {
      detected = false;
      groups = [];
      detections = [];
      selected.value = new Set();
      replace(findingsHost, notice("info", "The text changed. Run detection again to review it."));
      encoded.value = null;
      renderText();
    }
  }

  // Clicking a mark shows its row in the review list.
  textHost.addEventListener("click", (e) => {
    const mark = (e.target as HTMLElement).closest("mark.hl") as HTMLElement | null;
    if (!mark) return;
    setCurrentRow(mark.dataset.key ?? "", { reveal: true });
  });

  /** The row being reviewed: marked in the list, its value shown on the page or in the text. */
  let currentRowKey: string | null = null;
  function setCurrentRow(key: string, options: { reveal?: boolean; focus?: boolean; show?: boolean } = {}) {
    const row = rows.get(key);
    if (!row) return;
    currentRowKey = key;
    for (const r of rows.values()) {
      r.classList.toggle("finding-current", r === row);
      if (r === row) r.setAttribute("aria-current", "true");
      else r.removeAttribute("aria-current");
    }
    if (options.focus) row.querySelector<HTMLElement>("input[type=checkbox]")?.focus({ preventScroll: true });
    row.scrollIntoView({ behavior: options.reveal ? "smooth" : "auto", block: options.reveal ? "center" : "nearest" });
    if (options.reveal) flash(row);
    if (options.show) jumpToText(key);
  }

  /** Shows the next place of a value, going round: on its page when the pages are shown, else in the text. */
  function jumpToText(key: string) {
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

  // --- text selected in the document becomes a finding ---------------------------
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
  disposers.push(() => window.removeEventListener("scroll", followSelection, true), () => picker.remove());
  document.body.append(picker);

  function addManual(value: string, category: string) {
    const key = valueKey(category, value);
    const existing = groups.flatMap((g) => g.values).find((v) => v.key === key);
    // The same value found under another category: the user is setting its category.
    const other = existing ? undefined : groups.flatMap((g) => g.values).find((v) => mapKey(v.text) === mapKey(value));
    if (existing) setSelected(key, true);
    else if (other) {
      categoryOf.set(other.key, category);
      setSelected(other.key, true);
    } else if (!added.value.some((a) => a.category === category && mapKey(a.text) === mapKey(value))) {
      added.value = [...added.value, { text: value, category }];
    }
    renderFindings();
    renderText();
    toast(`“${value.length > 40 ? value.slice(0, 37) + "…" : value}” will be encoded as ${categoryLabel(category)}`);
  }

  // --- detection --------------------------------------------------------------
  const detectErrors = new ErrorSlot();
  const sensitivity = h("select", { "aria-label": "Sensitivity" },
    SENSITIVITY_LABELS.map((label, i) => h("option", { value: String(i + 1), selected: i === 2 }, label)));
  const detectButton = h("button", { type: "button", class: "btn-primary" }, "Detect personal data");
  const progressHost = h("div");
  const findingsHost = h("div", { class: "stack" });
  detectButton.addEventListener("click", detect);

  function stageList(labels: Map<number, string>, current: number, total: number, done: boolean): HTMLElement {
    const items: HTMLElement[] = [];
    for (let i = 1; i <= total; i++) {
      const state = done || i < current ? "done" : i === current ? "active" : "pending";
      items.push(h("li", { class: `stage stage-${state}` },
        h("span", { class: "stage-mark", "aria-hidden": "true" }, state === "done" ? "✓" : String(i)),
        labels.get(i) ?? "Waiting"));
    }
    return h("ol", { class: "stages" }, items);
  }

  /** Values and aliases the matter's map already holds, in `mapKey` form. */
  async function loadKnown(): Promise<Set<string>> {
    try {
      const reply = await api.entities(matterId);
      const keys = new Set<string>();
      for (const e of reply.entities) {
        keys.add(mapKey(e.canonical));
        for (const a of e.aliases ?? []) keys.add(mapKey(a));
      }
      return keys;
    } catch {
      return new Set();  // a matter without a map yet knows no values
    }
  }

  /** A file without text gives no findings: that is said as it is, not as a clean result. */
  function isEmptyText(): boolean {
    return text !== null && text.trim() === "";
  }
  /** Only the file's properties or metadata hold text: the document itself is empty. */
  function onlyPropertiesHaveText(): boolean {
    return parts.length > 0 && parts.every((p) => p.kind === "properties" || p.kind === "metadata");
  }
  const PROPERTIES_ONLY = "This file is empty: only its document properties hold text (shown here), and they "
    + "are searched too.";
  function emptyMessage(): string {
    if (doc?.source_type === "pdf") {
      return "This PDF has no text yet: its pages are pictures. Read them with text recognition above, then search.";
    }
    return "This file is empty: it holds no text, so there is nothing to search.";
  }

  async function detect() {
    if (detecting) return;
    if (isEmptyText()) {
      detected = true;
      groups = [];
      detections = [];
      renderFindings();
      return;
    }
    detecting = new AbortController();
    detectButton.disabled = true;
    detectErrors.clear();
    replace(findingsHost);
    const bar = new ProgressBar();
    const labels = new Map<number, string>();
    let stage = 0;
    let total = 3;
    const stagesHost = h("div");
    const warningsHost = h("div");
    bar.set(0, "Starting…");
    replace(progressHost, h("div", { class: "stack" }, stagesHost, bar.el, warningsHost));
    let result: Extract<DetectStreamEvent, { event: "complete" }> | null = null;
    let failure: string | null = null;

    const onEvent = (e: DetectStreamEvent) => {
      switch (e.event) {
        case "stage_changed":
          stage = e.stage_num;
          total = e.stage_total;
          labels.set(e.stage_num, e.stage_label);
          replace(stagesHost, stageList(labels, stage, total, false));
          break;
        case "progress":
          // The first stage does most of the work at 0%: a moving bar shows that it is busy.
          bar.set(e.percent === 0 ? null : e.percent,
            e.stage === "complete" ? "Finishing…" : `${labels.get(stage) ?? "Working"}…`);
          replace(warningsHost, e.warnings.map((w) => notice("warning", w)));
          break;
        case "error":
          failure = e.message;
          break;
        case "complete":
          result = e;
          break;
      }
    };
    try {
      const [, knownKeys] = await Promise.all([
        api.detectStream(matterId, docId, Number(sensitivity.value), onEvent, detecting.signal), loadKnown()]);
      if (failure !== null) throw new ApiError(200, failure);
      if (result === null) throw new ApiError(0, "Detection stopped before it finished. Please try again.");
      const done: Extract<DetectStreamEvent, { event: "complete" }> = result;
      replace(stagesHost, stageList(labels, total, total, true));
      bar.set(100, "Done");
      known = knownKeys;
      showFindings(done.structured_detections);
      replace(progressHost, done.warnings.map((w) => notice("warning", w)));
    } catch (err) {
      replace(progressHost);
      if (!isAbort(err)) detectErrors.show(err, "Detection did not finish");
    } finally {
      detecting = null;
      detectButton.disabled = false;
    }
  }

  function showFindings(found: Detection[]) {
    detected = true;
    detections = found;
    groups = found.length === 0 ? [] : groupDetections(found);
    categoryOf.clear();
    choiceOf.clear();
    // Where the marks stand: they are placed on the value itself, whatever the offsets say.
    partLabels = text === null ? new Map()
      : partLabelsByKey(partsInUnits(text, parts), highlightRanges(text, found));
    selected.value = defaultSelection(groups, known);
    renderFindings();
    renderText();
  }

  const selectionCount = h("span", { class: "muted" });
  const unselectedNote = h("span", { class: "unselected-count", "data-testid": "unselected-count" });
  const encodeButton = h("button", { type: "button", class: "btn-primary" }, "Encode");
  encodeButton.addEventListener("click", encode);
  disposers.push(effect(() => {
    const n = annotations.value.length;
    selectionCount.textContent = `${plural(n, "value")} will be replaced by codes.`;
    encodeButton.disabled = n === 0;
    encodeButton.title = n === 0 ? "Select at least one value to encode" : "";
    const left = unselected.value;
    unselectedNote.textContent = left > 0 ? `${formatCount(left)} not selected` : "";
    unselectedNote.title = left > 0 ? "Found but left in clear: tick them if they are personal data" : "";
  }));

  function valueRow(v: DetectedValue): HTMLElement {
    const box = h("input", { type: "checkbox", "aria-label": `Encode ${v.text}` });
    box.addEventListener("change", () => setSelected(v.key, box.checked));
    rowEffects.push(effect(() => {
      box.checked = selected.value.has(v.key);
    }));
    const isKnown = known.has(mapKey(v.text));
    // What the map says of it: its token, or the people it could be, for the user to choose.
    const inMap = v.mapToken !== undefined
      ? h("span", { class: "badge badge-known", "data-testid": "in-map",
        title: v.mapNote ?? "This value, or another form of the same name, already has this code in the matter" },
      `In the map as ${v.mapToken}`)
      : isKnown ? h("span", { class: "badge badge-known", title: "This matter's list of codes already holds this value" },
        "Has a code") : null;
    let whoHost: HTMLElement | null = null;
    if (v.mapToken === undefined && (v.candidates?.length ?? 0) > 1) {
      const who = h("select", { "aria-label": `Who is ${v.text}` },
        h("option", { value: "" }, "Someone else (a code of its own)"),
        (v.candidates ?? []).map((c) => h("option", { value: c.token, selected: choiceOf.get(v.key) === c.token },
          `${c.canonical} (${c.token})`)));
      who.addEventListener("change", () => {
        if (who.value === "") choiceOf.delete(v.key);
        else choiceOf.set(v.key, who.value);
      });
      whoHost = h("div", { class: "muted small field-inline" },
        h("span", null, "Several people of the matter have this name. Who is meant? "), who);
    }
    // The category is the lawyer's to set; a value the map holds under another one moves to it.
    const kind = h("select", { class: "select-small", "aria-label": `Category of ${v.text}` },
      categoryNames().map((c) => h("option", { value: c, selected: (categoryOf.get(v.key) ?? v.category) === c },
        categoryLabel(c))));
    kind.addEventListener("change", () => {
      if (kind.value === v.category) categoryOf.delete(v.key);
      else categoryOf.set(v.key, kind.value);
    });
    const row = h("li", { class: ["finding", v.ambiguous ? "finding-ambiguous" : "", v.rejected ? "finding-rejected" : ""]
      .filter((c) => c !== "").join(" "), "data-key": v.key },
      h("div", { class: "finding-main" }, box,
        h("button", { type: "button", class: `finding-text finding-jump hl-swatch-${v.category}`,
          title: "Show where it stands", onclick: () => {
            setCurrentRow(v.key);
            jumpToText(v.key);
          } }, v.text),
        v.occurrences > 1 ? h("span", { class: "muted small" }, `×${v.occurrences}`) : null,
        h("span", { class: "badge badge-confidence", title: "How sure detection is" }, formatPercent(v.confidence)),
        inMap,
        v.rejected ? h("span", { class: "badge", title: "You left this out before, in this matter" }, "Rejected before")
          : null,
        v.ambiguous ? h("span", { class: "badge badge-warn", title: "Detection is unsure: please check this one" },
          "Check") : null,
        v.roles.map((r) => h("span", { class: "badge" }, r)),
        (partLabels.get(v.key) ?? []).map((label) =>
          h("span", { class: "badge badge-part", title: "Where in the file it stands" }, label)),
        kind),
      contextLine(v),
      whoHost,
      v.aliases.length > 0 ? h("div", { class: "muted small" }, `Also written as: ${[...new Set(v.aliases)].join(", ")}`)
        : null,
      null);
    box.addEventListener("focus", () => {
      if (currentRowKey !== v.key) setCurrentRow(v.key, { show: true });
    });
    rows.set(v.key, row);
    return row;
  }

  function renderFindings() {
    rows.clear();
    for (const d of rowEffects) d();
    rowEffects = [];
    if (groups.length === 0) {
      replace(findingsHost, !detected ? null : isEmptyText() ? notice("info", emptyMessage())
        : onlyPropertiesHaveText() ? notice("info", "This file is empty. No personal data was found in its document "
          + "properties at this sensitivity.")
        : notice("success", "No personal data was found at this sensitivity."), manualAdd());
      return;
    }
    const values = groups.flatMap((g) => g.values);
    const sections = groups.map((g) => {
      const header = h("span", { class: "muted small" });
      rowEffects.push(effect(() => {
        const n = g.values.filter((v) => selected.value.has(v.key)).length;
        header.textContent = `${n} of ${g.values.length} selected`;
      }));
      const setAll = (on: boolean) => {
        const next = new Set(selected.value);
        for (const v of g.values) if (on) next.add(v.key); else next.delete(v.key);
        selected.value = next;
      };
      return h("section", { class: "category" },
        h("div", { class: "category-header" },
          h("span", { class: `hl-dot hl-${g.category}`, "aria-hidden": "true" }),
          h("h3", null, categoryLabel(g.category)), header,
          h("div", { class: "button-row" },
            h("button", { type: "button", class: "btn-small btn-quiet", onclick: () => setAll(true) }, "Select all"),
            h("button", { type: "button", class: "btn-small btn-quiet", onclick: () => setAll(false) }, "Clear"))),
        h("ul", { class: "findings" }, g.values.map(valueRow)));
    });
    replace(findingsHost,
      h("p", null, `Found ${plural(values.length, "distinct value")} in ${plural(groups.length, "kind", "kinds")}.`
        + " Click a value to see where it stands; select text in the document to add what was missed."),
      h("p", { class: "muted small keys-hint" }, "Keys: ↓ or J next · ↑ or K previous · Space or X ticks and unticks"),
      sections,
      manualAdd());
  }

  // Keyboard review: next and previous finding, tick and untick, without the mouse.
  findingsHost.addEventListener("keydown", (e) => {
    const target = e.target as HTMLElement;
    if (target.matches("input[type=text], input[type=search], textarea, select") || e.altKey || e.ctrlKey
      || e.metaKey) return;
    const order = [...findingsHost.querySelectorAll<HTMLElement>("li.finding[data-key]")];
    if (order.length === 0) return;
    const here = target.closest<HTMLElement>("li.finding[data-key]")?.dataset.key ?? currentRowKey;
    const at = order.findIndex((r) => r.dataset.key === here);
    const move = (to: number) => {
      e.preventDefault();
      const row = order[Math.max(0, Math.min(order.length - 1, to))];
      setCurrentRow(row.dataset.key!, { focus: true, show: true });
    };
    if (e.key === "ArrowDown" || e.key === "j" || e.key === "J") move(at + 1);
    else if (e.key === "ArrowUp" || e.key === "k" || e.key === "K") move(at === -1 ? 0 : at - 1);
    else if ((e.key === "x" || e.key === "X" || (e.key === " " && !target.matches("input[type=checkbox], button")))
      && at !== -1) {
      e.preventDefault();
      const key = order[at].dataset.key!;
      setSelected(key, !selected.value.has(key));
    }
  });

  function manualAdd(): HTMLElement {
    const list = h("ul", { class: "findings" }, added.value.map((a, i) => h("li", { class: "finding" },
      h("div", { class: "finding-main" },
        h("button", { type: "button", class: `finding-text finding-jump hl-swatch-${a.category}`,
          onclick: () => jumpToText(addedKey(a)) }, a.text),
        h("span", { class: "badge" }, categoryLabel(a.category)),
        h("button", { type: "button", class: "btn-small btn-quiet", onclick: () => {
          added.value = added.value.filter((_, j) => j !== i);
          renderFindings();
          renderText();
        } }, "Remove")))));
    const category = h("select", { "aria-label": "Category" },
      categoryNames().map((c) => h("option", { value: c }, categoryLabel(c))));
    const value = h("input", { type: "text", placeholder: "A value detection missed", "aria-label": "Value" });
    const form = h("form", { class: "inline-form" }, category, value,
      h("button", { type: "submit" }, "Add"));
    form.addEventListener("submit", (e) => {
      e.preventDefault();
      if (value.value.trim() === "") return;
      addManual(value.value.trim(), category.value);
    });
    return h("section", { class: "category" },
      h("div", { class: "category-header" }, h("h3", null, "Added by you")),
      h("p", { class: "muted small" }, "Every occurrence is replaced, whatever its letter case."),
      list, form);
  }

  // --- encode -------------------------------------------------------------------
  const encodeErrors = new ErrorSlot();
  const encodeHost = h("div", { class: "stack encode-output" });
  /** The encoded text every later action uses: corrected by the check and the leak fix in place. */
  const encoded = signal<string | null>(null);
  /** Everything sent to encoding so far, so the document's own file is encoded the same way. */
  let usedAnnotations: Annotation[] = [];
  const encodedText = h("pre", { class: "text-box", tabIndex: 0, "data-testid": "encoded-text" });
  disposers.push(effect(() => replace(encodedText, pagedText(encoded.value ?? ""))));

  /** The leak check, then the action with the text it cleared. */
  function guarded(what: string, action: (text: string) => Promise<void> | void): () => Promise<string | null> {
    return async () => {
      const out = await checkBeforeLeaving(matterId, encoded.value ?? "", what);
      if (out === null) return null;
      if (out.annotations.length > 0) {
        encoded.value = out.text;
        usedAnnotations = [...usedAnnotations, ...out.annotations];
      }
      await action(out.text);
      return out.text;
    };
  }

  function encodedActions(): HTMLElement {
    const copy = h("button", { type: "button", class: "btn-primary" }, "Copy");
    copy.addEventListener("click", guarded("Copy", async (t) => {
      await copyAndRecord(matterId, "encoded_text", docId, t);
    }));
    return h("div", { class: "button-row" },
      keepButton(matterId, docId, () => encoded.value ?? "", "encoded", encodeErrors,
        guarded("Keep", () => {})),
      fileButton("Download .txt", "Checking…", async () => {
        await guarded("Download", async (t) => {
          await encodeErrors.run(() => saveTextAndRecord(matterId, "encoded_text", docId, t, "encoded.txt"),
            "The text could not be downloaded");
        })();
      }),
      fileButton("Word (.docx)", "Making the file…", async () => {
        await guarded("Export", async (t) => {
          await encodeErrors.run(async () => {
            const file = await reviewApi.textAsWord(t, "encoded");
            await saveAndRecord(matterId, "encoded_word", docId, file.blob, file.filename);
          }, "The Word file could not be made");
        })();
      }),
      fileButton("Redacted PDF", "Making the PDF…", async () => {
        await guarded("Export", async (t) => {
          await encodeErrors.run(async () => {
            const { blob, filename } = await api.redactedPdf(matterId, docId, t);
            downloadBlob(blob, filename);
          }, "The PDF could not be made");
        })();
      }, { title: "A new PDF of the encoded text, for sharing" }),
      copy);
  }

  async function encode() {
    if (text === null) return;
    const chosen = withChoices(annotations.value);
    if (chosen.length === 0) return;
    encodeButton.disabled = true;
    let reply: EncodeReply | null = null;
    await encodeErrors.run(async () => {
      reply = await api.encode(matterId, text ?? "", chosen, rejections());
    }, "Encoding failed");
    encodeButton.disabled = annotations.value.length === 0;
    if (!reply) return;
    const r: EncodeReply = reply;
    usedAnnotations = chosen;
    encoded.value = r.encoded_text;
    void recordUncertainChoices();
    const verifyHost = h("div", { class: "stack" });
    const verifyButton = h("button", { type: "button" }, "Check for anything missed");
    verifyButton.addEventListener("click", () => verify(verifyHost, verifyButton));
    const left = unselected.value;
    replace(encodeHost,
      notice(left > 0 ? "warning" : "success", `Encoded with ${plural(r.entity_count, "code")}.`,
        left > 0 ? ` ${plural(left, "finding")} you did not select ${left === 1 ? "stays" : "stay"} in clear.` : "",
        " Before the text leaves (copy, download, export) it is checked again for values of this matter."),
      h("div", { class: "output" },
        h("div", { class: "output-header" }, h("h3", null, "Encoded text"), encodedActions()),
        encodedText),
      h("details", { class: "token-list" },
        h("summary", null, `Codes used (${formatCount(r.entity_count)})`),
        h("table", { class: "table table-compact" },
          h("thead", null, h("tr", null, h("th", null, "Code"), h("th", null, "Value"), h("th", null, "Kind"))),
          h("tbody", null, r.entities.map((e) => h("tr", null,
            h("td", null, h("code", { class: "token" }, e.token)), h("td", null, e.canonical),
            h("td", null, categoryLabel(e.category))))))),
      h("div", { class: "button-row" }, verifyButton,
        h("span", { class: "muted small" }, "Scans the encoded text again at the highest sensitivity.")),
      verifyHost);
    renderOriginalButtons();
    encodeHost.scrollIntoView({ behavior: "smooth", block: "start" });
  }

  /**
   * The user's answer on each finding detection was unsure about: ticked means
   * encode, unticked means leave as plain text. Kept with the document as its
   * review record; a failure here does not undo the encoding.
   */
  async function recordUncertainChoices() {
    const unsure = groups.flatMap((g) => g.values).filter((v) => v.ambiguous);
    try {
      for (const v of unsure) {
        await api.decideAmbiguity(matterId, docId, {
          detection_text: v.text, category: v.category, decision: selected.value.has(v.key) ? "encode" : "leave",
          start: v.start, end: v.end,
        });
      }
    } catch (err) {
      encodeErrors.show(err, "Your choices on the uncertain findings could not be recorded");
    }
  }

  async function verify(host: HTMLElement, button: HTMLButtonElement) {
    const current = encoded.value ?? "";
    if (current.trim() === "") {
      replace(host, notice("success", "The encoded text is empty: nothing can have been missed."));
      return;
    }
    button.disabled = true;
    const slot = new ErrorSlot();
    replace(host, slot.el);
    let reply: VerifyReply | null = null;
    await slot.run(async () => {
      reply = await api.verify(matterId, current);
    }, "The check failed");
    button.disabled = false;
    if (!reply) return;
    const r: VerifyReply = reply;
    if (r.missed_count === 0 || r.improved_text === null) {
      replace(host, notice("success", "Nothing else was found in the encoded text."));
      return;
    }
    // From here on every action (copy, keep, exports) uses the corrected text.
    encoded.value = r.improved_text;
    usedAnnotations = [...usedAnnotations,
      ...r.missed.flatMap((m) => m.values.map((v) => ({ text: v, category: m.category })))];
    replace(host, notice("warning",
      h("strong", null, `${plural(r.missed_count, "more value")} found and replaced in the encoded text above`),
      h("ul", null, r.missed.map((m) => h("li", null, `${categoryLabel(m.category)}: ${m.values.join(", ")}`))),
      h("p", null, "They now have codes in this matter's list.")));
  }

  // --- the document's own file, encoded -----------------------------------------------
  const originalHost = h("div", { class: "button-row" });
  function renderOriginalButtons() {
    const kind = doc?.source_type;
    const label = kind === "docx" || kind === "doc" ? "Download encoded Word file"
      : kind === "pdf" ? "Download encoded PDF" : null;
    if (label === null || encoded.value === null) {
      replace(originalHost);
      return;
    }
    replace(originalHost,
      fileButton(label, "Encoding the file…", async () => {
        await guarded("Download", async () => {
          await encodeErrors.run(async () => {
            const reply = await reviewApi.encodeOriginal(matterId, docId,
              usedAnnotations.length > 0 ? usedAnnotations : null);
            downloadBlob(reply.blob, reply.filename);
            const residual = headerCount(reply.headers, "X-Velmora-Residual") ?? 0;
            const residualParts = headerList(reply.headers, "X-Velmora-Residual-Parts");
            const removed = headerList(reply.headers, "X-Velmora-Removed-Parts");
            if (removed.length > 0) {
              encodeErrors.el.append(notice("info", `Left out of “${reply.filename}” because they cannot be cleaned: `
                + `${removed.join(", ")}.`));
            }
            if (residual > 0) {
              encodeErrors.el.append(notice("warning", `${plural(residual, "possible piece")} of personal data `
                + `may remain in “${reply.filename}”`
                + (residualParts.length > 0 ? ` (in ${residualParts.join(", ")})` : "")
                + ". Check the file before you share it."));
            } else {
              toast(`“${reply.filename}” downloaded`);
            }
          }, "The encoded file could not be made");
        })();
      }, { title: "The document's own file with its layout, every known value replaced by its code" }),
      h("span", { class: "muted small" }, "Keeps the layout of the original file."));
  }
  disposers.push(effect(() => {
    void encoded.value;
    renderOriginalButtons();
  }));

  // --- editing the text -----------------------------------------------------------------
  function openEditor() {
    if (text === null) return;
    const slot = new ErrorSlot();
    const area = h("textarea", { rows: 18, "aria-label": "Document text", class: "edit-area" });
    area.value = text;
    const close = () => replace(editHost);
    const saveVersion = h("button", { type: "button", class: "btn-primary" }, "Save as a new version");
    saveVersion.addEventListener("click", async () => {
      if (area.value === "") return;
      saveVersion.disabled = true;
      await slot.run(async () => {
        const reply = await reviewApi.saveVariant(matterId, docId, area.value, "edited");
        toast(`Saved as “${reply.document.filename}”`);
        location.hash = href({ name: "document", matterId, docId: reply.document.doc_id });
      }, "The new version could not be saved");
      saveVersion.disabled = false;
    });
    const overwrite = h("button", { type: "button", class: "btn-quiet btn-danger-text" }, "Replace this text");
    overwrite.addEventListener("click", async () => {
      const ok = await confirmDialog({
        title: "Replace the document's text?",
        body: h("p", null, "The text shown for this document changes for good. Findings and encodings made so far "
          + "refer to the old text."),
        confirmLabel: "Replace text", danger: true,
      });
      if (!ok) return;
      if (await slot.run(() => reviewApi.updateText(matterId, docId, area.value), "The text could not be saved")) {
        toast("Text saved");
        close();
        await reloadText();
      }
    });
    replace(editHost, h("div", { class: "card" },
      h("div", { class: "card-header" }, h("h2", null, "Edit text"),
        h("p", { class: "muted" }, "A new version keeps this one as it is and is listed with it.")),
      h("div", { class: "card-body stack" }, area, slot.el,
        h("div", { class: "button-row" }, saveVersion, overwrite,
          h("button", { type: "button", class: "btn-quiet", onclick: close }, "Cancel")))));
    editHost.scrollIntoView({ behavior: "smooth", block: "start" });
  }

  const el = h("section", { class: "page" },
    crumbs,
    h("header", { class: "page-header" }, h("div", { class: "page-title" }, title, meta, family), downloads),
    errors.el,
    editHost,
    ocrHost,
    h("div", { class: "doc-grid" },
      h("div", { class: "card card-sticky" },
        h("div", { class: "card-header" }, h("div", { class: "card-title-row" }, h("h2", null, "The document"), viewSwitch),
          textHint),
        h("div", { class: "card-body stack" }, emptyNote, pageHost, textHost)),
      h("div", { class: "card" },
        h("div", { class: "card-header" }, h("h2", null, "1. Find personal data")),
        h("div", { class: "card-body stack" },
          h("div", { class: "inline-form" },
            h("label", { class: "field field-inline" }, h("span", null, "Sensitivity"), sensitivity),
            detectButton),
          detectErrors.el, progressHost, findingsHost,
          profilePanel(matterId, () => groups.flatMap((g) => g.values).map((v) => ({ text: v.text, category: v.category }))),
          h("div", { class: "encode-bar" }, selectionCount,
            h("div", { class: "button-row" }, unselectedNote, encodeButton))))),
    h("div", { class: "card" },
      h("div", { class: "card-header" }, h("h2", null, "2. Encoded text")),
      h("div", { class: "card-body stack" }, encodeErrors.el, encodeHost, originalHost,
        h("p", { class: "muted small encode-hint" }, "Select the values to hide above, then choose Encode."))),
    h("div", { class: "card" },
      h("div", { class: "card-header" }, h("h2", null, "3. Decode an answer")),
      h("div", { class: "card-body" }, decodePanel(matterId, docId))));

  replace(findingsHost, manualAdd());
  void loadDocument();
  void loadText();

  return {
    el,
    title: "Document",
    dispose: () => {
      detecting?.abort();
      ocr?.dispose();
      for (const d of [...disposers, ...rowEffects]) d();
    },
  };
}
