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
