// Activity: a matter's audit log, newest first (its tab), and the dashboard
// over every matter (its own page).

import { api } from "../api";
import { toolsApi } from "../api_tools";
import { formatCount, formatDateTime, plural } from "../format";
import { href } from "../router";
import type { AuditRecord, MatterSummary } from "../types";
import { h, replace } from "../ui/dom";
import { ErrorSlot } from "../ui/feedback";
import type { View } from "./view";

const EVENT_LABELS: Record<string, string> = {
  "matter.created": "Matter created",
  "matter.updated": "Matter renamed",
  "matter.settings_updated": "Matter settings changed",
  "matter.deleted": "Matter deleted",
  "document.imported": "Document added",
  "document.deleted": "Document deleted",
  "ocr.detected": "Pages needing OCR counted",
  "ocr.page_reviewed": "OCR page reviewed",
  "ocr.review_finalized": "OCR review finalised",
  "detection.completed": "Personal data detected",
  "encode.completed": "Text encoded",
  "text.decoded": "Text decoded",
  export_encoded: "Encoded text exported",
  export_decoded: "Decoded text exported",
  export_redacted_pdf: "Redacted PDF produced",
  "ambiguity.decided": "Uncertain finding decided",
  "entity.added": "Entity added",
  "entity.retired": "Entity retired",
  "entity.edited": "Entity value changed",
  "entity.alias_added": "Alias added",
  "entity.merged": "Entities merged",
  "consolidation.applied": "Tokens consolidated",
  "detection_config.updated": "Detection settings changed",
  "batch.cancelled": "Batch cancelled",
  "admin.clear_derived": "Derived files cleared",
};

export function eventLabel(event: string): string {
  return EVENT_LABELS[event] ?? event;
}

const FIELD_LABELS: Record<string, string> = {
  doc_id: "document", filename: "file", entities_found: "found", ambiguous: "uncertain",
  elapsed_ms: "ms", char_count: "characters", tokens_applied: "tokens", tokens_found: "tokens found",
  tokens_resolved: "resolved", tokens_unresolved: "unrecognised", total_pages: "pages", ocr_required: "need OCR",
  reused_from: "reused from",
};

function fieldValue(value: unknown): string {
  if (value === null || value === undefined) return "—";
  if (typeof value === "string") return value;
  if (typeof value === "number" || typeof value === "boolean") return String(value);
  return JSON.stringify(value);
}

/**
 * The details of a record other than time and name, as "label: value" parts.
 * Document identifiers are shown as the document's name where it is known.
 */
export function eventDetails(record: AuditRecord, docNames: ReadonlyMap<string, string> = new Map()): string[] {
  const out: string[] = [];
  for (const [key, value] of Object.entries(record)) {
    if (key === "ts" || key === "event" || key === "hash" || key === "sha256") continue;
    if (key === "reused_from" && value === null) continue;
    if (key === "doc_id" && record.event === "document.imported") continue; // the file name follows
    let shown = fieldValue(value);
    if (key === "doc_id" && typeof value === "string") shown = docNames.get(value) ?? `${value.slice(0, 8)}…`;
    out.push(`${FIELD_LABELS[key] ?? key.replace(/_/g, " ")}: ${shown}`);
  }
  return out;
}

/** The matter's totals in one line: what was brought in, found and handed out. */
export function summaryLine(s: MatterSummary): string {
  return [
    plural(s.document_count, "document"),
    plural(s.total_entities, "token"),
    plural(s.detection_runs, "detection run"),
    plural(s.exports, "export"),
    plural(s.ambiguity_decisions, "decision on an uncertain finding", "decisions on uncertain findings"),
  ].join(" · ");
}

export function activityTab(matterId: string): { el: HTMLElement } {
  const errors = new ErrorSlot();
  const host = h("div", { class: "card-body" }, h("p", { class: "muted" }, "Loading activity…"));
  const totals = h("p", { class: "muted" });
  // The totals are a convenience above the log; without them the log still shows.
  api.matterSummary(matterId).then((s) => { totals.textContent = summaryLine(s); }, () => undefined);

  async function load() {
    try {
      const [records, docs] = await Promise.all([api.auditLog(matterId),
        api.listDocuments(matterId).catch(() => [])]);
      const docNames = new Map(docs.map((d) => [d.doc_id, d.filename]));
      if (records.length === 0) {
        replace(host, h("p", { class: "muted" }, "Nothing recorded yet."));
        return;
      }
      const rows = [...records].reverse().map((r) => h("tr", null,
        h("td", { class: "nowrap" }, formatDateTime(r.ts)),
        h("td", null, eventLabel(r.event)),
        h("td", null, h("div", { class: "details" },
          eventDetails(r, docNames).map((d) => h("span", { class: "detail" }, d))))));
      replace(host, h("table", { class: "table" },
        h("thead", null, h("tr", null, h("th", null, "When"), h("th", null, "What"), h("th", null, "Details"))),
        h("tbody", null, rows)));
    } catch (err) {
      replace(host);
      errors.show(err, "The activity log could not be loaded");
    }
  }
  void load();

  return {
    el: h("div", { class: "stack-lg" }, errors.el,
      h("div", { class: "card" },
        h("div", { class: "card-header" },
          h("h2", null, "Activity"),
          h("p", { class: "muted" }, "Every change to this matter and every output made from it, as recorded."),
          totals),
        host)),
  };
}

function tile(label: string, value: string, hint?: string): HTMLElement {
  return h("div", { class: "tile" }, h("span", { class: "tile-value" }, value), h("span", { class: "tile-label" }, label),
    hint ? h("span", { class: "muted small" }, hint) : null);
}

/** A mean with the number of runs behind it, or a dash when nothing was measured. */
export function averageText(value: number | null, unit: string, samples: number): string {
  if (value === null || samples === 0) return "—";
  return `${formatCount(value)} ${unit} (${plural(samples, "run")})`;
}

/** Everything done in every matter: totals, timings, the matters and the latest events. */
export function activityDashboardView(): View {
  const errors = new ErrorSlot();
  const host = h("div", { class: "stack-lg" }, h("p", { class: "muted" }, "Loading…"));

  async function load() {
    try {
      const d = await toolsApi.activityDashboard();
      const s = d.summary;
      const p = d.performance;
      const matterLink = (id: string, name: string) =>
        h("a", { href: href({ name: "matter", matterId: id, tab: "documents" }) }, name.trim() === "" ? "(unnamed)" : name);
      replace(host,
        h("div", { class: "tiles" },
          tile("matters", formatCount(s.total_matters)),
          tile("documents", formatCount(s.total_documents)),
          tile("tokens", formatCount(s.total_entities)),
          tile("detection runs", formatCount(s.total_detections)),
          tile("encodings", formatCount(s.total_encodes)),
          tile("exports", formatCount(s.total_exports)),
          tile("OCR events", formatCount(s.total_ocr_events))),
        h("div", { class: "card" },
          h("div", { class: "card-header" }, h("h2", null, "Speed")),
          h("div", { class: "card-body" }, h("table", { class: "table table-compact" }, h("tbody", null,
            h("tr", null, h("th", null, "Detection, on average"), h("td", null,
              averageText(p.avg_detect_ms, "ms", p.detect_samples))),
            h("tr", null, h("th", null, "Encoding, on average"), h("td", null,
              averageText(p.avg_encode_ms, "ms", p.encode_samples))),
            p.ocr_samples > 0 ? h("tr", null, h("th", null, "OCR per page, on average"), h("td", null,
              averageText(p.avg_ocr_page_sec, "s", p.ocr_samples))) : null)))),
        h("div", { class: "card" },
          h("div", { class: "card-header" }, h("h2", null, "Matters")),
          d.matters.length === 0 ? h("div", { class: "card-body" }, h("p", { class: "muted" }, "No matters yet."))
            : h("div", { class: "card-body" }, h("table", { class: "table" },
              h("thead", null, h("tr", null, h("th", null, "Matter"), h("th", { class: "num" }, "Documents"),
                h("th", { class: "num" }, "Tokens"), h("th", { class: "num" }, "Detections"),
                h("th", { class: "num" }, "Encodings"), h("th", { class: "num" }, "Exports"), h("th", null, "Created"))),
              h("tbody", null, d.matters.map((m) => h("tr", null,
                h("td", null, matterLink(m.matter_id, m.name)),
                h("td", { class: "num" }, formatCount(m.document_count)),
                h("td", { class: "num" }, formatCount(m.entity_count)),
                h("td", { class: "num" }, formatCount(m.detection_runs)),
                h("td", { class: "num" }, formatCount(m.encodes)),
                h("td", { class: "num" }, formatCount(m.exports)),
                h("td", { class: "nowrap" }, formatDateTime(m.created_at)))))))),
        h("div", { class: "card" },
          h("div", { class: "card-header" }, h("h2", null, "Latest activity"),
            h("p", { class: "muted" }, "The most recent 100 events over all matters, newest first.")),
          h("div", { class: "card-body" }, d.recent_activity.length === 0
            ? h("p", { class: "muted" }, "Nothing recorded yet.")
            : h("table", { class: "table" },
              h("thead", null, h("tr", null, h("th", null, "When"), h("th", null, "Matter"), h("th", null, "What"),
                h("th", null, "Details"))),
              h("tbody", null, d.recent_activity.map((r) => {
                const { _matter_id: id, _matter_name: name, ...record } = r;
                return h("tr", null,
                  h("td", { class: "nowrap" }, formatDateTime(r.ts)),
                  h("td", null, matterLink(id, name)),
                  h("td", null, eventLabel(r.event)),
                  h("td", null, h("div", { class: "details" },
                    eventDetails(record as AuditRecord).map((x) => h("span", { class: "detail" }, x)))));
              }))))));
    } catch (err) {
      replace(host);
      errors.show(err, "The activity could not be loaded");
    }
  }
  void load();

  return {
    title: "Activity",
    el: h("section", { class: "page" },
      h("header", { class: "page-header" }, h("div", null, h("h1", null, "Activity"),
        h("p", { class: "muted" }, "What was done in every matter on this computer."))),
      errors.el, host),
  };
}
