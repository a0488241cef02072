// The setup window in this process on a private X display: what the page shows while the
// fake installer runs, fails or finishes, the bridge, and the escaping of texts.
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
  Json page;       // status, note, error, bar width and a few computed styles
  Json progress;   // the bridge's get_progress()
  std::vector<std::string> statuses;  // every distinct status text seen while polling
  std::vector<std::string> notes;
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

  // Polls the page every 100 ms; when `stop` says so, records the page and (optionally)
  // closes the window like its close button.
  bool run_polling(std::function<bool(const Json&)> stop, bool close_when_stopped) {
    m_hooks.on_window = [this, stop, close_when_stopped](std::shared_ptr<Window> window) {
      m_window = window;
      struct Poll {
        SetupWindow* self;
        std::function<bool(const Json&)> stop;
        bool close;
        bool stopped = false;
      };
      auto* poll = new Poll{this, stop, close_when_stopped};
      g_timeout_add_full(
          G_PRIORITY_DEFAULT, 100,
          [](gpointer data) -> gboolean {
            auto* p = static_cast<Poll*>(data);
            if (p->stopped || !p->self->m_window->is_open()) return G_SOURCE_REMOVE;
            p->self->m_window->call_js(kReadPage, [p](std::optional<std::string> text) {
              if (!text || p->stopped) return;
              std::optional<Json> page = velmora::parse_json(*text);
              if (!page) return;
              auto& snap = p->self->m_snapshot;
              std::string status = (*page)["status"], note = (*page)["note"];
              if (snap.statuses.empty() || snap.statuses.back() != status) snap.statuses.push_back(status);
              if (snap.notes.empty() || snap.notes.back() != note) snap.notes.push_back(note);
              snap.page = *page;
              snap.progress = (*page)["progress"];
              if (p->stop(*page)) {
                p->stopped = true;
                if (p->close) p->self->m_window->close();
              }
            });
            return G_SOURCE_CONTINUE;
          },
          poll, [](gpointer data) { delete static_cast<Poll*>(data); });
    };
    return run_first_time_setup(m_hooks);
  }

  TempDir m_home;
  fs::path m_bin = m_home.path() / "fakebin";
  ScopedEnv m_env_home{"HOME", m_home.path().string()};
  ScopedEnv m_env_log{"FAKE_LOG", (m_home.path() / "calls.log").string()};
  ScopedEnv m_env_fail{"FAKE_PIP_FAIL", std::nullopt};
  SetupHooks m_hooks;
  std::shared_ptr<Window> m_window;
  PageSnapshot m_snapshot;
};

}  // namespace

TEST_F(SetupWindow, FailedInstallShowsTheErrorUntilTheUserCloses) {
  ScopedEnv fail("FAKE_PIP_FAIL", "gliner");
  bool ok = run_polling([](const Json& page) { return page["status"] == "Setup failed"; }, true);
  EXPECT_FALSE(ok);
  fs::path py = m_home.path() / ".velmora" / "packages" / ".venv" / "bin" / "python3";
  const std::string expected = "Failed to install gliner: Command '['" + py.string() +
                               "', '-m', 'pip', 'install', '--disable-pip-version-check', '--quiet', "
                               "'gliner>=0.2,<1']' returned non-zero exit status 1.";
  const Json& page = m_snapshot.page;
  EXPECT_EQ(page["status"], "Setup failed");
  EXPECT_EQ(page["error"], expected);
  EXPECT_EQ(page["note"], "Please check your internet connection and try again.");
  EXPECT_EQ(page["logo"], "Velmora");
  const Json expected_progress = {{"stage", ""}, {"detail", ""}, {"percent", 0}, {"done", false}, {"error", expected}};
  EXPECT_EQ(m_snapshot.progress, expected_progress) << "the bridge holds the error record";
  EXPECT_EQ(page["track_width"], "360px");
  EXPECT_EQ(page["track_height"], "6px");
  EXPECT_EQ(page["body_background"], "rgb(15, 23, 42)");
  EXPECT_EQ(page["accent"], "rgb(59, 130, 246)");
  EXPECT_FALSE(m_window->is_open());
}

TEST_F(SetupWindow, MissingInterpreterMessageIsShown) {
  m_hooks.search.search_path = (m_home.path() / "empty").string();
  bool ok = run_polling([](const Json& page) { return page["status"] == "Setup failed"; }, true);
  EXPECT_FALSE(ok);
  EXPECT_EQ(m_snapshot.page["error"], pm::python_not_found_message());
  EXPECT_EQ(m_snapshot.page["note"], "Please check your internet connection and try again.");
}

TEST_F(SetupWindow, SuccessfulInstallClosesTheWindowItself) {
  // Long enough to read the last state before the window closes itself.
  m_hooks.close_delay = std::chrono::milliseconds(3000);
  bool ok = run_polling([](const Json&) { return false; }, false);
  EXPECT_TRUE(ok);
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
  EXPECT_TRUE(run_first_time_setup(m_hooks));
  EXPECT_FALSE(shown);
}

TEST_F(SetupWindow, TextsReachThePageUnchanged) {
  const std::string nasty = "quote ' dq \" back \\ nl \n tab \t </script><b>x</b> \xE2\x80\xA8 \xC3\xA9 ${x} `t`";
  WindowConfig config;
  config.html = setup_html();
  auto window = Window::create(config);
  std::optional<std::string> read_back;
  std::optional<std::string> initial;
  window->on_loaded([&](const std::string&) {
    window->call_js("return [document.getElementById('status').textContent, "
                    "document.getElementById('note').textContent, document.getElementById('error').textContent, "
                    "getComputedStyle(document.getElementById('bar')).width];",
                    [&](std::optional<std::string> text) { initial = text; });
    pm::SetupProgress failed;
    failed.error = nasty;
    window->evaluate_js(progress_script(failed));
    pm::SetupProgress step{"installing", nasty, 47, false, std::nullopt};
    window->evaluate_js(progress_script(step));
    g_timeout_add(300, [](gpointer data) -> gboolean {
      auto* ctx = static_cast<std::pair<std::shared_ptr<Window>, std::optional<std::string>*>*>(data);
      ctx->first->call_js("return [document.getElementById('error').textContent, "
                          "document.getElementById('status').textContent, "
                          "document.getElementById('bar').style.width];",
                          [ctx](std::optional<std::string> text) {
                            *ctx->second = text;
                            ctx->first->destroy();
                            delete ctx;
                          });
      return G_SOURCE_REMOVE;
    }, new std::pair<std::shared_ptr<Window>, std::optional<std::string>*>(window, &read_back));
  });
  run_event_loop(false);
  ASSERT_TRUE(initial);
  EXPECT_EQ(Json::parse(*initial),
            (Json{"Checking setup...", "First-time setup \xE2\x80\x94 this only happens once", "", "0px"}));
  ASSERT_TRUE(read_back);
  EXPECT_EQ(Json::parse(*read_back), (Json{nasty, nasty, "47%"}));
}
