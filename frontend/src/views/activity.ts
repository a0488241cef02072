// The activity tab: the matter's audit log, newest first.

import { api } from "../api";
import { formatDateTime, plural } from "../format";
import type { AuditRecord, MatterSummary } from "../types";
import { h, replace } from "../ui/dom";
import { ErrorSlot } from "../ui/feedback";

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
