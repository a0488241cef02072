// The token map tab: the matter's entities with their tokens.

import { api } from "../api";
import { categoryLabel } from "../detections";
import { formatPercent } from "../format";
import { CATEGORIES, type EntityRecord, type EntitySuggestion } from "../types";
import { h, replace } from "../ui/dom";
import { ErrorSlot, confirmDialog, notice, promptDialog, toast, copyText } from "../ui/feedback";

export function entitiesTab(matterId: string, onCountsChanged: () => void): { el: HTMLElement } {
  const errors = new ErrorSlot();
  const host = h("div", { class: "card-body" }, h("p", { class: "muted" }, "Loading the token map…"));

  async function edit(e: EntityRecord) {
    const value = await promptDialog({
      title: `Change the value behind ${e.token}`, label: "Value", value: e.canonical, maxLength: 10000,
      body: h("p", { class: "muted" }, "Decoding will give this value for the token from now on."),
      confirmLabel: "Save value",
    });
    if (value === null || value === e.canonical) return;
    if (await errors.run(() => api.updateEntity(matterId, e.token, value), "The value could not be changed")) {
      toast("Value changed");
      await load();
    }
  }

  async function retire(e: EntityRecord) {
    const ok = await confirmDialog({
      title: `Retire ${e.token}?`,
      body: h("p", null, "The token will no longer be given out or decoded. This cannot be undone here."),
      confirmLabel: "Retire token",
      danger: true,
    });
    if (!ok) return;
    if (await errors.run(() => api.removeEntity(matterId, e.category, e.canonical), "The token could not be retired")) {
      toast(`${e.token} retired`);
      await load();
      onCountsChanged();
    }
  }

  const categorySelect = h("select", { "aria-label": "Category" },
    CATEGORIES.map((c) => h("option", { value: c }, categoryLabel(c))));
  const valueInput = h("input", { type: "text", required: true, placeholder: "Value to tokenise",
    "aria-label": "Value" });
  const addButton = h("button", { type: "submit", class: "btn-primary" }, "Add to map");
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

  async function merge(s: EntitySuggestion) {
    const keep = s.suggested_keep;
    const other = keep === s.entity_a ? s.entity_b : s.entity_a;
    const ok = await confirmDialog({
      title: "Merge these values?",
      body: h("div", null,
        h("p", null, `“${other}” becomes another way of writing “${keep}”, under one token.`),
        h("p", { class: "muted" }, "The token of “" + other + "” stops decoding. This cannot be undone here.")),
      confirmLabel: "Merge",
    });
    if (!ok) return;
    if (await errors.run(() => api.mergeEntities(matterId, s.category, keep, other), "The values could not be merged")) {
      toast("Values merged");
      await load();
      onCountsChanged();
    }
  }

  /** Look-alike values of one category the user may want under one token. */
  async function suggestionsBlock(): Promise<HTMLElement | null> {
    let suggestions: EntitySuggestion[];
    try {
      suggestions = (await api.entitySuggestions(matterId)).suggestions;
    } catch {
      return null;  // the map itself is shown; suggestions are a convenience
    }
    if (suggestions.length === 0) return null;
    return notice("info",
      h("strong", null, "These values look alike. Are they the same?"),
      h("ul", { class: "findings" }, suggestions.map((s) => h("li", { class: "finding" },
        h("div", { class: "finding-main" },
          h("span", { class: "finding-text" }, `${s.entity_a} / ${s.entity_b}`),
          h("span", { class: "badge" }, categoryLabel(s.category)),
          h("span", { class: "badge badge-confidence", title: "How alike they are" }, formatPercent(s.similarity)),
          h("button", { type: "button", class: "btn-small", onclick: () => merge(s) }, "Merge"))))));
  }

  async function load() {
    try {
      const reply = await api.entities(matterId);
      if (reply.entities.length === 0) {
        replace(host, h("p", { class: "muted" }, "No tokens yet. Encoding a document adds its values here."));
        return;
      }
      const suggestions = await suggestionsBlock();
      replace(host,
        suggestions,
        h("p", { class: "muted" }, Object.entries(reply.summary).map(([c, n]) => `${categoryLabel(c)}: ${n}`)
          .join(" · ")),
        h("table", { class: "table" },
          h("thead", null, h("tr", null, h("th", null, "Token"), h("th", null, "Value"), h("th", null, "Category"),
            h("th", null, "Also written as"), h("th", null, h("span", { class: "sr-only" }, "Actions")))),
          h("tbody", null, reply.entities.map((e) => h("tr", null,
            h("td", null, h("code", { class: "token" }, e.token)),
            h("td", null, e.canonical),
            h("td", null, categoryLabel(e.category)),
            h("td", { class: "muted" }, (e.aliases ?? []).join(", ")),
            h("td", { class: "actions" },
              h("button", { type: "button", class: "btn-small btn-quiet", title: "Copy the token",
                onclick: async () => toast(await copyText(e.token) ? "Token copied" : "Copying is not available here",
                  "info") }, "Copy"),
              h("button", { type: "button", class: "btn-small btn-quiet", onclick: () => edit(e) }, "Edit"),
              h("button", { type: "button", class: "btn-small btn-quiet btn-danger-text", onclick: () => retire(e) },
                "Retire")))))));
    } catch (err) {
      replace(host);
      errors.show(err, "The token map could not be loaded");
    }
  }
  void load();

  return {
    el: h("div", { class: "stack-lg" },
      h("div", { class: "card" },
        h("div", { class: "card-header" }, h("h2", null, "Add a value by hand")),
        h("div", { class: "card-body" }, addForm)),
      errors.el,
      h("div", { class: "card" },
        h("div", { class: "card-header" },
          h("h2", null, "Token map"),
          h("p", { class: "muted" }, "Each value of this matter and the token that stands for it in every document.")),
        host)),
  };
}
