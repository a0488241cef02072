// The token map tab: the matter's entities with their tokens, in a virtualised table
// that opens at once however large the map, with search, sorting, aliases, merging of
// two chosen entities, and look-alike suggestions that load on their own.

import {
  Virtualizer, elementScroll, measureElement, observeElementOffset, observeElementRect,
} from "@tanstack/virtual-core";
import { api, matterPath, request } from "../api";
import { reviewApi } from "../api_review";
import { categoryLabel, mapKey } from "../detections";
import { formatCount, formatPercent, plural } from "../format";
import { rankSuggestions, searchEntities, sortEntities, type SortKey } from "../token_map";
import type { EntityRecord, SuggestionsReply } from "../types";
import { categoryNames } from "../vocabulary";
import { h, replace } from "../ui/dom";
import { ErrorSlot, choiceDialog, confirmDialog, copyText, notice, promptDialog, toast } from "../ui/feedback";
import "../ui/review.css";

export function entitiesTab(matterId: string, onCountsChanged: () => void): { el: HTMLElement; dispose: () => void } {
  const errors = new ErrorSlot();
  let all: EntityRecord[] = [];
  let shown: EntityRecord[] = [];
  let sortKey: SortKey = "token";
  let descending = false;
  const chosen = new Map<string, EntityRecord>();
  let suggestionsAbort: AbortController | null = null;

  // --- table ------------------------------------------------------------------
  const summary = h("p", { class: "muted", "data-testid": "map-summary" }, "Loading the list of codes…");
  const search = h("input", { type: "search", placeholder: "Search codes, values, other spellings…",
    "aria-label": "Search the list of codes" });
  const spacer = h("div", { class: "vtable-spacer" });
  const body = h("div", { class: "vtable-body", tabIndex: 0, role: "rowgroup" }, spacer);
  const sortButtons = new Map<SortKey, HTMLButtonElement>();
  const sortButton = (key: SortKey, label: string) => {
    const b = h("button", { type: "button", onclick: () => {
      descending = sortKey === key ? !descending : false;
      sortKey = key;
      refilter();
    } }, label);
    sortButtons.set(key, b);
    return b;
  };
  const head = h("div", { class: "vtable-head", role: "row" },
    h("span", null, h("span", { class: "sr-only" }, "Choose")),
    h("span", { role: "columnheader" }, sortButton("token", "Code")),
    h("span", { role: "columnheader" }, sortButton("value", "Value")),
    h("span", { role: "columnheader" }, sortButton("category", "Category")),
    h("span", { role: "columnheader" }, "Also written as"),
    h("span", null, h("span", { class: "sr-only" }, "Actions")));
  const table = h("div", { class: "vtable", role: "table", "aria-label": "List of codes", "data-testid": "token-map" },
    head, body);
  const empty = h("div", { class: "vtable-empty", hidden: true });
  const mergeBar = h("div", { class: "merge-bar" });

  const rowCache = new Map<string, HTMLElement>();
  const virtualizer = new Virtualizer<HTMLElement, HTMLElement>({
    count: 0,
    getScrollElement: () => body,
    estimateSize: () => 42,
    overscan: 12,
    scrollToFn: elementScroll,
    observeElementRect,
    observeElementOffset,
    measureElement,
    getItemKey: (i) => shown[i]?.token ?? i,
    onChange: () => paint(),
  });
  const unmount = virtualizer._didMount();

  function row(e: EntityRecord): HTMLElement {
    const cached = rowCache.get(e.token);
    if (cached) return cached;
    const box = h("input", { type: "checkbox", "aria-label": `Choose ${e.token}`, checked: chosen.has(e.token) });
    box.addEventListener("change", () => {
      if (box.checked) chosen.set(e.token, e);
      else chosen.delete(e.token);
      r.classList.toggle("chosen", box.checked);
      renderMergeBar();
    });
    const aliases = [...new Map((e.aliases ?? []).map((a) => [mapKey(a), a])).values()];
    const r = h("div", { class: chosen.has(e.token) ? "vtable-row chosen" : "vtable-row", role: "row" },
      h("span", null, box),
      h("span", null, h("code", { class: "token" }, e.token)),
      h("span", { class: "entity-value" }, e.canonical),
      h("span", null, categoryLabel(e.category)),
      h("span", { class: "muted" }, aliases.join(", ")),
      h("span", { class: "actions" },
        h("button", { type: "button", class: "btn-small btn-quiet", title: "Copy the code",
          onclick: async () => toast(await copyText(e.token) ? "Token copied" : "Copying is not available here",
            "info") }, "Copy"),
        h("button", { type: "button", class: "btn-small btn-quiet", title: "Another way of writing this value",
          onclick: () => addAlias(e) }, "Alias"),
        h("button", { type: "button", class: "btn-small btn-quiet", onclick: () => edit(e) }, "Edit"),
        h("button", { type: "button", class: "btn-small btn-quiet btn-danger-text", onclick: () => retire(e) },
          "Withdraw")));
    rowCache.set(e.token, r);
    return r;
  }

  function paint() {
    spacer.style.height = `${virtualizer.getTotalSize()}px`;
    const items = virtualizer.getVirtualItems();
    const keep = new Set<HTMLElement>();
    for (const item of items) {
      const e = shown[item.index];
      if (!e) continue;
      const r = row(e);
      r.dataset.index = String(item.index);
      r.style.transform = `translateY(${item.start}px)`;
      keep.add(r);
      if (r.parentElement !== spacer) spacer.append(r);
    }
    for (const child of [...spacer.children]) if (!keep.has(child as HTMLElement)) child.remove();
    for (const r of keep) virtualizer.measureElement(r);
  }

  function refilter() {
    shown = sortEntities(searchEntities(all, search.value), sortKey, descending);
    for (const [key, b] of sortButtons) {
      b.textContent = b.textContent!.replace(/ [▲▼]$/, "") + (key === sortKey ? (descending ? " ▼" : " ▲") : "");
      b.parentElement?.setAttribute("aria-sort", key === sortKey ? (descending ? "descending" : "ascending") : "none");
    }
    empty.hidden = shown.length > 0;
    empty.textContent = all.length === 0 ? "No codes yet. Encoding a document adds its values here."
      : "Nothing in the map matches the search.";
    virtualizer.setOptions({ ...virtualizer.options, count: shown.length });
    virtualizer._willUpdate();
    body.scrollTop = 0;
    virtualizer.measure();
    paint();
  }
  let searchTimer: ReturnType<typeof setTimeout> | undefined;
  search.addEventListener("input", () => {
    clearTimeout(searchTimer);
    searchTimer = setTimeout(refilter, 120);
  });

  async function load() {
    try {
      const reply = await api.entities(matterId);
      all = reply.entities;
      renderMerged(reply.merged ?? []);
      rowCache.clear();
      for (const token of [...chosen.keys()]) {
        const e = all.find((x) => x.token === token);
        if (e) chosen.set(token, e);
        else chosen.delete(token);
      }
      summary.textContent = `${plural(reply.total, "code")}: ` + Object.entries(reply.summary)
        .map(([c, n]) => `${categoryLabel(c)} ${formatCount(n)}`).join(" · ");
      refilter();
      renderMergeBar();
    } catch (err) {
      summary.textContent = "";
      errors.show(err, "The list of codes could not be loaded");
    }
  }

  // --- changes ------------------------------------------------------------------
  async function edit(e: EntityRecord) {
    const keepOld = h("input", { type: "checkbox", checked: true });
    const value = await promptDialog({
      title: `Change the value behind ${e.token}`, label: "Value", value: e.canonical, maxLength: 10000,
      body: [h("p", { class: "muted" }, "Decoding will give this value for the code from now on."),
        h("label", { class: "field-inline check-line" }, keepOld,
          h("span", null, `Keep “${e.canonical}” as another way of writing it, so it still encodes to ${e.token}`))],
      confirmLabel: "Save value",
    });
    if (value === null || value === e.canonical) return;
    const ok = await errors.run(async () => {
      await api.updateEntity(matterId, e.token, value);
      if (keepOld.checked && mapKey(value) !== mapKey(e.canonical)) {
        await reviewApi.addAlias(matterId, e.token, e.canonical);
      }
    }, "The value could not be changed");
    if (ok) {
      toast(keepOld.checked ? "Value changed; the old spelling is kept as an alias" : "Value changed");
      await load();
    }
  }

  async function addAlias(e: EntityRecord) {
    const alias = await promptDialog({
      title: `Another way of writing “${e.canonical}”`, label: "Also written as", maxLength: 10000,
      body: h("p", { class: "muted" }, `This spelling will encode to ${e.token} too.`),
      confirmLabel: "Add alias",
    });
    if (alias === null || alias.trim() === "") return;
    if (await errors.run(() => reviewApi.addAlias(matterId, e.token, alias), "The alias could not be added")) {
      toast(`“${alias}” now encodes to ${e.token}`);
      await load();
    }
  }

  async function retire(e: EntityRecord) {
    const ok = await confirmDialog({
      title: `Retire ${e.token}?`,
      body: h("p", null, "The code will no longer be given out for new text. Text that already holds it still "
        + "decodes to this value."),
      confirmLabel: "Withdraw code",
      danger: true,
    });
    if (!ok) return;
    if (await errors.run(() => api.removeEntity(matterId, e.category, e.canonical), "The code could not be withdrawn")) {
      toast(`${e.token} retired`);
      chosen.delete(e.token);
      await load();
      onCountsChanged();
    }
  }

  /** Merges `others` into `keep`: their values become other spellings of `keep`, under one token. */
  async function merge(keep: { category: string; value: string }, others: string[]): Promise<boolean> {
    const ok = await errors.run(async () => {
      for (const other of others) await api.mergeEntities(matterId, keep.category, keep.value, other);
    }, "The values could not be joined");
    if (ok) {
      toast(others.length === 1 ? "Values joined" : `${formatCount(others.length + 1)} values joined`);
      chosen.clear();
      await load();
      onCountsChanged();
    }
    return ok;
  }

  /** Asks before joining, showing every value with its code; the answer is the value to keep. */
  async function confirmMerge(entities: { token?: string; canonical: string }[], suggested?: string):
      Promise<number | null> {
    const order = suggested === undefined ? entities
      : [...entities].sort((x, y) => (x.canonical === suggested ? -1 : y.canonical === suggested ? 1 : 0));
    const answer = await choiceDialog({
      title: order.length === 2 ? "Join two values under one code?" : `Join ${order.length} values under one code?`,
      body: [h("p", null, "One code stays; the other values become other ways of writing it. Their own codes "
          + "go on decoding, to the value kept. Joining can be undone below the table."),
        h("ul", { "data-testid": "merge-values" }, order.map((e) => h("li", null,
          e.token ? [h("code", { class: "token" }, e.token), " "] : null, e.canonical)))],
      confirmLabel: `Keep “${order[0].canonical}”`,
      choices: order.slice(1).map((e, i) => ({ label: `Keep “${e.canonical}”`, value: String(i + 1) })),
    });
    if (answer === "cancel") return null;
    const picked = answer === "confirm" ? order[0] : order[Number(answer)];
    return entities.indexOf(picked);
  }

  function renderMergeBar() {
    const picked = [...chosen.values()];
    if (picked.length === 0) {
      replace(mergeBar);
      return;
    }
    const mergeButton = h("button", { type: "button", class: "btn-primary", disabled: picked.length < 2 },
      picked.length > 2 ? `Join the ${picked.length} chosen` : "Join the two chosen");
    mergeButton.addEventListener("click", async () => {
      const keepAt = await confirmMerge(picked);
      if (keepAt === null) return;
      const keep = picked[keepAt];
      await merge({ category: keep.category, value: keep.canonical },
        picked.filter((_, i) => i !== keepAt).map((e) => e.canonical));
    });
    replace(mergeBar,
      h("span", { class: "muted" }, `${plural(picked.length, "value")} chosen`
        + (picked.length < 2 ? ": choose two or more to join them" : "")),
      mergeButton,
      h("button", { type: "button", class: "btn-quiet", onclick: () => {
        chosen.clear();
        for (const r of rowCache.values()) {
          r.classList.remove("chosen");
          const box = r.querySelector("input");
          if (box) box.checked = false;
        }
        renderMergeBar();
      } }, "Clear choice"));
  }

  // --- joined codes, and undoing a join ---------------------------------------------
  const mergedHost = h("div", { "data-testid": "merged-tokens" });
  function renderMerged(merged: { token: string; canonical: string; merged_into: string }[]) {
    if (merged.length === 0) {
      replace(mergedHost);
      return;
    }
    replace(mergedHost, h("details", { class: "token-list" },
      h("summary", null, `Joined codes (${formatCount(merged.length)})`),
      h("ul", { class: "suggestion-list" }, merged.map((m) => h("li", null,
        h("code", { class: "token" }, m.token), h("span", { class: "finding-text" }, m.canonical),
        h("span", { class: "muted" }, "now reads as"), h("code", { class: "token" }, m.merged_into),
        h("button", { type: "button", class: "btn-small btn-quiet", onclick: async () => {
          const ok = await errors.run(() => request("POST", `${matterPath(matterId)}/entities/unmerge`,
            { token: m.token }), "The join could not be undone");
          if (ok) {
            toast(`${m.token} is “${m.canonical}” again`);
            await load();
            onCountsChanged();
          }
        } }, "Undo"))))));
  }

  // --- add by hand ---------------------------------------------------------------
  const categorySelect = h("select", { "aria-label": "Category" },
    categoryNames().map((c) => h("option", { value: c }, categoryLabel(c))));
  const valueInput = h("input", { type: "text", required: true, placeholder: "Value to give a code",
    "aria-label": "Value" });
  const addButton = h("button", { type: "submit", class: "btn-primary" }, "Add to the list");
  const addForm = h("form", { class: "inline-form" }, categorySelect, valueInput, addButton);
  addForm.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    if (valueInput.value.trim() === "") return;
    addButton.disabled = true;
    const ok = await errors.run(async () => {
      const reply = await api.addEntity(matterId, categorySelect.value, valueInput.value);
      toast(`Value mapped to ${reply.token}`);
    }, "The value could not be added");
    addButton.disabled = false;
    if (ok) {
      valueInput.value = "";
      await load();
      onCountsChanged();
    }
  });

  // --- suggestions, apart from the table -----------------------------------------------
  const suggestionsHost = h("div", { class: "card-body stack" });
  async function loadSuggestions() {
    suggestionsAbort?.abort();
    const controller = new AbortController();
    suggestionsAbort = controller;
    replace(suggestionsHost, h("p", { class: "muted" }, "Looking for values that look alike…"));
    try {
      const reply = await request<SuggestionsReply>("GET", `${matterPath(matterId)}/entities/suggestions`, undefined,
        controller.signal);
      const active = new Set(all.map((e) => mapKey(e.canonical)));
      const { shown: list, more } = rankSuggestions(reply.suggestions, all.length > 0 ? active : null);
      if (list.length === 0) {
        replace(suggestionsHost, h("p", { class: "muted" }, "No values look alike."));
        return;
      }
      replace(suggestionsHost,
        h("p", { class: "muted" }, "Are these one value written two ways? Joining keeps the first under one code."),
        h("ul", { class: "suggestion-list", "data-testid": "suggestions" }, list.map((s) => {
          const keep = s.suggested_keep;
          const other = keep === s.entity_a ? s.entity_b : s.entity_a;
          return h("li", null,
            h("span", { class: "finding-text" }, keep), h("span", { class: "muted" }, "and"),
            h("span", { class: "finding-text" }, other),
            h("span", { class: "badge" }, categoryLabel(s.category)),
            h("span", { class: "badge badge-confidence", title: "How alike they are" }, formatPercent(s.similarity)),
            h("button", { type: "button", class: "btn-small", onclick: async () => {
              const pair = [{ token: keep === s.entity_a ? s.token_a : s.token_b, canonical: keep },
                { token: keep === s.entity_a ? s.token_b : s.token_a, canonical: other }];
              const keepAt = await confirmMerge(pair);
              if (keepAt === null) return;
              const [kept, merged] = keepAt === 0 ? [keep, other] : [other, keep];
              if (await merge({ category: s.category, value: kept }, [merged])) void loadSuggestions();
            } }, "Join…"),
            s.token_a && s.token_b ? h("button", { type: "button", class: "btn-small btn-quiet", onclick: async () => {
              const ok = await errors.run(() => request("POST", `${matterPath(matterId)}/entities/keep-apart`,
                { tokens: [s.token_a, s.token_b] }), "The choice could not be saved");
              if (ok) {
                toast("Kept apart: they will not be suggested again");
                void loadSuggestions();
              }
            } }, "Keep apart") : null);
        })),
        more > 0 ? h("p", { class: "muted small" }, `${plural(more, "more pair")} not shown. Merge some and look again.`)
          : null);
    } catch (err) {
      if ((err as { name?: string }).name === "AbortError") return;
      replace(suggestionsHost, notice("info", "Suggestions are not available right now."));
    } finally {
      if (suggestionsAbort === controller) suggestionsAbort = null;
    }
  }

  const el = h("div", { class: "stack-lg" },
    errors.el,
    h("div", { class: "card" },
      h("div", { class: "card-header" },
        h("h2", null, "List of codes"),
        h("p", { class: "muted" }, "Each value of this matter and the code that stands for it in every document.")),
      h("div", { class: "card-body stack" },
        summary,
        h("div", { class: "map-toolbar" }, search),
        mergeBar,
        table, empty, mergedHost)),
    h("div", { class: "card" },
      h("div", { class: "card-header" }, h("h2", null, "Add a value by hand")),
      h("div", { class: "card-body" }, addForm)),
    h("div", { class: "card" },
      h("div", { class: "card-header" }, h("h2", null, "Values that look alike"),
        h("button", { type: "button", class: "btn-quiet btn-small", onclick: () => void loadSuggestions() },
          "Look again")),
      suggestionsHost));

  // The table first; suggestions only once it shows, so a large map never waits for them.
  void load().then(() => {
    if (all.length > 1) void loadSuggestions();
    else replace(suggestionsHost, h("p", { class: "muted" }, "No values look alike."));
  });

  return {
    el,
    dispose: () => {
      suggestionsAbort?.abort();
      clearTimeout(searchTimer);
      unmount();
    },
  };
}
