// Screen 3: one document. Its text with every finding marked, detection with live
// progress, review of the findings, encoding with a leak check before anything
// leaves, the document's own file encoded, decoding, and edited versions.

import { computed, effect, signal } from "@preact/signals-core";
import { ApiError, api, isAbort, type Annotation } from "../api";
import { headerCount, reviewApi } from "../api_review";
import {
  buildAnnotations, categoryLabel, defaultSelection, groupDetections, highlightRanges, mapKey, unselectedCount,
  valueKey, type CategoryGroup, type DetectedValue, type Highlight,
} from "../detections";
import { documentStatusLabel, formatCount, formatPercent, plural, sourceTypeLabel } from "../format";
import { href } from "../router";
import { fetchTextParts, headerList, partLabelsByKey, partsInUnits, type TextPart } from "../text_parts";
import {
  CATEGORIES, type Detection, type DetectStreamEvent, type DocumentRecord, type EncodeReply, type VerifyReply,
} from "../types";
import { h, replace, type Child } from "../ui/dom";
import { ErrorSlot, ProgressBar, confirmDialog, copyText, notice, toast } from "../ui/feedback";
import { downloadBlob, downloadText } from "../ui/files";
import "../ui/review.css";
import { decodePanel, fileButton, keepButton } from "./decode";
import { checkBeforeLeaving } from "./leak_check";
import { breadcrumbs } from "./matter";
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
      meta.textContent = [sourceTypeLabel(d.source_type), plural(d.page_count, "page"),
        plural(d.char_count, "character"), documentStatusLabel(d.status)].join(" · ")
        + (unread.length > 0 ? ` (${unread.length === 1 ? "page" : "pages"} ${pageRanges(unread)} never read)` : "");
      replace(crumbs, breadcrumbs(["Matters", href({ name: "matters" })],
        [matter.name || "(unnamed)", href({ name: "matter", matterId, tab: "documents" })], [d.filename, null]));
      const parent = d.parent_doc_id ? all.find((x) => x.doc_id === d.parent_doc_id) : undefined;
      const versions = all.filter((x) => x.parent_doc_id === docId);
      replace(family,
        parent ? ["Edited version of ", h("a", { href: href({ name: "document", matterId, docId: parent.doc_id }) },
          parent.filename), ". "] : null,
        versions.length > 0 ? ["Versions: ", versions.map((v, i) => [i > 0 ? ", " : "",
          h("a", { href: href({ name: "document", matterId, docId: v.doc_id }) }, v.filename)])] : null);
      replace(downloads,
        d.source_type === "paste" || d.source_type === "variant" ? null
          : h("a", { class: "btn btn-quiet", href: api.documentFileUrl(matterId, docId), download: "" }, "Original file"),
        h("a", { class: "btn btn-quiet", href: api.documentExportUrl(matterId, docId, "docx"), download: "" },
          "Text as Word"),
        h("a", { class: "btn btn-quiet", href: api.documentExportUrl(matterId, docId, "txt"), download: "" },
          "Text as .txt"),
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

  function renderText() {
    marks = new Map();
    cursor.clear();
    if (text === null) return;
    if (text === "") {
      replace(textHost, h("span", { class: "muted" }, "This document has no text yet."));
      return;
    }
    const manual = added.value.map((a) => ({ text: a.text, category: a.category, key: addedKey(a) }));
    if (detections.length === 0 && manual.length === 0) {
      replace(textHost, pagedText(text));
      return;
    }
    replace(textHost, markedText(text, highlightRanges(text, detections, manual), marks));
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
    const row = rows.get(mark.dataset.key ?? "");
    if (!row) return;
    row.scrollIntoView({ behavior: "smooth", block: "center" });
    flash(row);
  });

  /** Shows the next place of a value in the text, going round. */
  function jumpToText(key: string) {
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
    CATEGORIES.map((c) => h("option", { value: c }, categoryLabel(c))));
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
    if (existing) setSelected(key, true);
    else if (!added.value.some((a) => a.category === category && mapKey(a.text) === mapKey(value))) {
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

  async function detect() {
    if (detecting) return;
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
    selectionCount.textContent = `${plural(n, "value")} will be replaced by tokens.`;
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
    const row = h("li", { class: v.ambiguous ? "finding finding-ambiguous" : "finding", "data-key": v.key },
      h("div", { class: "finding-main" }, box,
        h("button", { type: "button", class: `finding-text finding-jump hl-swatch-${v.category}`,
          title: "Show in the text", onclick: () => jumpToText(v.key) }, v.text),
        v.occurrences > 1 ? h("span", { class: "muted small" }, `×${v.occurrences}`) : null,
        h("span", { class: "badge badge-confidence", title: "How sure detection is" }, formatPercent(v.confidence)),
        isKnown ? h("span", { class: "badge badge-known", title: "This matter's token map already holds this value" },
          "In map") : null,
        v.ambiguous ? h("span", { class: "badge badge-warn", title: "Detection is unsure: please check this one" },
          "Check") : null,
        v.roles.map((r) => h("span", { class: "badge" }, r)),
        (partLabels.get(v.key) ?? []).map((label) =>
          h("span", { class: "badge badge-part", title: "Where in the file it stands" }, label))),
      contextLine(v),
      v.aliases.length > 0 ? h("div", { class: "muted small" }, `Also written as: ${[...new Set(v.aliases)].join(", ")}`)
        : null);
    rows.set(v.key, row);
    return row;
  }

  function renderFindings() {
    rows.clear();
    for (const d of rowEffects) d();
    rowEffects = [];
    if (groups.length === 0) {
      replace(findingsHost, detected
        ? notice("success", "No personal data was found at this sensitivity.") : null, manualAdd());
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
      h("p", null, `Found ${plural(values.length, "distinct value")} in ${plural(groups.length, "category", "categories")}.`
        + " Click a value to see it in the text; select text in the document to add what was missed."),
      sections,
      manualAdd());
  }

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
      CATEGORIES.map((c) => h("option", { value: c }, categoryLabel(c))));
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
      toast(await copyText(t) ? "Copied to the clipboard" : "Copying is not available here; select the text and "
        + "copy it by hand", "info");
    }));
    return h("div", { class: "button-row" },
      keepButton(matterId, docId, () => encoded.value ?? "", "encoded", encodeErrors,
        guarded("Keep", () => {})),
      fileButton("Download .txt", "Checking…", async () => {
        await guarded("Download", (t) => downloadText(t, "encoded.txt"))();
      }),
      fileButton("Word (.docx)", "Making the file…", async () => {
        await guarded("Export", async (t) => {
          await encodeErrors.run(async () => {
            const file = await reviewApi.textAsWord(t, "encoded");
            downloadBlob(file.blob, file.filename);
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
    const chosen = annotations.value;
    if (chosen.length === 0) return;
    encodeButton.disabled = true;
    let reply: EncodeReply | null = null;
    await encodeErrors.run(async () => {
      reply = await api.encode(matterId, text ?? "", chosen);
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
      notice(left > 0 ? "warning" : "success", `Encoded with ${plural(r.entity_count, "token")}.`,
        left > 0 ? ` ${plural(left, "finding")} you did not select ${left === 1 ? "stays" : "stay"} in clear.` : "",
        " Before the text leaves (copy, download, export) it is checked again for values of this matter."),
      h("div", { class: "output" },
        h("div", { class: "output-header" }, h("h3", null, "Encoded text"), encodedActions()),
        encodedText),
      h("details", { class: "token-list" },
        h("summary", null, `Tokens used (${formatCount(r.entity_count)})`),
        h("table", { class: "table table-compact" },
          h("thead", null, h("tr", null, h("th", null, "Token"), h("th", null, "Value"), h("th", null, "Category"))),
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
      h("p", null, "They now have tokens in this matter's map.")));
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
      }, { title: "The document's own file with its layout, every known value replaced by its token" }),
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
        h("div", { class: "card-header" }, h("h2", null, "Text"),
          h("p", { class: "muted small" }, "Findings are marked by category. Select text to add it as a finding.")),
        h("div", { class: "card-body" }, textHost)),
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
