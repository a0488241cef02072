// Turns the detection list into what the review screen shows: one row per
// distinct value of a category, and back into the annotations that encoding takes.

import type { Detection } from "./types";
import type { Annotation } from "./api";

export const CATEGORY_LABELS: Record<string, string> = {
  PERSON: "People",
  ORG: "Organisations",
  ADDRESS: "Addresses",
  EMAIL: "E-mail addresses",
  PHONE: "Telephone numbers",
  SSN: "Social security numbers",
  ACCOUNT: "Account numbers",
  CASE_NUMBER: "Case numbers",
  PARCEL: "Parcel numbers",
  LOCATION: "Places",
};

/** The order in which categories are shown, the same as the server's entity lists. */
const CATEGORY_ORDER = ["PERSON", "ORG", "ADDRESS", "EMAIL", "PHONE", "SSN", "ACCOUNT", "CASE_NUMBER", "PARCEL",
  "LOCATION"];

export function categoryLabel(category: string): string {
  return CATEGORY_LABELS[category] ?? category;
}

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
}

export interface CategoryGroup {
  category: string;
  values: DetectedValue[];
}

export function valueKey(category: string, text: string): string {
  return `${category}\u0000${text}`;
}

function categoryRank(category: string): number {
  const i = CATEGORY_ORDER.indexOf(category);
  return i === -1 ? CATEGORY_ORDER.length : i;
}

/**
 * Groups detections by category (known categories in display order, unknown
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
      });
      continue;
    }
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

/** Values selected before the user has looked: everything not flagged for review. */
export function defaultSelection(groups: readonly CategoryGroup[]): Set<string> {
  const selected = new Set<string>();
  for (const g of groups) for (const v of g.values) if (!v.ambiguous) selected.add(v.key);
  return selected;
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
    const k = valueKey(category, text.trim().toLowerCase());
    if (text.trim() === "" || seen.has(k)) return;
    seen.add(k);
    out.push({ text, category });
  };
  for (const g of groups) for (const v of g.values) if (selected.has(v.key)) push(v.text, v.category);
  for (const a of added) push(a.text, a.category);
  return out;
}
