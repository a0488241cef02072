// Page ranges for splitting a PDF: typed as text ("1-3, 4-6, 8"), or made by
// cutting between pages, and checked against the PDF's page count before
// anything is sent.

export interface PageRange {
  start: number;
  end: number;
}

export interface ParsedRanges {
  ranges: PageRange[];
  /** One sentence per part that could not be used; the ranges are only usable when this is empty. */
  problems: string[];
}

export function parseRanges(text: string, pageCount: number): ParsedRanges {
  const ranges: PageRange[] = [];
  const problems: string[] = [];
  for (const raw of text.split(/[,;]/)) {
    const part = raw.trim();
    if (part === "") continue;
    const m = /^(\d+)\s*(?:[-\u2013\u2014]|to)\s*(\d+)$/i.exec(part) ?? /^(\d+)$/.exec(part);
    if (!m) {
      problems.push(`“${part}” is not a page or a range such as 3-7.`);
      continue;
    }
    const start = Number(m[1]);
    const end = Number(m[2] ?? m[1]);
    if (start < 1 || end < 1) problems.push(`“${part}”: pages are counted from 1.`);
    else if (start > end) problems.push(`“${part}”: the first page comes after the last.`);
    else if (end > pageCount) problems.push(`“${part}”: the PDF has ${pageCount} page${pageCount === 1 ? "" : "s"}.`);
    else ranges.push({ start, end });
  }
  if (ranges.length === 0 && problems.length === 0) problems.push("Give at least one page range.");
  return { ranges, problems };
}

export function formatRanges(ranges: readonly PageRange[]): string {
  return ranges.map((r) => (r.start === r.end ? String(r.start) : `${r.start}-${r.end}`)).join(", ");
}

/** Consecutive parts of the whole PDF, cut after each page in `cuts`. */
export function rangesFromCuts(cuts: ReadonlySet<number>, pageCount: number): PageRange[] {
  const out: PageRange[] = [];
  let start = 1;
  for (let page = 1; page <= pageCount; page++) {
    if (page === pageCount || cuts.has(page)) {
      out.push({ start, end: page });
      start = page + 1;
    }
  }
  return out;
}

/**
 * The cuts that give these ranges, when they are consecutive parts covering the
 * whole PDF in order; null for any other choice of pages (which cuts cannot show).
 */
export function cutsFromRanges(ranges: readonly PageRange[], pageCount: number): Set<number> | null {
  if (ranges.length === 0 || ranges[0].start !== 1 || ranges[ranges.length - 1].end !== pageCount) return null;
  const cuts = new Set<number>();
  for (let i = 0; i < ranges.length - 1; i++) {
    if (ranges[i + 1].start !== ranges[i].end + 1) return null;
    cuts.add(ranges[i].end);
  }
  return cuts;
}

/** Parts of `size` pages each (the last may be shorter). */
export function rangesBySize(pageCount: number, size: number): PageRange[] {
  const out: PageRange[] = [];
  const step = Math.max(1, Math.floor(size));
  for (let start = 1; start <= pageCount; start += step) out.push({ start, end: Math.min(pageCount, start + step - 1) });
  return out;
}

/** The 0-based number of the first range that holds the page, or -1. */
export function partOfPage(ranges: readonly PageRange[], page: number): number {
  return ranges.findIndex((r) => r.start <= page && page <= r.end);
}

/** The order after moving the item at `from` to position `to` (positions in the list before the move). */
export function moveItem<T>(items: readonly T[], from: number, to: number): T[] {
  const out = [...items];
  if (from < 0 || from >= out.length) return out;
  const [item] = out.splice(from, 1);
  out.splice(Math.max(0, Math.min(out.length, to)), 0, item);
  return out;
}
