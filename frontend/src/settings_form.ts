// The logic of the detection settings form: word lists as the user types them,
// and the update that carries only what the user changed (a matter's own file
// then holds only its real overrides).

import type { DetectionConfig, DetectionConfigUpdate } from "./api_tools";

/** One entry per line; blank lines and repeats (whatever their letter case) dropped. */
export function parseWordList(text: string): string[] {
  const seen = new Set<string>();
  const out: string[] = [];
  for (const line of text.split(/\r?\n/)) {
    const word = line.trim();
    const key = word.toLowerCase();
    if (word === "" || seen.has(key)) continue;
    seen.add(key);
    out.push(word);
  }
  return out;
}

export function formatWordList(words: readonly string[] | undefined): string {
  return (words ?? []).join("\n");
}

function same(a: unknown, b: unknown): boolean {
  return JSON.stringify(a) === JSON.stringify(b);
}

/** Per entry, the fields whose value changed (engines and categories merge field by field on the server). */
function changedFields(before: Record<string, unknown> | undefined, after: Record<string, unknown> | undefined):
    Record<string, Record<string, unknown>> | undefined {
  const out: Record<string, Record<string, unknown>> = {};
  for (const [entry, value] of Object.entries(after ?? {})) {
    if (typeof value !== "object" || value === null) continue;
    const old = (before?.[entry] ?? {}) as Record<string, unknown>;
    const fields: Record<string, unknown> = {};
    for (const [field, v] of Object.entries(value)) if (!same(old[field], v)) fields[field] = v;
    if (Object.keys(fields).length > 0) out[entry] = fields;
  }
  return Object.keys(out).length > 0 ? out : undefined;
}

const WHOLE_SECTIONS = ["skip_terms", "legal_term_words", "org_indicators", "custom_patterns"] as const;

/** The update that turns `before` into `after`; empty when nothing changed. */
export function configUpdate(before: DetectionConfig, after: DetectionConfig): DetectionConfigUpdate {
  const update: DetectionConfigUpdate = {};
  const categories = changedFields(before.categories, after.categories);
  if (categories) update.categories = categories;
  const engines = changedFields(before.engines, after.engines);
  if (engines) update.engines = engines;
  // These replace the whole section on the server, so the whole section goes.
  for (const key of WHOLE_SECTIONS) {
    if (!same(before[key], after[key]) && after[key] !== undefined) {
      (update as Record<string, unknown>)[key] = after[key];
    }
  }
  return update;
}

export function isEmptyUpdate(update: DetectionConfigUpdate): boolean {
  return Object.keys(update).length === 0;
}

/** A copy that edits cannot reach back into. */
export function cloneConfig(config: DetectionConfig): DetectionConfig {
  return JSON.parse(JSON.stringify(config)) as DetectionConfig;
}

/** A custom pattern made from one example of the value ("CLT-123456"), for checking before it is saved. */
export interface ExamplePattern {
  regex: string;
  /** The pattern in words: "3 capital letters, “-”, 6 digits". */
  words: string;
}

const REGEX_SPECIAL = /[\\^$.*+?()[\]{}|]/g;

/**
 * Turns an example into a pattern: each run of digits becomes that many digits, each run of
 * letters that many letters of the same case (or, with `keepLetters`, those very letters),
 * white space any white space, and every other character itself. Word edges are added where
 * the example starts or ends with a letter or digit, so a longer number is not half-found.
 */
export function patternFromExample(example: string, keepLetters = false): ExamplePattern | null {
  const text = example.trim();
  if (text === "") return null;
  const runs: Array<{ kind: "digit" | "upper" | "lower" | "space" | "other"; text: string }> = [];
  for (const ch of text) {
    const kind = /\d/.test(ch) ? "digit" : /\p{Lu}/u.test(ch) ? "upper" : /\p{Ll}/u.test(ch) ? "lower"
      : /\s/.test(ch) ? "space" : "other";
    const last = runs[runs.length - 1];
    if (last && last.kind === kind && kind !== "other") last.text += ch;
    else runs.push({ kind, text: ch });
  }
  const parts: string[] = [];
  const words: string[] = [];
  const count = (n: number) => (n === 1 ? "" : `{${n}}`);
  for (const r of runs) {
    const n = [...r.text].length;
    if (r.kind === "digit") {
      parts.push(`\\d${count(n)}`);
      words.push(n === 1 ? "1 digit" : `${n} digits`);
    } else if ((r.kind === "upper" || r.kind === "lower") && keepLetters) {
      parts.push(r.text.replace(REGEX_SPECIAL, "\\$&"));
      words.push(`“${r.text}”`);
    } else if (r.kind === "upper") {
      parts.push(`[A-Z]${count(n)}`);
      words.push(n === 1 ? "1 capital letter" : `${n} capital letters`);
    } else if (r.kind === "lower") {
      parts.push(`[a-z]${count(n)}`);
      words.push(n === 1 ? "1 small letter" : `${n} small letters`);
    } else if (r.kind === "space") {
      parts.push("\\s+");
      words.push("a space");
    } else {
      parts.push(r.text.replace(REGEX_SPECIAL, "\\$&"));
      words.push(`“${r.text}”`);
    }
  }
  const wordChar = (c: string) => /[\p{L}\d_]/u.test(c);
  const chars = [...text];
  const regex = (wordChar(chars[0]) ? "\\b" : "") + parts.join("") + (wordChar(chars[chars.length - 1]) ? "\\b" : "");
  return { regex, words: words.join(", ") };
}
