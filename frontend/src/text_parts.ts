// The parts a document's stored text is made of (a Word file's body, tables, headers,
// notes and comments; a PDF's pages, form fields and annotations), so that the review can
// say where each finding stands, and the lists of parts the encoded original reports.

import { docPath, request } from "./api";
import { codePointIndex } from "./detections";

/** One labelled stretch of the stored text, in code points, `end` exclusive. */
export interface TextPart {
  kind: string;
  label: string;
  start: number;
  end: number;
}

/** The document's parts; none for text files, for documents read before parts were kept, or when they cannot be loaded. */
export async function fetchTextParts(matterId: string, docId: string): Promise<TextPart[]> {
  try {
    const reply = await request<{ parts?: TextPart[] }>("GET", `${docPath(matterId, docId)}/parts`);
    return Array.isArray(reply.parts) ? reply.parts : [];
  } catch {
    return [];
  }
}

/** The part holding code point `at`, if any (parts are in text order and apart). */
export function partAt(parts: readonly TextPart[], at: number): TextPart | null {
  let lo = 0;
  let hi = parts.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (parts[mid].end <= at) lo = mid + 1;
    else hi = mid;
  }
  return lo < parts.length && parts[lo].start <= at ? parts[lo] : null;
}

/**
 * For each review row, the labels of the parts its occurrences stand in, in text order and
 * each once. A text made of one part (a plain body) needs no labels: it gets none.
 */
export function partLabelsByKey(parts: readonly TextPart[],
  occurrences: readonly { start: number; key: string }[]): Map<string, string[]> {
  const out = new Map<string, string[]>();
  if (parts.length < 2) return out;
  const sorted = [...occurrences].sort((a, b) => a.start - b.start);
  for (const o of sorted) {
    const part = partAt(parts, o.start);
    if (part === null) continue;
    const labels = out.get(o.key) ?? [];
    if (!labels.includes(part.label)) labels.push(part.label);
    out.set(o.key, labels);
  }
  return out;
}

/** The parts with UTF-16 offsets into `text` (JavaScript's), as the marks in the text have them. */
export function partsInUnits(text: string, parts: readonly TextPart[]): TextPart[] {
  const toUnit = codePointIndex(text);
  return parts.map((p) => ({ ...p, start: toUnit(p.start), end: toUnit(p.end) }));
}

/** A header that lists items percent-encoded and apart by commas ("Header,Comment%20by%20A"). */
export function headerList(headers: Headers, name: string): string[] {
  const raw = headers.get(name);
  if (raw === null || raw.trim() === "") return [];
  return raw.split(",").map((item) => {
    try {
      return decodeURIComponent(item);
    } catch {
      return item;
    }
  }).filter((item) => item !== "");
}
