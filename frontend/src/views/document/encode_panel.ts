// Encoding the reviewed text and everything that may then leave: the encoded text with its
// codes, the check for anything missed, copy, downloads and exports (each after the leak
// check), and the document's own file encoded with its layout.

import { effect, signal } from "@preact/signals-core";
import { api, type Annotation } from "../../api";
import { headerCount, reviewApi } from "../../api_review";
import { categoryLabel } from "../../detections";
import { formatCount, plural } from "../../format";
import { copyAndRecord, saveAndRecord, saveTextAndRecord } from "../../leaving";
import { headerList } from "../../text_parts";
import type { EncodeReply, VerifyReply } from "../../types";
import { h, replace } from "../../ui/dom";
import { ErrorSlot, notice, toast } from "../../ui/feedback";
import { downloadBlob } from "../../ui/files";
import { fileButton, keepButton } from "../decode";
import { checkBeforeLeaving } from "../leak_check";
import { pagedText } from "./marks";
import type { ReviewState } from "./state";

export interface EncodeHooks {
  matterId: string;
  docId: string;
  state: ReviewState;
  text(): string | null;
  sourceType(): string | undefined;
}

export interface EncodePanel {
  /** The count of what will be encoded and the Encode button, under the findings. */
  bar: HTMLElement;
  /** The encoded text, its actions and the document's own file encoded. */
  body: HTMLElement[];
  /** Whether there is encoded text on screen. */
  hasEncoded(): boolean;
  /** The text changed: what was encoded from it is dropped. */
  reset(): void;
  /** The document's kind is known: the button for its own file encoded can be offered. */
  renderOriginalButtons(): void;
  dispose(): void;
}

export function encodePanel(hooks: EncodeHooks): EncodePanel {
  const { matterId, docId, state } = hooks;
  const disposers: Array<() => void> = [];

  const selectionCount = h("span", { class: "muted" });
  const unselectedNote = h("span", { class: "unselected-count", "data-testid": "unselected-count" });
  const encodeButton = h("button", { type: "button", class: "btn-primary" }, "Encode");
  encodeButton.addEventListener("click", encode);
  disposers.push(effect(() => {
    const n = state.annotations.value.length;
    selectionCount.textContent = `${plural(n, "value")} will be replaced by codes.`;
    encodeButton.disabled = n === 0;
    encodeButton.title = n === 0 ? "Select at least one value to encode" : "";
    const left = state.unselected.value;
    unselectedNote.textContent = left > 0 ? `${formatCount(left)} not selected` : "";
    unselectedNote.title = left > 0 ? "Found but left in clear: tick them if they are personal data" : "";
  }));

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
    const text = hooks.text();
    if (text === null) return;
    const chosen = state.withChoices(state.annotations.value);
    if (chosen.length === 0) return;
    encodeButton.disabled = true;
    let reply: EncodeReply | null = null;
    await encodeErrors.run(async () => {
      reply = await api.encode(matterId, text, chosen, state.rejections());
    }, "Encoding failed");
    encodeButton.disabled = state.annotations.value.length === 0;
    if (!reply) return;
    const r: EncodeReply = reply;
    usedAnnotations = chosen;
    encoded.value = r.encoded_text;
    void recordUncertainChoices();
    const verifyHost = h("div", { class: "stack" });
    const verifyButton = h("button", { type: "button" }, "Check for anything missed");
    verifyButton.addEventListener("click", () => verify(verifyHost, verifyButton));
    const left = state.unselected.value;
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
    const unsure = state.values().filter((v) => v.ambiguous);
    try {
      for (const v of unsure) {
        await api.decideAmbiguity(matterId, docId, {
          detection_text: v.text, category: v.category, decision: state.selected.value.has(v.key) ? "encode" : "leave",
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
    const kind = hooks.sourceType();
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

  return {
    bar: h("div", { class: "encode-bar" }, selectionCount,
      h("div", { class: "button-row" }, unselectedNote, encodeButton)),
    body: [encodeErrors.el, encodeHost, originalHost],
    hasEncoded: () => encoded.value !== null,
    reset: () => {
      encoded.value = null;
    },
    renderOriginalButtons,
    dispose: () => {
      for (const d of disposers) d();
    },
  };
}
