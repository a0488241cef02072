// The kept-files tab of a matter: the encoded and decoded texts kept with its
// documents or with the matter, to download again, and the clearing of the
// documents' derived outputs.

import { api } from "../api";
import { toolsApi } from "../api_tools";
import { formatBytes, formatDateTime, plural } from "../format";
import { keptFiles, type KeptFile } from "../kept_files";
import { href } from "../router";
import { actionButton, h, replace } from "../ui/dom";
import { saveAndRecord } from "../leaving";
import { ErrorSlot, confirmDialog, toast } from "../ui/feedback";

const VARIANT_LABELS = { encoded: "Encoded text", decoded: "Decoded text" } as const;

export function outputsTab(matterId: string): { el: HTMLElement } {
  const errors = new ErrorSlot();
  const host = h("div", { class: "card-body" }, h("p", { class: "muted" }, "Loading…"));

  async function download(f: KeptFile) {
    await errors.run(async () => {
      const { blob, filename } = await toolsApi.keptFile(matterId, f.docId, f.variant);
      await saveAndRecord(matterId, f.variant === "encoded" ? "kept_encoded_text" : "kept_decoded_text", f.docId, blob,
        filename);
    }, "The file could not be downloaded");
  }

  async function load() {
    try {
      const [records, docs] = await Promise.all([api.auditLog(matterId), api.listDocuments(matterId)]);
      const names = new Map(docs.map((d) => [d.doc_id, d.filename]));
      // A document deleted without its own record leaves nothing to download.
      const files = keptFiles(records).filter((f) => f.docId === null || names.has(f.docId));
      replace(host, files.length === 0
        ? h("div", { class: "empty" }, h("p", null, "No files made yet."),
          h("p", { class: "muted" }, "On a document, “Keep in matter” stores its encoded or decoded text here."))
        : h("table", { class: "table" },
          h("thead", null, h("tr", null, h("th", null, "Kept text"), h("th", null, "Of"), h("th", null, "Kept"),
            h("th", { class: "num" }, "Size"), h("th", null, h("span", { class: "sr-only" }, "Download")))),
          h("tbody", null, files.map((f) => h("tr", null,
            h("td", null, VARIANT_LABELS[f.variant]),
            h("td", null, f.docId === null ? h("span", { class: "muted" }, "The matter (no single document)")
              : h("a", { href: href({ name: "document", matterId, docId: f.docId }) }, names.get(f.docId)!)),
            h("td", { class: "nowrap" }, formatDateTime(f.keptAt)),
            h("td", { class: "num" }, f.size === null ? "—" : formatBytes(f.size)),
            h("td", { class: "actions" }, actionButton("Download", () => download(f), { class: "btn-small" })))))));
    } catch (err) {
      replace(host);
      errors.show(err, "The kept files could not be listed");
    }
  }

  async function clear() {
    const ok = await confirmDialog({
      title: "Clear the documents' outputs?",
      body: [
        h("p", null, "The encoded and decoded texts and the redacted PDFs kept with each document of this matter are "
          + "deleted. Documents, their texts and the list of codes stay, and texts kept for the matter itself stay too."),
      ],
      confirmLabel: "Clear outputs",
      danger: true,
    });
    if (!ok) return;
    await errors.run(async () => {
      const reply = await toolsApi.clearDerived(matterId);
      toast(reply.cleared_items === 0 ? "There was nothing to clear"
        : `Outputs of ${plural(reply.cleared_items, "document")} cleared`);
      await load();
    }, "The outputs could not be cleared");
  }

  void load();

  return {
    el: h("div", { class: "stack-lg" },
      errors.el,
      h("div", { class: "card" },
        h("div", { class: "card-header" },
          h("h2", null, "Files made"),
          h("p", { class: "muted" }, "The last encoded and decoded text kept for each document, and for the matter.")),
        host),
      h("div", { class: "card" },
        h("div", { class: "card-header" },
          h("h2", null, "Clear the files made"),
          h("p", { class: "muted" }, "Remove what was made from the documents (kept texts, redacted PDFs) when it is "
            + "no longer needed.")),
        h("div", { class: "card-body" }, actionButton("Clear outputs…", () => clear(), { class: "btn-danger-text" })))),
  };
}
