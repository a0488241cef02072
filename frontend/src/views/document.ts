// Screen 3: one document. Its text with every finding marked, detection with live
// progress, review of the findings, encoding with a leak check before anything
// leaves, the document's own file encoded, decoding, and edited versions. The parts of the
// screen are components of their own (views/document/); this file puts them together and
// carries what one part's action means for the others.

import { api } from "../api";
import { categoryLabel, defaultSelection, groupDetections, highlightRanges, mapKey, valueKey } from "../detections";
import { fetchTextParts, partLabelsByKey, partsInUnits } from "../text_parts";
import type { Detection, DocumentRecord } from "../types";
import { h, replace } from "../ui/dom";
import { ErrorSlot, toast } from "../ui/feedback";
import "../ui/review.css";
import { decodePanel } from "./decode";
import { detectionControls } from "./document/detection";
import { openEditor } from "./document/editor";
import { encodePanel } from "./document/encode_panel";
import { findingsList } from "./document/findings";
import { documentHeader } from "./document/header";
import { ReviewState } from "./document/state";
import { textView } from "./document/text_view";
import { ocrPanel } from "./ocr";
import { profilePanel } from "./profile_panel";
import type { View } from "./view";

export function documentView(matterId: string, docId: string): View {
  const errors = new ErrorSlot();
  const ocrHost = h("div");
  const editHost = h("div");
  let doc: DocumentRecord | null = null;
  let text: string | null = null;
  let ocr: { dispose: () => void } | null = null;
  const state = new ReviewState();
  const sourceType = () => doc?.source_type;
  const isEmptyText = () => text !== null && text.trim() === "";

  const view = textView({
    matterId, docId, state, sourceType, addManual,
    text: () => text,
    showRow: (key) => findings.setCurrentRow(key, { reveal: true }),
  });
  const findings = findingsList({
    state, isEmptyText, sourceType, addManual,
    jump: (key) => view.jump(key),
    refresh: () => {
      findings.render();
      view.render();
    },
  });
  const detection = detectionControls({
    matterId, docId, isEmptyText,
    onStart: () => replace(findings.el),
    onEmpty: () => {
      state.detected = true;
      state.groups = [];
      state.detections = [];
      findings.render();
    },
    onFound: showFindings,
  });
  const encoding = encodePanel({ matterId, docId, state, sourceType, text: () => text });
  const header = documentHeader(matterId, docId, errors, {
    loaded: (d) => {
      doc = d;
    },
    openEditor: () => {
      if (text !== null) openEditor(editHost, matterId, docId, text, reloadText);
    },
    pagesLoaded: (reply) => view.pagesLoaded(reply),
  });

  async function loadDocument() {
    const d = await header.load();
    if (!d) return;
    if (!ocr && d.source_type === "pdf") {
      const panel = ocrPanel(matterId, d, reloadText);
      ocr = panel;
      replace(ocrHost, panel.el);
    }
    encoding.renderOriginalButtons();
  }

  async function loadText() {
    try {
      [text, state.parts] = await Promise.all([api.getDocumentText(matterId, docId).then((r) => r.text),
        fetchTextParts(matterId, docId)]);
      view.render();
    } catch (err) {
      text = null;
      view.clear();
      errors.show(err, "The document text could not be loaded");
    }
  }

  async function reloadText() {
    await Promise.all([loadDocument(), loadText()]);
    // Findings refer to the old text; start the review again.
    if (state.detected || encoding.hasEncoded()) {
      state.clearFindings();
      findings.showStale();
      encoding.reset();
      view.render();
    }
  }

  function showFindings(found: Detection[], known: Set<string>) {
    state.known = known;
    state.detected = true;
    state.detections = found;
    state.groups = found.length === 0 ? [] : groupDetections(found);
    state.categoryOf.clear();
    state.choiceOf.clear();
    // Where the marks stand: they are placed on the value itself, whatever the offsets say.
    state.partLabels = text === null ? new Map()
      : partLabelsByKey(partsInUnits(text, state.parts), highlightRanges(text, found));
    state.selected.value = defaultSelection(state.groups, state.known);
    findings.render();
    view.render();
  }

  function addManual(value: string, category: string) {
    const key = valueKey(category, value);
    const existing = state.values().find((v) => v.key === key);
    // The same value found under another category: the user is setting its category.
    const other = existing ? undefined : state.values().find((v) => mapKey(v.text) === mapKey(value));
    if (existing) state.setSelected(key, true);
    else if (other) {
      state.categoryOf.set(other.key, category);
      state.setSelected(other.key, true);
    } else if (!state.added.value.some((a) => a.category === category && mapKey(a.text) === mapKey(value))) {
      state.added.value = [...state.added.value, { text: value, category }];
    }
    findings.render();
    view.render();
    toast(`“${value.length > 40 ? value.slice(0, 37) + "…" : value}” will be encoded as ${categoryLabel(category)}`);
  }

  const el = h("section", { class: "page" },
    header.crumbs,
    h("header", { class: "page-header" }, header.title, header.downloads),
    errors.el,
    editHost,
    ocrHost,
    h("div", { class: "doc-grid" },
      h("div", { class: "card card-sticky" },
        h("div", { class: "card-header" },
          h("div", { class: "card-title-row" }, h("h2", null, "The document"), view.viewSwitch), view.textHint),
        h("div", { class: "card-body stack" }, view.body)),
      h("div", { class: "card" },
        h("div", { class: "card-header" }, h("h2", null, "1. Find personal data")),
        h("div", { class: "card-body stack" },
          detection.controls, detection.errors, detection.progress, findings.el,
          profilePanel(matterId, () => state.values().map((v) => ({ text: v.text, category: v.category }))),
          encoding.bar))),
    h("div", { class: "card" },
      h("div", { class: "card-header" }, h("h2", null, "2. Encoded text")),
      h("div", { class: "card-body stack" }, encoding.body,
        h("p", { class: "muted small encode-hint" }, "Select the values to hide above, then choose Encode."))),
    h("div", { class: "card" },
      h("div", { class: "card-header" }, h("h2", null, "3. Decode an answer")),
      h("div", { class: "card-body" }, decodePanel(matterId, docId))));

  void loadDocument();
  void loadText();

  return {
    el,
    title: "Document",
    dispose: () => {
      detection.dispose();
      ocr?.dispose();
      view.dispose();
      findings.dispose();
      encoding.dispose();
    },
  };
}
