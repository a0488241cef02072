// Screen 2: one matter, with its documents, token map and activity.

import { api } from "../api";
import { plural } from "../format";
import { href, type MatterTab } from "../router";
import type { Matter } from "../types";
import { h, replace } from "../ui/dom";
import { ErrorSlot, promptDialog, toast } from "../ui/feedback";
import { activityTab } from "./activity";
import { decodePanel } from "./decode";
import { batchesTab } from "./batch";
import { consolidationTab } from "./consolidation";
import { documentsTab } from "./documents";
import { entitiesTab } from "./entities";
import { outputsTab } from "./outputs";
import { matterSettingsTab } from "./settings";
import type { View } from "./view";

type Tab = MatterTab;

const TAB_CONTENT: Record<Tab, (matterId: string, refresh: () => void) => { el: HTMLElement; dispose?: () => void }> = {
  documents: documentsTab,
  entities: entitiesTab,
  decode: decodeTab,
  consolidate: consolidationTab,
  batches: batchesTab,
  outputs: outputsTab,
  activity: activityTab,
  settings: matterSettingsTab,
};

export function breadcrumbs(...items: Array<[string, string | null]>): HTMLElement {
  return h("nav", { class: "breadcrumbs", "aria-label": "Breadcrumb" },
    items.map(([label, link], i) => [
      i > 0 ? h("span", { class: "crumb-sep", "aria-hidden": "true" }, "›") : null,
      link ? h("a", { href: link }, label) : h("span", { "aria-current": "page" }, label),
    ]));
}

export function matterView(matterId: string, tab: Tab): View {
  const errors = new ErrorSlot();
  const title = h("h1", null, "Loading…");
  const renameButton = h("button", { type: "button", class: "btn-quiet", hidden: true }, "Rename");
  renameButton.addEventListener("click", () => void rename());
  const counts = h("p", { class: "muted" });
  const crumbs = h("div");
  let matter: Matter | null = null;

  async function refresh() {
    errors.clear();
    try {
      matter = await api.getMatter(matterId);
      const name = matter.name.trim() === "" ? "(unnamed)" : matter.name;
      title.textContent = name;
      document.title = `${name} — Velmora`;
      counts.textContent = `${plural(matter.document_count, "document")} · ${plural(matter.entity_count, "token")}`;
      replace(crumbs, breadcrumbs(["Matters", href({ name: "matters" })], [name, null]));
      renameButton.hidden = false;
    } catch (err) {
      if (!matter) title.textContent = "Matter not available";
      errors.show(err, "The matter could not be loaded");
    }
  }

  async function rename() {
    if (!matter) return;
    const name = await promptDialog({
      title: "Rename matter", label: "Matter name", value: matter.name, maxLength: 200, confirmLabel: "Save name",
    });
    if (name === null || name === matter.name) return;
    if (await errors.run(() => api.renameMatter(matterId, name), "The matter could not be renamed")) {
      toast("Matter renamed");
      await refresh();
    }
  }

  const tabs: Array<[Tab, string]> = [["documents", "Documents"], ["entities", "Token map"], ["decode", "Decode"],
    ["consolidate", "Consolidate"], ["batches", "Batches"], ["outputs", "Kept files"], ["activity", "Activity"],
    ["settings", "Settings"]];
  const tabBar = h("nav", { class: "tabs", role: "tablist" },
    tabs.map(([id, label]) => h("a", {
      href: href({ name: "matter", matterId, tab: id }), role: "tab", "aria-selected": String(id === tab),
      class: id === tab ? "tab active" : "tab",
    }, label)));

  const body = h("div", { class: "stack-lg" });

  // The tabs appear once the matter is known to exist, so a stale link shows one clear error.
  void refresh().then(() => {
    if (!matter) {
      replace(body, h("p", null, h("a", { href: href({ name: "matters" }) }, "Back to the matters")));
      return;
    }
    const content = TAB_CONTENT[tab](matterId, refresh);
    if (disposed) content.dispose?.();
    else disposeContent = content.dispose;
    replace(body, tabBar, content.el);
  });
  let disposed = false;
  let disposeContent: (() => void) | undefined;

  const el = h("section", { class: "page" },
    crumbs,
    h("header", { class: "page-header" },
      h("div", null, title, counts),
      h("div", { class: "header-actions" }, renameButton)),
    errors.el,
    body);
  return { el, title: "Matter", dispose: () => {
    disposed = true;
    disposeContent?.();
  } };
}

/** Decoding from the matter, without opening a document: text or a returned file. */
function decodeTab(matterId: string): { el: HTMLElement } {
  return { el: h("div", { class: "card" },
    h("div", { class: "card-header" }, h("h2", null, "Decode an answer"),
      h("p", { class: "muted" }, "Paste what an AI tool sent back, or drop the file it returned: its tokens become "
        + "the real values again.")),
    h("div", { class: "card-body" }, decodePanel(matterId, null))) };
}
