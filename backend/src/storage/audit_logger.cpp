/*
 * Appends events to a matter's log and deletions to a log in the data directory, and reads both
 * back. Both writers build one JSON object and append it as a single line; both readers go through
 * read_records, so the two logs share one format.
 */
#include "storage/audit_logger.h"

#include "storage/constants.h"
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
  // The fields are copied after "ts" and "event", so a field with either name replaces the stamped
  // value.
  if (fields.is_object())
    for (auto it = fields.begin(); it != fields.end(); ++it) record[it.key()] = it.value();
  std::string line = dump_json_line(record) + "\n";
  append_file(dir / "audit.log.jsonl", line);
  return record;
}

namespace {

Json read_records(const fs::path& file) {
  Json out = Json::array();
  auto text = read_file_if_exists(file);
  if (!text) return out;
  for (const auto& raw : split_lines(*text)) {
    std::string line = strip(raw);
    if (line.empty()) continue;
    // A line that does not parse is passed over, so one damaged record does not hide those after
    // it.
    if (auto rec = parse_json(line)) out.push_back(std::move(*rec));
  }
  return out;
}

}  // namespace

Json read_audit_log(const std::string& matter_id) {
  return read_records(safe_matter_dir(matter_id) / "audit.log.jsonl");
}

Json log_matter_deletion(const std::string& matter_id, int64_t document_count) {
  Json record = Json::object();
  record["ts"] = now_iso();
  record["event"] = "matter.deleted";
  record["matter_id"] = matter_id;
  record["document_count"] = document_count;
  const fs::path dir = base_dir();
  // This log lies outside the matter directories, so its own directory is created here if need be.
  fs::create_directories(dir);
  append_file(dir / DELETED_MATTERS_LOG, dump_json_line(record) + "\n");
  return record;
}

Json read_deleted_matters_log() { return read_records(base_dir() / DELETED_MATTERS_LOG); }

}  // namespace velmora::storage
