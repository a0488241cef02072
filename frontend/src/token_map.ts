// The token map's list logic: searching, sorting and the look-alike suggestions worth
// showing. Kept apart from the screen so it can be tested without a browser.

import { categoryLabel, mapKey } from "./detections";
import type { EntityRecord, EntitySuggestion } from "./types";
import { categoryOfTokenLabel, categoryRank } from "./vocabulary";

export type SortKey = "token" | "value" | "category";

/** Tokens sort by their label in the server's category order, then by ordinal. */
function typeRank(type: string): number {
  return categoryRank(categoryOfTokenLabel(type));
}

const collator = new Intl.Collator("en", { sensitivity: "base", numeric: true });

export function sortEntities(entities: readonly EntityRecord[], key: SortKey, descending = false): EntityRecord[] {
  const cmp: (a: EntityRecord, b: EntityRecord) => number =
    key === "token" ? (a, b) => typeRank(a.type) - typeRank(b.type) || a.type.localeCompare(b.type)
      || a.ordinal - b.ordinal
      : key === "value" ? (a, b) => collator.compare(a.canonical, b.canonical)
        : (a, b) => collator.compare(categoryLabel(a.category), categoryLabel(b.category))
          || collator.compare(a.canonical, b.canonical);
  const out = [...entities].sort(cmp);
  if (descending) out.reverse();
  return out;
}

/**
 * Entities whose token, value, other spellings or category contain every word of the
 * query, ignoring letter case and runs of white space.
 */
export function searchEntities(entities: readonly EntityRecord[], query: string): EntityRecord[] {
  const words = mapKey(query).split(" ").filter((w) => w !== "");
  if (words.length === 0) return [...entities];
  return entities.filter((e) => {
    const hay = mapKey([e.token, e.canonical, ...(e.aliases ?? []), categoryLabel(e.category), e.category].join(" "));
    return words.every((w) => hay.includes(w));
  });
}

/** Categories whose values are numbers: one differing digit makes another person's number. */
const NUMBER_CATEGORIES = new Set(["PHONE", "SSN", "ACCOUNT", "CASE_NUMBER", "PARCEL", "DATE", "ID_NUMBER", "VEHICLE",
  "NETWORK"]);

function digits(value: string): string {
  return value.replace(/\D+/g, "");
}

/**
 * True when two values of a category may be one thing written two ways. Numbers never
 * are unless their digits agree, nor are addresses whose digits (house numbers, postal
 * codes) differ: "12 Elm Street" and "14 Elm Street" are two addresses.
 */
export function mayBeSame(category: string, a: string, b: string): boolean {
  if (NUMBER_CATEGORIES.has(category) || category === "ADDRESS") return digits(a) === digits(b);
  return true;
}

export const SUGGESTION_CAP = 50;

/**
 * The suggestions worth a look: pairs that may be the same, both still in the map,
 * most alike first, at most `cap` of them. Returns them with the number left out by the cap.
 */
export function rankSuggestions(
  suggestions: readonly EntitySuggestion[],
  active: ReadonlySet<string> | null = null,
  cap = SUGGESTION_CAP,
): { shown: EntitySuggestion[]; more: number } {
  const seen = new Set<string>();
  const kept = suggestions.filter((s) => {
    if (!mayBeSame(s.category, s.entity_a, s.entity_b)) return false;
    if (active && (!active.has(mapKey(s.entity_a)) || !active.has(mapKey(s.entity_b)))) return false;
    const pair = [mapKey(s.entity_a), mapKey(s.entity_b)].sort().join("\u0000");
    if (seen.has(pair)) return false;
    seen.add(pair);
    return true;
  });
  kept.sort((x, y) => y.similarity - x.similarity);
  return { shown: kept.slice(0, cap), more: Math.max(0, kept.length - cap) };
}
