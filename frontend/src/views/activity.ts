// Activity: a matter's audit log, newest first (its tab), and the dashboard
// over every matter (its own page).

import { api } from "../api";
import { toolsApi } from "../api_tools";
import { formatBytes, formatCount, formatDateTime, plural } from "../format";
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
  "ocr.detected": "Scanned pages counted",
  "ocr.page_reviewed": "Scanned page checked",
  "ocr.review_finalized": "Scanned pages' text accepted",
  "detection.completed": "Searched for personal data",
  "encode.completed": "Text encoded",
  "text.decoded": "Text decoded",
  export_encoded: "Encoded text kept in the matter",
  export_decoded: "Decoded text kept in the matter",
  export_redacted_pdf: "Redacted PDF downloaded",
  export_encoded_original: "Encoded file downloaded",
  decode_file: "Returned file decoded and downloaded",
  "ambiguity.decided": "Uncertain finding decided",
  "entity.added": "Value added to the list of codes",
  "entity.retired": "Code withdrawn",
  "entity.edited": "Value behind a code changed",
  "entity.alias_added": "Other spelling added",
  "entity.merged": "Two values joined under one code",
  "consolidation.applied": "Codes joined across documents",
  "detection_config.updated": "Detection settings changed",
  "batch.cancelled": "Batch cancelled",
  "admin.clear_derived": "Files made were cleared",
  "text.copied": "Text copied",
  "file.downloaded": "File downloaded",
};

/** What left, in words: the kinds the front end records for copies and downloads. */
const KIND_LABELS: Record<string, string> = {
  encoded_text: "Encoded text",
  decoded_text: "Decoded text",
  document_text: "Document text (not encoded)",
  encoded_word: "Encoded Word file",
  decoded_word: "Decoded Word file",
  document_word: "Document text as a Word file (not encoded)",
  original_file: "Original file (not encoded)",
  kept_encoded_text: "Kept encoded text",
  kept_decoded_text: "Kept decoded text",
};

function extensionKind(name: unknown): string {
  const ext = typeof name === "string" ? name.slice(name.lastIndexOf(".") + 1).toLowerCase() : "";
  return ext === "docx" || ext === "doc" ? "Word file" : ext === "pdf" ? "PDF" : ext === "txt" ? "text file" : "file";
}

/** The record's name in words ("Encoded Word file downloaded"); unknown names are shown as they are. */
export function eventLabel(record: AuditRecord | string): string {
  const r: AuditRecord = typeof record === "string" ? { ts: "", event: record } : record;
  const kind = typeof r.kind === "string" ? KIND_LABELS[r.kind] : undefined;
  if (r.event === "text.copied" && kind) return `${kind} copied`;
  if (r.event === "file.downloaded" && kind) return `${kind} downloaded`;
  if (r.event === "export_encoded_original") return `Encoded ${extensionKind(r.file)} downloaded`;
  if (r.event === "decode_file") return `Returned ${extensionKind(typeof r.format === "string" ? `.${r.format}` : "")}`
    + " decoded and downloaded";
  return EVENT_LABELS[r.event] ?? r.event;
}

const FIELD_LABELS: Record<string, string> = {
  doc_id: "document", filename: "file", file: "file", entities_found: "found", ambiguous: "uncertain",
  elapsed_ms: "ms", char_count: "characters", tokens_applied: "codes", tokens_found: "codes found",
  tokens_resolved: "put back", tokens_unresolved: "not recognised", total_pages: "pages", ocr_required: "scanned",
  reused_from: "reused from", token: "code", new_canonical: "new value", canonical: "value", variant: "joined",
  alias: "other spelling", groups: "groups", entity_count: "codes", documents_updated: "documents changed",
  residual: "possibly left", cleared_items: "cleared", source: "from",
};

/** Fields not worth a line of their own: the name says them, or only a program reads them. */
const HIDDEN_FIELDS = new Set(["ts", "event", "hash", "kind", "cleared_types", "token_remapping", "versioned_file"]);

function fieldValue(value: unknown): string {
  if (value === null || value === undefined) return "—";
  if (typeof value === "string") return value;
  if (typeof value === "number" || typeof value === "boolean") return String(value);
  return JSON.stringify(value);
}

/**
 * The details of a record other than time and name, as "label: value" parts.
 * Document identifiers are shown as the document's name where it is known; a fingerprint
 * shows its first twelve digits, enough to compare with a file's.
 */
export function eventDetails(record: AuditRecord, docNames: ReadonlyMap<string, string> = new Map()): string[] {
  const out: string[] = [];
  for (const [key, value] of Object.entries(record)) {
    if (HIDDEN_FIELDS.has(key)) continue;
    if ((key === "reused_from" || key === "doc_id") && value === null) continue;
    if (key === "doc_id" && record.event === "document.imported") continue; // the file name follows
    if (key === "source" && (value === "document" || value === "matter")) continue;
    let shown = fieldValue(value);
    if (key === "doc_id" && typeof value === "string") shown = docNames.get(value) ?? `${value.slice(0, 8)}…`;
    if (key === "elapsed_ms" && typeof value === "number") {
      out.push(`took: ${formatCount(value)} ms`);
      continue;
    }
    if (key === "size" && typeof value === "number") {
      out.push(`size: ${formatBytes(value)}`);
      continue;
    }
    if (key === "sha256" && typeof value === "string") {
      out.push(`fingerprint: ${value.slice(0, 12)}`);
      continue;
    }
    out.push(`${FIELD_LABELS[key] ?? key.replace(/_/g, " ")}: ${shown}`);
  }
  return out;
}

/** The matter's totals in one line: what was brought in, found and handed out. */
export function summaryLine(s: MatterSummary): string {
  return [
    plural(s.document_count, "document"),
    plural(s.total_entities, "code"),
    plural(s.detection_runs, "search", "searches"),
    plural(s.exports, "export"),
    plural(s.ambiguity_decisions, "decision on an uncertain finding", "decisions on uncertain findings"),
  ].join(" · ");
}

export function activityTab(matterId: string): { el: HTMLElement } {
  const errors = new ErrorSlot();
  const host = h("div", { class: "card-body" }, h("p", { class: "muted" }, "Loading activity…"));
  const totals = h("p", { class: "muted" });
  // The totals are a convenience above the log; without them the log still shows.
  let summary = "";
  let handedOut = "";
  const showTotals = () => { totals.textContent = [summary, handedOut].filter((x) => x !== "").join(" · "); };
  api.matterSummary(matterId).then((s) => {
    summary = summaryLine(s);
    showTotals();
  }, () => undefined);

  async function load() {
    try {
      const [records, docs] = await Promise.all([api.auditLog(matterId),
        api.listDocuments(matterId).catch(() => [])]);
      const docNames = new Map(docs.map((d) => [d.doc_id, d.filename]));
      // Copies and downloads made from the screens are no exports of the server's, but they left too.
      const left = records.filter((r) => r.event === "text.copied" || r.event === "file.downloaded").length;
      handedOut = left > 0 ? plural(left, "copy or download", "copies and downloads") : "";
      showTotals();
      if (records.length === 0) {
        replace(host, h("p", { class: "muted" }, "Nothing recorded yet."));
        return;
      }
      const rows = [...records].reverse().map((r) => h("tr", null,
        h("td", { class: "nowrap" }, formatDateTime(r.ts)),
        h("td", null, eventLabel(r)),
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
          totals),
        host)),
  };
}

function tile(label: string, value: string, hint?: string): HTMLElement {
  return h("div", { class: "tile" }, h("span", { class: "tile-value" }, value), h("span", { class: "tile-label" }, label),
    hint ? h("span", { class: "muted small" }, hint) : null);
}

/**
 * A mean with the number of timed runs behind it. Runs whose time was not recorded are
 * counted as such, never shown as an empty average; with no runs at all there is nothing to say.
 */
export function averageText(value: number | null, unit: string, samples: number, runs: number): string {
  if (value !== null && samples > 0) {
    return `${formatCount(value)} ${unit} on average (${plural(samples, "timed run")})`;
  }
  if (runs === 0) return "No runs yet";
  return `${plural(runs, "run")}, not timed`;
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
          tile("codes", formatCount(s.total_entities)),
          tile("searches for personal data", formatCount(s.total_detections)),
          tile("encodings", formatCount(s.total_encodes)),
          tile("exports", formatCount(s.total_exports)),
          tile("scanned-page steps", formatCount(s.total_ocr_events))),
        h("div", { class: "card" },
          h("div", { class: "card-header" }, h("h2", null, "Speed")),
          h("div", { class: "card-body stack" }, h("table", { class: "table table-compact" }, h("tbody", null,
            h("tr", null, h("th", null, "Searching for personal data"), h("td", { "data-testid": "avg-detect" },
              averageText(p.avg_detect_ms, "ms", p.detect_samples, s.total_detections))),
            h("tr", null, h("th", null, "Encoding"), h("td", { "data-testid": "avg-encode" },
              averageText(p.avg_encode_ms, "ms", p.encode_samples, s.total_encodes))),
            p.ocr_samples > 0 ? h("tr", null, h("th", null, "Reading a scanned page"), h("td", null,
              averageText(p.avg_ocr_page_sec, "s", p.ocr_samples, p.ocr_samples))) : null)),
            s.total_detections > p.detect_samples ? h("p", { class: "muted small" }, "Searches that took less than "
              + "a millisecond, or were made before their time was recorded, are not in the average.") : null)),
        h("div", { class: "card" },
          h("div", { class: "card-header" }, h("h2", null, "Matters")),
          d.matters.length === 0 ? h("div", { class: "card-body" }, h("p", { class: "muted" }, "No matters yet."))
            : h("div", { class: "card-body" }, h("table", { class: "table" },
              h("thead", null, h("tr", null, h("th", null, "Matter"), h("th", { class: "num" }, "Documents"),
                h("th", { class: "num" }, "Codes"), h("th", { class: "num" }, "Searches"),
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
                  h("td", null, eventLabel(r)),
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
