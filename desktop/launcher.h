#pragma once
// The launcher's start-up pieces that need no window: command line, logging, diagnostics,
// the PID file and stale instances, and the loopback port.
#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/json.h"

namespace velmora::desktop {

namespace fs = std::filesystem;

inline constexpr const char* APP_TITLE = "Velmora";
inline constexpr const char* APP_VERSION = "0.1.0";
inline constexpr const char* HOST = "127.0.0.1";
inline constexpr int DEFAULT_PORT = 8321;
inline constexpr int DEFAULT_WINDOW_WIDTH = 1280;
inline constexpr int DEFAULT_WINDOW_HEIGHT = 900;
inline constexpr int MIN_WINDOW_WIDTH = 1024;
inline constexpr int MIN_WINDOW_HEIGHT = 768;
inline constexpr std::chrono::seconds STARTUP_TIMEOUT{15};

/// `velmora.pid` in the system's temporary directory (TMPDIR when set).
fs::path pid_file();
/// `~/.velmora/logs`.
fs::path log_dir();

struct Options {
  int port = DEFAULT_PORT;
  bool dev = false;
  bool diagnostics = false;
  bool skip_setup = false;
};

/// Either options to run with, or an exit status with the text to print (help on standard
/// output with status 0, usage and error on standard error with status 2).
struct ParseResult {
  std::optional<Options> options;
  int status = 0;
  std::string out;
  std::string err;
};

/// Parses the arguments after the program name the way the usage text describes them:
/// `--opt value` or `--opt=value`, unambiguous prefixes of long options, `-h`/`--help`.
ParseResult parse_command_line(const std::vector<std::string>& args);

/// Creates the log directory; log lines go to `desktop.log` there and to standard output.
void setup_logging();

/// The diagnostics record (version, platform, runtime, machine, pid, log_dir, home).
Json diagnostics_record();
/// Writes `diag-{ts}.json` and copies of the logs into `logs/diagnostics`; returns that directory.
fs::path export_diagnostics();

/// "Linux-6.1.0-18-amd64-x86_64-with-glibc2.36"-style description of the system.
std::string platform_description();
/// The hardware architecture name, e.g. "x86_64".
std::string machine_name();

/// True when nothing accepts a TCP connection on 127.0.0.1:port within 0.5 s.
bool is_port_available(int port);

class NoPortError : public Error {
 public:
  explicit NoPortError(const std::string& message) : Error(Fault::Internal, message) {}
};
/// The first available port of start .. start + attempts - 1; throws NoPortError otherwise.
int find_available_port(int start = DEFAULT_PORT, int attempts = 10);

/// Ends an earlier launcher named by the PID file (SIGTERM, then SIGKILL a second later)
/// and removes the file. A file that is unreadable or names a process that is gone, not ours
/// or not signalable is removed without signalling anything. True when a process was signalled.
bool kill_stale_process();

/// Writes this process's identifier to the PID file.
void write_pid();
/// Removes the PID file if it still names this process.
void cleanup_pid();

/// Tries to connect to host:port until it works (true) or `timeout` has passed (false).
bool wait_for_server(const std::string& host, int port, std::chrono::milliseconds timeout = STARTUP_TIMEOUT);

/// True when process `pid` runs the same executable as this process.
bool is_own_instance(int pid);

}  // namespace velmora::desktop
