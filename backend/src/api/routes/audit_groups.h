#pragma once
// How the summary and the activity dashboard read audit logs back: the groups of event names
// they count, and a matter's records.
#include <string>

#include "storage/audit_logger.h"
#include "util/json.h"
#include "util/text.h"

namespace velmora::api::audit_groups {

/// `record[key]` as logged, or `fallback` when the record has no such key.
inline Json logged_or(const Json& record, const char* key, Json fallback) {
  auto it = record.find(key);
  return it == record.end() ? fallback : *it;
}

/// The record's `event`, or the empty text.
inline std::string event_of(const Json& record) {
  auto it = record.find("event");
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

inline bool is_detection(const std::string& event) { return event == "detection.completed"; }
inline bool is_encode(const std::string& event) { return event == "encode.completed"; }
inline bool is_export(const std::string& event) { return starts_with(event, "export_"); }
inline bool is_ocr(const std::string& event) { return starts_with(event, "ocr."); }
inline bool is_ambiguity_decision(const std::string& event) { return event == "ambiguity.decided"; }

/// The matter's records, oldest first. A line holding JSON that is not an object is no event
/// and is left out, so every record can be read by key.
inline Json records_of(const std::string& matter_id) {
  Json records = Json::array();
  for (auto& record : storage::read_audit_log(matter_id))
    if (record.is_object()) records.push_back(std::move(record));
  return records;
}

}  // namespace velmora::api::audit_groups
