// GET /api/cases/{matter_id}/summary: what a matter holds and what was done with it, computed
// from matter.json, the document records, the entity map and the audit log on every request.
#include <string>

#include "api/routes/audit_groups.h"
#include "api/routes/routers.h"
#include "api/routes/shared.h"
#include "storage/matter_store.h"
#include "storage/path_guard.h"

namespace velmora::api {

using http::Request;
using http::Response;

namespace {

/// How many of the oldest audit records the timeline shows.
constexpr size_t kTimelineLength = 50;

/// A log the guard refuses reads as empty.
Json audit_records(const std::string& matter_id) {
  try {
    return audit_groups::records_of(matter_id);
  } catch (const storage::PathTraversalError&) {
    return Json::array();
  }
}

/// Every entry of the map counts by category, retired and merged ones too.
Json entity_counts(const std::vector<storage::EntityRecord>& entities) {
  Json counts = Json::object();
  for (const auto& entry : entities) {
    const std::string category = entry.category.value_or("UNKNOWN");
    counts[category] = counts.value(category, 0) + 1;
  }
  return counts;
}

Json document_entry(const storage::DocumentRecord& doc) {
  return Json{{"filename", doc.filename.value_or("")},
              {"source_type", doc.source_type.value_or("")},
              {"page_count", doc.page_count.value_or(0)},
              {"char_count", doc.char_count.value_or(0)},
              {"status", doc.status ? std::string(storage::status_text(*doc.status)) : std::string()}};
}

/// `ts` and `event` first, then the record's other keys in their stored order.
Json timeline_entry(const Json& record) {
  Json entry = Json::object();
  entry["ts"] = audit_groups::logged_or(record, "ts", "");
  entry["event"] = audit_groups::logged_or(record, "event", "");
  for (auto it = record.begin(); it != record.end(); ++it)
    if (it.key() != "ts" && it.key() != "event") entry[it.key()] = it.value();
  return entry;
}

Response summary(Request& req) {
  const std::string& matter_id = req.path_param("matter_id");
  const storage::Matter matter = found_matter(storage::read_matter(matter_id));

  const std::vector<storage::DocumentRecord> documents = storage::read_documents(matter_id);
  const Json counts = entity_counts(storage::read_entity_records(matter_id));
  const Json records = audit_records(matter_id);

  int64_t total_entities = 0;
  for (const auto& [category, n] : counts.items()) total_entities += n.get<int64_t>();

  int64_t detection_runs = 0, ocr_events = 0, ambiguity_decisions = 0, exports = 0;
  Json timeline = Json::array();
  for (const auto& record : records) {
    const std::string event = audit_groups::event_of(record);
    if (audit_groups::is_detection(event)) ++detection_runs;
    if (audit_groups::is_ocr(event)) ++ocr_events;
    if (audit_groups::is_ambiguity_decision(event)) ++ambiguity_decisions;
    if (audit_groups::is_export(event)) ++exports;
    if (timeline.size() < kTimelineLength) timeline.push_back(timeline_entry(record));
  }

  Json document_entries = Json::array();
  for (const auto& doc : documents) document_entries.push_back(document_entry(doc));

  Json out = Json::object();
  out["matter_name"] = matter.name.value_or("");
  out["matter_id"] = matter.matter_id.value_or(matter_id);
  out["created_at"] = matter.created_at.value_or("");
  out["settings"] = matter.settings_json();
  out["document_count"] = documents.size();
  out["documents"] = std::move(document_entries);
  out["total_entities"] = total_entities;
  out["entity_counts_by_type"] = counts;
  out["detection_runs"] = detection_runs;
  out["ocr_events"] = ocr_events;
  out["ambiguity_decisions"] = ambiguity_decisions;
  out["exports"] = exports;
  out["total_audit_events"] = records.size();
  out["processing_timeline"] = std::move(timeline);
  return http::json_response(out);
}

}  // namespace

void add_summary_routes(http::Router& router) { router.get("/{matter_id}/summary", summary); }

}  // namespace velmora::api
