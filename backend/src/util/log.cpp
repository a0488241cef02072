/*
 * Writes stamped lines, filtered by level, to standard output, standard error and one append-mode
 * file in whatever mix is configured. All Logger objects share a single set of sinks:
 * configure_logging replaces its settings and write sends lines through it, both under its mutex.
 * Until configured, lines of Info and above go to standard error.
 */
#include "util/log.h"

#include "util/time.h"

#include <cstdio>
#include <mutex>

namespace velmora {
namespace {
struct Sinks {
  std::mutex mu;
  LogLevel level = LogLevel::Info;
  bool to_stdout = false;
  bool to_stderr = true;
  std::FILE* file = nullptr;
};
Sinks& sinks() {
  static Sinks s;
  return s;
}
const char* level_name(LogLevel l) {
  switch (l) {
    case LogLevel::Debug:
      return "DEBUG";
    case LogLevel::Info:
      return "INFO";
    case LogLevel::Warning:
      return "WARNING";
    case LogLevel::Error:
      return "ERROR";
  }
  return "INFO";
}
}  // namespace

void configure_logging(LogLevel level, bool to_stdout, const std::string& file_path, bool to_stderr) {
  Sinks& s = sinks();
  std::lock_guard lock(s.mu);
  s.level = level;
  s.to_stdout = to_stdout;
  s.to_stderr = to_stderr;
  // Closed before the new path is opened, so repeated calls leak no handle and an empty path
  // simply ends file logging.
  if (s.file) {
    std::fclose(s.file);
    s.file = nullptr;
  }
  if (!file_path.empty()) s.file = std::fopen(file_path.c_str(), "a");
}

LogLevel log_level() { return sinks().level; }

void Logger::write(LogLevel level, std::string_view msg) const {
  Sinks& s = sinks();
  if (static_cast<int>(level) < static_cast<int>(s.level)) return;
  std::string line = now_log_stamp() + " [" + m_name + "] " + level_name(level) + ": ";
  line.append(msg);
  line.push_back('\n');
  // The line is already complete here, so threads wait only for output and their lines do not mix.
  std::lock_guard lock(s.mu);
  if (s.to_stdout) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  if (s.to_stderr) std::fwrite(line.data(), 1, line.size(), stderr);
  if (s.file) {
    std::fwrite(line.data(), 1, line.size(), s.file);
    std::fflush(s.file);
  }
}

}  // namespace velmora
