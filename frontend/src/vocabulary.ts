// The categories and the token grammar as the server defines them: asked once when the page
// starts, before any screen is drawn, so that every screen lists, names and colours the
// categories alike and reads tokens as the engine writes them.

import { request } from "./api";

export interface CategoryInfo {
  /** The category's name in the API ("CASE_NUMBER"). */
  category: string;
  /** Its name in plain words ("Case numbers"). */
  label: string;
  /** The word inside its tokens ("CASE_NUM"). */
  token_label: string;
  /** "#rrggbb": the colour its findings are marked in. */
  colour: string;
}

export interface Vocabulary {
  /** In the server's order, the order every list of categories follows. */
  categories: CategoryInfo[];
  /** The canonical token grammar, as a regular expression's source. */
  token_pattern: string;
  /** A label's first token, with "{label}" standing for the label. */
  token_example: string;
}

let current: Vocabulary = { categories: [], token_pattern: "(?!)", token_example: "{label}" };
let byCategory = new Map<string, CategoryInfo>();
let byTokenLabel = new Map<string, CategoryInfo>();
let tokenWhole = /(?!)/u;

/** Takes `v` as the vocabulary of the page (the server's reply, or a test's). */
export function setVocabulary(v: Vocabulary): void {
  current = v;
  byCategory = new Map(v.categories.map((c) => [c.category, c]));
  byTokenLabel = new Map(v.categories.map((c) => [c.token_label, c]));
  tokenWhole = new RegExp(`^(?:${v.token_pattern})$`, "u");
  if (typeof document !== "undefined") paintCategories(v.categories);
}

/** Asks the server for the vocabulary; the page waits for it before drawing a screen. */
export async function loadVocabulary(): Promise<void> {
  setVocabulary(await request<Vocabulary>("GET", "/api/vocabulary"));
}

/** The first token a kind's values get, shown where the lawyer chooses what to look for. */
export function firstToken(label: string): string {
  return current.token_example.replace("{label}", label);
}

/** The category names in the server's order. */
export function categoryNames(): string[] {
  return current.categories.map((c) => c.category);
}

export function categoryLabel(category: string): string {
  return byCategory.get(category)?.label ?? category;
}

/** Where a category stands in the server's order; categories it does not know come last. */
export function categoryRank(category: string): number {
  const i = current.categories.findIndex((c) => c.category === category);
  return i === -1 ? current.categories.length : i;
}

/** The category a token label stands for ("CASE_NUM" for case numbers); an unknown label is its own. */
export function categoryOfTokenLabel(label: string): string {
  return byTokenLabel.get(label)?.category ?? label;
}

/**
 * The category of a token's entity, read from the token ("[[CASE_NUM:004]]" gives
 * CASE_NUMBER); null for text that is not a token of the server's grammar.
 */
export function tokenCategory(token: string): string | null {
  if (!tokenWhole.test(token)) return null;
  // The label is the one word of the token that the table knows.
  for (const word of token.split(/[^A-Z_]+/)) {
    const c = byTokenLabel.get(word);
    if (c) return c.category;
  }
  return null;
}

/** One style sheet colouring every category's marks, boxes, dots and swatches, from the server's colours. */
function paintCategories(categories: readonly CategoryInfo[]): void {
  let sheet = document.getElementById("category-colours");
  if (!sheet) {
    sheet = document.createElement("style");
    sheet.id = "category-colours";
    document.head.append(sheet);
  }
  const safe = (c: CategoryInfo) => /^[A-Z_]+$/.test(c.category) && /^#[0-9a-fA-F]{6}$/.test(c.colour);
  sheet.textContent = categories.filter(safe).map((c) => `:root { --hl-${c.category}: ${c.colour}; }\n`
    + `.hl-${c.category} { background: var(--hl-${c.category}) !important; }\n`
    + `.hl-swatch-${c.category} { border-bottom-color: var(--hl-${c.category}); }\n`).join("");
}
