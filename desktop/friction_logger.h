#pragma once
// The launcher's lifecycle event log: one JSON object per line in `friction.jsonl`, kept on
// this machine and copied into diagnostics bundles. Writing an event never fails its caller.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/json.h"

namespace velmora {

class FrictionLogger {
 public:
  /// `path` defaults to `friction.jsonl` in the launcher's log directory (`~/.velmora/logs`).
  explicit FrictionLogger(std::optional<std::filesystem::path> path = std::nullopt);

  void app_launched(const std::string& version = "0.1.0");
  void feature_used(const std::string& feature);
  void error_encountered(const std::string& context, const std::string& error);
  void server_start_failed(int port, const std::string& error);
  void port_conflict(int requested, int actual);

  /// Every record of the file in order; lines that are blank or do not parse are skipped.
  std::vector<Json> read_all() const;

  const std::filesystem::path& path() const { return m_path; }

 private:
  /// Appends {"ts", "event", fields...}; file-system errors are logged at debug level only.
  void log(const std::string& event, const Json& fields);

  std::filesystem::path m_path;
};

/// `~/.velmora/logs`, where the launcher's log, lifecycle events and diagnostics live.
std::filesystem::path launcher_log_dir();

}  // namespace velmora
