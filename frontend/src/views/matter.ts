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

type TabContent = { el: HTMLElement; dispose?: () => void };

/** Two tabs' contents on one page, the second under a heading of its own (tasks that belong together). */
function together(first: TabContent, second: TabContent, id: string): TabContent {
  return {
    el: h("div", { class: "stack-lg" }, first.el, h("div", { id, class: "stack-lg joined-section" }, second.el)),
    dispose: () => {
      first.dispose?.();
      second.dispose?.();
    },
  };
}

/** What each tab shows. Batches belong with the documents, joining codes across documents with the list of codes. */
const TAB_CONTENT: Record<Tab, (matterId: string, refresh: () => void) => TabContent> = {
  documents: (m, r) => together(documentsTab(m, r), batchesTab(m, r), "batches"),
  entities: (m, r) => together(entitiesTab(m, r), consolidationTab(m, r), "consolidate"),
  decode: decodeTab,
  consolidate: (m, r) => together(entitiesTab(m, r), consolidationTab(m, r), "consolidate"),
  batches: (m, r) => together(documentsTab(m, r), batchesTab(m, r), "batches"),
  outputs: outputsTab,
  activity: activityTab,
  settings: matterSettingsTab,
};

/** The tab that shows a route's content: the joined tabs are reached under their first. */
const SHOWN_TAB: Partial<Record<Tab, Tab>> = { consolidate: "entities", batches: "documents" };

/** One line under each tab saying what it is for. */
const TAB_PURPOSE: Record<Tab, string> = {
  documents: "The client files of this matter. Open one to find its personal data and hide it behind codes; "
    + "below, search several files at once.",
  entities: "Every real value hidden in this matter and the code that stands for it in all its documents; below, "
    + "join codes that stand for one person or organisation.",
  consolidate: "",
  batches: "",
  decode: "Put the real values back into an answer that came back with codes in it.",
  outputs: "The encoded and decoded texts kept with this matter, to download again.",
  activity: "Everything done in this matter and everything that left it, as recorded.",
  settings: "What this matter looks for and how its files are made.",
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
      counts.textContent = `${plural(matter.document_count, "document")} · ${plural(matter.entity_count, "code")}`;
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

  const tabs: Array<[Tab, string]> = [["documents", "Documents"], ["entities", "List of codes"], ["decode", "Decode"],
    ["outputs", "Files made"], ["activity", "Activity"], ["settings", "Settings"]];
  const shown = SHOWN_TAB[tab] ?? tab;
  const tabBar = h("nav", { class: "tabs", role: "tablist" },
    tabs.map(([id, label]) => h("a", {
      href: href({ name: "matter", matterId, tab: id }), role: "tab", "aria-selected": String(id === shown),
      class: id === shown ? "tab active" : "tab",
    }, label)));
  const purpose = h("p", { class: "tab-purpose muted", "data-testid": "tab-purpose" }, TAB_PURPOSE[shown]);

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
    replace(body, h("div", null, tabBar, purpose), content.el);
    // A joined tab's own address shows its part of the page.
    if (shown !== tab) requestAnimationFrame(() => document.getElementById(tab)?.scrollIntoView({ block: "start" }));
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
      h("p", { class: "muted" }, "Paste what an AI tool sent back, or drop the file it returned: its codes become "
        + "the real values again.")),
    h("div", { class: "card-body" }, decodePanel(matterId, null))) };
}
