/*
 * Keeps one JSON Lines file per matter: writing appends a single record, and reading turns the
 * file back into an array in file order.
 */
#include "storage/audit_logger.h"

#include "storage/path_guard.h"
#include "storage/safe_write.h"
#include "util/text.h"
#include "util/time.h"


namespace velmora::storage {

namespace fs = std::filesystem;

Json log_event(const std::string& matter_id, const std::string& event, const Json& fields) {
  fs::path dir = safe_matter_dir(matter_id);
  Json record = Json::object();
  record["ts"] = now_iso();
  record["event"] = event;
  // Copied after the two stamped keys, so a field named "ts" or "event" replaces the value set
  // above.
  if (fields.is_object())
    for (auto it = fields.begin(); it != fields.end(); ++it) record[it.key()] = it.value();
  std::string line = dump_json_line(record) + "\n";
  append_file(dir / "audit.log.jsonl", line);
  return record;
}

Json read_audit_log(const std::string& matter_id) {
  fs::path file = safe_matter_dir(matter_id) / "audit.log.jsonl";
  Json out = Json::array();
  auto text = read_file_if_exists(file);
  // A matter with no log file yet gives an empty array, not an error.
  if (!text) return out;
  for (const auto& raw : split_lines(*text)) {
    std::string line = strip(raw);
    if (line.empty()) continue;
    if (auto rec = parse_json(line)) out.push_back(std::move(*rec));
  }
  return out;
}

}  // namespace velmora::storage
