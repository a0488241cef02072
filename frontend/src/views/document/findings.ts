// The list of findings under review: one row per distinct value, category by category, each
// with its tick, its context, what the map says of it and its category; the values added by
// hand; and the keyboard review (next, previous, tick and untick) without the mouse.

import { effect } from "@preact/signals-core";
import { categoryLabel, mapKey, type DetectedValue } from "../../detections";
import { formatPercent, plural } from "../../format";
import { h, replace } from "../../ui/dom";
import { notice } from "../../ui/feedback";
import { categoryNames } from "../../vocabulary";
import { flash } from "./marks";
import { addedKey, emptyMessage, onlyPropertiesHaveText, type ReviewState } from "./state";

/** The value shown inside its context, so the user can judge it. */
function contextLine(v: DetectedValue): HTMLElement | null {
  // Line and page breaks inside the snippet would only break it up on screen.
  const context = v.context.replace(/\s+/g, " ").trim();
  const value = v.text.replace(/\s+/g, " ");
  if (!context) return null;
  const at = context.indexOf(value);
  if (at === -1) return h("div", { class: "context" }, `…${context}…`);
  return h("div", { class: "context" }, "…", context.slice(0, at), h("mark", null, value),
    context.slice(at + value.length), "…");
}

export interface FindingsHooks {
  state: ReviewState;
  /** The stored text is empty: nothing was searched. */
  isEmptyText(): boolean;
  sourceType(): string | undefined;
  /** Shows the next place of a value in the document. */
  jump(key: string): void;
  addManual(value: string, category: string): void;
  /** The values added by hand changed: the list and the document are drawn again. */
  refresh(): void;
}

export interface FindingsList {
  el: HTMLElement;
  render(): void;
  /** The row being reviewed: marked in the list, its value shown on the page or in the text. */
  setCurrentRow(key: string, options?: { reveal?: boolean; focus?: boolean; show?: boolean }): void;
  /** Tells the list the text changed under its findings. */
  showStale(): void;
  dispose(): void;
}

export function findingsList(hooks: FindingsHooks): FindingsList {
  const { state } = hooks;
  const el = h("div", { class: "stack" });
  /** Keys of review rows, for the jump from a mark in the text to its row. */
  const rows = new Map<string, HTMLElement>();
  /** Effects of the rows on screen; dropped whenever the list is drawn again. */
  let rowEffects: Array<() => void> = [];
  let currentRowKey: string | null = null;

  function setCurrentRow(key: string, options: { reveal?: boolean; focus?: boolean; show?: boolean } = {}) {
    const row = rows.get(key);
    if (!row) return;
    currentRowKey = key;
    for (const r of rows.values()) {
      r.classList.toggle("finding-current", r === row);
      if (r === row) r.setAttribute("aria-current", "true");
      else r.removeAttribute("aria-current");
    }
    if (options.focus) row.querySelector<HTMLElement>("input[type=checkbox]")?.focus({ preventScroll: true });
    row.scrollIntoView({ behavior: options.reveal ? "smooth" : "auto", block: options.reveal ? "center" : "nearest" });
    if (options.reveal) flash(row);
    if (options.show) hooks.jump(key);
  }

  function valueRow(v: DetectedValue): HTMLElement {
    const box = h("input", { type: "checkbox", "aria-label": `Encode ${v.text}` });
    box.addEventListener("change", () => state.setSelected(v.key, box.checked));
    rowEffects.push(effect(() => {
      box.checked = state.selected.value.has(v.key);
    }));
    const isKnown = state.known.has(mapKey(v.text));
    // What the map says of it: its token, or the people it could be, for the user to choose.
    const inMap = v.mapToken !== undefined
      ? h("span", { class: "badge badge-known", "data-testid": "in-map",
        title: v.mapNote ?? "This value, or another form of the same name, already has this code in the matter" },
      `In the map as ${v.mapToken}`)
      : isKnown ? h("span", { class: "badge badge-known", title: "This matter's list of codes already holds this value" },
        "Has a code") : null;
    let whoHost: HTMLElement | null = null;
    if (v.mapToken === undefined && (v.candidates?.length ?? 0) > 1) {
      const who = h("select", { "aria-label": `Who is ${v.text}` },
        h("option", { value: "" }, "Someone else (a code of its own)"),
        (v.candidates ?? []).map((c) => h("option", { value: c.token, selected: state.choiceOf.get(v.key) === c.token },
          `${c.canonical} (${c.token})`)));
      who.addEventListener("change", () => {
        if (who.value === "") state.choiceOf.delete(v.key);
        else state.choiceOf.set(v.key, who.value);
      });
      whoHost = h("div", { class: "muted small field-inline" },
        h("span", null, "Several people of the matter have this name. Who is meant? "), who);
    }
    // The category is the lawyer's to set; a value the map holds under another one moves to it.
    const kind = h("select", { class: "select-small", "aria-label": `Category of ${v.text}` },
      categoryNames().map((c) => h("option", { value: c,
        selected: (state.categoryOf.get(v.key) ?? v.category) === c }, categoryLabel(c))));
    kind.addEventListener("change", () => {
      if (kind.value === v.category) state.categoryOf.delete(v.key);
      else state.categoryOf.set(v.key, kind.value);
    });
    const row = h("li", { class: ["finding", v.ambiguous ? "finding-ambiguous" : "", v.rejected ? "finding-rejected" : ""]
      .filter((c) => c !== "").join(" "), "data-key": v.key },
      h("div", { class: "finding-main" }, box,
        h("button", { type: "button", class: `finding-text finding-jump hl-swatch-${v.category}`,
          title: "Show where it stands", onclick: () => {
            setCurrentRow(v.key);
            hooks.jump(v.key);
          } }, v.text),
        v.occurrences > 1 ? h("span", { class: "muted small" }, `×${v.occurrences}`) : null,
        h("span", { class: "badge badge-confidence", title: "How sure detection is" }, formatPercent(v.confidence)),
        inMap,
        v.rejected ? h("span", { class: "badge", title: "You left this out before, in this matter" }, "Rejected before")
          : null,
        v.ambiguous ? h("span", { class: "badge badge-warn", title: "Detection is unsure: please check this one" },
          "Check") : null,
        v.roles.map((r) => h("span", { class: "badge" }, r)),
        (state.partLabels.get(v.key) ?? []).map((label) =>
          h("span", { class: "badge badge-part", title: "Where in the file it stands" }, label)),
        kind),
      contextLine(v),
      whoHost,
      v.aliases.length > 0 ? h("div", { class: "muted small" }, `Also written as: ${[...new Set(v.aliases)].join(", ")}`)
        : null,
      null);
    box.addEventListener("focus", () => {
      if (currentRowKey !== v.key) setCurrentRow(v.key, { show: true });
    });
    rows.set(v.key, row);
    return row;
  }

  function render() {
    rows.clear();
    for (const d of rowEffects) d();
    rowEffects = [];
    const groups = state.groups;
    if (groups.length === 0) {
      replace(el, !state.detected ? null : hooks.isEmptyText() ? notice("info", emptyMessage(hooks.sourceType()))
        : onlyPropertiesHaveText(state.parts) ? notice("info", "This file is empty. No personal data was found in its "
          + "document properties at this sensitivity.")
        : notice("success", "No personal data was found at this sensitivity."), manualAdd());
      return;
    }
    const values = state.values();
    const sections = groups.map((g) => {
      const header = h("span", { class: "muted small" });
      rowEffects.push(effect(() => {
        const n = g.values.filter((v) => state.selected.value.has(v.key)).length;
        header.textContent = `${n} of ${g.values.length} selected`;
      }));
      const setAll = (on: boolean) => {
        const next = new Set(state.selected.value);
        for (const v of g.values) if (on) next.add(v.key); else next.delete(v.key);
        state.selected.value = next;
      };
      return h("section", { class: "category" },
        h("div", { class: "category-header" },
          h("span", { class: `hl-dot hl-${g.category}`, "aria-hidden": "true" }),
          h("h3", null, categoryLabel(g.category)), header,
          h("div", { class: "button-row" },
            h("button", { type: "button", class: "btn-small btn-quiet", onclick: () => setAll(true) }, "Select all"),
            h("button", { type: "button", class: "btn-small btn-quiet", onclick: () => setAll(false) }, "Clear"))),
        h("ul", { class: "findings" }, g.values.map(valueRow)));
    });
    replace(el,
      h("p", null, `Found ${plural(values.length, "distinct value")} in ${plural(groups.length, "kind", "kinds")}.`
        + " Click a value to see where it stands; select text in the document to add what was missed."),
      h("p", { class: "muted small keys-hint" }, "Keys: ↓ or J next · ↑ or K previous · Space or X ticks and unticks"),
      sections,
      manualAdd());
  }

  // Keyboard review: next and previous finding, tick and untick, without the mouse.
  el.addEventListener("keydown", (e) => {
    const target = e.target as HTMLElement;
    if (target.matches("input[type=text], input[type=search], textarea, select") || e.altKey || e.ctrlKey
      || e.metaKey) return;
    const order = [...el.querySelectorAll<HTMLElement>("li.finding[data-key]")];
    if (order.length === 0) return;
    const here = target.closest<HTMLElement>("li.finding[data-key]")?.dataset.key ?? currentRowKey;
    const at = order.findIndex((r) => r.dataset.key === here);
    const move = (to: number) => {
      e.preventDefault();
      const row = order[Math.max(0, Math.min(order.length - 1, to))];
      setCurrentRow(row.dataset.key!, { focus: true, show: true });
    };
    if (e.key === "ArrowDown" || e.key === "j" || e.key === "J") move(at + 1);
    else if (e.key === "ArrowUp" || e.key === "k" || e.key === "K") move(at === -1 ? 0 : at - 1);
    else if ((e.key === "x" || e.key === "X" || (e.key === " " && !target.matches("input[type=checkbox], button")))
      && at !== -1) {
      e.preventDefault();
      const key = order[at].dataset.key!;
      state.setSelected(key, !state.selected.value.has(key));
    }
  });

  function manualAdd(): HTMLElement {
    const list = h("ul", { class: "findings" }, state.added.value.map((a, i) => h("li", { class: "finding" },
      h("div", { class: "finding-main" },
        h("button", { type: "button", class: `finding-text finding-jump hl-swatch-${a.category}`,
          onclick: () => hooks.jump(addedKey(a)) }, a.text),
        h("span", { class: "badge" }, categoryLabel(a.category)),
        h("button", { type: "button", class: "btn-small btn-quiet", onclick: () => {
          state.added.value = state.added.value.filter((_, j) => j !== i);
          hooks.refresh();
        } }, "Remove")))));
    const category = h("select", { "aria-label": "Category" },
      categoryNames().map((c) => h("option", { value: c }, categoryLabel(c))));
    const value = h("input", { type: "text", placeholder: "A value detection missed", "aria-label": "Value" });
    const form = h("form", { class: "inline-form" }, category, value,
      h("button", { type: "submit" }, "Add"));
    form.addEventListener("submit", (e) => {
      e.preventDefault();
      if (value.value.trim() === "") return;
      hooks.addManual(value.value.trim(), category.value);
    });
    return h("section", { class: "category" },
      h("div", { class: "category-header" }, h("h3", null, "Added by you")),
      h("p", { class: "muted small" }, "Every occurrence is replaced, whatever its letter case."),
      list, form);
  }

  replace(el, manualAdd());

  return {
    el,
    render,
    setCurrentRow,
    showStale: () => replace(el, notice("info", "The text changed. Run detection again to review it.")),
    dispose: () => {
      for (const d of rowEffects) d();
    },
  };
}
