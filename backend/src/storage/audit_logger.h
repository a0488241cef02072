#pragma once
// The matter's append-only audit log `audit.log.jsonl`, one line-form JSON record per line.
#include <cstdint>
#include <string>

#include "util/json.h"

namespace velmora::storage {

/// Appends {"ts", "event", ...fields} in one write and returns the record. `fields` must be
/// an object (or null for none); its keys keep their order.
Json log_event(const std::string& matter_id, const std::string& event, const Json& fields = Json::object());

/// All records, oldest first; lines that do not parse are skipped.
Json read_audit_log(const std::string& matter_id);

/// The data directory's own log of deleted matters, `deleted_matters.log.jsonl`: a matter's
/// log goes with it, so this one line is what remains that it existed. It holds the
/// identifier, the time and the number of documents, never the matter's name.
inline constexpr const char* DELETED_MATTERS_LOG = "deleted_matters.log.jsonl";

/// Appends {"ts", "event": "matter.deleted", "matter_id", "document_count"} to that log.
Json log_matter_deletion(const std::string& matter_id, int64_t document_count);

/// The records of that log, oldest first.
Json read_deleted_matters_log();

}  // namespace velmora::storage
