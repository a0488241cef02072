/*
 * Turns launcher events into JSON lines appended to a log file, and reads them back. The public
 * event methods only name the event and pack its arguments; they all go through log(), which
 * stamps the time, serialises the record and appends it under one mutex shared by every logger in
 * the process. File errors on either path end in a debug message, so callers get no sign of a lost
 * event.
 */
#include "friction_logger.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "storage/constants.h"
#include "util/log.h"
#include "util/text.h"
#include "util/time.h"

namespace velmora {
namespace fs = std::filesystem;

namespace {
const Logger kLog("velmora.friction");

// Events come from the main thread and, rarely, from others; one write per line keeps
// lines whole, the mutex keeps them in call order.
std::mutex g_write_mutex;
}  // namespace

fs::path launcher_log_dir() { return storage::base_dir() / "logs"; }

FrictionLogger::FrictionLogger(std::optional<fs::path> path)
    : m_path(path ? *path : launcher_log_dir() / "friction.jsonl") {}

void FrictionLogger::app_launched(const std::string& version) { log("app_launched", {{"version", version}}); }

void FrictionLogger::feature_used(const std::string& feature) { log("feature_used", {{"feature", feature}}); }

void FrictionLogger::error_encountered(const std::string& context, const std::string& error) {
  log("error_encountered", {{"context", context}, {"error", error}});
}

void FrictionLogger::server_start_failed(int port, const std::string& error) {
  log("server_start_failed", {{"port", port}, {"error", error}});
}

void FrictionLogger::port_conflict(int requested, int actual) {
  log("port_conflict", {{"requested", requested}, {"actual", actual}});
}

void FrictionLogger::log(const std::string& event, const Json& fields) {
  Json record = Json::object();
  record["ts"] = now_iso();
  record["event"] = event;
  // Fields are copied last, so one named "ts" or "event" would replace the value set above.
  for (const auto& [key, value] : fields.items()) record[key] = value;
  std::string line = dump_json_line(record);
  line.push_back('\n');

  std::lock_guard lock(g_write_mutex);
  try {
    // Done on every write, so a log directory removed while the program runs is made again.
    if (m_path.has_parent_path()) fs::create_directories(m_path.parent_path());
    // O_APPEND puts each write at the current end of the file, even if another process has added
    // to it, and O_CLOEXEC keeps the descriptor out of programs started meanwhile.
    int fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) throw fs::filesystem_error("cannot open", m_path, std::error_code(errno, std::generic_category()));
    ssize_t written = ::write(fd, line.data(), line.size());
    // Saved at once, because close() may change errno.
    int write_errno = errno;
    ::close(fd);
    if (written != static_cast<ssize_t>(line.size())) {
      throw fs::filesystem_error("short write", m_path, std::error_code(write_errno, std::generic_category()));
    }
  } catch (const std::exception& e) {
    kLog.debug(std::string("Failed to write friction log: ") + e.what());
  }
}

std::vector<Json> FrictionLogger::read_all() const {
  std::vector<Json> records;
  std::string text;
  try {
    // A log that does not exist yet is an ordinary empty result, with no debug message.
    if (!fs::exists(m_path)) return records;
    text = read_file(m_path.string());
  } catch (const std::exception& e) {
    kLog.debug(std::string("Failed to read friction log: ") + e.what());
    return records;
  }
  for (const std::string& raw : split_lines(text)) {
    std::string line = strip(raw);
    if (line.empty()) continue;
    // Each line is parsed by itself, so a damaged one costs only its own record and the later ones
    // are still returned.
    if (auto parsed = parse_json(line)) records.push_back(std::move(*parsed));
  }
  return records;
}

}  // namespace velmora
