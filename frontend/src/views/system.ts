// The system page: which engines detection uses, the optional components and
// their installation, where the data lives and how much room it takes.

import { api } from "../api";
import { formatBytes, formatCount } from "../format";
import { href } from "../router";
import type { SystemInfo } from "../types";
import { actionButton, h, replace } from "../ui/dom";
import { ErrorSlot, notice, toast } from "../ui/feedback";
import type { View } from "./view";

const PROVIDER_LABELS: Record<string, string> = {
  gliner: "Zero-shot recogniser (installed component)",
  spacy: "Language pipeline (installed component)",
  builtin: "Built-in recogniser (works offline, no download)",
  regex_only: "Patterns only: names of people, organisations and places are not found",
  unknown: "Unknown",
};

export function recogniserLabel(engine: SystemInfo["ner_engine"]): string {
  const label = PROVIDER_LABELS[engine.provider] ?? engine.provider;
  return engine.model && engine.model !== "N/A" && engine.model !== "unknown" ? `${label} · ${engine.model}` : label;
}

/** What the desktop window offers the page; absent in a plain browser. */
interface DesktopBridge {
  install_components?: () => Promise<{ started: boolean }>;
}

export function desktopBridge(): DesktopBridge | null {
  const api = (window as unknown as { velmora?: { api?: DesktopBridge } }).velmora?.api;
  return api && typeof api.install_components === "function" ? api : null;
}

/** True when the recogniser in use is one of the optional components. */
export function usesOptionalComponents(engine: SystemInfo["ner_engine"]): boolean {
  return engine.provider === "gliner" || engine.provider === "spacy";
}

/**
 * The optional components: installed through the desktop window, which shows
 * its own progress window and tells the page when it has ended.
 */
function componentsCard(info: SystemInfo, reload: () => void): { el: HTMLElement; dispose: () => void } {
  const status = h("div", { "aria-live": "polite" });
  const bridge = desktopBridge();
  const installed = usesOptionalComponents(info.ner_engine);
  let button: HTMLButtonElement | null = null;
  if (bridge) {
    button = actionButton("Install the optional components", async () => {
      try {
        const reply = await bridge.install_components!();
        replace(status, notice("info", reply.started
          ? "The installation runs in its own window. Velmora goes on working meanwhile."
          : "An installation is already running."));
      } catch {
        replace(status, notice("warning", "The installation could not be started."));
      }
    }, { class: installed ? "" : "btn-primary" });
  }
  const onResult = (e: Event) => {
    const result = (e as CustomEvent<{ result?: string }>).detail?.result;
    if (result === "installed") {
      toast("Optional components installed");
      reload();
    } else {
      replace(status, notice("warning", "The optional components were not installed. Velmora goes on with its "
        + "built-in engines."));
    }
  };
  window.addEventListener("velmora:components", onResult);
  const card = h("div", { class: "card" },
    h("div", { class: "card-header" }, h("h2", null, "Optional components"),
      h("p", { class: "muted" }, "A zero-shot name recogniser, a language pipeline and neural OCR. They are "
        + "downloaded once; after that everything still runs on this computer. Without them Velmora uses its "
        + "built-in recogniser and Tesseract.")),
    h("div", { class: "card-body stack" },
      h("p", null, installed ? "The optional components are in use." : "Velmora is using its built-in engines."),
      button ? h("div", { class: "button-row" }, button)
        : h("p", { class: "muted small" }, "They are installed from the Velmora desktop window."),
      status));
  return { el: card, dispose: () => window.removeEventListener("velmora:components", onResult) };
}

export function systemView(): View {
  const errors = new ErrorSlot();
  const host = h("div", { class: "stack-lg" }, h("p", { class: "muted" }, "Loading…"));
  let components: { el: HTMLElement; dispose: () => void } | null = null;

  async function load() {
    try {
      const info = await api.systemInfo();
      const row = (label: string, value: string) => h("tr", null, h("th", null, label), h("td", null, value));
      components?.dispose();
      components = componentsCard(info, () => void load());
      replace(host,
        h("div", { class: "card" },
          h("div", { class: "card-header" }, h("h2", null, "Engines in use")),
          h("div", { class: "card-body" },
            h("table", { class: "table table-compact" }, h("tbody", null,
              row("Names of people, organisations and places", recogniserLabel(info.ner_engine)),
              row("State", info.ner_engine.status),
              info.ocr_engine ? row("Text recognition (OCR)", info.ocr_engine.provider
                + (info.ocr_engine.status ? ` · ${info.ocr_engine.status}` : "")) : null)))),
        components.el,
        h("div", { class: "card" },
          h("div", { class: "card-header" }, h("h2", null, "Storage"),
            h("p", { class: "muted" }, "Everything Velmora keeps stays in this folder on this computer.")),
          h("div", { class: "card-body stack" },
            h("table", { class: "table table-compact" }, h("tbody", null,
              row("Folder", info.storage_path),
              row("Space used", formatBytes(info.total_storage_bytes)),
              row("Version", `${info.app_version} · ${info.platform}`))),
            info.matter_storage.length === 0 ? null : h("table", { class: "table" },
              h("thead", null, h("tr", null, h("th", null, "Matter"), h("th", null, "Documents"),
                h("th", null, "Space used"))),
              h("tbody", null, info.matter_storage.map((m) => h("tr", null,
                h("td", null, h("a", { href: href({ name: "matter", matterId: m.matter_id, tab: "documents" }) },
                  m.name || m.matter_id)),
                h("td", null, formatCount(m.document_count)),
                h("td", null, formatBytes(m.size_bytes)))))))));
    } catch (err) {
      replace(host);
      errors.show(err, "The system information could not be loaded");
    }
  }
  void load();

  return {
    title: "System",
    dispose: () => components?.dispose(),
    el: h("section", { class: "page" },
      h("header", { class: "page-header" }, h("div", null, h("h1", null, "System"))),
      errors.el, host),
  };
}
