// Where a finding stands on its page: the finding's words matched against the words of the
// page (from the PDF's text layer or from text recognition), and their boxes joined line by
// line into the rectangles drawn over the page image.

import type { PageWord } from "./api_pages";

/** Letter case and the punctuation at a word's edges do not decide a match. */
export function normalizeWord(word: string): string {
  return word.toLowerCase().replace(/^[^\p{L}\p{N}]+|[^\p{L}\p{N}]+$/gu, "");
}

function tokens(text: string): string[] {
  return text.split(/\s+/).map(normalizeWord).filter((t) => t !== "");
}

/** True when `t` is `w`, or stands in it between marks that cannot continue a word, an address or a number. */
function standsIn(w: string, t: string): boolean {
  if (w === t) return true;
  for (let at = w.indexOf(t); at !== -1; at = w.indexOf(t, at + 1)) {
    const before = at === 0 ? "" : w[at - 1];
    const after = w[at + t.length] ?? "";
    if (!/[\p{L}\p{N}@._-]/u.test(before) && !/[\p{L}\p{N}@_-]/u.test(after)) return true;
  }
  return false;
}

/**
 * Every place the words of `text` stand in `words`, in page order, each as the indexes of
 * its words. The first word may end a longer page word and the last may begin one (a value
 * glued to punctuation or to a neighbour, "Tel:(217)"); the words between must be whole.
 */
export function findWordRuns(words: readonly PageWord[], text: string): number[][] {
  const want = tokens(text);
  if (want.length === 0) return [];
  const page = words.map((w) => normalizeWord(w.text));
  const runs: number[][] = [];
  for (let i = 0; i + want.length <= page.length; i++) {
    let ok = true;
    for (let j = 0; j < want.length && ok; j++) {
      const w = page[i + j];
      const t = want[j];
      if (w === "") ok = false;
      else if (want.length === 1) ok = standsIn(w, t);
      else if (j === 0) ok = w.endsWith(t);
      else if (j === want.length - 1) ok = w.startsWith(t);
      else ok = w === t;
    }
    if (ok) {
      runs.push(want.map((_, j) => i + j));
      i += want.length - 1;
    }
  }
  return runs;
}

export interface Rect {
  x0: number;
  y0: number;
  x1: number;
  y1: number;
}

/** The boxes of a run of words, one rectangle per line the run spans. */
export function runRects(words: readonly PageWord[], run: readonly number[]): Rect[] {
  const rects: Rect[] = [];
  for (const i of run) {
    const [x0, y0, x1, y1] = words[i].box;
    const last = rects[rects.length - 1];
    const mid = (y0 + y1) / 2;
    if (last && mid > last.y0 && mid < last.y1 && x0 >= last.x0) {
      last.x1 = Math.max(last.x1, x1);
      last.y0 = Math.min(last.y0, y0);
      last.y1 = Math.max(last.y1, y1);
    } else {
      rects.push({ x0, y0, x1, y1 });
    }
  }
  return rects;
}

/** One occurrence of a finding, as the page review places it. */
export interface Occurrence {
  key: string;
  category: string;
  text: string;
  /** 1-based page. */
  page: number;
  /** Which occurrence of the same words on this page (0 for the first). */
  nth: number;
}

/**
 * The occurrences of findings by page: the page of each is counted from the form feeds before
 * it in the stored text (offsets in code points), and repeated values on a page are numbered
 * so that each is matched to its own place.
 */
export function occurrencesByPage(text: string, findings: ReadonlyArray<{ key: string; category: string; text: string;
  start: number }>): Occurrence[] {
  const cps = Array.from(text);
  const pageAt: number[] = new Array(cps.length + 1);
  let page = 1;
  for (let i = 0; i <= cps.length; i++) {
    pageAt[i] = page;
    if (cps[i] === "\f") page++;
  }
  const sorted = [...findings].sort((a, b) => a.start - b.start);
  const seen = new Map<string, number>();
  return sorted.map((f) => {
    const p = pageAt[Math.max(0, Math.min(cps.length, f.start))];
    const id = `${p}\u0000${tokens(f.text).join(" ")}`;
    const nth = seen.get(id) ?? 0;
    seen.set(id, nth + 1);
    return { key: f.key, category: f.category, text: f.text, page: p, nth };
  });
}
