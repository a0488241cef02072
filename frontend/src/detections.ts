// Turns the detection list into what the review screen shows: one row per
// distinct value of a category, and back into the annotations that encoding takes.

import type { Detection } from "./types";
import type { Annotation } from "./api";
import { valueKey as foldValueKey } from "./format";
import { categoryRank } from "./vocabulary";

/** Categories are named and ordered as the server's vocabulary says. */
export { categoryLabel } from "./vocabulary";

export interface DetectedValue {
  /** Identifies the row: category and exact text. */
  key: string;
  text: string;
  category: string;
  /** The highest confidence among the value's occurrences. */
  confidence: number;
  /** True when any occurrence was flagged for a second look. */
  ambiguous: boolean;
  occurrences: number;
  roles: string[];
  aliases: string[];
  /** Text around the first occurrence. */
  context: string;
  /** Code-point offsets of the first occurrence. */
  start: number;
  end: number;
  /** What the matter's map says: its token for the value, how it was chosen, the entities it could be. */
  mapToken?: string;
  mapNote?: string;
  candidates?: { token: string; canonical: string }[];
  /** Rejected by the user earlier in the matter. */
  rejected?: boolean;
}

export interface CategoryGroup {
  category: string;
  values: DetectedValue[];
}

export function valueKey(category: string, text: string): string {
  return `${category}\u0000${text}`;
}

/**
 * Groups detections by category (known categories in the server's order, unknown
 * ones after them in order of appearance) and merges repeated values.
 */
export function groupDetections(detections: readonly Detection[]): CategoryGroup[] {
  const groups = new Map<string, Map<string, DetectedValue>>();
  for (const d of detections) {
    let group = groups.get(d.category);
    if (!group) {
      group = new Map();
      groups.set(d.category, group);
    }
    const key = valueKey(d.category, d.text);
    const existing = group.get(key);
    if (!existing) {
      group.set(key, {
        key,
        text: d.text,
        category: d.category,
        confidence: d.confidence,
        ambiguous: d.ambiguous,
        occurrences: 1,
        roles: d.role ? [d.role] : [],
        aliases: [...(d.aliases ?? [])],
        context: d.context ?? "",
        start: d.start,
        end: d.end,
        mapToken: d.map_token,
        mapNote: d.map_note,
        candidates: d.map_candidates,
        rejected: d.rejected,
      });
      continue;
    }
    existing.mapToken ??= d.map_token;
    existing.candidates ??= d.map_candidates;
    existing.rejected = existing.rejected || d.rejected;
    existing.confidence = Math.max(existing.confidence, d.confidence);
    existing.ambiguous = existing.ambiguous || d.ambiguous;
    existing.occurrences += 1;
    if (d.role && !existing.roles.includes(d.role)) existing.roles.push(d.role);
    for (const a of d.aliases ?? []) if (!existing.aliases.includes(a)) existing.aliases.push(a);
  }
  const order = [...groups.keys()];
  order.sort((a, b) => categoryRank(a) - categoryRank(b));
  return order.map((category) => ({ category, values: [...groups.get(category)!.values()] }));
}

/**
 * The form in which the entity map compares values: surrounding white space trimmed,
 * every inner run of white space (line breaks from a PDF included) folded to one blank,
 * lower-cased.
 */
export function mapKey(value: string): string {
  return foldValueKey(value);
}

const TITLE = /^(?:mr|mrs|ms|miss|mx|dr|prof|judge|justice|hon|sir|dame|lord|lady)\.?\s+/i;

function nameWords(name: string): string[] {
  let rest = name.replace(/\s+/g, " ").trim();
  while (TITLE.test(rest)) rest = rest.replace(TITLE, "");
  return rest.split(" ").filter((w) => w !== "").map((w) => w.toLowerCase().replace(/,$/, ""));
}

/**
 * True when `short` is a shorter way of writing the person `full`: a surname with or
 * without a title ("Mr. Fitzgerald", "FITZGERALD"), or some of the full name's words
 * ending in its surname, where an initial stands for a word it begins ("D. Fitzgerald").
 */
export function isShortFormOf(short: string, full: string): boolean {
  const s = nameWords(short);
  const f = nameWords(full);
  if (s.length === 0 || f.length < 2 || s.length > f.length) return false;
  if (s[s.length - 1] !== f[f.length - 1]) return false;
  if (s.length === f.length && s.every((w, i) => w === f[i])) return false;
  let at = 0;
  for (const w of s) {
    const initial = /^\p{L}\.?$/u.test(w) ? w[0] : null;
    while (at < f.length && f[at] !== w && !(initial !== null && f[at].startsWith(initial))) at++;
    if (at === f.length) return false;
    at++;
  }
  return true;
}

/**
 * Values selected before the user has looked: everything not flagged for review;
 * every value the matter's map already holds (as a value or an alias, `known` in
 * `mapKey` form), since it is a client's data whatever detection thinks of it; and
 * every shorter form (surname, title and surname) of a selected person.
 */
export function defaultSelection(groups: readonly CategoryGroup[], known: ReadonlySet<string> = new Set()):
    Set<string> {
  const selected = new Set<string>();
  for (const g of groups) {
    for (const v of g.values) {
      if (v.rejected && v.mapToken === undefined) continue;  // the user said no before, in this matter
      if (!v.ambiguous || known.has(mapKey(v.text)) || v.mapToken !== undefined) selected.add(v.key);
    }
  }
  const people = groups.filter((g) => g.category === "PERSON").flatMap((g) => g.values);
  const full = people.filter((v) => selected.has(v.key)).map((v) => v.text);
  for (const v of people) {
    if (v.rejected || (v.candidates?.length ?? 0) > 1) continue;  // which person it is, is the user's call
    if (!selected.has(v.key) && full.some((f) => isShortFormOf(v.text, f))) selected.add(v.key);
  }
  return selected;
}

/** How many distinct values detection found that are not selected for encoding. */
export function unselectedCount(groups: readonly CategoryGroup[], selected: ReadonlySet<string>): number {
  let n = 0;
  for (const g of groups) for (const v of g.values) if (!selected.has(v.key)) n++;
  return n;
}

/** One marked stretch of the shown text, in UTF-16 offsets of a JavaScript string. */
export interface Highlight {
  start: number;
  end: number;
  /** The review row it belongs to (`valueKey`). */
  key: string;
  category: string;
}

/** Maps code-point offsets (the server's) to UTF-16 offsets (JavaScript's). */
export function codePointIndex(text: string): (cp: number) => number {
  let simple = true;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c >= 0xd800 && c <= 0xdbff) {
      simple = false;
      break;
    }
  }
  if (simple) return (cp) => Math.min(cp, text.length);
  const units: number[] = [];
  let u = 0;
  for (const ch of text) {
    units.push(u);
    u += ch.length;
  }
  units.push(u);
  return (cp) => units[Math.min(Math.max(cp, 0), units.length - 1)];
}

/** Maps UTF-16 offsets (JavaScript's) back to code-point offsets (the server's). */
export function unitIndex(text: string): (unit: number) => number {
  if (!/[\ud800-\udbff]/.test(text)) return (unit) => Math.min(Math.max(unit, 0), text.length);
  const cps: number[] = [];
  let cp = 0;
  for (const ch of text) {
    cps.push(cp);
    if (ch.length === 2) cps.push(cp);  // inside a pair: the character it belongs to
    cp++;
  }
  cps.push(cp);
  return (unit) => cps[Math.min(Math.max(unit, 0), cps.length - 1)];
}

/**
 * The places of values added by hand in `text`, each with its code-point start and the text
 * as it stands there (its letter case may differ), as the page review places detections.
 */
export function manualPlaces(text: string, manual: readonly { text: string; category: string; key: string }[]):
  Array<{ key: string; category: string; text: string; start: number }> {
  if (manual.length === 0) return [];
  const toCodePoint = unitIndex(text);
  return highlightRanges(text, [], manual).map((r) => ({
    key: r.key, category: r.category, text: text.slice(r.start, r.end), start: toCodePoint(r.start) }));
}

const NEAR = 400;

/**
 * Where each finding stands in `text`. Detections carry code-point offsets; one whose
 * offsets do not frame its text (a stored text with bracket markers, say) is looked for
 * close by instead. Values added by hand are marked at every occurrence, in any letter
 * case. Overlapping marks are resolved for the earlier, then the longer one.
 */
export function highlightRanges(
  text: string,
  detections: readonly Detection[],
  manual: readonly { text: string; category: string; key: string }[] = [],
): Highlight[] {
  const toUnit = codePointIndex(text);
  const found: Highlight[] = [];
  for (const d of detections) {
    if (d.text === "") continue;
    let start = toUnit(d.start);
    if (text.slice(start, start + d.text.length) !== d.text) {
      const from = Math.max(0, start - NEAR);
      const at = text.indexOf(d.text, from);
      if (at === -1 || at > start + NEAR) continue;
      start = at;
    }
    found.push({ start, end: start + d.text.length, key: valueKey(d.category, d.text), category: d.category });
  }
  // Letter case is ignored where lower-casing keeps every offset in place.
  const lowered = text.toLowerCase();
  const foldCase = lowered.length === text.length;
  const lower = foldCase ? lowered : text;
  for (const m of manual) {
    const needle = foldCase ? m.text.trim().toLowerCase() : m.text.trim();
    if (needle === "" || needle.length !== m.text.trim().length) continue;
    for (let at = lower.indexOf(needle); at !== -1; at = lower.indexOf(needle, at + needle.length)) {
      found.push({ start: at, end: at + needle.length, key: m.key, category: m.category });
    }
  }
  found.sort((a, b) => a.start - b.start || (b.end - b.start) - (a.end - a.start));
  const out: Highlight[] = [];
  let reached = 0;
  for (const r of found) {
    if (r.start < reached) continue;
    out.push(r);
    reached = r.end;
  }
  return out;
}

/**
 * The annotations for the values the user confirmed, plus values added by hand.
 * A value is sent once per category; blank values are left out because they
 * would change nothing.
 */
export function buildAnnotations(
  groups: readonly CategoryGroup[],
  selected: ReadonlySet<string>,
  added: readonly Annotation[] = [],
): Annotation[] {
  const out: Annotation[] = [];
  const seen = new Set<string>();
  const push = (text: string, category: string) => {
    const k = valueKey(category, foldValueKey(text));
    if (text.trim() === "" || seen.has(k)) return;
    seen.add(k);
    out.push({ text, category });
  };
  for (const g of groups) for (const v of g.values) if (selected.has(v.key)) push(v.text, v.category);
  for (const a of added) push(a.text, a.category);
  return out;
}
