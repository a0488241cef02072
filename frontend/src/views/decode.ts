// Decoding what comes back from outside tools, with the matter's token map: pasted
// text, or a whole Word, PDF or text file. Used on a document and on the matter.

import { api } from "../api";
import { headerCount, reviewApi } from "../api_review";
import { formatBytes, formatCount, plural } from "../format";
import type { DecodeReply } from "../types";
import { h, replace } from "../ui/dom";
import { ErrorSlot, notice, toast } from "../ui/feedback";
import { downloadBlob, dropZone } from "../ui/files";
import { copyAndRecord, saveAndRecord, saveTextAndRecord } from "../leaving";
import { movedDatesNote } from "./profile_panel";

/** Stores text as a derived file of the document (or of the matter) and records its fingerprint. */
export function keepButton(matterId: string, docId: string | null, text: () => string,
                           variant: "encoded" | "decoded", errors: ErrorSlot,
                           before: () => Promise<string | null> = async () => text()): HTMLElement {
  const button = h("button", { type: "button", title: "Store this text with the "
    + (docId === null ? "matter" : "document") + " and record its fingerprint in the activity log" }, "Keep in matter");
  button.addEventListener("click", async () => {
    button.disabled = true;
    try {
      const kept = await before();
      if (kept === null) return;
      await errors.run(async () => {
        const reply = await api.exportDerived(matterId, docId, kept, variant);
        toast(`Kept in the matter (${formatBytes(reply.size)}) and noted in the activity`);
      }, "The text could not be kept");
    } finally {
      button.disabled = false;
    }
  });
  return button;
}

/** Runs a file-making action on a button, with a busy label while it works. */
export function fileButton(label: string, busy: string, action: () => Promise<void>, props: Record<string, unknown> = {}):
    HTMLButtonElement {
  const button = h("button", { type: "button", ...props }, label);
  button.addEventListener("click", async () => {
    if (button.disabled) return;
    button.disabled = true;
    button.textContent = busy;
    try {
      await action();
    } finally {
      button.disabled = false;
      button.textContent = label;
    }
  });
  return button;
}

export function decodePanel(matterId: string, docId: string | null): HTMLElement {
  const errors = new ErrorSlot();
  const input = h("textarea", { rows: 8, placeholder: "Paste the text that came back, with its [[CODES]]…",
    "aria-label": "Text to decode" });
  const resultHost = h("div", { class: "stack" });
  const decodeButton = h("button", { type: "button", class: "btn-primary" }, "Decode");
  decodeButton.addEventListener("click", async () => {
    decodeButton.disabled = true;
    let reply: DecodeReply | null = null;
    await errors.run(async () => {
      reply = await api.decode(matterId, input.value);
    }, "Decoding failed");
    decodeButton.disabled = false;
    replace(resultHost);
    if (reply) showResult(reply);
  });

  function showResult(r: DecodeReply) {
    const unresolved = r.tokens_unresolved.length;
    const text = r.decoded_text;
    replace(resultHost,
      h("p", null, `${plural(r.tokens_found, "code")} found, ${formatCount(r.tokens_resolved)} replaced by their values`
        + (unresolved > 0 ? `, ${formatCount(unresolved)} not recognised.` : ".")),
      r.warnings.length > 0 ? notice("warning", h("strong", null, "Please check"),
        h("ul", null, r.warnings.map((w) => h("li", null, w)))) : null,
      movedDatesNote(r.dates_moved),
      h("div", { class: "output" },
        h("div", { class: "output-header" },
          h("h3", null, "Decoded text"),
          h("div", { class: "button-row" },
            keepButton(matterId, docId, () => text, "decoded", errors),
            fileButton("Word (.docx)", "Making the file…", async () => {
              await errors.run(async () => {
                const file = await reviewApi.textAsWord(text, "decoded");
                await saveAndRecord(matterId, "decoded_word", docId, file.blob, file.filename);
              }, "The Word file could not be made");
            }),
            fileButton("Download .txt", "Saving…", async () => {
              await errors.run(() => saveTextAndRecord(matterId, "decoded_text", docId, text, "decoded.txt"),
                "The text could not be downloaded");
            }),
            fileButton("Copy", "Copying…", async () => {
              await copyAndRecord(matterId, "decoded_text", docId, text);
            }, { class: "btn-primary" }))),
        h("pre", { class: "text-box", tabIndex: 0, "data-testid": "decoded-text" }, text)));
  }

  // --- a returned file --------------------------------------------------------
  const fileErrors = new ErrorSlot();
  const fileHost = h("div", { class: "stack" });
  async function decodeFile(file: File) {
    replace(fileHost, h("p", { class: "muted" }, `Decoding “${file.name}”…`));
    const ok = await fileErrors.run(async () => {
      const reply = await reviewApi.decodeFile(matterId, file);
      downloadBlob(reply.blob, reply.filename);
      const warnings = headerCount(reply.headers, "X-Velmora-Decode-Warnings") ?? 0;
      replace(fileHost, warnings > 0
        ? notice("warning", h("strong", null, `“${reply.filename}” downloaded with ${plural(warnings, "warning")}.`),
          h("p", null, "Some codes were damaged or not recognised. Paste the text above to see which."))
        : notice("success", `“${reply.filename}” downloaded, with the real values in place.`));
    }, "The file could not be decoded");
    if (!ok) replace(fileHost);
  }

  return h("div", { class: "stack" },
    h("p", { class: "muted" }, "Codes are decoded with this matter's list of codes, so text from any of its "
      + "documents can be decoded here."),
    input, h("div", null, decodeButton), errors.el, resultHost,
    h("h3", null, "Decode a file"),
    dropZone("Drop a returned file here or click to choose",
      "Word (.docx), PDF or text: you get the same file back with the real values (a PDF comes back as Word)",
      ".docx,.pdf,.txt", (f) => void decodeFile(f)),
    fileErrors.el, fileHost);
}
