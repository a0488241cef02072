#pragma once
// The client of the component worker: one Python process speaking one JSON object per line.
// The process is started on first use, serves one call at a time, and is started afresh by the
// next call after it died or was killed for taking too long.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "components/environment.h"
#include "util/error.h"
#include "util/json.h"

namespace velmora::components {

/// What the worker said went wrong with a component.
enum class ErrorKind {
  NotInstalled,  ///< the component's package cannot be imported (or no environment exists)
  NotFound,      ///< the component is there but the model asked for is not
  Failed,        ///< any other error of the component
};

/// The worker answered a call with an error; the worker itself is fine.
class ComponentError : public velmora::Error {
 public:
  ComponentError(ErrorKind kind, const std::string& message)
      : velmora::Error(velmora::Fault::Internal, message), m_kind(kind) {}
  ErrorKind kind() const { return m_kind; }

 private:
  ErrorKind m_kind;
};

/// The worker could not be started, died during a call, took too long or spoke nonsense.
/// The process is gone; the next call starts a new one.
class WorkerFailure : public velmora::Error {
 public:
  explicit WorkerFailure(const std::string& message) : velmora::Error(velmora::Fault::Internal, message) {}
};

class WorkerClient {
 public:
  using CommandSource = std::function<std::optional<WorkerCommand>()>;

  /// `source` is asked for the command each time a process is started (nullopt: not installed).
  explicit WorkerClient(CommandSource source = default_worker_command,
                        std::chrono::milliseconds start_timeout = std::chrono::seconds(60));
  ~WorkerClient();
  WorkerClient(const WorkerClient&) = delete;
  WorkerClient& operator=(const WorkerClient&) = delete;

  /// Sends {"op": op, ...args} and returns the reply's `result`. Throws ComponentError for an
  /// answered error (NotInstalled when there is no environment to start) and WorkerFailure
  /// when the process failed; the call then kills what is left of it.
  Json call(const std::string& op, const Json& args, std::chrono::milliseconds timeout);

  /// Ends the process, if any (closing its input first so it can leave on its own).
  void stop();

  /// Process id of the running worker, or -1.
  int pid() const;
  /// How many processes this client has started.
  int starts() const;

 private:
  struct Process;
  void start_locked();
  void kill_locked();
  std::string read_line_locked(std::chrono::steady_clock::time_point deadline, const std::string& late_message);

  CommandSource m_source;
  std::chrono::milliseconds m_start_timeout;
  mutable std::mutex m_mutex;
  std::unique_ptr<Process> m_process;
  int m_starts = 0;
  long long m_next_id = 1;
};

}  // namespace velmora::components
