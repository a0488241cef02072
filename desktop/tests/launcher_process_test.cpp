// The real launcher under xvfb-run: start-up, the window loading the server's page, closing,
// ports, PID files, diagnostics and the first-run setup with fake interpreters.
//
// Closing: SIGTERM (or SIGINT) makes the launcher close its open window through the window
// shell exactly as the window's close button does, which is how these tests close it.
// Each test has its own HOME, TMPDIR (so its own PID file) and application root (with a
// small front end whose files the test watches to see the server serve them to the window).
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstring>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "package_manager.h"
#include "test_support.h"
#include "util/json.h"

using namespace velmora::desktop::testing;
using velmora::Json;

// Runs the built launcher as a child process and judges it from outside, by its captured output,
// exit status, PID file, logs and the front-end files that get opened. The fixture prepares
// directories and environment, a Launcher starts the program and polls it, and an OpenWatch
// notices when the server reads a page. The usual path is to wait for a line on stdout, look up
// the launcher's process id, send SIGTERM and check how it ended. A watch has to exist before the
// launcher starts, because inotify does not report earlier opens.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Owns one child process and its two output files. The kernel hands out an exit status once, so
// wait() and wait_for_output() both store it in m_status and stop calling waitpid() from then on.
class Launcher {
 public:
  // Arguments and environment are built completely before fork(), which leaves the child only a
  // few system calls to make before exec. `env` wins over the inherited environment; `tag` names
  // the output files.
  Launcher(const std::vector<std::string>& args, const std::map<std::string, std::string>& env, const fs::path& out_dir,
           bool with_display, const std::string& tag = "run") {
    // Launchers that share an output directory need different tags, since each start truncates the
    // files of its tag.
    m_out = out_dir / (tag + ".out");
    m_err = out_dir / (tag + ".err");
    std::vector<std::string> argv;
    // -a lets xvfb-run pick a free display number, so several launchers can run side by side. The
    // launcher is then a child of xvfb-run and m_pid is the wrapper; without a display m_pid is
    // the launcher itself.
    if (with_display) argv = {"xvfb-run", "-a", "-s", "-screen 0 1600x1200x24"};
    argv.push_back(VELMORA_LAUNCHER);
    argv.insert(argv.end(), args.begin(), args.end());

    // A map keeps one value per name, so a later assignment replaces the inherited value instead
    // of adding a second entry for the same variable.
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      size_t eq = kv.find('=');
      if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // Without this a launcher started with no display of its own would open its window on the
    // desktop of whoever runs the tests. xvfb-run sets DISPLAY anew for its child.
    merged.erase("DISPLAY");
    // Whether setup is skipped must depend on the test alone, so a value from the surrounding
    // shell is dropped before the test's own entries are applied.
    merged.erase("VELMORA_SKIP_SETUP");
    for (const auto& [k, v] : env) merged[k] = v;
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : merged) env_strings.push_back(k + "=" + v);

    // These hold bare pointers into argv and env_strings, so neither vector may change between
    // here and the exec. Both arrays end with a null pointer, as exec requires.
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : env_strings) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    m_pid = ::fork();
    // The child leads its own process group, so the destructor can reach xvfb-run, its X server
    // and the launcher with one signal. execvpe() looks the program up in the PATH of the test
    // process, not in the one passed along, so a test's fake PATH affects the launcher but not the
    // search for xvfb-run. Status 127 means the exec itself failed.
    if (m_pid == 0) {
      ::setpgid(0, 0);
      int out = ::open(m_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = ::open(m_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::execvpe(cargv[0], cargv.data(), cenv.data());
      ::_exit(127);
    }
  }

  ~Launcher() {
    // A process whose status was already collected is left out, because its id may belong to
    // another process by now. The negative id addresses the whole group, and waitpid() then
    // removes the zombie.
    if (m_pid > 0 && !m_status) {
      ::kill(-m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
  }

  /// The exit status, or nullopt when it has not ended within `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (!m_status) {
      int status;
      if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
        // Death by signal is reported the way shells do: SIGKILL, number 9, gives 137. A normal
        // exit keeps its own status.
        m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      // The deadline is tested after waitpid(), so even a limit of one millisecond looks at the
      // process at least once.
      if (Clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return m_status;
  }

  /// The launcher's own process (a child of xvfb-run, or the process itself).
  pid_t launcher_pid() const {
    std::error_code ec;
    // The links under /proc/<pid>/exe hold resolved paths, so the launcher's path has to be
    // resolved too before the two can be compared.
    const fs::path exe = fs::canonical(VELMORA_LAUNCHER, ec);
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
      for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        std::string name = entry.path().filename();
        // Process directories in /proc have numeric names; the check also keeps std::stoi below
        // from throwing on entries such as "self".
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
        fs::path their_exe = fs::read_symlink(entry.path() / "exe", ec);
        // Reading the link fails for processes of other users and for ones that have just ended;
        // those are passed over.
        if (ec || their_exe != exe) continue;
        pid_t pid = std::stoi(name);
        // Other launchers may run the same executable at this moment, so the match must be this
        // object's child or a direct child of it.
        if (pid == m_pid || parent_of(pid) == m_pid) return pid;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // -1 stands for "not found within 20 seconds". Passed to kill() it would address all processes
    // the user may signal.
    return -1;
  }

  // Searches everything written to stdout so far, so text that appeared before the call counts as
  // well. Returns early once the process has ended, since no more output can follow from it.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(40)) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      if (stdout_text().find(text) != std::string::npos) return true;
      int status;
      if (!m_status && ::waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      // The text may have been written between the read above and the exit, so the file is read
      // once more before giving up.
      if (m_status) return stdout_text().find(text) != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  std::string stdout_text() const { return read_text(m_out); }
  std::string stderr_text() const { return read_text(m_err); }

 private:
  static pid_t parent_of(pid_t pid) {
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    // The second field of stat is the program name in parentheses and may itself contain spaces or
    // parentheses, so parsing starts after the last ')'. For "812 (my (x) app) S 640 ..." the rest
    // is "S 640 ...", which gives state S and parent 640.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream in(stat.substr(close + 2));
    std::string state;
    pid_t ppid = -1;
    in >> state >> ppid;
    return ppid;
  }

  pid_t m_pid = -1;
  std::optional<int> m_status;
  fs::path m_out, m_err;
};

// Reports whether given files were opened, e.g. by the server answering a request.
class OpenWatch {
 public:
  // The files must exist already, because inotify watches an existing file. A failed watch is
  // stored under -1, which no open event carries, so wait_all() then returns false rather than
  // passing.
  explicit OpenWatch(const std::vector<fs::path>& files) : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    for (const fs::path& f : files) m_names[::inotify_add_watch(m_fd, f.c_str(), IN_OPEN)] = f.filename();
  }
  ~OpenWatch() { ::close(m_fd); }

  /// True once every watched file has been opened, within `limit`.
  bool wait_all(std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    // Opens that happened since construction wait in the kernel's queue, so calling this late
    // loses nothing. m_seen holds watch descriptors, so opening one file repeatedly counts once.
    while (m_seen.size() < m_names.size() && Clock::now() < deadline) {
      pollfd pfd{m_fd, POLLIN, 0};
      // The short poll timeout brings the loop back to its deadline check when no event arrives.
      if (::poll(&pfd, 1, 100) <= 0) continue;
      alignas(inotify_event) char buf[4096];
      ssize_t n = ::read(m_fd, buf, sizeof buf);
      // One read can return several events of varying length, so the offset advances by the header
      // plus ev->len. For a watch on a file len is 0, which makes a step of 16 bytes. A failed
      // read gives -1 and skips the loop.
      for (ssize_t off = 0; off < n;) {
        auto* ev = reinterpret_cast<inotify_event*>(buf + off);
        if (ev->mask & IN_OPEN) m_seen.insert(ev->wd);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
    return m_seen.size() == m_names.size();
  }

 private:
  int m_fd;
  std::map<int, std::string> m_names;
  std::set<int> m_seen;
};

// Reduces log text to "logger LEVEL: message", so expectations need no time stamps. Lines in
// another format, such as plain printed text, are dropped; tests that need those search the raw
// output instead.
std::vector<std::string> messages_of(const std::string& log_text) {
  // "2026-12-15 04:29:32,123 [velmora.desktop] INFO: message"
  static const std::regex line(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \[([a-z.]+)\] ([A-Z]+): (.*)$)");
  std::vector<std::string> out;
  std::istringstream in(log_text);
  std::string l;
  while (std::getline(in, l)) {
    std::smatch m;
    if (std::regex_match(l, m, line)) out.push_back(m[1].str() + " " + m[2].str() + ": " + m[3].str());
  }
  return out;
}

// Compares whole lines as messages_of() returns them; a prefix or a part of a line does not match.
bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// `wanted` appear in `lines` in this order (others may come between).
::testing::AssertionResult in_order(const std::vector<std::string>& lines, const std::vector<std::string>& wanted) {
  // The index where the next search starts. With lines A, B, C and wanted B, A, finding B sets it
  // to 2 and A is then not found. A line wanted twice must also occur twice.
  size_t at = 0;
  for (const std::string& w : wanted) {
    auto it = std::find(lines.begin() + static_cast<long>(at), lines.end(), w);
    if (it == lines.end()) return ::testing::AssertionFailure() << "missing or out of order: " << w;
    at = static_cast<size_t>(it - lines.begin()) + 1;
  }
  return ::testing::AssertionSuccess();
}

// Lines that do not parse as JSON are left out, so the size of the result counts valid records
// only.
std::vector<Json> events_in(const fs::path& friction) {
  std::vector<Json> out;
  for (const std::string& l : read_lines(friction)) {
    if (auto j = velmora::parse_json(l)) out.push_back(*j);
  }
  return out;
}

// Gives each test a private application root, home and temporary directory, all below m_root, so
// that PID files, logs and setup records of different tests cannot meet.
class LauncherProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(m_home);
    fs::create_directories(m_tmp);
    // The page names a stylesheet, so a watch on app.css shows that the window really processed
    // the page and did not merely request it.
    write_text(static_dir() / "index.html",
               "<!DOCTYPE html><html><head><link rel=\"stylesheet\" href=\"/assets/app.css\"></head>"
               "<body><h1>Velmora test front end</h1></body></html>");
    write_text(static_dir() / "assets" / "app.css", "body { background: #0f172a; color: #e2e8f0; }\n");
    fs::create_directories(m_fakebin);
    // These stand in for the real interpreters, but only in tests that put m_fakebin at the front
    // of PATH.
    for (const char* name : {"python3", "venv_python"}) {
      fs::copy_file(fs::path(VELMORA_DESKTOP_TEST_DATA) / "fake_python" / name, m_fakebin / name);
    }
  }

  // With skip_setup false the launcher goes through its first-run setup, unless the test passes
  // --skip-setup. The index's entries are applied last, pointing package downloads at the local
  // index.
  std::map<std::string, std::string> env(bool skip_setup = true) const {
    std::map<std::string, std::string> e = {{"HOME", m_home.string()},
                                            {"TMPDIR", m_tmp.string()},
                                            {"VELMORA_APP_ROOT", m_root.path().string()},
                                            {"FAKE_LOG", (m_root.path() / "calls.log").string()}};
    if (skip_setup) e["VELMORA_SKIP_SETUP"] = "1";
    for (const auto& [k, v] : m_index.env()) e[k] = v;
    return e;
  }

  fs::path static_dir() const { return m_root.path() / "backend" / "src" / "api" / "static"; }
  fs::path pid_file() const { return m_tmp / "velmora.pid"; }
  fs::path logs() const { return m_home / ".velmora" / "logs"; }

  // Closes the window the way its close button does and expects a clean end.
  void close_and_expect_clean_exit(Launcher& launcher, pid_t pid) {
    // Rules out the -1 of a failed lookup before the id reaches kill(). An ASSERT here leaves only
    // this helper; the calling test goes on.
    ASSERT_GT(pid, 0);
    // The signal goes to the launcher, not to xvfb-run, so the wrapper stays alive to pass on the
    // exit status that is checked next.
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    // wait() returns an empty optional on a timeout, which is not equal to 0, so a launcher that
    // hangs fails here as well.
    EXPECT_EQ(launcher.wait(std::chrono::seconds(20)), 0) << launcher.stdout_text() << launcher.stderr_text();
    EXPECT_FALSE(fs::exists(pid_file()));
    std::vector<std::string> log = messages_of(launcher.stdout_text());
    EXPECT_TRUE(in_order(log, {"velmora.desktop INFO: Window closing \xE2\x80\x94 shutting down server",
                               "velmora.desktop INFO: Velmora Desktop exiting cleanly"}));
  }

  // Must stay the first member: members are initialized in the order of declaration, and the paths
  // below are built from it. For the same reason it is destroyed last.
  TempDir m_root;
  fs::path m_home = m_root.path() / "home";
  fs::path m_tmp = m_root.path() / "tmp";
  fs::path m_fakebin = m_root.path() / "fakebin";
  // Tests address ports relative to this one, up to m_base + 10.
  const int m_base = unusual_base_port(0);
  LocalPackageIndex m_index{LocalPackageIndex::State::Reachable};
};

}  // namespace

TEST_F(LauncherProcess, WindowShowsTheServersPageAndClosingEndsCleanly) {
  OpenWatch watch({static_dir() / "index.html", static_dir() / "assets" / "app.css"});
  Launcher launcher({"--port", std::to_string(m_base)}, env(), m_root.path(), true);
  const std::string host_port = "127.0.0.1:" + std::to_string(m_base);
  ASSERT_TRUE(launcher.wait_for_output("Server ready on " + host_port))
      << launcher.stdout_text() << launcher.stderr_text();
  // The window asked the server for "/" and then for the stylesheet that page names.
  EXPECT_TRUE(watch.wait_all(std::chrono::seconds(40))) << launcher.stdout_text();

  pid_t pid = launcher.launcher_pid();
  // The comparison is exact, so the PID file holds the digits alone, without a line break.
  EXPECT_EQ(read_text(pid_file()), std::to_string(pid));
  close_and_expect_clean_exit(launcher, pid);

  std::vector<std::string> out = messages_of(launcher.stdout_text());
  EXPECT_TRUE(in_order(out, {"velmora.desktop INFO: Starting Velmora Desktop v0.1.0",
                             "velmora.desktop INFO: Waiting for server on " + host_port + "...",
                             "velmora.desktop INFO: Server ready on " + host_port,
                             "velmora.desktop INFO: Window closing \xE2\x80\x94 shutting down server",
                             "velmora.desktop INFO: Velmora Desktop exiting cleanly"}));
  EXPECT_FALSE(
      contains(out, "velmora.desktop INFO: First-time setup \xE2\x80\x94 installing entity processing packages"));
  // The same lines went to desktop.log.
  std::vector<std::string> file_lines = messages_of(read_text(logs() / "desktop.log"));
  EXPECT_TRUE(in_order(file_lines, {"velmora.desktop INFO: Starting Velmora Desktop v0.1.0",
                                    "velmora.desktop INFO: Velmora Desktop exiting cleanly"}));
  // The rest of the platform line depends on the machine, so only its beginning is compared.
  bool platform_logged = false;
  for (const auto& l : out) platform_logged |= l.rfind("velmora.desktop INFO: Platform: Linux-", 0) == 0;
  EXPECT_TRUE(platform_logged);

  std::vector<Json> events = events_in(logs() / "friction.jsonl");
  ASSERT_EQ(events.size(), 1u) << "no port_conflict for a free port";
  EXPECT_EQ(events[0]["event"], "app_launched");
  EXPECT_EQ(events[0]["version"], "0.1.0");
}

// Two blocked ports in a row show that the search continues past the first busy candidate: with
// m_base and m_base + 1 taken, m_base + 2 must be chosen.
TEST_F(LauncherProcess, TakenPortMovesToTheNextFreeOne) {
  PortBlocker blocker;
  blocker.occupy(m_base);
  blocker.occupy(m_base + 1);
  // The environment does not ask to skip the setup, so this test depends on the --skip-setup
  // option alone.
  auto e = env(false);
  Launcher launcher({"--skip-setup", "--port", std::to_string(m_base)}, e, m_root.path(), true);
  const int chosen = m_base + 2;
  ASSERT_TRUE(launcher.wait_for_output("Server ready on 127.0.0.1:" + std::to_string(chosen)))
      << launcher.stdout_text() << launcher.stderr_text();
  std::vector<std::string> out = messages_of(launcher.stdout_text());
  EXPECT_TRUE(
      in_order(out, {"velmora.desktop WARNING: Port " + std::to_string(m_base) + " in use, finding alternative...",
                     "velmora.desktop INFO: Using port " + std::to_string(chosen)}));
  std::vector<Json> events = events_in(logs() / "friction.jsonl");
  // A changed port adds one record after app_launched, holding both the requested and the actual
  // port.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["event"], "port_conflict");
  EXPECT_EQ(events[1]["requested"], m_base);
  EXPECT_EQ(events[1]["actual"], chosen);
  close_and_expect_clean_exit(launcher, launcher.launcher_pid());
}

TEST_F(LauncherProcess, NoFreePortAmongTheNextTenEndsWithStatusOne) {
  PortBlocker blocker;
  // Blocks the requested port and the ten after it, eleven in all. With a base of 50000 that is
  // 50000 to 50010, and the message names the range 50001-50011: its upper end is exclusive, so
  // 50011 is not tried although nothing blocks it here.
  for (int p = m_base; p <= m_base + 10; ++p) blocker.occupy(p);
  Launcher launcher({"--port", std::to_string(m_base)}, env(), m_root.path(), true);
  EXPECT_EQ(launcher.wait(std::chrono::seconds(60)), 1);
  // Status 1 alone could have other causes, so the message shows that the port search was what
  // failed.
  EXPECT_NE(launcher.stderr_text().find("No available port found in range " + std::to_string(m_base + 1) + "-" +
                                        std::to_string(m_base + 11)),
            std::string::npos)
      << launcher.stderr_text();
  EXPECT_FALSE(fs::exists(pid_file()));
}

// Covers three contents of the PID file: text that is no number, the id of a running launcher, and
// the id of an unrelated live process.
TEST_F(LauncherProcess, StalePidFiles) {
  // Not a number, and a lifecycle log that cannot be written (a directory in its place).
  write_text(pid_file(), "garbage");
  // The launcher has to start even though its lifecycle records cannot be written.
  fs::create_directories(logs() / "friction.jsonl");
  {
    Launcher first({"--port", std::to_string(m_base)}, env(), m_root.path(), true, "first");
    ASSERT_TRUE(first.wait_for_output("Server ready on")) << first.stdout_text() << first.stderr_text();
    pid_t first_pid = first.launcher_pid();
    EXPECT_EQ(read_text(pid_file()), std::to_string(first_pid));

    // A second start ends the first instance before it chooses its port.
    Launcher second({"--port", std::to_string(m_base + 5)}, env(), m_root.path(), true, "second");
    ASSERT_TRUE(second.wait_for_output("Server ready on 127.0.0.1:" + std::to_string(m_base + 5)))
        << second.stdout_text() << second.stderr_text();
    // Each launcher writes to files of its own tag, so the line is looked for in the output of the
    // second one.
    EXPECT_TRUE(
        contains(messages_of(second.stdout_text()),
                 "velmora.desktop INFO: Killing stale Velmora process (PID " + std::to_string(first_pid) + ")"));
    // Any exit status will do, since the test only requires that the earlier instance has ended.
    EXPECT_TRUE(first.wait(std::chrono::seconds(5)).has_value()) << "the earlier instance still runs";
    pid_t second_pid = second.launcher_pid();
    EXPECT_EQ(read_text(pid_file()), std::to_string(second_pid));
    close_and_expect_clean_exit(second, second_pid);
  }

  // A live process that is not a launcher: its file is replaced, the process left alone.
  pid_t foreign = ::fork();
  if (foreign == 0) {
    ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Gives the child time to become /bin/sleep; until its exec it is still a copy of this test
  // program.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  write_text(pid_file(), std::to_string(foreign));
  Launcher third({"--port", std::to_string(m_base + 10)}, env(), m_root.path(), true, "third");
  ASSERT_TRUE(third.wait_for_output("Server ready on")) << third.stdout_text() << third.stderr_text();
  // With WNOHANG, 0 means the child exists and has not changed state. Had it been killed, the call
  // would return its process id.
  EXPECT_EQ(::waitpid(foreign, nullptr, WNOHANG), 0) << "the foreign process was signalled";
  EXPECT_EQ(third.stdout_text().find("Killing stale"), std::string::npos);
  close_and_expect_clean_exit(third, third.launcher_pid());
  ::kill(foreign, SIGKILL);
  ::waitpid(foreign, nullptr, 0);
}

TEST_F(LauncherProcess, DiagnosticsWithAndWithoutLifecycleLog) {
  const fs::path diag_dir = logs() / "diagnostics";
  // Sorting makes positions predictable: "desktop-" comes before "diag-", and "friction-" comes
  // last.
  auto list = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(diag_dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  };
  {
    // Started without a display, so this also shows that exporting diagnostics needs no window.
    Launcher run({"--diagnostics"}, env(), m_root.path(), false, "diag1");
    EXPECT_EQ(run.wait(std::chrono::seconds(20)), 0);
    // Compares from the marker to the end of the output, so the path must be the last thing
    // printed.
    EXPECT_EQ(run.stdout_text().substr(run.stdout_text().find("Diagnostics exported to: ")),
              "Diagnostics exported to: " + diag_dir.string() + "\n");
  }
  std::vector<std::string> names = list();
  // No lifecycle log exists yet, so the export consists of the copied desktop log and the JSON
  // record.
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(desktop-\d{8}-\d{6}\.log)"))) << names[0];
  EXPECT_TRUE(std::regex_match(names[1], std::regex(R"(diag-\d{8}-\d{6}\.json)"))) << names[1];
  EXPECT_FALSE(fs::exists(pid_file()));

  // The record's members and their order, read by the reference JSON reader.
  fs::path script = m_root.path() / "check.py";
  // The hook keeps each object as a list of pairs, so the members are printed in file order. The
  // last assertion reads the raw text, because parsing would hide the two-space indentation.
  write_text(script,
             "import json, sys, platform, os\n"
             "d = json.load(open(sys.argv[1]), object_pairs_hook=lambda p: p)\n"
             "print(' '.join(k for k, _ in d))\n"
             "d = dict(d)\n"
             "assert d['app_version'] == '0.1.0'\n"
             "assert d['machine'] == platform.machine(), d['machine']\n"
             "assert isinstance(d['pid'], int) and d['pid'] > 0\n"
             "assert d['log_dir'] == sys.argv[2], d['log_dir']\n"
             "assert d['home'] == sys.argv[3], d['home']\n"
             "assert d['platform'].startswith('Linux-' + platform.release()), d['platform']\n"
             "assert open(sys.argv[1]).read().startswith('{\\n  \"app_version\"')\n");
  std::string checked;
  {
    // 2>&1 sends Python's assertion messages into `checked`, which the failure output then shows.
    std::string cmd = "/usr/bin/python3 '" + script.string() + "' '" + (diag_dir / names[1]).string() + "' '" +
                      logs().string() + "' '" + m_home.string() + "' 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) checked += buf;
    EXPECT_EQ(::pclose(p), 0) << checked;
  }
  EXPECT_EQ(checked, "app_version platform runtime_version machine pid log_dir home\n");

  // With a lifecycle log holding a byte that is not UTF-8, the copy carries U+FFFD instead.
  write_text(logs() / "friction.jsonl", "{\"event\": \"app_launched\"}\n\xff\xfe broken\n");
  // The file names are only exact to the second, so a second export within the same second would
  // reuse the names of the first and the count below would not reach five.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a new time stamp
  {
    Launcher run({"--diag"}, env(), m_root.path(), false, "diag2");
    EXPECT_EQ(run.wait(std::chrono::seconds(20)), 0);
  }
  names = list();
  // Two files from the first export and three from the second, which now includes the lifecycle
  // log.
  ASSERT_EQ(names.size(), 5u);
  std::string friction_copy;
  for (const auto& n : names) {
    if (n.rfind("friction-", 0) == 0) friction_copy = read_text(diag_dir / n);
  }
  // Each of the two invalid bytes becomes its own U+FFFD, three bytes long in UTF-8; the rest of
  // the text is unchanged.
  EXPECT_EQ(friction_copy, "{\"event\": \"app_launched\"}\n\xEF\xBF\xBD\xEF\xBF\xBD broken\n");
}

TEST_F(LauncherProcess, FailedSetupEndsWithStatusOneWithoutPidFile) {
  auto e = env(false);
  // The fake interpreters come first, while the remaining PATH keeps ordinary tools within reach.
  e["PATH"] = m_fakebin.string() + ":" + std::getenv("PATH");
  e["FAKE_PIP_FAIL"] = "gliner";
  Launcher launcher({"--port", std::to_string(m_base)}, e, m_root.path(), true);
  // The expected text stops at the opening of the command list, because what follows contains
  // paths that differ between runs.
  ASSERT_TRUE(launcher.wait_for_output("Setup failed: Failed to install gliner: Command '[")) << launcher.stdout_text();
  // The failure stays on screen until the user closes the window.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // An empty result means the process is still running and is waiting for the user.
  EXPECT_FALSE(launcher.wait(std::chrono::milliseconds(1)).has_value());
  ::kill(launcher.launcher_pid(), SIGTERM);
  EXPECT_EQ(launcher.wait(std::chrono::seconds(20)), 1);
  // This text is printed without a log prefix, so messages_of() would drop it and the raw output
  // is searched.
  EXPECT_NE(
      launcher.stdout_text().find("\nERROR: Setup failed. Please check your internet connection and try again.\n"),
      std::string::npos);
  std::vector<std::string> out = messages_of(launcher.stdout_text());
  EXPECT_TRUE(
      in_order(out, {"velmora.desktop INFO: First-time setup \xE2\x80\x94 installing entity processing packages",
                     "velmora.packages INFO: [47%] installing \xE2\x80\x94 Installing gliner...",
                     "velmora.desktop ERROR: First-time setup failed \xE2\x80\x94 cannot start"}));
  EXPECT_EQ(launcher.stdout_text().find("Waiting for server"), std::string::npos);
  EXPECT_FALSE(fs::exists(pid_file()));
  // A failed installation must leave no environment behind that a later start could take for a
  // finished one.
  EXPECT_FALSE(fs::exists(m_home / ".velmora" / "packages" / ".venv"));
}

// Takes the same fake interpreters as the failing case but lets them succeed, and expects setup
// and server in one process, one after the other.
TEST_F(LauncherProcess, FirstRunInstallsThenOpensTheMainWindow) {
  auto e = env(false);
  e["PATH"] = m_fakebin.string() + ":" + std::getenv("PATH");
  Launcher launcher({"--port", std::to_string(m_base)}, e, m_root.path(), true);
  ASSERT_TRUE(launcher.wait_for_output("Server ready on", std::chrono::seconds(60)))
      << launcher.stdout_text() << launcher.stderr_text();
  std::vector<std::string> out = messages_of(launcher.stdout_text());
  EXPECT_TRUE(
      in_order(out, {"velmora.desktop INFO: First-time setup \xE2\x80\x94 installing entity processing packages",
                     "velmora.packages INFO: [5%] setup \xE2\x80\x94 Preparing package environment...",
                     "velmora.packages INFO: [79%] installing \xE2\x80\x94 Installing numpy...",
                     "velmora.packages INFO: [100%] done \xE2\x80\x94 Setup complete",
                     "velmora.desktop INFO: Server ready on 127.0.0.1:" + std::to_string(m_base)}));
  close_and_expect_clean_exit(launcher, launcher.launcher_pid());
}

// A new user on a machine without internet access: the first start shows the failure with
// Continue as the default button; Enter (a real key press) opens the main window on the
// running server, and the next start opens it straight away.
TEST_F(LauncherProcess, OfflineFirstStartContinuesWithTheBuiltInEngines) {
  // The key press must reach the launcher's display, so the test runs its own X server instead of
  // xvfb-run, whose display number it would not know. Being declared first, it outlives the
  // launchers below.
  XDisplay display;
  if (!display.ok()) GTEST_SKIP() << "no Xvfb";
  ScopedEnv x_display("DISPLAY", display.display());  // for xdotool
  LocalPackageIndex offline(LocalPackageIndex::State::Unreachable);
  auto e = env(false);
  // Entries with the same names replace those of the reachable index that env() put in.
  for (const auto& [k, v] : offline.env()) e[k] = v;
  // The ScopedEnv above is not enough for the launcher, because Launcher removes the inherited
  // DISPLAY and takes only what is passed here.
  e["DISPLAY"] = display.display();
  // Keeps GTK on X11 even in a Wayland session; otherwise xdotool could not find the window.
  e["GDK_BACKEND"] = "x11";
  const std::string continued = "Continuing without the optional components; the built-in engines will be used";
  {
    OpenWatch watch({static_dir() / "index.html"});
    Launcher launcher({"--port", std::to_string(m_base)}, e, m_root.path(), false, "first");
    ASSERT_TRUE(launcher.wait_for_output("Setup failed: The package index could not be reached"))
        << launcher.stdout_text() << launcher.stderr_text();
    // The page may show the failure a moment after the log line: press Enter until the
    // launcher takes the choice.
    bool chosen = false;
    // The result of xdotool is ignored, since an attempt may come too early. The loop ends as soon
    // as the choice is logged, so no further Enter goes to the main window.
    for (int attempt = 0; attempt < 20 && !chosen; ++attempt) {
      velmora::package_manager::run_command(
          {"/usr/bin/xdotool", "search", "--name", "Setup$", "windowfocus", "key", "Return"}, std::chrono::seconds(30));
      chosen = launcher.wait_for_output(continued, std::chrono::seconds(3));
    }
    ASSERT_TRUE(chosen) << launcher.stdout_text() << launcher.stderr_text();
    ASSERT_TRUE(launcher.wait_for_output("Server ready on 127.0.0.1:" + std::to_string(m_base)))
        << launcher.stdout_text() << launcher.stderr_text();
    EXPECT_TRUE(watch.wait_all(std::chrono::seconds(40))) << "the main window did not load the page";
    EXPECT_TRUE(fs::exists(m_home / ".velmora" / "setup.json"));
    close_and_expect_clean_exit(launcher, launcher.launcher_pid());
  }
  {
    // A new watch is needed, because the first one has already recorded an open of this file.
    OpenWatch watch({static_dir() / "index.html"});
    // Uses the same environment and so the same home directory, where the earlier choice is
    // recorded. The index is still unreachable, so a new attempt to install would show up as a
    // failure.
    Launcher again({"--port", std::to_string(m_base)}, e, m_root.path(), false, "second");
    ASSERT_TRUE(again.wait_for_output("Server ready on")) << again.stdout_text() << again.stderr_text();
    EXPECT_TRUE(watch.wait_all(std::chrono::seconds(40)));
    std::vector<std::string> out = messages_of(again.stdout_text());
    EXPECT_TRUE(contains(out,
                         "velmora.desktop INFO: The optional components were declined earlier; starting with the "
                         "built-in engines"));
    EXPECT_EQ(again.stdout_text().find("First-time setup"), std::string::npos);
    close_and_expect_clean_exit(again, again.launcher_pid());
  }
}

// The System page's way to install the components: the main window's page calls the bridge,
// the setup window runs the (fake) installer, and the page hears the result. This page calls
// it at once and shows which result came by loading a page named after it.
TEST_F(LauncherProcess, MainWindowPageInstallsTheComponents) {
  // The page registers its listener before it calls the bridge, so the result cannot arrive
  // unheard. A result of "installed" leads to /result-installed.html, and the opening of that file
  // is what the test observes.
  write_text(static_dir() / "index.html",
             "<!DOCTYPE html><html><body><script>\n"
             "window.addEventListener('velmora:components', function (e) {\n"
             "  location.href = '/result-' + e.detail.result + '.html';\n"
             "});\n"
             "window.velmora.api.install_components().then(function (r) {\n"
             "  if (!r.started) location.href = '/result-refused.html';\n"
             "});\n"
             "</script></body></html>");
  // Written before the watch is created, which needs an existing file. The other two outcomes have
  // pages as well, but opening them does not satisfy the watch.
  for (const char* name : {"result-installed.html", "result-not_installed.html", "result-refused.html"})
    write_text(static_dir() / name, "<p>done</p>");
  OpenWatch installed({static_dir() / "result-installed.html"});
  // The first-run setup is skipped, so the main window opens without the components and the
  // installation can only come from the page's call.
  auto e = env(true);
  e["PATH"] = m_fakebin.string() + ":" + std::getenv("PATH");
  Launcher launcher({"--port", std::to_string(m_base)}, e, m_root.path(), true);
  ASSERT_TRUE(launcher.wait_for_output("Optional components installed", std::chrono::seconds(90)))
      << launcher.stdout_text() << launcher.stderr_text();
  // The log line proves the installation itself; this proves that the result travelled back
  // through the bridge to the page.
  EXPECT_TRUE(installed.wait_all(std::chrono::seconds(40))) << "the page did not hear of the installation";
  std::vector<std::string> out = messages_of(launcher.stdout_text());
  EXPECT_TRUE(in_order(out, {"velmora.desktop INFO: Server ready on 127.0.0.1:" + std::to_string(m_base),
                             "velmora.desktop INFO: Installing the optional components",
                             "velmora.packages INFO: [100%] done \xE2\x80\x94 Setup complete"}));
  EXPECT_TRUE(fs::exists(m_home / ".velmora" / "packages" / ".venv" / "bin" / "python3"));
  close_and_expect_clean_exit(launcher, launcher.launcher_pid());
}
