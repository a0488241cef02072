// Launcher pieces without a window: command line, ports, the PID file and stale instances,
// diagnostics and the lifecycle event log.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <regex>
#include <thread>

#include "friction_logger.h"
#include "launcher.h"
#include "package_manager.h"
#include "test_support.h"
#include "util/log.h"

using namespace velmora::desktop;
using namespace velmora::desktop::testing;
using velmora::FrictionLogger;
using velmora::Json;

namespace {

// Both the error tests and the help test expect output that starts with this text, so a new option
// has to be added here as well. The trailing newline lets the error line follow directly.
const std::string kUsage = "usage: velmora [-h] [--port PORT] [--dev] [--diagnostics] [--skip-setup]\n";

// With WNOHANG, waitpid returns 0 only while the child is still running, so this works for
// children of the test process alone. If the child has already ended, the call reaps it and its
// exit status is gone for a later waitpid.
bool process_alive(pid_t pid) {
  int status;
  return ::waitpid(pid, &status, WNOHANG) == 0;
}

// The exit of a reaped child: the signal that ended it, or 0.
int reap_signal(pid_t pid) {
  // Starting at 0 means a waitpid that fails reads as "no signal" instead of testing an
  // uninitialised value.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

}  // namespace

TEST(CommandLine, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    int port;
    bool dev, diagnostics, skip_setup;
  };
  // Long options may be shortened while the prefix is unique: "--diag" can only be --diagnostics
  // and "--po" only --port. Blanks around the port number are accepted, so " 8400 " gives 8400.
  const std::vector<Case> cases = {
      {{}, 8321, false, false, false},
      {{"--port", "9000"}, 9000, false, false, false},
      {{"--port=9001", "--dev"}, 9001, true, false, false},
      {{"--diagnostics"}, 8321, false, true, false},
      {{"--diag", "--po", "7000"}, 7000, false, true, false},
      {{"--skip-setup", "--port", " 8400 "}, 8400, false, false, true},
  };
  for (const Case& c : cases) {
    ParseResult r = parse_command_line(c.args);
    // The checks below dereference the options, so a rejected command line has to end the test
    // here.
    ASSERT_TRUE(r.options) << r.err;
    EXPECT_EQ(r.options->port, c.port);
    EXPECT_EQ(r.options->dev, c.dev);
    EXPECT_EQ(r.options->diagnostics, c.diagnostics);
    EXPECT_EQ(r.options->skip_setup, c.skip_setup);
  }
}

TEST(CommandLine, RejectedWithUsageAndStatusTwo) {
  // "80.5" is no integer, while "70000" is one but lies above 65535, the highest port, hence the
  // two different messages. Stray words are gathered into one message, with the valid --dev
  // between them left out.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--port", "abc"}, "argument --port: invalid int value: 'abc'"},
      {{"--port", "80.5"}, "argument --port: invalid int value: '80.5'"},
      {{"--port"}, "argument --port: expected one argument"},
      {{"--port", "70000"}, "argument --port: invalid port value: '70000'"},
      {{"--verbose"}, "unrecognized arguments: --verbose"},
      {{"extra", "--dev", "more"}, "unrecognized arguments: extra more"},
      {{"--d"}, "ambiguous option: --d could match --dev, --diagnostics"},
      {{"--dev=yes"}, "argument --dev: ignored explicit argument 'yes'"},
  };
  for (const auto& [args, message] : cases) {
    ParseResult r = parse_command_line(args);
    EXPECT_FALSE(r.options);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kUsage + "velmora: error: " + message + "\n");
  }
}

TEST(CommandLine, HelpListsEveryOption) {
  // Help yields no options, just as an error does. Only the status, 0 instead of 2, and the stream
  // that carries the text tell the two apart.
  ParseResult r = parse_command_line({"--help"});
  EXPECT_FALSE(r.options);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kUsage +
                       "\nVelmora Desktop\n\noptions:\n"
                       "  -h, --help     show this help message and exit\n"
                       "  --port PORT    Server port\n"
                       "  --dev          Enable reload + dev tools\n"
                       "  --diagnostics  Export diagnostics and exit\n"
                       "  --skip-setup   Start without installing the recognition components\n");
}

TEST(Ports, ProbeAndSearch) {
  const int base = unusual_base_port(0);
  PortBlocker blocker;
  EXPECT_TRUE(is_port_available(base));
  blocker.occupy(base);
  blocker.occupy(base + 1);
  EXPECT_FALSE(is_port_available(base));
  EXPECT_EQ(find_available_port(base, 10), base + 2);
  // Ports base to base + 4 are now held and base + 5 is not. A search of five must still fail,
  // because the count covers base to base + 4 although the message names base + 5 as the end of
  // the range.
  for (int p = base + 2; p < base + 5; ++p) blocker.occupy(p);
  try {
    find_available_port(base, 5);
    FAIL() << "found a port";
  } catch (const NoPortError& e) {
    EXPECT_EQ(std::string(e.what()),
              "No available port found in range " + std::to_string(base) + "-" + std::to_string(base + 5));
  }
}

TEST(Ports, ReadinessWait) {
  const int port = unusual_base_port(1);
  // With nothing listening, the wait has to use up its whole limit before it returns false.
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(wait_for_server(HOST, port, std::chrono::milliseconds(600)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(600));
  // The listener appears 400 ms into the second wait and stays for two seconds, so a polling wait
  // has time to notice it before the port closes again.
  std::thread later([port] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    PortBlocker b;
    b.occupy(port);
    std::this_thread::sleep_for(std::chrono::seconds(2));
  });
  EXPECT_TRUE(wait_for_server(HOST, port, std::chrono::seconds(5)));
  // Destroying a thread that is still joinable terminates the program. The check above is
  // therefore an EXPECT, which lets a failed test reach this join.
  later.join();
}

class PidFile : public ::testing::Test {
 protected:
  // Must stay ahead of m_env, whose initialiser reads its path. Members are destroyed in reverse,
  // so the directory also outlives the variable that points to it.
  TempDir m_tmp;
  ScopedEnv m_env{"TMPDIR", m_tmp.path().string()};
  fs::path file() const { return m_tmp.path() / "velmora.pid"; }
};

TEST_F(PidFile, WrittenAndRemovedOnlyWhileItNamesThisProcess) {
  EXPECT_EQ(pid_file(), file());
  write_pid();
  EXPECT_EQ(read_text(file()), std::to_string(::getpid()));
  cleanup_pid();
  EXPECT_FALSE(fs::exists(file()));
  // A newer instance's file is left alone.
  write_text(file(), "12345");
  cleanup_pid();
  EXPECT_EQ(read_text(file()), "12345");
}

TEST_F(PidFile, FilesThatNameNoEarlierInstanceAreRemovedSilently) {
  EXPECT_FALSE(kill_stale_process());

  // This child has ended and been reaped, so its number should belong to no process.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);

  pid_t foreign = ::fork();
  if (foreign == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let exec replace the image

  // 0 and -1 must be refused before any signal is sent: kill() takes 0 as the caller's own process
  // group and -1 as all processes it may signal. The test's own number is refused too, or the
  // launcher would end itself. The sleep process is alive but runs another executable.
  const std::vector<std::string> contents = {
      "not a number", "", "0", "-1", std::to_string(::getpid()), std::to_string(gone), std::to_string(foreign) + "\n"};
  for (const std::string& text : contents) {
    SCOPED_TRACE(text);
    write_text(file(), text);
    EXPECT_FALSE(kill_stale_process());
    EXPECT_FALSE(fs::exists(file()));
  }
  EXPECT_TRUE(process_alive(foreign)) << "a foreign process was signalled";
  ::kill(foreign, SIGKILL);
  ::waitpid(foreign, nullptr, 0);
}

// A forked child runs this very executable, so it counts as an earlier instance.
TEST_F(PidFile, EarlierInstanceIsTerminatedThenKilled) {
  pid_t polite = ::fork();
  if (polite == 0) {
    ::pause();
    ::_exit(0);
  }
  // Ignores SIGTERM, so only SIGKILL can end it.
  pid_t stubborn = ::fork();
  if (stubborn == 0) {
    ::signal(SIGTERM, SIG_IGN);
    while (true) ::pause();
  }
  // Gives the second child time to install SIG_IGN. A SIGTERM that came earlier would end it by
  // the default action and spoil the escalation check.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(is_own_instance(polite));

  write_text(file(), std::to_string(polite));
  EXPECT_TRUE(kill_stale_process());
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(reap_signal(polite), SIGTERM);

  write_text(file(), " " + std::to_string(stubborn) + "\n");
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(kill_stale_process());
  // Shows that SIGTERM is given close to a second to work before SIGKILL follows.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(950));
  EXPECT_EQ(reap_signal(stubborn), SIGKILL);
}

TEST(FrictionLog, RecordsInCallOrderAsJsonLines) {
  TempDir dir;
  fs::path path = dir.path() / "nested" / "friction.jsonl";
  FrictionLogger log(path);
  log.app_launched();
  log.feature_used("pdf_split");
  log.error_encountered("export", "disk full \xC3\xA9");
  log.server_start_failed(8321, "Timeout after 15s");
  log.port_conflict(8321, 8322);

  // The fraction is optional, so a timestamp without microseconds passes too. The offset must be
  // +00:00, which is UTC.
  const std::regex ts("\\{\"ts\": \"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d{6})?\\+00:00\", ");
  const std::vector<std::string> tails = {
      "\"event\": \"app_launched\", \"version\": \"0.1.0\"}",
      "\"event\": \"feature_used\", \"feature\": \"pdf_split\"}",
      "\"event\": \"error_encountered\", \"context\": \"export\", \"error\": \"disk full \\u00e9\"}",
      "\"event\": \"server_start_failed\", \"port\": 8321, \"error\": \"Timeout after 15s\"}",
      "\"event\": \"port_conflict\", \"requested\": 8321, \"actual\": 8322}",
  };
  std::vector<std::string> lines = read_lines(path);
  ASSERT_EQ(lines.size(), tails.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    // regex_search accepts a match anywhere in the line, so the position check ties it to the
    // start. The rest of the line is then compared as exact text, which fixes key order and
    // spacing.
    ASSERT_TRUE(std::regex_search(lines[i], m, ts) && m.position(0) == 0) << lines[i];
    EXPECT_EQ(lines[i].substr(m.length(0)), tails[i]);
  }
  std::vector<Json> records = log.read_all();
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[4]["actual"], 8322);
  EXPECT_EQ(records[2]["error"], "disk full \xC3\xA9");
}

TEST(FrictionLog, ReadingSkipsBlankAndBrokenLinesAndWritingNeverThrows) {
  TempDir dir;
  EXPECT_TRUE(FrictionLogger(dir.path() / "missing.jsonl").read_all().empty());
  fs::path path = dir.path() / "f.jsonl";
  // Five lines: a record, an empty one, one of blanks, one of broken JSON and a record padded with
  // blanks. Only the two records come back.
  write_text(path, "{\"event\": \"a\"}\n\n   \n{broken\n  {\"event\": \"b\"}  \n");
  std::vector<Json> records = FrictionLogger(path).read_all();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1]["event"], "b");

  // A directory that cannot exist: its parent is a file.
  write_text(dir.path() / "blocker", "x");
  FrictionLogger broken(dir.path() / "blocker" / "logs" / "friction.jsonl");
  EXPECT_NO_THROW(broken.app_launched());
  EXPECT_NO_THROW(broken.port_conflict(1, 2));
  EXPECT_TRUE(broken.read_all().empty());
}

TEST(FrictionLog, DefaultsToTheLauncherLogDirectory) {
  TempDir home;
  // HOME has to be set before the logger is built, since the default path is derived from it.
  ScopedEnv env("HOME", home.path().string());
  FrictionLogger log;
  EXPECT_EQ(log.path(), home.path() / ".velmora" / "logs" / "friction.jsonl");
  EXPECT_EQ(log_dir(), home.path() / ".velmora" / "logs");
}
