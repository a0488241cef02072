// A document's pages, as the review shows them: the pages of a PDF with the words on each
// page and their boxes, and a Word file's own page count.

import { docPath, request } from "./api";
import { formatCount, plural } from "./format";
import type { DocumentRecord } from "./types";

export interface PagesReply {
  page_count: number | null;
  /** "pdf": the PDF's own pages; "word_statistics": what the word processor wrote into the file. */
  counted_from: "pdf" | "word_statistics" | null;
  pages: Array<{ page: number; width: number; height: number }>;
}

export interface PageWord {
  text: string;
  /** x0, y0, x1, y1 in points from the page's top left corner. */
  box: [number, number, number, number];
}

export interface PageWordsReply {
  page: number;
  width: number;
  height: number;
  source: "text_layer" | "ocr";
  words: PageWord[];
}

export const pagesApi = {
  pages: (m: string, d: string) => request<PagesReply>("GET", `${docPath(m, d)}/pages`),
  pageWords: (m: string, d: string, page: number, signal?: AbortSignal) =>
    request<PageWordsReply>("GET", `${docPath(m, d)}/pages/${page}/words`, undefined, signal),
  /** A small picture of the page, for the list of pages beside the review. */
  thumbnailUrl: (m: string, d: string, page: number) => `${docPath(m, d)}/pages/${page}/thumbnail`,
};

/** Kinds of document whose page count means something: a PDF's pages, a Word file's statistic. */
export function hasPages(doc: Pick<DocumentRecord, "source_type">): boolean {
  return doc.source_type === "pdf" || doc.source_type === "docx" || doc.source_type === "doc";
}

/**
 * The page count to show, or null to show none: a Word file only with the count its word
 * processor saved, a PDF (a scan too) by its own pages, never a count made up from the text.
 */
export function pageCount(reply: PagesReply | null): number | null {
  return reply?.page_count ?? null;
}

export function pageCountLabel(reply: PagesReply | null): string | null {
  const n = pageCount(reply);
  if (n === null) return null;
  return reply?.counted_from === "word_statistics" ? `${plural(n, "page")} (as Word counted them)` : plural(n, "page");
}

export function pageCountCell(reply: PagesReply | null): string {
  const n = pageCount(reply);
  return n === null ? "—" : formatCount(n);
}
