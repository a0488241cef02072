// Screen 1: the list of matters, with create, rename and delete.

import { api } from "../api";
import { formatCount, formatDateTime, plural } from "../format";
import { href } from "../router";
import type { Matter } from "../types";
import { h, replace } from "../ui/dom";
import { ErrorSlot, confirmDialog, promptDialog, toast } from "../ui/feedback";
import type { View } from "./view";

export function mattersView(): View {
  const errors = new ErrorSlot();
  const listHost = h("div", { class: "card-body" }, h("p", { class: "muted" }, "Loading matters…"));

  const nameInput = h("input", {
    type: "text", name: "name", required: true, maxLength: 200, placeholder: "e.g. Smith v. Jones — lease dispute",
    "aria-label": "Name of the new matter", autocomplete: "off",
  });
  const createButton = h("button", { type: "submit", class: "btn-primary" }, "Create matter");
  const createForm = h("form", { class: "inline-form" }, nameInput, createButton);
  createForm.addEventListener("submit", async (e) => {
    e.preventDefault();
    if (!nameInput.value) return;
    createButton.disabled = true;
    const ok = await errors.run(async () => {
      const matter = await api.createMatter(nameInput.value);
      toast(`Matter “${matter.name}” created`);
      location.hash = href({ name: "matter", matterId: matter.matter_id, tab: "documents" });
    }, "The matter could not be created");
    createButton.disabled = false;
    if (ok) nameInput.value = "";
  });

  async function rename(matter: Matter) {
    const name = await promptDialog({
      title: "Rename matter", label: "Matter name", value: matter.name, maxLength: 200, confirmLabel: "Save name",
    });
    if (name === null || name === matter.name) return;
    if (await errors.run(() => api.renameMatter(matter.matter_id, name), "The matter could not be renamed")) {
      toast("Matter renamed");
      await load();
    }
  }

  async function remove(matter: Matter) {
    const ok = await confirmDialog({
      title: `Delete “${matter.name}”?`,
      body: [
        h("p", null, `The matter, its ${plural(matter.document_count, "document")} and its list of codes will be `
          + "moved to the trash, or deleted permanently where no trash is available."),
        h("p", null, "Encoded text that was already handed out can then no longer be decoded."),
        h("p", null, "Velmora keeps one line saying that a matter was deleted, when, and how many documents it held; "
          + "never its name."),
      ],
      confirmLabel: "Delete matter",
      danger: true,
    });
    if (!ok) return;
    if (await errors.run(() => api.deleteMatter(matter.matter_id), "The matter could not be deleted")) {
      toast(`Matter “${matter.name}” deleted`);
      await load();
    }
  }

  function row(m: Matter): HTMLElement {
    const link = href({ name: "matter", matterId: m.matter_id, tab: "documents" });
    return h("tr", null,
      h("td", null, h("a", { href: link, class: "strong-link" }, m.name.trim() === "" ? "(unnamed)" : m.name)),
      h("td", { class: "num" }, formatCount(m.document_count)),
      h("td", { class: "num" }, formatCount(m.entity_count)),
      h("td", null, formatDateTime(m.updated_at)),
      h("td", { class: "actions" },
        h("a", { href: link, class: "btn btn-small" }, "Open"),
        h("button", { type: "button", class: "btn-small btn-quiet", onclick: () => rename(m) }, "Rename"),
        h("button", { type: "button", class: "btn-small btn-quiet btn-danger-text", onclick: () => remove(m) },
          "Delete"),
      ),
    );
  }

  async function load() {
    try {
      const matters = await api.listMatters();
      // Newest work first: the server lists by identifier, which says nothing to a person.
      matters.sort((a, b) => (a.updated_at < b.updated_at ? 1 : a.updated_at > b.updated_at ? -1 : 0));
      if (matters.length === 0) {
        replace(listHost, h("div", { class: "empty" },
          h("p", null, "No matters yet."),
          h("p", { class: "muted" }, "Create a matter for each client case. Its documents share one list of codes, "
            + "so a name gets the same code in every document of the matter.")));
        return;
      }
      replace(listHost, h("table", { class: "table" },
        h("thead", null, h("tr", null,
          h("th", null, "Matter"), h("th", { class: "num" }, "Documents"), h("th", { class: "num" }, "Entities"),
          h("th", null, "Last changed"), h("th", null, h("span", { class: "sr-only" }, "Actions")))),
        h("tbody", null, matters.map(row))));
    } catch (err) {
      replace(listHost);
      errors.show(err, "The matters could not be loaded");
    }
  }

  void load();

  const el = h("section", { class: "page" },
    h("header", { class: "page-header" },
      h("div", null,
        h("h1", null, "Matters"),
        h("p", { class: "muted" }, "Documents are processed on this computer only. Nothing leaves it."))),
    h("div", { class: "card" },
      h("div", { class: "card-header" }, h("h2", null, "New matter")),
      h("div", { class: "card-body" }, createForm)),
    errors.el,
    h("div", { class: "card" }, h("div", { class: "card-header" }, h("h2", null, "Your matters")), listHost),
  );
  return { el, title: "Matters" };
}
