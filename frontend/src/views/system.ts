// The system page: where the data lives, how much room it takes, and which
// name recogniser detection is using.

import { api } from "../api";
import { formatBytes, formatCount } from "../format";
import { href } from "../router";
import type { SystemInfo } from "../types";
import { h, replace } from "../ui/dom";
import { ErrorSlot } from "../ui/feedback";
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

export function systemView(): View {
  const errors = new ErrorSlot();
  const host = h("div", { class: "stack-lg" }, h("p", { class: "muted" }, "Loading…"));

  async function load() {
    try {
      const info = await api.systemInfo();
      const row = (label: string, value: string) => h("tr", null, h("th", null, label), h("td", null, value));
      replace(host,
        h("div", { class: "card" },
          h("div", { class: "card-header" }, h("h2", null, "Detection")),
          h("div", { class: "card-body" },
            h("table", { class: "table table-compact" }, h("tbody", null,
              row("Name recogniser", recogniserLabel(info.ner_engine)),
              row("State", info.ner_engine.status))))),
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
    el: h("section", { class: "page" },
      h("header", { class: "page-header" }, h("div", null, h("h1", null, "System"))),
      errors.el, host),
  };
}
