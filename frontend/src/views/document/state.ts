// What the review of one document holds: what detection found, what the user ticked, what
// they added by hand, and the choices they made on findings. The parts of the document screen
// share one of these; the ticks and the values added are signals, so what shows them follows.

import { computed, signal } from "@preact/signals-core";
import type { Annotation } from "../../api";
import { buildAnnotations, mapKey, unselectedCount, valueKey, type CategoryGroup } from "../../detections";
import type { TextPart } from "../../text_parts";
import type { Detection } from "../../types";

export class ReviewState {
  detected = false;
  detections: Detection[] = [];
  groups: CategoryGroup[] = [];
  /** The labelled parts of the text, and per review row the parts its value stands in. */
  parts: TextPart[] = [];
  partLabels = new Map<string, string[]>();
  /** Values and aliases the matter's map already holds, in `mapKey` form. */
  known = new Set<string>();
  readonly selected = signal<ReadonlySet<string>>(new Set());
  readonly added = signal<readonly Annotation[]>([]);
  /** Categories the user set on findings, and the entity chosen where a name could be several people. */
  readonly categoryOf = new Map<string, string>();
  readonly choiceOf = new Map<string, string>();

  readonly annotations = computed(() => buildAnnotations(this.groups, this.selected.value, this.added.value));
  readonly unselected = computed(() => unselectedCount(this.groups, this.selected.value));

  /** Every value detection found, category by category. */
  values() {
    return this.groups.flatMap((g) => g.values);
  }

  setSelected(key: string, on: boolean): void {
    const next = new Set(this.selected.value);
    if (on) next.add(key);
    else next.delete(key);
    this.selected.value = next;
  }

  /** Forgets the findings (the text they refer to changed). */
  clearFindings(): void {
    this.detected = false;
    this.groups = [];
    this.detections = [];
    this.selected.value = new Set();
  }

  /** The annotations as encoding takes them: the user's categories, and each value's entity in the map. */
  withChoices(list: readonly Annotation[]): Annotation[] {
    const byKey = new Map(this.values().map((v) => [valueKey(v.category, v.text), v]));
    return list.map((a) => {
      const v = byKey.get(valueKey(a.category, a.text));
      if (!v) return { ...a, category_chosen: true };  // added by hand: the user named its category
      const out: Annotation = { ...a };
      const category = this.categoryOf.get(v.key);
      if (category !== undefined && category !== v.category) {
        out.category = category;
        out.category_chosen = true;
        return out;
      }
      const token = this.choiceOf.get(v.key) ?? v.mapToken;
      if (token !== undefined) out.token = token;
      return out;
    });
  }

  /** Findings the user left unticked that the map does not hold: the matter remembers them as rejected. */
  rejections(): Annotation[] {
    const sel = this.selected.value;
    return this.values().filter((v) => !sel.has(v.key) && v.mapToken === undefined
      && !this.known.has(mapKey(v.text))).map((v) => ({ text: v.text, category: v.category }));
  }

  /** The values added by hand, as the text and the page mark them. */
  manualValues(): Array<{ text: string; category: string; key: string }> {
    return this.added.value.map((a) => ({ text: a.text, category: a.category, key: addedKey(a) }));
  }
}

/** The review row key of a value added by hand. */
export function addedKey(a: Annotation): string {
  return valueKey(a.category, `\u0001${a.text}`);
}

/** Only the file's properties or metadata hold text: the document itself is empty. */
export function onlyPropertiesHaveText(parts: readonly TextPart[]): boolean {
  return parts.length > 0 && parts.every((p) => p.kind === "properties" || p.kind === "metadata");
}

export const PROPERTIES_ONLY = "This file is empty: only its document properties hold text (shown here), and they "
  + "are searched too.";

/** A file without text gives no findings: that is said as it is, not as a clean result. */
export function emptyMessage(sourceType: string | undefined): string {
  if (sourceType === "pdf") {
    return "This PDF has no text yet: its pages are pictures. Read them with text recognition above, then search.";
  }
  return "This file is empty: it holds no text, so there is nothing to search.";
}
