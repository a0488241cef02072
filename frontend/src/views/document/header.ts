// The head of the document screen: where the document sits, its name, what kind of file it
// is and how long, its versions, and the document as it is (unencoded) to download.

import { api, requestFile } from "../../api";
import { hasPages, pageCountLabel, pagesApi, type PagesReply } from "../../api_pages";
import { documentStatusLabel, plural, sourceTypeLabel } from "../../format";
import { saveAndRecord, type DownloadKind } from "../../leaving";
import { href } from "../../router";
import type { DocumentRecord } from "../../types";
import { h, replace } from "../../ui/dom";
import type { ErrorSlot } from "../../ui/feedback";
import { fileButton } from "../decode";
import { breadcrumbs } from "../matter";
import { pageRanges } from "../ocr";

export interface DocumentHeader {
  crumbs: HTMLElement;
  /** The title, the line of figures and the versions. */
  title: HTMLElement;
  downloads: HTMLElement;
  /** Loads the document; `pagesLoaded` follows once its pages are known (a PDF, a Word file). */
  load(): Promise<DocumentRecord | null>;
}

export function documentHeader(matterId: string, docId: string, errors: ErrorSlot, hooks: {
  /** The record is read, before anything else is asked for. */
  loaded(d: DocumentRecord): void;
  openEditor(): void;
  pagesLoaded(reply: PagesReply): void;
}): DocumentHeader {
  const crumbs = h("div");
  const title = h("h1", { class: "wrap-anywhere" }, "…");
  const meta = h("p", { class: "muted" });
  const family = h("div", { class: "muted small" });
  const downloads = h("div", { class: "header-actions" });

  async function load(): Promise<DocumentRecord | null> {
    try {
      const [d, matter, all] = await Promise.all([api.getDocument(matterId, docId), api.getMatter(matterId),
        api.listDocuments(matterId)]);
      hooks.loaded(d);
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
          showMeta(pageCountLabel(reply));
          hooks.pagesLoaded(reply);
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
        h("button", { type: "button", class: "btn-quiet", onclick: hooks.openEditor }, "Edit text"));
      return d;
    } catch (err) {
      errors.show(err, "The document could not be loaded");
      return null;
    }
  }

  return { crumbs, title: h("div", { class: "page-title" }, title, meta, family), downloads, load };
}
