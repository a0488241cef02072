#pragma once
// The matter's append-only audit log `audit.log.jsonl`, one line-form JSON record per line.
#include <string>

#include "util/json.h"

namespace velmora::storage {

/// Appends {"ts", "event", ...fields} in one write and returns the record. `fields` must be
/// an object (or null for none); its keys keep their order.
Json log_event(const std::string& matter_id, const std::string& event, const Json& fields = Json::object());

/// All records, oldest first; lines that do not parse are skipped.
Json read_audit_log(const std::string& matter_id);

}  // namespace velmora::storage
