// The setup window in this process on a private X display: what the page shows while the
// fake installer runs, fails or finishes, Continue and Retry, installing from the System page,
// the bridge, and the escaping of texts.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include "package_manager.h"
#include "setup_window.h"
#include "test_support.h"
#include "util/log.h"
#include "window_shell.h"

using namespace velmora::desktop;
using namespace velmora::desktop::testing;
namespace pm = velmora::package_manager;
using velmora::Json;

namespace {

bool shell_ready() {
  static XDisplay display;
  static bool ok = [] {
    if (!display.ok()) return false;
    if (std::getenv("VELMORA_TEST_DEBUG")) velmora::configure_logging(velmora::LogLevel::Debug, false, "", true);
    ::setenv("DISPLAY", display.display().c_str(), 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    return init_window_shell();
  }();
  return ok;
}

// What the page shows, read once the status text satisfies `ready`; the window is then
// closed as the user would close it.
struct PageSnapshot {
  Json page;                          // status, note, error, bar width and a few computed styles
  Json progress;                      // the bridge's get_progress()
  std::vector<std::string> statuses;  // every distinct status text seen while polling
  std::vector<std::string> notes;
  std::vector<Json> at_step;  // the page as each step found it
};

const char* kReadPage = R"JS(
  const s = (id) => document.getElementById(id);
  const cs = (el) => getComputedStyle(el);
  return {
    title: document.title,
    logo: document.querySelector('.logo').textContent,
    status: s('status').textContent,
    note: s('note').textContent,
    error: s('error').textContent,
    buttons_shown: getComputedStyle(s('actions')).display !== 'none',
    details_open: s('details').open,
    focused: document.activeElement ? document.activeElement.id : '',
    bar: s('bar').style.width,
    track_width: cs(s('bar').parentElement).width,
    track_height: cs(s('bar').parentElement).height,
    body_background: cs(document.body).backgroundColor,
    accent: cs(document.querySelector('.logo span')).color,
    progress: await window.velmora.api.get_progress()
  };
)JS";

class SetupWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!shell_ready()) GTEST_SKIP() << "no X display (Xvfb) available";
    fs::create_directories(m_bin);
    for (const char* name : {"python3", "venv_python"}) {
      fs::copy_file(fs::path(VELMORA_DESKTOP_TEST_DATA) / "fake_python" / name, m_bin / name);
    }
    m_hooks.search.search_path = m_bin.string();
    m_hooks.search.fallbacks = {};
    m_hooks.start_delay = std::chrono::milliseconds(100);
  }

  // What a step of a test does to the window once the page satisfies its condition.
  using Act = std::function<void(Window&)>;
  static void close_like_the_user(Window& w) { w.close(); }
  static Act run_script(std::string script) {
    return [script](Window& w) { w.evaluate_js(script); };
  }
  struct Step {
    std::function<bool(const Json&)> when;
    Act act;
  };

  // Polls the page every 100 ms and records it; each step acts once its condition holds, in
  // order. Returns the hooks to run the setup with.
  SetupHooks polling(std::vector<Step> steps) {
    SetupHooks hooks = m_hooks;
    hooks.on_window = [this, steps](std::shared_ptr<Window> window) {
      m_window = window;
      // The timer and a page read in flight may outlast the test; once the window is gone
      // neither touches the fixture.
      struct Poll {
        SetupWindow* self;
        std::shared_ptr<Window> window;
        std::vector<Step> steps;
        size_t next = 0;
      };
      auto poll = std::make_shared<Poll>(Poll{this, window, steps});
      g_timeout_add_full(
          G_PRIORITY_DEFAULT, 100,
          [](gpointer data) -> gboolean {
            const auto& p = *static_cast<std::shared_ptr<Poll>*>(data);
            if (!p->window->is_open()) return G_SOURCE_REMOVE;
            p->window->call_js(kReadPage, [p](std::optional<std::string> text) {
              if (!text || !p->window->is_open()) return;
              std::optional<Json> page = velmora::parse_json(*text);
              if (!page) return;
              auto& snap = p->self->m_snapshot;
              std::string status = (*page)["status"], note = (*page)["note"];
              if (snap.statuses.empty() || snap.statuses.back() != status) snap.statuses.push_back(status);
              if (snap.notes.empty() || snap.notes.back() != note) snap.notes.push_back(note);
              snap.page = *page;
              snap.progress = (*page)["progress"];
              if (p->next < p->steps.size() && p->steps[p->next].when(*page)) {
                snap.at_step.push_back(*page);
                p->steps[p->next++].act(*p->window);
              }
            });
            return G_SOURCE_CONTINUE;
          },
          new std::shared_ptr<Poll>(poll), [](gpointer data) { delete static_cast<std::shared_ptr<Poll>*>(data); });
    };
    return hooks;
  }

  SetupResult run_polling(std::vector<Step> steps) { return run_first_time_setup(polling(std::move(steps))); }

  static bool shows_failure(const Json& page) {
    return page["status"] == SETUP_FAILED_TEXT && page["buttons_shown"] == true;
  }

  fs::path venv() const { return m_home.path() / ".velmora" / "packages" / ".venv"; }

  TempDir m_home;
  fs::path m_bin = m_home.path() / "fakebin";
  ScopedEnv m_env_home{"HOME", m_home.path().string()};
  ScopedEnv m_env_log{"FAKE_LOG", (m_home.path() / "calls.log").string()};
  ScopedEnv m_env_fail{"FAKE_PIP_FAIL", std::nullopt};
  ScopedEnv m_env_fail_once{"FAKE_PIP_FAIL_ONCE", std::nullopt};
  LocalPackageIndex m_index{LocalPackageIndex::State::Reachable};
  SetupHooks m_hooks;
  std::shared_ptr<Window> m_window;
  PageSnapshot m_snapshot;
};

}  // namespace

TEST_F(SetupWindow, FailedInstallSaysSoInWordsUntilTheUserCloses) {
  ScopedEnv fail("FAKE_PIP_FAIL", "gliner");
  EXPECT_EQ(run_polling({{shows_failure, close_like_the_user}}), SetupResult::Failed);
  const std::string expected = "Failed to install gliner: Command '['" + (venv() / "bin" / "python3").string() +
                               "', '-m', 'pip', 'install', '--disable-pip-version-check', '--quiet', "
                               "'gliner>=0.2,<1']' returned non-zero exit status 1.";
  ASSERT_EQ(m_snapshot.at_step.size(), 1u);
  const Json& page = m_snapshot.at_step[0];
  EXPECT_EQ(page["status"], SETUP_FAILED_TEXT);
  EXPECT_EQ(page["note"], "You can install them later from the System page.");
  // The technical detail is there, folded away; Continue has the focus, so Enter presses it.
  EXPECT_EQ(page["error"], expected);
  EXPECT_EQ(page["details_open"], false);
  EXPECT_EQ(page["focused"], "continue");
  EXPECT_EQ(page["logo"], "Velmora");
  const Json expected_progress = {{"stage", ""}, {"detail", ""}, {"percent", 0}, {"done", false}, {"error", expected}};
  EXPECT_EQ(page["progress"], expected_progress) << "the bridge holds the error record";
  EXPECT_EQ(page["track_width"], "360px");
  EXPECT_EQ(page["track_height"], "6px");
  EXPECT_EQ(page["body_background"], "rgb(15, 23, 42)");
  EXPECT_EQ(page["accent"], "rgb(59, 130, 246)");
  EXPECT_FALSE(m_window->is_open());
  EXPECT_FALSE(fs::exists(venv())) << "the half-installed environment was left behind";
  EXPECT_FALSE(pm::components_declined()) << "closing the window is no choice to remember";
}

TEST_F(SetupWindow, MissingInterpreterMessageIsTheDetail) {
  m_hooks.search.search_path = (m_home.path() / "empty").string();
  EXPECT_EQ(run_polling({{shows_failure, close_like_the_user}}), SetupResult::Failed);
  EXPECT_EQ(m_snapshot.at_step.at(0)["error"], pm::python_not_found_message());
}

TEST_F(SetupWindow, EnterChoosesContinueWhichIsRemembered) {
  LocalPackageIndex offline(LocalPackageIndex::State::Unreachable);
  const std::string enter =
      "document.activeElement.dispatchEvent("
      "new KeyboardEvent('keydown', {key: 'Enter', bubbles: true, cancelable: true}));";
  EXPECT_EQ(run_polling({{shows_failure, run_script(enter)}}), SetupResult::WithoutThem);
  EXPECT_EQ(m_snapshot.at_step.at(0)["error"], "The package index could not be reached (127.0.0.1:" +
                                                   std::to_string(offline.port()) + "): connection refused");
  EXPECT_FALSE(m_window->is_open());
  EXPECT_TRUE(pm::components_declined());
  // The next start opens no window and does not try again.
  m_window.reset();
  bool shown = false;
  m_hooks.on_window = [&](std::shared_ptr<Window>) { shown = true; };
  EXPECT_EQ(run_first_time_setup(m_hooks), SetupResult::WithoutThem);
  EXPECT_FALSE(shown);
  EXPECT_FALSE(fs::exists(m_home.path() / "calls.log")) << "an interpreter was run";
}

TEST_F(SetupWindow, RetryCompletesTheSetup) {
  ScopedEnv fail_once("FAKE_PIP_FAIL_ONCE", "easyocr");
  const SetupResult result = run_polling({{shows_failure, run_script("document.getElementById('retry').click();")}});
  EXPECT_EQ(result, SetupResult::Installed);
  ASSERT_EQ(m_snapshot.at_step.size(), 1u);
  EXPECT_NE(m_snapshot.at_step[0]["error"].get<std::string>().find("Failed to install easyocr"), std::string::npos);
  EXPECT_TRUE(pm::packages_installed());
  // The second attempt created the environment afresh.
  std::vector<std::string> calls = read_lines(m_home.path() / "calls.log");
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const std::string& l) { return l.rfind("python3|-m|venv|", 0) == 0; }),
            2);
}

TEST_F(SetupWindow, SuccessfulInstallClosesTheWindowItself) {
  // Long enough to read the last state before the window closes itself.
  m_hooks.close_delay = std::chrono::milliseconds(3000);
  EXPECT_EQ(run_polling({}), SetupResult::Installed);
  EXPECT_FALSE(m_window->is_open());
  // The window shows the last report, "Launching..." under a full bar, before it closes.
  ASSERT_FALSE(m_snapshot.statuses.empty());
  EXPECT_EQ(m_snapshot.page["status"], "Setup complete");
  EXPECT_EQ(m_snapshot.page["bar"], "100%");
  EXPECT_EQ(m_snapshot.page["note"], "Launching...");
  EXPECT_EQ(m_snapshot.progress, Json::parse(R"({"stage": "done", "detail": "Setup complete", "percent": 100,
                                                 "done": true, "error": null})"));
  EXPECT_TRUE(pm::packages_installed());
  // Installed now: a second start shows no window.
  m_window.reset();
  bool shown = false;
  m_hooks.on_window = [&](std::shared_ptr<Window>) { shown = true; };
  EXPECT_EQ(run_first_time_setup(m_hooks), SetupResult::Installed);
  EXPECT_FALSE(shown);
}

// The System page's "Install the optional components": the same window over a running main
// window, one installation at a time, the result handed back on the main thread. (The first
// attempt fails, so that the page is read while the installer waits for the choice.)
TEST_F(SetupWindow, InstallFromTheSystemPage) {
  ScopedEnv fail_once("FAKE_PIP_FAIL_ONCE", "easyocr");
  pm::remember_components_declined();
  WindowConfig main_config;
  main_config.html = "<p>main window</p>";
  std::shared_ptr<Window> main_window = Window::create(main_config);
  ComponentInstaller installer(polling({{shows_failure, run_script("document.getElementById('retry').click();")}}));
  std::optional<SetupResult> result;
  bool second_start = true;
  main_window->on_loaded([&](const std::string&) {
    EXPECT_TRUE(installer.start([&](SetupResult r) {
      result = r;
      EXPECT_FALSE(installer.running());
      main_window->destroy();
    }));
    second_start = installer.start([](SetupResult) {});
    EXPECT_TRUE(installer.running());
  });
  run_event_loop(false);
  EXPECT_FALSE(second_start) << "a second installation started beside the first";
  EXPECT_EQ(result, SetupResult::Installed);
  ASSERT_EQ(m_snapshot.at_step.size(), 1u);
  EXPECT_EQ(m_snapshot.at_step[0]["status"], SETUP_FAILED_TEXT);
  EXPECT_EQ(m_snapshot.at_step[0]["note"], "Please check your internet connection and try again.");
  EXPECT_TRUE(pm::packages_installed());
  EXPECT_FALSE(pm::components_declined());
}

// The main window's bridge answers only its own server's pages.
TEST_F(SetupWindow, BridgeAnswersOnlyPagesOfItsOrigin) {
  std::map<std::string, std::string> answers;
  for (const std::string origin : {"", "http://127.0.0.1:1"}) {
    WindowConfig config;
    config.html = "<p>page</p>";
    config.bridge["ping"] = [](const Json&) { return Json("pong"); };
    config.bridge_origin = origin;
    std::shared_ptr<Window> window = Window::create(config);
    window->on_loaded([&, window, origin](const std::string&) {
      window->call_js("try { return await window.velmora.api.ping(); } catch (e) { return 'refused'; }",
                      [&, window, origin](std::optional<std::string> text) {
                        answers[origin] = text.value_or("no answer");
                        window->destroy();
                      });
    });
    run_event_loop(false);
  }
  EXPECT_EQ(answers[""], "\"pong\"");
  EXPECT_EQ(answers["http://127.0.0.1:1"], "\"refused\"");
}

TEST_F(SetupWindow, TextsReachThePageUnchanged) {
  const std::string nasty = "quote ' dq \" back \\ nl \n tab \t </script><b>x</b> \xE2\x80\xA8 \xC3\xA9 ${x} `t`";
  WindowConfig config;
  config.html = setup_html();
  auto window = Window::create(config);
  std::optional<std::string> read_back;
  std::optional<std::string> initial;
  window->on_loaded([&](const std::string&) {
    window->call_js(
        "return [document.getElementById('status').textContent, "
        "document.getElementById('note').textContent, document.getElementById('error').textContent, "
        "getComputedStyle(document.getElementById('bar')).width];",
        [&](std::optional<std::string> text) { initial = text; });
    pm::SetupProgress failed;
    failed.error = nasty;
    window->evaluate_js(progress_script(failed));
    pm::SetupProgress step{"installing", nasty, 47, false, std::nullopt};
    window->evaluate_js(progress_script(step));
    g_timeout_add(
        300,
        [](gpointer data) -> gboolean {
          auto* ctx = static_cast<std::pair<std::shared_ptr<Window>, std::optional<std::string>*>*>(data);
          ctx->first->call_js(
              "return [document.getElementById('error').textContent, "
              "document.getElementById('status').textContent, "
              "document.getElementById('bar').style.width];",
              [ctx](std::optional<std::string> text) {
                *ctx->second = text;
                ctx->first->destroy();
                delete ctx;
              });
          return G_SOURCE_REMOVE;
        },
        new std::pair<std::shared_ptr<Window>, std::optional<std::string>*>(window, &read_back));
  });
  run_event_loop(false);
  ASSERT_TRUE(initial);
  EXPECT_EQ(Json::parse(*initial),
            (Json{"Checking setup...", "First-time setup \xE2\x80\x94 this only happens once", "", "0px"}));
  ASSERT_TRUE(read_back);
  EXPECT_EQ(Json::parse(*read_back), (Json{nasty, nasty, "47%"}));
}
