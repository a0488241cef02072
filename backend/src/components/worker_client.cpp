#include "components/worker_client.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <thread>

#include "util/log.h"

extern char** environ;

namespace velmora::components {

namespace {

const Logger& logger() {
  static const Logger log("velmora.components");
  return log;
}

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left);
}

std::string seconds_text(std::chrono::milliseconds ms) {
  const double s = static_cast<double>(ms.count()) / 1000.0;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", s);
  return buf;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

/// Writes all bytes to a pipe without letting a closed pipe kill the process with SIGPIPE.
/// Returns 0, or the errno that stopped it (ETIMEDOUT when the deadline passed).
int write_all(int fd, const std::string& data, Clock::time_point deadline) {
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  int err = 0;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      int left = remaining_ms(deadline);
      if (left == 0) {
        err = ETIMEDOUT;
        break;
      }
      int r = ::poll(&p, 1, left);
      if (r < 0 && errno != EINTR) {
        err = errno;
        break;
      }
      if (r == 0) {
        err = ETIMEDOUT;
        break;
      }
      continue;
    }
    err = n < 0 ? errno : EIO;
    break;
  }
  if (err == EPIPE) {
    // Take the pending SIGPIPE off this thread before unblocking it.
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  return err;
}

/// The line the worker writes on its error stream as it takes up each request.
constexpr std::string_view kCallMark = "\x1evelmora-call";

std::string exit_text(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "was killed by signal " + std::to_string(WTERMSIG(status));
  return "ended";
}

}  // namespace

/// One running worker process and its pipes. Standard error is drained by a thread into the
/// debug log, keeping the last lines to explain a death.
struct WorkerClient::Process {
  pid_t pid = -1;
  int in_fd = -1;
  int out_fd = -1;
  std::string out_buf;
  std::thread err_reader;
  std::atomic<bool> stop_reading{false};
  std::mutex tail_mutex;
  std::deque<std::string> tail;
  size_t lines_total = 0;    ///< error lines received so far
  size_t lines_at_call = 0;  ///< lines_total when the worker marked the start of the current call
  bool call_marked = false;  ///< the worker has marked the current call on its error stream

  void mark_call_start() {
    std::lock_guard lock(tail_mutex);
    call_marked = false;
  }

  /// The last non-empty error line the worker wrote while handling the current call. Lines from
  /// before its call mark (download progress of an earlier load, say) say nothing about why it
  /// ended, and may still be in the pipe when the call starts, so only the mark separates them.
  std::string last_error_line() {
    std::lock_guard lock(tail_mutex);
    if (!call_marked) return "";
    size_t fresh = lines_total - lines_at_call;
    for (auto it = tail.rbegin(); it != tail.rend() && fresh > 0; ++it, --fresh) {
      if (!it->empty()) return *it;
    }
    return "";
  }

  void read_errors(int fd) {
    std::string pending;
    char buf[4096];
    for (;;) {
      // Once stopping, take what is already in the pipe but wait no longer: a grandchild may
      // hold the write end open forever.
      const bool stopping = stop_reading.load();
      pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, stopping ? 0 : 200);
      if (r < 0 && errno != EINTR) break;
      if (r == 0 && stopping) break;
      if (r <= 0) continue;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        keep(pending.substr(0, nl));
        pending.erase(0, nl + 1);
      }
    }
    if (!pending.empty()) keep(pending);
    ::close(fd);
  }

  void keep(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::lock_guard lock(tail_mutex);
    if (line == kCallMark) {
      call_marked = true;
      lines_at_call = lines_total;
      return;
    }
    logger().debug("worker: " + line);
    tail.push_back(std::move(line));
    ++lines_total;
    if (tail.size() > 20) tail.pop_front();
  }

  /// Waits for the process to end for up to `wait`, then kills it; returns the exit text.
  std::string reap(std::chrono::milliseconds wait) {
    if (pid <= 0) return "ended";
    int status = 0;
    const auto deadline = Clock::now() + wait;
    for (;;) {
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) break;
      if (r < 0 && errno != EINTR) {
        status = 0;
        break;
      }
      if (Clock::now() >= deadline) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid = -1;
    stop_reading = true;
    if (err_reader.joinable()) err_reader.join();
    close_fd(in_fd);
    close_fd(out_fd);
    return exit_text(status);
  }

  ~Process() {
    if (pid > 0) {
      close_fd(in_fd);
      ::kill(pid, SIGKILL);
      reap(std::chrono::milliseconds(1000));
    }
    stop_reading = true;
    if (err_reader.joinable()) err_reader.join();
    close_fd(in_fd);
    close_fd(out_fd);
  }
};

WorkerClient::WorkerClient(CommandSource source, std::chrono::milliseconds start_timeout)
    : m_source(std::move(source)), m_start_timeout(start_timeout) {}

WorkerClient::~WorkerClient() { stop(); }

int WorkerClient::pid() const {
  std::lock_guard lock(m_mutex);
  return m_process ? m_process->pid : -1;
}

int WorkerClient::starts() const {
  std::lock_guard lock(m_mutex);
  return m_starts;
}

void WorkerClient::stop() {
  std::lock_guard lock(m_mutex);
  if (!m_process) return;
  // A closed input ends the worker's loop; give it a moment before forcing it.
  close_fd(m_process->in_fd);
  m_process->reap(std::chrono::milliseconds(2000));
  m_process.reset();
}

void WorkerClient::kill_locked() {
  if (!m_process) return;
  close_fd(m_process->in_fd);
  if (m_process->pid > 0) ::kill(m_process->pid, SIGKILL);
  m_process->reap(std::chrono::milliseconds(1000));
  m_process.reset();
}

void WorkerClient::start_locked() {
  std::optional<WorkerCommand> cmd = m_source ? m_source() : std::nullopt;
  if (!cmd) throw ComponentError(ErrorKind::NotInstalled, "recognition components are not installed");
  std::error_code ec;
  if (!fs::exists(cmd->script, ec)) {
    throw WorkerFailure("component worker script not found at " + cmd->script.string());
  }

  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) throw WorkerFailure(std::string("pipe: ") + std::strerror(errno));
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    throw WorkerFailure(std::string("pipe: ") + std::strerror(errno));
  }
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]}) ::close(fd);
    throw WorkerFailure(std::string("pipe: ") + std::strerror(errno));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  // Sockets and files of the server must not live on in the worker.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> args = cmd->argv();
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0].c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    throw WorkerFailure("component worker could not be started with " + args[0] + ": " + std::strerror(rc));
  }

  auto process = std::make_unique<Process>();
  process->pid = pid;
  process->in_fd = in_pipe[1];
  process->out_fd = out_pipe[0];
  ::fcntl(process->in_fd, F_SETFL, ::fcntl(process->in_fd, F_GETFL) | O_NONBLOCK);
  const int err_fd = err_pipe[0];
  Process* raw = process.get();
  process->err_reader = std::thread([raw, err_fd] { raw->read_errors(err_fd); });
  m_process = std::move(process);
  ++m_starts;

  std::string line =
      read_line_locked(Clock::now() + m_start_timeout, "component worker did not report ready within " +
                                                           seconds_text(m_start_timeout) + " s and was stopped");
  auto hello = parse_json(line);
  if (!hello || !hello->is_object() || !hello->value("ready", false)) {
    kill_locked();
    throw WorkerFailure("component worker did not start properly");
  }
  logger().info("Component worker started (pid " + std::to_string(pid) + ", Python " +
                hello->value("python", std::string("?")) + ")");
}

std::string WorkerClient::read_line_locked(Clock::time_point deadline, const std::string& late_message) {
  Process& p = *m_process;
  char buf[65536];
  for (;;) {
    size_t nl = p.out_buf.find('\n');
    if (nl != std::string::npos) {
      std::string line = p.out_buf.substr(0, nl);
      p.out_buf.erase(0, nl + 1);
      return line;
    }
    pollfd pfd{p.out_fd, POLLIN, 0};
    int left = remaining_ms(deadline);
    int r = left == 0 ? 0 : ::poll(&pfd, 1, left);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) {
      kill_locked();
      logger().warning(late_message);
      throw WorkerFailure(late_message);
    }
    ssize_t n = r < 0 ? -1 : ::read(p.out_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) {
      p.out_buf.append(buf, static_cast<size_t>(n));
      continue;
    }
    // End of output: the process is gone (or going). Reaping also drains its error stream.
    close_fd(p.in_fd);
    std::string how = p.reap(std::chrono::milliseconds(2000));
    std::string last = p.last_error_line();
    m_process.reset();
    std::string message = "component worker " + how;
    if (!last.empty()) message += " (" + last + ")";
    logger().warning(message);
    throw WorkerFailure(message);
  }
}

Json WorkerClient::call(const std::string& op, const Json& args, std::chrono::milliseconds timeout) {
  std::lock_guard lock(m_mutex);
  if (!m_process) start_locked();

  const long long id = m_next_id++;
  Json request = Json::object();
  request["id"] = id;
  request["op"] = op;
  if (args.is_object()) {
    for (auto it = args.begin(); it != args.end(); ++it) request[it.key()] = it.value();
  }
  const std::string line = dump_json_line(request) + "\n";
  m_process->mark_call_start();
  const auto deadline = Clock::now() + timeout;

  const int err = write_all(m_process->in_fd, line, deadline);
  if (err == ETIMEDOUT) {
    kill_locked();
    throw WorkerFailure("component worker did not take " + op + " within " + seconds_text(timeout) +
                        " s and was stopped");
  }
  if (err != 0) {
    // Most likely it died; reading tells how.
    close_fd(m_process->in_fd);
  }

  std::string reply_line = read_line_locked(
      deadline, "component worker did not answer " + op + " within " + seconds_text(timeout) + " s and was stopped");
  auto reply = parse_json(reply_line);
  if (!reply || !reply->is_object() || !reply->contains("id") || (*reply)["id"] != Json(id)) {
    kill_locked();
    throw WorkerFailure("component worker sent an unreadable reply to " + op);
  }
  if (err != 0) kill_locked();  // answered, but its input is broken: start afresh next time
  if (reply->value("ok", false)) return reply->contains("result") ? (*reply)["result"] : Json::object();

  const std::string kind = reply->value("kind", std::string("failed"));
  const std::string message = reply->value("error", std::string("unknown error"));
  ErrorKind k = ErrorKind::Failed;
  if (kind == "not_installed") k = ErrorKind::NotInstalled;
  if (kind == "not_found") k = ErrorKind::NotFound;
  throw ComponentError(k, message);
}

}  // namespace velmora::components
