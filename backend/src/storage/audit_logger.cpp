#include "storage/audit_logger.h"

#include "storage/path_guard.h"
#include "storage/safe_write.h"
#include "util/text.h"
#include "util/time.h"

#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace velmora::storage {

namespace fs = std::filesystem;

Json log_event(const std::string& matter_id, const std::string& event, const Json& fields) {
  fs::path dir = safe_matter_dir(matter_id);
  Json record = Json::object();
  record["ts"] = now_iso();
  record["event"] = event;
  if (fields.is_object())
    for (auto it = fields.begin(); it != fields.end(); ++it) record[it.key()] = it.value();
  std::string line = dump_json_line(record) + "\n";
  fs::create_directories(dir);
  // One write on an O_APPEND descriptor keeps concurrent appends from interleaving in a line.
  fs::path file = dir / "audit.log.jsonl";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open audit log");
  ssize_t n = ::write(fd, line.data(), line.size());
  int err = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(line.size())) throw std::system_error(err, std::generic_category(), "audit append failed");
  return record;
}

Json read_audit_log(const std::string& matter_id) {
  fs::path file = safe_matter_dir(matter_id) / "audit.log.jsonl";
  Json out = Json::array();
  auto text = read_file_if_exists(file);
  if (!text) return out;
  for (const auto& raw : split_lines(*text)) {
    std::string line = strip(raw);
    if (line.empty()) continue;
    if (auto rec = parse_json(line)) out.push_back(std::move(*rec));
  }
  return out;
}

}  // namespace velmora::storage
