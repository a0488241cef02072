#pragma once
// Named loggers writing "%(asctime)s [%(name)s] %(levelname)s: %(message)s" lines.
// By default lines go to standard error; the launcher adds its log file and standard output.
#include <string>
#include <string_view>

namespace velmora {

enum class LogLevel { Debug = 10, Info = 20, Warning = 30, Error = 40 };

class Logger {
 public:
  explicit Logger(std::string name) : m_name(std::move(name)) {}
  void debug(std::string_view msg) const { write(LogLevel::Debug, msg); }
  void info(std::string_view msg) const { write(LogLevel::Info, msg); }
  void warning(std::string_view msg) const { write(LogLevel::Warning, msg); }
  void error(std::string_view msg) const { write(LogLevel::Error, msg); }
  void write(LogLevel level, std::string_view msg) const;
  const std::string& name() const { return m_name; }

 private:
  std::string m_name;
};

/// Sets where log lines go: standard output and/or a file appended to (empty: none), and
/// whether standard error gets them (the default before configuration).
void configure_logging(LogLevel level, bool to_stdout, const std::string& file_path, bool to_stderr = false);

/// The level below which lines are dropped.
LogLevel log_level();

}  // namespace velmora
