/*
 * Gets a launch ready without needing a window: turns arguments into options, points logging at a
 * file, exports diagnostics, ends an earlier instance recorded in the PID file and picks a
 * loopback port. The functions share no changing state in memory; they meet through the PID file
 * and the log directory, whose paths are worked out anew on each call. kill_stale_process has to
 * run before write_pid, because a file naming the calling process counts as left over and is
 * deleted. One bounded probe, try_connect, answers opposite questions: a connection means "taken"
 * when choosing a port and "ready" when waiting for the server.
 */
#include "launcher.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gnu/libc-version.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <thread>

#include "storage/constants.h"
#include "storage/safe_write.h"
#include "util/log.h"
#include "util/text.h"

namespace velmora::desktop {
namespace {

const Logger kLog("velmora.desktop");

// ---- command line ------------------------------------------------------------------

struct OptionSpec {
  const char* name;
  const char* metavar;  // nullptr for a flag
  const char* help;
};

// Drives the usage line, the help text and the name matching, but not the effect of an option: a
// new flag also needs its own assignment in parse_command_line. An entry with a metavar is parsed
// there as a port number, whatever its name.
const OptionSpec kOptions[] = {
    {"--port", "PORT", "Server port"},
    {"--dev", nullptr, "Enable reload + dev tools"},
    {"--diagnostics", nullptr, "Export diagnostics and exit"},
    {"--skip-setup", nullptr, "Start without installing the recognition components"},
};

constexpr const char* kProg = "velmora";

std::string usage_line() {
  std::string u = std::string("usage: ") + kProg + " [-h]";
  for (const OptionSpec& o : kOptions) {
    u += " [";
    u += o.name;
    if (o.metavar) u += std::string(" ") + o.metavar;
    u += "]";
  }
  return u + "\n";
}

std::string help_text() {
  std::vector<std::pair<std::string, std::string>> rows = {{"-h, --help", "show this help message and exit"}};
  for (const OptionSpec& o : kOptions) {
    rows.emplace_back(std::string(o.name) + (o.metavar ? std::string(" ") + o.metavar : ""), o.help);
  }
  size_t width = 0;
  // The widest left column sets the padding. Here that is "--diagnostics" with 13 characters, so
  // "--dev" is followed by 13 - 5 + 2 = 10 spaces.
  for (const auto& r : rows) width = std::max(width, r.first.size());
  std::string text = usage_line() + "\nVelmora Desktop\n\noptions:\n";
  for (const auto& [left, right] : rows) {
    text += "  " + left + std::string(width - left.size() + 2, ' ') + right + "\n";
  }
  return text;
}

// Leaves `options` empty, which is how the caller tells that it must print and exit instead of
// starting.
ParseResult usage_error(const std::string& message) {
  ParseResult r;
  r.status = 2;
  r.err = usage_line() + kProg + ": error: " + message + "\n";
  return r;
}

// An integer in the forms a user types: optional blanks, optional sign, decimal digits.
std::optional<long long> parse_int(const std::string& text) {
  std::string t = strip(text);
  size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  // Rejects blank text and a lone sign. The limit of 12 digits keeps std::stoll below from
  // overflowing, so it cannot throw here.
  if (i == t.size() || t.size() - i > 12) return std::nullopt;
  for (size_t j = i; j < t.size(); ++j) {
    if (t[j] < '0' || t[j] > '9') return std::nullopt;
  }
  return std::stoll(t);
}

// ---- sockets -------------------------------------------------------------------------

bool try_connect(const std::string& host, int port, std::chrono::milliseconds timeout) {
  // The cast to uint16_t below would wrap a larger number: 65537 would become port 1.
  if (port <= 0 || port > 65535) return false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool connected = false;
  // Accepts numeric IPv4 addresses only; a name such as "localhost" is not looked up and gives
  // false.
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) == 1) {
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (rc == 0) {
      connected = true;
    } else if (errno == EINPROGRESS) {
      pollfd pfd{fd, POLLOUT, 0};
      // The socket is non-blocking, so this wait is what bounds the attempt. A refused connection
      // also makes the socket writable, hence the look at SO_ERROR before calling it connected.
      if (::poll(&pfd, 1, static_cast<int>(timeout.count())) == 1) {
        int err = 0;
        socklen_t len = sizeof err;
        connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      }
    }
  }
  ::close(fd);
  return connected;
}

std::string local_stamp(const char* format) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // The formatted text must fit in 64 bytes with its terminator; the format used for diagnostics
  // gives 15 characters.
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// Copies a log as UTF-8 text: bytes that are not valid UTF-8 become U+FFFD.
void copy_as_utf8(const fs::path& from, const fs::path& to) {
  std::string bytes = read_file(from.string());
  storage::write_file(to, to_utf8(to_u32(bytes)));
}

// `pid` is text so that "self" works as well as a number. Nothing is returned when the link cannot
// be read, for instance because the process is gone or belongs to another user.
std::optional<std::string> executable_of(const std::string& pid) {
  std::error_code ec;
  fs::path target = fs::read_symlink("/proc/" + pid + "/exe", ec);
  if (ec) return std::nullopt;
  std::string s = target.string();
  // A launcher whose binary was rebuilt while it ran still counts as ours.
  constexpr std::string_view kDeleted = " (deleted)";
  if (ends_with(s, kDeleted)) s.resize(s.size() - kDeleted.size());
  return s;
}

// A file that is already gone or cannot be deleted must not stop a launch or an exit, so the error
// is dropped.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

}  // namespace

fs::path pid_file() {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  // The lookup reports an error when TMPDIR names something that is not a directory.
  if (ec) tmp = "/tmp";
  return tmp / "velmora.pid";
}

fs::path log_dir() { return storage::base_dir() / "logs"; }

ParseResult parse_command_line(const std::vector<std::string>& args) {
  Options options;
  std::vector<std::string> unrecognized;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Prefixes such as "--h" count as well; the length test keeps a bare "--" out. Help wins over
    // unrecognized arguments seen earlier, but not over a usage error, which has already returned.
    if (arg == "-h" || arg == "--help" || (arg.size() > 2 && starts_with("--help", arg))) {
      ParseResult r;
      r.out = help_text();
      return r;
    }
    if (!starts_with(arg, "--") || arg == "--") {
      unrecognized.push_back(arg);
      continue;
    }
    std::string name = arg;
    std::optional<std::string> inline_value;
    if (size_t eq = arg.find('='); eq != std::string::npos) {
      name = arg.substr(0, eq);
      inline_value = arg.substr(eq + 1);
    }
    // "--di" finds just --diagnostics, while "--d" also fits --dev and is reported as ambiguous.
    std::vector<const OptionSpec*> matches;
    for (const OptionSpec& o : kOptions) {
      if (name == o.name) {
        // An exact name replaces prefix matches gathered so far, so an option stays usable even if
        // its name begins another one.
        matches = {&o};
        break;
      }
      if (starts_with(o.name, name)) matches.push_back(&o);
    }
    if (matches.empty()) {
      unrecognized.push_back(arg);
      continue;
    }
    if (matches.size() > 1) {
      std::string names;
      for (const OptionSpec* m : matches) names += (names.empty() ? "" : ", ") + std::string(m->name);
      return usage_error("ambiguous option: " + name + " could match " + names);
    }
    const OptionSpec& opt = *matches.front();
    const std::string opt_name = opt.name;
    if (!opt.metavar) {
      if (inline_value)
        return usage_error("argument " + opt_name + ": ignored explicit argument '" + *inline_value + "'");
      if (opt_name == "--dev") options.dev = true;
      if (opt_name == "--diagnostics") options.diagnostics = true;
      if (opt_name == "--skip-setup") options.skip_setup = true;
      continue;
    }
    std::string value;
    if (inline_value) {
      value = *inline_value;
    } else if (i + 1 < args.size() && !(starts_with(args[i + 1], "--") || args[i + 1] == "-h")) {
      value = args[++i];
    } else {
      return usage_error("argument " + opt_name + ": expected one argument");
    }
    std::optional<long long> port = parse_int(value);
    if (!port) return usage_error("argument " + opt_name + ": invalid int value: '" + value + "'");
    // A port the system cannot bind would only surface 15 seconds later as a start failure.
    if (*port < 1 || *port > 65535)
      return usage_error("argument " + opt_name + ": invalid port value: '" + value + "'");
    // When --port is repeated, the last one counts.
    options.port = static_cast<int>(*port);
  }
  // Reported after the loop so that one message names every unrecognized argument.
  if (!unrecognized.empty()) {
    std::string joined;
    for (const std::string& u : unrecognized) joined += (joined.empty() ? "" : " ") + u;
    return usage_error("unrecognized arguments: " + joined);
  }
  ParseResult r;
  r.options = options;
  return r;
}

void setup_logging() {
  // The directory has to exist before the log file inside it is opened.
  fs::create_directories(log_dir());
  configure_logging(LogLevel::Info, true, (log_dir() / "desktop.log").string());
}

std::string machine_name() {
  utsname u{};
  if (::uname(&u) != 0) return "";
  return u.machine;
}

std::string platform_description() {
  utsname u{};
  if (::uname(&u) != 0) return "";
  return std::string(u.sysname) + "-" + u.release + "-" + u.machine + "-with-glibc" + gnu_get_libc_version();
}

Json diagnostics_record() {
  Json record = Json::object();
  record["app_version"] = version();
  record["platform"] = platform_description();
  record["runtime_version"] = std::string("C++20, GCC ") + __VERSION__ + ", glibc " + gnu_get_libc_version();
  record["machine"] = machine_name();
  record["pid"] = static_cast<int>(::getpid());
  record["log_dir"] = log_dir().string();
  record["home"] = storage::base_dir().parent_path().string();
  return record;
}

fs::path export_diagnostics() {
  Json record = diagnostics_record();
  fs::path dir = log_dir() / "diagnostics";
  fs::create_directories(dir);
  // Taken once, so the record and both log copies carry the same stamp and can be matched up.
  const std::string ts = local_stamp("%Y%m%d-%H%M%S");
  storage::atomic_write_json(dir / ("diag-" + ts + ".json"), record);
  if (fs::path desktop_log = log_dir() / "desktop.log"; fs::exists(desktop_log)) {
    copy_as_utf8(desktop_log, dir / ("desktop-" + ts + ".log"));
  }
  if (fs::path friction = log_dir() / "friction.jsonl"; fs::exists(friction)) {
    copy_as_utf8(friction, dir / ("friction-" + ts + ".jsonl"));
  }
  kLog.info("Diagnostics exported to " + dir.string());
  return dir;
}

// A refused connection and one that gets no answer in time both count as free.
bool is_port_available(int port) { return !try_connect(HOST, port, std::chrono::milliseconds(500)); }

int find_available_port(int start, int attempts) {
  // The end is exclusive: with the defaults, ports 8321 to 8330 are probed. Each probe waits at
  // most half a second, so ten take about five seconds at worst.
  for (int port = start; port < start + attempts; ++port) {
    if (is_port_available(port)) return port;
  }
  throw NoPortError("No available port found in range " + std::to_string(start) + "-" +
                    std::to_string(start + attempts));
}

// Guards against a reused process number: the PID in the file may by now belong to an unrelated
// program. If either executable cannot be read the answer is false, and the caller then sends no
// signal.
bool is_own_instance(int pid) {
  std::optional<std::string> theirs = executable_of(std::to_string(pid));
  std::optional<std::string> ours = executable_of("self");
  return theirs && ours && *theirs == *ours;
}

bool kill_stale_process() {
  const fs::path file = pid_file();
  std::error_code ec;
  if (!fs::exists(file, ec)) return false;

  std::optional<long long> pid;
  try {
    pid = parse_int(read_file(file.string()));
  } catch (const std::exception&) {
    pid = std::nullopt;
  }
  // 0 and negative numbers address process groups, and our own identifier can be left in
  // a file from before a reboot: none of them is an earlier instance to end.
  if (!pid || *pid <= 0 || *pid > INT32_MAX || *pid == ::getpid()) {
    remove_quietly(file);
    return false;
  }
  const pid_t target = static_cast<pid_t>(*pid);
  // Signal 0 delivers nothing; it only tests that the process exists and may be signalled.
  if (::kill(target, 0) != 0 || !is_own_instance(target)) {
    remove_quietly(file);
    return false;
  }
  kLog.info("Killing stale Velmora process (PID " + std::to_string(target) + ")");
  ::kill(target, SIGTERM);
  // The time the earlier instance has to shut down by itself before it is killed outright.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ::kill(target, SIGKILL);
  remove_quietly(file);
  return true;
}

void write_pid() {
  const fs::path file = pid_file();
  fs::create_directories(file.parent_path());
  // Through a rename, so a link planted at the name in a shared temporary directory is
  // replaced rather than followed.
  storage::atomic_write_text(file, std::to_string(::getpid()));
}

// Can be called repeatedly, as a missing file ends it at once. main relies on that: it registers
// this with atexit and also calls it directly, because std::_Exit skips atexit handlers.
void cleanup_pid() {
  const fs::path file = pid_file();
  std::error_code ec;
  if (!fs::exists(file, ec)) return;
  // A newer instance may have ended this one and written its own identifier meanwhile.
  std::string text;
  // An exception must not escape, since one leaving an atexit handler would terminate the process.
  try {
    text = read_file(file.string());
  } catch (const std::exception&) {
    return;
  }
  if (std::optional<long long> pid = parse_int(text); pid && *pid == ::getpid()) remove_quietly(file);
}

// A refused attempt returns at once, giving about five tries a second. The deadline is checked
// between tries, so the last one can overrun it by up to 0.7 seconds. A zero timeout gives false
// without trying.
bool wait_for_server(const std::string& host, int port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::system_clock::now() + timeout;
  while (std::chrono::system_clock::now() < deadline) {
    if (try_connect(host, port, std::chrono::milliseconds(500))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

}  // namespace velmora::desktop
