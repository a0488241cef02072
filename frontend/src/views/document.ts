// Screen 3: one document. Its text, detection with live progress, review of
// the findings, encoding, and decoding of text that comes back.

import { ApiError, api, isAbort, type Annotation } from "../api";
import {
  buildAnnotations, categoryLabel, defaultSelection, groupDetections, valueKey, type CategoryGroup, type DetectedValue,
} from "../detections";
import { documentStatusLabel, formatCount, formatPercent, plural, sourceTypeLabel } from "../format";
import { href } from "../router";
import {
  CATEGORIES, type DecodeReply, type DetectStreamEvent, type DocumentRecord, type EncodeReply, type VerifyReply,
} from "../types";
import { h, replace, type Child } from "../ui/dom";
import { ErrorSlot, ProgressBar, copyText, notice, toast } from "../ui/feedback";
import { breadcrumbs } from "./matter";
import { ocrPanel } from "./ocr";
import type { View } from "./view";

const SENSITIVITY_LABELS = ["1 — fewest findings", "2", "3 — balanced", "4", "5 — most findings"];

function baseName(filename: string): string {
  const dot = filename.lastIndexOf(".");
  return dot > 0 ? filename.slice(0, dot) : filename || "document";
}

function downloadBlob(blob: Blob, filename: string): void {
  const url = URL.createObjectURL(blob);
  const a = h("a", { href: url, download: filename });
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

function download(text: string, filename: string): void {
  downloadBlob(new Blob([text], { type: "text/plain;charset=utf-8" }), filename);
}

/** A read-only text box with Copy and Download buttons, and any further actions. */
function textOutput(label: string, text: string, filename: string, ...actions: HTMLElement[]): HTMLElement {
  return h("div", { class: "output" },
    h("div", { class: "output-header" },
      h("h3", null, label),
      h("div", { class: "button-row" }, ...actions,
        h("button", { type: "button", class: "btn-primary", onclick: async () => {
          toast(await copyText(text) ? "Copied to the clipboard" : "Copying is not available here; select the text "
            + "and copy it by hand", "info");
        } }, "Copy"),
        h("button", { type: "button", onclick: () => download(text, filename) }, "Download .txt"))),
    h("pre", { class: "text-box", tabIndex: 0 }, pagedText(text)));
}

/** The document text with a divider between PDF pages (form feeds). */
function pagedText(text: string): Child[] {
  const pages = text.split("\f");
  if (pages.length === 1) return [text];
  return pages.map((p, i) => [i > 0 ? h("span", { class: "page-divider" }, `Page ${i + 1}`) : null, p]);
}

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

/**
 * "Keep in matter": stores the text as the document's derived file, with its
 * digest in the activity log, so the matter records what was handed out.
 */
function keepButton(matterId: string, docId: string, text: string, variant: "encoded" | "decoded",
                    errors: ErrorSlot): HTMLElement {
  const button = h("button", { type: "button", title: "Store this text with the document and record its "
    + "fingerprint in the activity log" }, "Keep in matter");
  button.addEventListener("click", async () => {
    button.disabled = true;
    await errors.run(async () => {
      const reply = await api.exportDerived(matterId, docId, text, variant);
      toast(`Kept (${formatCount(reply.size)} bytes, fingerprint ${reply.sha256.slice(0, 12)}…)`);
    }, "The text could not be kept");
    button.disabled = false;
  });
  return button;
}

/** Renders the encoded text as a new PDF, kept with the document, and downloads it. */
function redactedPdfButton(matterId: string, docId: string, text: string, errors: ErrorSlot): HTMLElement {
  const button = h("button", { type: "button", title: "A new PDF of the encoded text, for sharing" }, "Redacted PDF");
  button.addEventListener("click", async () => {
    button.disabled = true;
    button.textContent = "Making the PDF…";
    await errors.run(async () => {
      const { blob, filename } = await api.redactedPdf(matterId, docId, text);
      downloadBlob(blob, filename);
    }, "The PDF could not be made");
    button.disabled = false;
    button.textContent = "Redacted PDF";
  });
  return button;
}

export function documentView(matterId: string, docId: string): View {
  const errors = new ErrorSlot();
  const crumbs = h("div");
  const title = h("h1", null, "…");
  const meta = h("p", { class: "muted" });
  const textHost = h("div", { class: "text-box text-document", tabIndex: 0 }, h("span", { class: "muted" }, "Loading…"));
  const ocrHost = h("div");
  const downloads = h("div", { class: "header-actions" });
  let doc: DocumentRecord | null = null;
  let text: string | null = null;
  let ocr: { dispose: () => void } | null = null;
  let detecting: AbortController | null = null;

  // Review state: what detection found, what the user ticked, what they added by hand.
  let groups: CategoryGroup[] = [];
  let selected = new Set<string>();
  let added: Annotation[] = [];

  async function loadDocument() {
    try {
      const [d, matter] = await Promise.all([api.getDocument(matterId, docId), api.getMatter(matterId)]);
      doc = d;
      title.textContent = d.filename;
      document.title = `${d.filename} — Velmora`;
      meta.textContent = [sourceTypeLabel(d.source_type), plural(d.page_count, "page"),
        plural(d.char_count, "character"), documentStatusLabel(d.status)].join(" · ");
      replace(crumbs, breadcrumbs(["Matters", href({ name: "matters" })],
        [matter.name || "(unnamed)", href({ name: "matter", matterId, tab: "documents" })], [d.filename, null]));
      replace(downloads,
        d.source_type === "paste" || d.source_type === "variant" ? null
          : h("a", { class: "btn btn-quiet", href: api.documentFileUrl(matterId, docId), download: "" }, "Original file"),
        h("a", { class: "btn btn-quiet", href: api.documentExportUrl(matterId, docId, "docx"), download: "" },
          "Text as Word"),
        h("a", { class: "btn btn-quiet", href: api.documentExportUrl(matterId, docId, "txt"), download: "" },
          "Text as .txt"));
      if (!ocr && d.source_type === "pdf") {
        const panel = ocrPanel(matterId, d, reloadText);
        ocr = panel;
        replace(ocrHost, panel.el);
      }
    } catch (err) {
      errors.show(err, "The document could not be loaded");
    }
  }

  async function loadText() {
    try {
      text = (await api.getDocumentText(matterId, docId)).text;
      if (text === "") replace(textHost, h("span", { class: "muted" }, "This document has no text yet."));
      else replace(textHost, pagedText(text));
    } catch (err) {
      text = null;
      replace(textHost);
      errors.show(err, "The document text could not be loaded");
    }
  }

  async function reloadText() {
    await Promise.all([loadDocument(), loadText()]);
    // Findings refer to the old text; start the review again.
    if (groups.length > 0 || encodeHost.childElementCount > 0) {
      groups = [];
      selected = new Set();
      replace(findingsHost, notice("info", "The text changed. Run detection again to review it."));
      replace(encodeHost);
    }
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

  async function detect() {
    if (detecting) return;
    detecting = new AbortController();
    detectButton.disabled = true;
    detectErrors.clear();
    replace(findingsHost);
    replace(encodeHost);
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
      await api.detectStream(matterId, docId, Number(sensitivity.value), onEvent, detecting.signal);
      if (failure !== null) throw new ApiError(200, failure);
      if (result === null) throw new ApiError(0, "Detection stopped before it finished. Please try again.");
      const done: Extract<DetectStreamEvent, { event: "complete" }> = result;
      replace(stagesHost, stageList(labels, total, total, true));
      bar.set(100, "Done");
      showFindings(done.structured_detections.length === 0 ? [] : groupDetections(done.structured_detections));
      replace(progressHost, done.warnings.map((w) => notice("warning", w)));
    } catch (err) {
      replace(progressHost);
      if (!isAbort(err)) detectErrors.show(err, "Detection did not finish");
    } finally {
      detecting = null;
      detectButton.disabled = false;
    }
  }

  function showFindings(found: CategoryGroup[]) {
    groups = found;
    selected = defaultSelection(groups);
    added = [];
    renderFindings();
  }

  const selectionCount = h("span", { class: "muted" });
  const encodeButton = h("button", { type: "button", class: "btn-primary" }, "Encode");
  encodeButton.addEventListener("click", encode);

  function updateSelectionCount() {
    const n = buildAnnotations(groups, selected, added).length;
    selectionCount.textContent = `${plural(n, "value")} will be replaced by tokens.`;
    encodeButton.disabled = n === 0;
    encodeButton.title = n === 0 ? "Select at least one value to encode" : "";
  }

  function valueRow(v: DetectedValue, onToggle: () => void): HTMLElement {
    const box = h("input", { type: "checkbox", checked: selected.has(v.key) });
    box.addEventListener("change", () => {
      if (box.checked) selected.add(v.key);
      else selected.delete(v.key);
      onToggle();
    });
    return h("li", { class: v.ambiguous ? "finding finding-ambiguous" : "finding" },
      h("label", { class: "finding-main" }, box,
        h("span", { class: "finding-text" }, v.text),
        v.occurrences > 1 ? h("span", { class: "muted small" }, `×${v.occurrences}`) : null,
        h("span", { class: "badge badge-confidence", title: "How sure detection is" }, formatPercent(v.confidence)),
        v.ambiguous ? h("span", { class: "badge badge-warn", title: "Detection is unsure: please check this one" },
          "Check") : null,
        v.roles.map((r) => h("span", { class: "badge" }, r))),
      contextLine(v),
      v.aliases.length > 0 ? h("div", { class: "muted small" }, `Also written as: ${v.aliases.join(", ")}`) : null);
  }

  function renderFindings() {
    if (groups.length === 0 && added.length === 0) {
      replace(findingsHost, notice("success", "No personal data was found at this sensitivity."), manualAdd());
      updateSelectionCount();
      return;
    }
    const values = groups.flatMap((g) => g.values);
    const unsure = values.filter((v) => v.ambiguous).length;
    const sections = groups.map((g) => {
      const list = h("ul", { class: "findings" });
      const header = h("span", { class: "muted small" });
      const refresh = () => {
        const n = g.values.filter((v) => selected.has(v.key)).length;
        header.textContent = `${n} of ${g.values.length} selected`;
        updateSelectionCount();
      };
      const setAll = (on: boolean) => {
        for (const v of g.values) if (on) selected.add(v.key); else selected.delete(v.key);
        replace(list, g.values.map((v) => valueRow(v, refresh)));
        refresh();
      };
      replace(list, g.values.map((v) => valueRow(v, refresh)));
      refresh();
      return h("section", { class: "category" },
        h("div", { class: "category-header" },
          h("h3", null, categoryLabel(g.category)), header,
          h("div", { class: "button-row" },
            h("button", { type: "button", class: "btn-small btn-quiet", onclick: () => setAll(true) }, "Select all"),
            h("button", { type: "button", class: "btn-small btn-quiet", onclick: () => setAll(false) }, "Clear"))),
        list);
    });
    replace(findingsHost,
      h("p", null, `Found ${plural(values.length, "distinct value")} in ${plural(groups.length, "category", "categories")}.`,
        unsure > 0 ? ` ${formatCount(unsure)} marked “Check” are uncertain and not selected: tick those that are `
          + "personal data." : ""),
      sections,
      manualAdd());
    updateSelectionCount();
  }

  function manualAdd(): HTMLElement {
    const list = h("ul", { class: "findings" });
    const renderAdded = () => {
      replace(list, added.map((a, i) => h("li", { class: "finding" },
        h("div", { class: "finding-main" },
          h("span", { class: "finding-text" }, a.text),
          h("span", { class: "badge" }, categoryLabel(a.category)),
          h("button", { type: "button", class: "btn-small btn-quiet", onclick: () => {
            added.splice(i, 1);
            renderAdded();
          } }, "Remove")))));
      updateSelectionCount();
    };
    const category = h("select", { "aria-label": "Category" },
      CATEGORIES.map((c) => h("option", { value: c }, categoryLabel(c))));
    const value = h("input", { type: "text", placeholder: "A value detection missed", "aria-label": "Value" });
    const form = h("form", { class: "inline-form" }, category, value,
      h("button", { type: "submit" }, "Add"));
    form.addEventListener("submit", (e) => {
      e.preventDefault();
      if (value.value.trim() === "") return;
      const key = valueKey(category.value, value.value);
      if (!groups.some((g) => g.values.some((v) => v.key === key))) added.push({ text: value.value, category: category.value });
      else selected.add(key);
      value.value = "";
      renderAdded();
    });
    renderAdded();
    return h("section", { class: "category" },
      h("div", { class: "category-header" }, h("h3", null, "Added by you")),
      h("p", { class: "muted small" }, "Every occurrence is replaced, whatever its letter case."),
      list, form);
  }

  // --- encode -------------------------------------------------------------------
  const encodeErrors = new ErrorSlot();
  const encodeHost = h("div", { class: "stack encode-output" });

  async function encode() {
    if (text === null) return;
    const annotations = buildAnnotations(groups, selected, added);
    if (annotations.length === 0) return;
    encodeButton.disabled = true;
    let reply: EncodeReply | null = null;
    await encodeErrors.run(async () => {
      reply = await api.encode(matterId, text ?? "", annotations);
    }, "Encoding failed");
    encodeButton.disabled = false;
    if (!reply) return;
    const r: EncodeReply = reply;
    void recordUncertainChoices();
    const verifyHost = h("div", { class: "stack" });
    const verifyButton = h("button", { type: "button" }, "Check for anything missed");
    verifyButton.addEventListener("click", () => verify(r.encoded_text, verifyHost, verifyButton));
    replace(encodeHost,
      notice("success", `Encoded with ${plural(r.entity_count, "token")}. Copy the text below into your AI tool; `
        + "paste its answer into “Decode” to get the real values back."),
      textOutput("Encoded text", r.encoded_text, `${baseName(doc?.filename ?? "document")}_encoded.txt`,
        keepButton(matterId, docId, r.encoded_text, "encoded", encodeErrors),
        redactedPdfButton(matterId, docId, r.encoded_text, encodeErrors)),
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
          detection_text: v.text, category: v.category, decision: selected.has(v.key) ? "encode" : "leave",
          start: v.start, end: v.end,
        });
      }
    } catch (err) {
      encodeErrors.show(err, "Your choices on the uncertain findings could not be recorded");
    }
  }

  async function verify(encoded: string, host: HTMLElement, button: HTMLButtonElement) {
    if (encoded.trim() === "") {
      replace(host, notice("success", "The encoded text is empty: nothing can have been missed."));
      return;
    }
    button.disabled = true;
    const slot = new ErrorSlot();
    replace(host, slot.el);
    let reply: VerifyReply | null = null;
    await slot.run(async () => {
      reply = await api.verify(matterId, encoded);
    }, "The check failed");
    button.disabled = false;
    if (!reply) return;
    const r: VerifyReply = reply;
    if (r.missed_count === 0 || r.improved_text === null) {
      replace(host, notice("success", "Nothing else was found in the encoded text."));
      return;
    }
    const improved = r.improved_text;
    replace(host,
      notice("warning",
        h("strong", null, `${plural(r.missed_count, "more value")} found in the encoded text`),
        h("ul", null, r.missed.map((m) => h("li", null, `${categoryLabel(m.category)}: ${m.values.join(", ")}`))),
        h("p", null, "They now have tokens in this matter's map. The text below has them replaced.")),
      textOutput("Encoded text with these values replaced", improved,
        `${baseName(doc?.filename ?? "document")}_encoded.txt`));
  }

  // --- decode -------------------------------------------------------------------
  const decodeErrors = new ErrorSlot();
  const decodeInput = h("textarea", { rows: 8, placeholder: "Paste the text that came back, with its [[TOKENS]]…",
    "aria-label": "Text to decode" });
  const decodeHost = h("div", { class: "stack" });
  const decodeButton = h("button", { type: "button", class: "btn-primary" }, "Decode");
  decodeButton.addEventListener("click", async () => {
    decodeButton.disabled = true;
    let reply: DecodeReply | null = null;
    await decodeErrors.run(async () => {
      reply = await api.decode(matterId, decodeInput.value);
    }, "Decoding failed");
    decodeButton.disabled = false;
    if (!reply) {
      replace(decodeHost);
      return;
    }
    const r: DecodeReply = reply;
    const unresolved = r.tokens_unresolved.length;
    replace(decodeHost,
      h("p", null, `${plural(r.tokens_found, "token")} found, ${formatCount(r.tokens_resolved)} replaced by their values`
        + (unresolved > 0 ? `, ${formatCount(unresolved)} not recognised.` : ".")),
      r.warnings.length > 0 ? notice("warning", h("strong", null, "Please check"),
        h("ul", null, r.warnings.map((w) => h("li", null, w)))) : null,
      textOutput("Decoded text", r.decoded_text, `${baseName(doc?.filename ?? "document")}_decoded.txt`,
        keepButton(matterId, docId, r.decoded_text, "decoded", decodeErrors)));
  });

  const el = h("section", { class: "page" },
    crumbs,
    h("header", { class: "page-header" }, h("div", null, title, meta), downloads),
    errors.el,
    ocrHost,
    h("div", { class: "doc-grid" },
      h("div", { class: "card" },
        h("div", { class: "card-header" }, h("h2", null, "Text")),
        h("div", { class: "card-body" }, textHost)),
      h("div", { class: "card" },
        h("div", { class: "card-header" }, h("h2", null, "1. Find personal data")),
        h("div", { class: "card-body stack" },
          h("div", { class: "inline-form" },
            h("label", { class: "field field-inline" }, h("span", null, "Sensitivity"), sensitivity),
            detectButton),
          detectErrors.el, progressHost, findingsHost,
          h("div", { class: "encode-bar" }, selectionCount, encodeButton)))),
    h("div", { class: "card" },
      h("div", { class: "card-header" }, h("h2", null, "2. Encoded text")),
      h("div", { class: "card-body stack" }, encodeErrors.el, encodeHost,
        h("p", { class: "muted small encode-hint" }, "Select the values to hide above, then choose Encode."))),
    h("div", { class: "card" },
      h("div", { class: "card-header" }, h("h2", null, "3. Decode an answer")),
      h("div", { class: "card-body stack" },
        h("p", { class: "muted" }, "Tokens are decoded with this matter's token map, so text from any of its "
          + "documents can be decoded here."),
        decodeInput, h("div", null, decodeButton), decodeErrors.el, decodeHost)));

  updateSelectionCount();
  void loadDocument();
  void loadText();

  return {
    el,
    title: "Document",
    dispose: () => {
      detecting?.abort();
      ocr?.dispose();
    },
  };
}
