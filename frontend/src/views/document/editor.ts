// Editing a document's text: saved as a new version listed with this one, or in place of it.

import { reviewApi } from "../../api_review";
import { href } from "../../router";
import { h, replace } from "../../ui/dom";
import { ErrorSlot, confirmDialog, toast } from "../../ui/feedback";

/** Opens the editor in `host` on `text`; `reloadText` runs once the text was replaced in place. */
export function openEditor(host: HTMLElement, matterId: string, docId: string, text: string,
                           reloadText: () => Promise<void>): void {
  const slot = new ErrorSlot();
  const area = h("textarea", { rows: 18, "aria-label": "Document text", class: "edit-area" });
  area.value = text;
  const close = () => replace(host);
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
  replace(host, h("div", { class: "card" },
    h("div", { class: "card-header" }, h("h2", null, "Edit text"),
      h("p", { class: "muted" }, "A new version keeps this one as it is and is listed with it.")),
    h("div", { class: "card-body stack" }, area, slot.el,
      h("div", { class: "button-row" }, saveVersion, overwrite,
        h("button", { type: "button", class: "btn-quiet", onclick: close }, "Cancel")))));
  host.scrollIntoView({ behavior: "smooth", block: "start" });
}
