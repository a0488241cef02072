import "./styles.css";
import { api } from "./api";
import { parseRoute, href } from "./router";
import { h, replace } from "./ui/dom";
import { activityDashboardView } from "./views/activity";
import { documentView } from "./views/document";
import { matterView } from "./views/matter";
import { mattersView } from "./views/matters";
import { pdfMergeView } from "./views/pdf_merge";
import { pdfSplitView } from "./views/pdf_split";
import { settingsView } from "./views/settings";
import { loadVocabulary } from "./vocabulary";
import { systemView } from "./views/system";
import type { View } from "./views/view";

const root = document.getElementById("app")!;
const serverStatus = h("span", { class: "server-status", role: "status" });
const main = h("main", { class: "main", tabIndex: -1 });

root.append(
  h("header", { class: "app-bar" },
    h("a", { href: href({ name: "matters" }), class: "brand" },
      h("span", { class: "brand-mark", "aria-hidden": "true" }, "V"),
      h("span", null, "Velmora")),
    h("span", { class: "app-tagline" }, "Hides personal data before text leaves this computer"),
    // Messages show here, in the bar's free middle, where they cover no button of a page.
    h("div", { class: "toasts", "aria-live": "polite" }),
    serverStatus,
    h("nav", { class: "app-nav", "aria-label": "Main" },
      h("a", { href: href({ name: "pdf_split" }), class: "app-link", "data-nav": "tools" }, "PDF tools"),
      h("a", { href: href({ name: "activity" }), class: "app-link", "data-nav": "activity" }, "Activity"),
      h("a", { href: href({ name: "settings" }), class: "app-link", "data-nav": "settings" }, "Settings"),
      h("a", { href: href({ name: "system" }), class: "app-link", "data-nav": "system" }, "System"))),
  main,
);

let current: View | null = null;

function render(): void {
  current?.dispose?.();
  const route = parseRoute(location.hash);
  switch (route.name) {
    case "matters":
      current = mattersView();
      break;
    case "matter":
      current = matterView(route.matterId, route.tab);
      break;
    case "document":
      current = documentView(route.matterId, route.docId);
      break;
    case "system":
      current = systemView();
      break;
    case "activity":
      current = activityDashboardView();
      break;
    case "settings":
      current = settingsView();
      break;
    case "pdf_split":
      current = pdfSplitView();
      break;
    case "pdf_merge":
      current = pdfMergeView();
      break;
    case "not_found":
      current = {
        title: "Not found",
        el: h("section", { class: "page" }, h("h1", null, "This page does not exist"),
          h("p", null, h("a", { href: href({ name: "matters" }) }, "Back to the matters"))),
      };
      break;
  }
  const section = route.name === "pdf_split" || route.name === "pdf_merge" ? "tools" : route.name;
  for (const a of root.querySelectorAll<HTMLElement>(".app-nav a")) {
    if (a.dataset.nav === section) a.setAttribute("aria-current", "page");
    else a.removeAttribute("aria-current");
  }
  document.title = current.title === "Matters" ? "Velmora" : `${current.title} — Velmora`;
  replace(main, current.el);
  window.scrollTo(0, 0);
}

async function checkServer(): Promise<void> {
  try {
    const health = await api.health();
    serverStatus.className = "server-status ok";
    serverStatus.textContent = `Working offline · ${health.version}`;
  } catch {
    serverStatus.className = "server-status down";
    serverStatus.textContent = "Server not reachable";
  }
}

/** Screens are drawn once the server has said how categories are named, ordered and coloured. */
async function start(): Promise<void> {
  for (;;) {
    try {
      await loadVocabulary();
      break;
    } catch {
      serverStatus.className = "server-status down";
      serverStatus.textContent = "Server not reachable";
      replace(main, h("section", { class: "page" }, h("p", { class: "muted" }, "Waiting for the Velmora server…")));
      await new Promise((r) => setTimeout(r, 2000));
    }
  }
  window.addEventListener("hashchange", render);
  render();
}

void start();
void checkServer();
setInterval(() => void checkServer(), 30000);
