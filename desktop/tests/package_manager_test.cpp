// The first-run installer against fake interpreters: progress texts and percents, the
// commands it runs, every failure text, and the import check against a real interpreter.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <cstdio>

#include "package_manager.h"
#include "test_support.h"
#include "util/log.h"

namespace pm = velmora::package_manager;
using namespace velmora::desktop::testing;

namespace {

// Runs python3 (the reference) and returns its standard output without the final newline.
std::string python_says(const std::string& code, const std::vector<std::string>& args = {}) {
  // After -c and its code, Python places the remaining arguments in sys.argv from index 1 on,
  // which is why the snippets read sys.argv[1:].
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", code};
  argv.insert(argv.end(), args.begin(), args.end());
  pm::CommandResult r = pm::run_command(argv, std::chrono::seconds(30), pm::CaptureOutput::Yes);
  EXPECT_EQ(r.status, 0);
  // Drops only the newline that print adds. Others in the text stay, so a comparison with an error
  // message remains exact.
  if (!r.output.empty() && r.output.back() == '\n') r.output.pop_back();
  return r.output;
}

// Runs the installer in a private home directory. HOME decides where the environment is created,
// the search path leads to the fake interpreters, and the calls they log are read back through
// calls().
class FakeInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(m_bin);
    for (const char* name : {"python3", "venv_python"}) {
      fs::copy_file(fs::path(VELMORA_DESKTOP_TEST_DATA) / "fake_python" / name, m_bin / name);
    }
  }

  // Returns the progress seen up to the end or up to the failure. The error is written only when a
  // SetupError is thrown, so a fresh optional that stays empty means success. Other exceptions
  // pass through and fail the test.
  std::vector<pm::SetupProgress> install(std::optional<std::string>* error = nullptr) {
    std::vector<pm::SetupProgress> seen;
    try {
      pm::install_packages([&](const pm::SetupProgress& p) { seen.push_back(p); }, search());
    } catch (const pm::SetupError& e) {
      if (error) *error = e.what();
    }
    return seen;
  }

  // Only the fake directory is searched and the fallback list is emptied. Otherwise a test that
  // removes the fake python3 could pick up the machine's own interpreter.
  pm::InterpreterSearch search() const {
    pm::InterpreterSearch s;
    s.search_path = m_bin.string();
    s.fallbacks = {};
    return s;
  }

  std::vector<std::string> calls() const { return read_lines(m_log); }
  fs::path venv() const { return m_home.path() / ".velmora" / "packages" / ".venv"; }

  // Declared first because the paths and variables below are built from it. A member moved above
  // it would read a directory that is not constructed yet.
  TempDir m_home;
  fs::path m_bin = m_home.path() / "fakebin";
  fs::path m_log = m_home.path() / "calls.log";
  ScopedEnv m_env_home{"HOME", m_home.path().string()};
  ScopedEnv m_env_log{"FAKE_LOG", m_log.string()};
  ScopedEnv m_env_fail{"FAKE_PIP_FAIL", std::nullopt};
  ScopedEnv m_env_venv_fail{"FAKE_VENV_FAIL", std::nullopt};
  LocalPackageIndex m_index{LocalPackageIndex::State::Reachable};
};

// The expected log line of one pip run: the arguments joined by "|", with the requirement's
// options ahead of the requirement itself.
std::string pip_call(const std::string& tail) {
  return "venv_python|-m|pip|install|--disable-pip-version-check|--quiet|" + tail;
}

}  // namespace

TEST(RequirementText, LabelsAndInstallArguments) {
  struct Case {
    std::string requirement, label;
    std::vector<std::string> options;
    std::string install_target;  ///< what pip is given once the options are split off
  };
  // The label ends at the first blank or version operator, while the install target keeps the
  // version and inner blanks, as in "gliner >0.2". For "pkg==1.0 --no-deps --index-url URL" the
  // label is pkg, the options are the three words from --no-deps on, and pip is given pkg==1.0. A
  // leading blank leaves the label empty but is trimmed from the target.
  const std::vector<Case> cases = {
      {"torch --index-url https://download.pytorch.org/whl/cpu",
       "torch",
       {"--index-url", "https://download.pytorch.org/whl/cpu"},
       "torch"},
      {"spacy>=3.7,<4", "spacy", {}, "spacy>=3.7,<4"},
      {"en_core_web_sm @ https://example.invalid/m.whl",
       "en_core_web_sm",
       {},
       "en_core_web_sm @ https://example.invalid/m.whl"},
      {"numpy<2", "numpy", {}, "numpy<2"},
      {"pkg==1.0 --no-deps --index-url URL", "pkg", {"--no-deps", "--index-url", "URL"}, "pkg==1.0"},
      {"gliner >0.2", "gliner", {}, "gliner >0.2"},
      {" leading-blank", "", {}, "leading-blank"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requirement);
    EXPECT_EQ(pm::requirement_label(c.requirement), c.label);
    pm::ParsedRequirement parsed = pm::parse_requirement(c.requirement);
    EXPECT_EQ(parsed.options, c.options);
    EXPECT_EQ(parsed.requirement, c.install_target);
  }
}

TEST(RequirementText, SevenRequirementsInInstallOrder) {
  std::vector<std::string> labels;
  // The order counts beyond this test: the progress texts, the percents and the number of calls
  // made before gliner fails are all written out for it further down.
  for (const std::string& r : pm::REQUIRED_PACKAGES) labels.push_back(pm::requirement_label(r));
  EXPECT_EQ(labels, (std::vector<std::string>{"torch", "spacy", "en_core_web_sm", "gliner", "easyocr", "transformers",
                                              "numpy"}));
  EXPECT_EQ(pm::REQUIRED_PACKAGES[1], "spacy>=3.7,<4");
  EXPECT_NE(pm::REQUIRED_PACKAGES[2].find("en_core_web_sm @ https://"), std::string::npos);
  EXPECT_NE(pm::REQUIRED_PACKAGES[2].find("3.8.0"), std::string::npos);
  EXPECT_EQ(pm::REQUIRED_PACKAGES[3], "gliner>=0.2,<1");
  EXPECT_EQ(pm::REQUIRED_PACKAGES[4], "easyocr>=1.7,<2");
  EXPECT_EQ(pm::REQUIRED_PACKAGES[5], "transformers>=4.38,<4.44");
  EXPECT_EQ(pm::REQUIRED_PACKAGES[6], "numpy<2");
}

TEST(Commands, FailureTextsMatchTheReferenceInterpreter) {
  // The shell takes the two words after "exit 3" as $0 and $1, so they change nothing in the run.
  // They are there for the message, which has to quote an apostrophe, double quotes and a
  // backslash the way Python's repr does.
  const std::vector<std::string> argv = {"/bin/sh", "-c", "exit 3", "it's \"q\"", "back\\slash"};
  try {
    pm::check_command(argv, std::chrono::seconds(10));
    FAIL() << "no failure";
  } catch (const pm::CommandFailed& e) {
    std::string expected = python_says(
        "import subprocess, sys\n"
        "print(subprocess.CalledProcessError(3, sys.argv[1:]))",
        argv);
    EXPECT_EQ(e.what(), expected);
  }
  try {
    // The shell kills itself, so there is no exit status to report. The expected text comes from
    // the negative signal number, -9, which Python words differently from a non-zero exit.
    pm::check_command({"/bin/sh", "-c", "kill -9 $$"}, std::chrono::seconds(10));
    FAIL() << "no failure";
  } catch (const pm::CommandFailed& e) {
    EXPECT_EQ(e.what(), python_says("import subprocess\n"
                                    "print(subprocess.CalledProcessError(-9, ['/bin/sh', '-c', 'kill -9 $$']))"));
  }
}

// The shell starts a background child and waits for it. If only the shell were killed at the
// limit, the child would live on and create the marker.
TEST(Commands, TimeLimitKillsTheWholeGroup) {
  TempDir dir;
  fs::path marker = dir.path() / "survived";
  // The shell's child would create the marker after the limit if it were left running.
  std::vector<std::string> argv = {"/bin/sh", "-c", "(sleep 2; touch '" + marker.string() + "') & wait"};
  try {
    pm::run_command(argv, std::chrono::milliseconds(300));
    FAIL() << "no time-out";
  } catch (const pm::CommandTimeout& e) {
    // The limit of 300 ms has to appear in seconds, as 0.3, to match Python's text.
    EXPECT_EQ(e.what(), python_says("import subprocess, sys\n"
                                    "print(subprocess.TimeoutExpired(sys.argv[1:], 0.3))",
                                    argv));
  }
  ::usleep(2500 * 1000);
  // About 2.8 seconds have passed since the start, 0.3 until the limit and 2.5 asleep, while the
  // child needed only 2 to create the marker.
  EXPECT_FALSE(fs::exists(marker));
}

TEST(Commands, MissingProgramAndCapturedOutput) {
  try {
    pm::run_command({"/nonexistent/python3", "-V"}, std::chrono::seconds(5));
    FAIL() << "started a missing program";
  } catch (const std::runtime_error& e) {
    // A program that cannot be started has to be reported as an exception with Python's wording
    // for the error, not as an exit status of the child.
    EXPECT_STREQ(e.what(), "[Errno 2] No such file or directory: '/nonexistent/python3'");
  }
  pm::CommandResult r =
      pm::run_command({"/bin/sh", "-c", "printf 'a\\nb'; exit 4"}, std::chrono::seconds(5), pm::CaptureOutput::Yes);
  // run_command hands a non-zero status back to its caller, whereas check_command turns one into
  // CommandFailed.
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.output, "a\nb");
}

TEST(Environment, PackageDirectoryIsTheLastLibEntryWithSitePackages) {
  TempDir dir;
  fs::create_directories(dir.path() / "lib" / "python3.9" / "site-packages");
  fs::create_directories(dir.path() / "lib" / "python3.11" / "site-packages");
  // Sorts after both Python directories but holds no site-packages, so it must be passed over.
  fs::create_directories(dir.path() / "lib" / "zz-empty");
  // "python3.9" sorts after "python3.11" as text.
  EXPECT_EQ(pm::site_packages_dir(dir.path()), dir.path() / "lib" / "python3.9" / "site-packages");
  // With no bin directory there is no interpreter. A lone "python" is accepted next, and "python3"
  // takes precedence as soon as it exists.
  EXPECT_EQ(pm::venv_python(dir.path()), std::nullopt);
  write_executable(dir.path() / "bin" / "python", "#!/bin/sh\n");
  EXPECT_EQ(pm::venv_python(dir.path()), dir.path() / "bin" / "python");
  write_executable(dir.path() / "bin" / "python3", "#!/bin/sh\n");
  EXPECT_EQ(pm::venv_python(dir.path()), dir.path() / "bin" / "python3");
}

TEST_F(FakeInstall, ReportsEveryStepAndInstallsEachRequirementAlone) {
  std::optional<std::string> error;
  std::vector<pm::SetupProgress> seen = install(&error);
  ASSERT_FALSE(error) << *error;

  std::vector<std::tuple<std::string, std::string, int, bool>> got;
  for (const auto& p : seen) {
    EXPECT_FALSE(p.error);
    got.emplace_back(p.stage, p.detail, p.percent, p.done);
  }
  // The install percents fit 15 + i * 75 / 7 rounded down: spacy, with i = 1, gives 15 + 10 = 25
  // and numpy, with i = 6, gives 15 + 64 = 79. Adding a requirement shifts them. The final text is
  // reported twice, and only the second report has done set, so a listener has to go by that flag
  // and not by the stage.
  const std::vector<std::tuple<std::string, std::string, int, bool>> expected = {
      {"setup", "Preparing package environment...", 5, false},
      {"setup", "Environment ready, installing packages...", 10, false},
      {"installing", "Installing torch...", 15, false},
      {"installing", "Installing spacy...", 25, false},
      {"installing", "Installing en_core_web_sm...", 36, false},
      {"installing", "Installing gliner...", 47, false},
      {"installing", "Installing easyocr...", 57, false},
      {"installing", "Installing transformers...", 68, false},
      {"installing", "Installing numpy...", 79, false},
      {"done", "Setup complete", 100, false},
      {"done", "Setup complete", 100, true},
  };
  EXPECT_EQ(got, expected);

  std::vector<std::string> log = calls();
  // One call creates the environment and seven install a requirement each.
  ASSERT_EQ(log.size(), 8u);
  EXPECT_EQ(log[0], "python3|-m|venv|" + venv().string());
  fs::path py = venv() / "bin" / "python3";
  // The creation of the environment is log[0], so requirement i is found at log[i + 1].
  for (size_t i = 0; i < pm::REQUIRED_PACKAGES.size(); ++i) {
    pm::ParsedRequirement parsed = pm::parse_requirement(pm::REQUIRED_PACKAGES[i]);
    std::string tail;
    for (const auto& o : parsed.options) tail += o + "|";
    EXPECT_EQ(log[i + 1], pip_call(tail + parsed.requirement));
  }
  // The loop builds its expectation with parse_requirement, the parser the requirement tests
  // cover. This line is spelled out so that one call with options is also checked independently of
  // it.
  EXPECT_EQ(log[1], pip_call("--index-url|https://download.pytorch.org/whl/cpu|torch"));
  EXPECT_TRUE(pm::packages_installed());
}

TEST_F(FakeInstall, FailingRequirementStopsTheInstallation) {
  ScopedEnv fail("FAKE_PIP_FAIL", "gliner");
  std::optional<std::string> error;
  std::vector<pm::SetupProgress> seen = install(&error);
  fs::path py = venv() / "bin" / "python3";
  // Only the last argument needs care: the whole requirement, version bounds included, is a single
  // quoted word, while the text in front uses the bare label.
  const std::string expected = "Failed to install gliner: Command '['" + py.string() +
                               "', '-m', 'pip', 'install', '--disable-pip-version-check', '--quiet', "
                               "'gliner>=0.2,<1']' returned non-zero exit status 1.";
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, expected);
  ASSERT_FALSE(seen.empty());
  // A failure arrives as one more report that carries only the error. Stage and detail are empty,
  // percent falls back to 0 and done stays false, so a listener must look at the error first.
  const pm::SetupProgress& last = seen.back();
  EXPECT_EQ(last.error, expected);
  EXPECT_EQ(last.stage, "");
  EXPECT_EQ(last.detail, "");
  EXPECT_EQ(last.percent, 0);
  EXPECT_FALSE(last.done);
  EXPECT_EQ(seen[seen.size() - 2].detail, "Installing gliner...");
  // easyocr and the rest were never attempted.
  std::vector<std::string> log = calls();
  // The creation of the environment, then torch, spacy, en_core_web_sm and gliner.
  ASSERT_EQ(log.size(), 5u);
  EXPECT_NE(log.back().find("gliner>=0.2,<1"), std::string::npos);
  EXPECT_FALSE(pm::packages_installed());
  // The half-installed environment is gone; the packages directory stays.
  EXPECT_FALSE(fs::exists(venv()));
  EXPECT_TRUE(fs::is_directory(venv().parent_path()));
}

TEST_F(FakeInstall, AnEnvironmentThatExistsIsUsedWithoutCreation) {
  // Made by the fake machine interpreter, the way a creation by an earlier run would.
  pm::run_command({(m_bin / "python3").string(), "-m", "venv", venv().string()}, std::chrono::seconds(10));
  // The creation above was logged as well. Removing the log leaves only the calls made by the
  // installer.
  fs::remove(m_log);
  std::optional<std::string> error;
  install(&error);
  EXPECT_FALSE(error);
  std::vector<std::string> log = calls();
  // Seven pip calls and no venv call: an environment directory that is already there skips the
  // creation but not the installation.
  ASSERT_EQ(log.size(), 7u);
  for (const std::string& line : log) EXPECT_EQ(line.rfind("venv_python|-m|pip|install|", 0), 0u) << line;
}

TEST_F(FakeInstall, UnreachableIndexFailsBeforeAnythingIsCreated) {
  // Takes the place of the fixture's reachable index for this test, as the port in the expected
  // message shows.
  LocalPackageIndex offline(LocalPackageIndex::State::Unreachable);
  std::optional<std::string> error;
  std::vector<pm::SetupProgress> seen = install(&error);
  const std::string expected =
      "The package index could not be reached (127.0.0.1:" + std::to_string(offline.port()) + "): connection refused";
  EXPECT_EQ(error, expected);
  // The first step is announced before the index is checked, so the listener sees that report and
  // then the failure.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].detail, "Preparing package environment...");
  EXPECT_EQ(seen[1].error, expected);
  EXPECT_TRUE(calls().empty()) << "no interpreter was run";
  EXPECT_FALSE(fs::exists(venv()));
}

TEST_F(FakeInstall, FailureTextsOfTheEnvironment) {
  struct Case {
    const char* name;
    // Puts the one fault of the case in place after the common reset, so it must not rely on what
    // an earlier case left behind.
    std::function<void()> arrange;
    std::function<std::string()> expected;
  };
  // In the last case the lib directory alone makes the environment exist. Creation is then skipped
  // and the search for its interpreter is what fails.
  std::vector<Case> cases = {
      {"creation fails", [&] { ::setenv("FAKE_VENV_FAIL", "1", 1); },
       [&] {
         return "Failed to create package environment: Command '['" + (m_bin / "python3").string() +
                "', '-m', 'venv', '" + venv().string() + "']' returned non-zero exit status 1.";
       }},
      {"no machine interpreter", [&] { fs::remove(m_bin / "python3"); }, [] { return pm::python_not_found_message(); }},
      {"environment without interpreter", [&] { fs::create_directories(venv() / "lib"); },
       [&] { return "Venv Python not found at " + (venv() / "bin").string(); }},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the previous case: its environment, the python3 it may have removed and the creation
    // failure it may have switched on. Without this, one case's fault would decide the result of
    // the next.
    fs::remove_all(m_home.path() / ".velmora");
    fs::copy_file(fs::path(VELMORA_DESKTOP_TEST_DATA) / "fake_python" / "python3", m_bin / "python3",
                  fs::copy_options::overwrite_existing);
    ::unsetenv("FAKE_VENV_FAIL");
    c.arrange();
    std::optional<std::string> error;
    std::vector<pm::SetupProgress> seen = install(&error);
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, c.expected());
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().error, c.expected());
    // The packages directory is there after all three failures, so a later attempt finds it in
    // place.
    EXPECT_TRUE(fs::is_directory(m_home.path() / ".velmora" / "packages"));
  }
  EXPECT_NE(pm::python_not_found_message().find("Python 3 is required for first-time setup"), std::string::npos);
  EXPECT_NE(pm::python_not_found_message().find("xcode-select --install"), std::string::npos);
  EXPECT_NE(pm::python_not_found_message().find("relaunch Velmora"), std::string::npos);
}

// A real interpreter decides what imports: a module missing or failing while it loads
// counts as not installed, and the first such module (in spacy, gliner, easyocr order) is
// the one logged.
TEST(ImportCheck, RealInterpreterImportsFakeModules) {
  TempDir home;
  ScopedEnv env_home("HOME", home.path().string());
  fs::path venv = home.path() / ".velmora" / "packages" / ".venv";
  // The modules are written by hand below, so the environment needs no pip.
  pm::CommandResult made =
      pm::run_command({"/usr/bin/python3", "-m", "venv", "--without-pip", venv.string()}, std::chrono::seconds(60));
  ASSERT_EQ(made.status, 0);
  std::optional<fs::path> site = pm::site_packages_dir(venv);
  ASSERT_TRUE(site);
  fs::path log_file = home.path() / "debug.log";
  velmora::configure_logging(velmora::LogLevel::Debug, false, log_file.string());

  write_text(*site / "spacy" / "__init__.py", "");
  // A module that prints while it loads must still count as installed, so its output may not be
  // mistaken for the result of the check.
  write_text(*site / "gliner.py", "print('loading gliner')\n");
  EXPECT_FALSE(pm::packages_installed());
  // This file exists but raises when it is imported. The check therefore has to import the modules
  // and not merely look for their files.
  write_text(*site / "easyocr.py", "raise ImportError('broken build')\n");
  EXPECT_FALSE(pm::packages_installed());
  write_text(*site / "easyocr.py", "");
  EXPECT_TRUE(pm::packages_installed());
  // With gliner and easyocr intact, the missing spacy is now the first failure and the one that is
  // logged.
  fs::remove_all(*site / "spacy");
  EXPECT_FALSE(pm::packages_installed());

  velmora::configure_logging(velmora::LogLevel::Info, false, "", true);
  std::vector<std::string> lines = read_lines(log_file);
  std::vector<std::string> messages;
  for (const std::string& l : lines) {
    // Keeps only the debug lines of the package logger. The 7 is the length of "DEBUG: ", which
    // leaves the bare message.
    if (l.find("[velmora.packages] DEBUG: ") != std::string::npos) messages.push_back(l.substr(l.find("DEBUG: ") + 7));
  }
  // One message for each of the three failed checks, in order. The check that succeeded in between
  // adds none.
  EXPECT_EQ(messages, (std::vector<std::string>{"Package easyocr not importable", "Package easyocr not importable",
                                                "Package spacy not importable"}));
}

// Where the reachability check connects: the index pip would use and the proxy in front of it.
TEST(PackageIndex, AddressAndProxyAsPipChoosesThem) {
  // pip also reads machine-wide files, which a private HOME does not hide. An index or proxy set
  // there would change the expected defaults, so the test is skipped.
  for (const char* machine_file : {"/etc/pip.conf", "/etc/xdg/pip/pip.conf"}) {
    const std::string text = read_text(machine_file);
    if (text.find("index") != std::string::npos || text.find("proxy") != std::string::npos)
      GTEST_SKIP() << machine_file << " sets an index or proxy of its own";
  }
  TempDir home;
  ScopedEnv env_home("HOME", home.path().string());
  ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  LocalPackageIndex cleared(LocalPackageIndex::State::Unreachable);  // sets aside the caller's settings
  // These come after the object above so that they replace what it may have set, and they are
  // destroyed before it, in reverse order.
  ScopedEnv no_index("PIP_INDEX_URL", std::nullopt);
  ScopedEnv files_on("PIP_CONFIG_FILE", std::nullopt);
  ScopedEnv no_bypass("no_proxy", std::nullopt);
  ScopedEnv no_bypass_upper("NO_PROXY", std::nullopt);
  const fs::path user_conf = home.path() / ".config" / "pip" / "pip.conf";
  const fs::path extra_conf = home.path() / "extra.conf";

  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string user_file, extra_file;
    // The target is the host and port to connect to: the proxy if one applies, otherwise the index
    // itself.
    std::string url, target;
  };
  const std::vector<Case> cases = {
      {"default", {}, "", "", "https://pypi.org/simple/", "pypi.org:443"},
      {"environment",
       {{"PIP_INDEX_URL", "http://mirror.example:8080/simple"}},
       "[global]\nindex-url = https://x/\n",
       "",
       "http://mirror.example:8080/simple",
       "mirror.example:8080"},
      {"user file, install over global",
       {},
       "[install]\nindex_url=https://b.example/s\n[global]\nindex-url = https://a.example/s\n",
       "",
       "https://b.example/s",
       "b.example:443"},
      {"PIP_CONFIG_FILE over the user file",
       {{"PIP_CONFIG_FILE", extra_conf.string()}},
       "[global]\nindex-url = https://a.example/s\n",
       "[global]\nindex-url = https://user:pw@C.example:4443/s\n",
       "https://user:pw@C.example:4443/s",
       "c.example:4443"},
      {"files turned off",
       {{"PIP_CONFIG_FILE", "/dev/null"}},
       "[global]\nindex-url = https://a.example/s\n",
       "",
       "https://pypi.org/simple/",
       "pypi.org:443"},
      {"https proxy",
       {{"https_proxy", "http://proxy.corp:3128"}},
       "",
       "",
       "https://pypi.org/simple/",
       "proxy.corp:3128"},
      {"proxy without scheme or port",
       {{"HTTPS_PROXY", "proxy.corp"}},
       "",
       "",
       "https://pypi.org/simple/",
       "proxy.corp:80"},
      {"http index takes the http proxy",
       {{"PIP_INDEX_URL", "http://[::1]:9/simple"}, {"https_proxy", "http://p:1"}, {"http_proxy", "http://q:2"}},
       "",
       "",
       "http://[::1]:9/simple",
       "q:2"},
      {"no_proxy suffix",
       {{"https_proxy", "http://proxy.corp:3128"}, {"no_proxy", "localhost, .pypi.org"}},
       "",
       "",
       "https://pypi.org/simple/",
       "pypi.org:443"},
      {"no_proxy other port",
       {{"https_proxy", "http://proxy.corp:3128"}, {"no_proxy", "pypi.org:80"}},
       "",
       "",
       "https://pypi.org/simple/",
       "proxy.corp:3128"},
      {"pip's own proxy wins over no_proxy",
       {{"PIP_PROXY", "http://pp:8"}, {"no_proxy", "*"}},
       "",
       "",
       "https://pypi.org/simple/",
       "pp:8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Files from the previous case would otherwise be read in a case that names none.
    fs::remove(user_conf);
    fs::remove(extra_conf);
    if (!c.user_file.empty()) write_text(user_conf, c.user_file);
    if (!c.extra_file.empty()) write_text(extra_conf, c.extra_file);
    // Lives for one pass of the loop, so a case's variables are gone before the next one starts.
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [k, v] : c.env) env.push_back(std::make_unique<ScopedEnv>(k, v));
    EXPECT_EQ(pm::package_index_url(), c.url);
    EXPECT_EQ(pm::index_connection_target(pm::package_index_url()), c.target);
  }
  // An address without a host leaves nothing to connect to and is reported as a setup failure,
  // even though it has a port.
  EXPECT_THROW(pm::index_connection_target("https://:443/"), pm::SetupError);
}

TEST(SetupChoice, DeclinedIsRememberedInTheDataDirectory) {
  TempDir home;
  ScopedEnv env_home("HOME", home.path().string());
  // In a new home directory there is no saved choice, and that must not count as a refusal.
  EXPECT_FALSE(pm::components_declined());
  pm::remember_components_declined();
  EXPECT_TRUE(pm::components_declined());
  EXPECT_EQ(pm::setup_choice_file(), home.path() / ".velmora" / "setup.json");
  // Parses the file itself, so the stored key and value are fixed and not only the round trip
  // through the functions.
  std::optional<velmora::Json> saved = velmora::parse_json(read_text(pm::setup_choice_file()));
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["optional_components"], "declined");
  pm::forget_components_declined();
  EXPECT_FALSE(pm::components_declined());
  // A damaged file counts as no choice: the next start offers the installation again.
  write_text(pm::setup_choice_file(), "{\"optional_components\": ");
  // The JSON breaks off before its value, and reading it must give false without throwing.
  EXPECT_FALSE(pm::components_declined());
}
