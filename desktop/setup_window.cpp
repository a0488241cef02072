#include "setup_window.h"

#include <condition_variable>
#include <thread>

#include "launcher.h"
#include "util/log.h"

namespace velmora::desktop {
namespace pm = package_manager;
namespace {

const Logger kLog("velmora.desktop");

constexpr const char* kSetupPage = R"HTML(<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<style>
  * { margin: 0; padding: 0; box-sizing: border-box; }
  html, body { height: 100%; }
  body {
    background: #0f172a;
    color: #e2e8f0;
    font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, Ubuntu, Cantarell, "Noto Sans", "Helvetica Neue", sans-serif;
    display: flex;
    flex-direction: column;
    align-items: center;
    justify-content: center;
    height: 100vh;
    gap: 24px;
  }
  .logo { font-size: 28px; font-weight: 700; letter-spacing: -0.5px; }
  .logo span { color: #3b82f6; }
  #status { font-size: 15px; color: #94a3b8; min-height: 22px; }
  .track { width: 360px; height: 6px; background: #1e293b; border-radius: 3px; overflow: hidden; }
  #bar { height: 100%; width: 0%; background: #3b82f6; border-radius: 3px; transition: width 0.4s ease; }
  #note { font-size: 12px; color: #64748b; margin-top: 8px; }
  #error { color: #f87171; font-size: 14px; max-width: 400px; text-align: center; }
</style>
</head>
<body>
  <div class="logo">Vel<span>mora</span></div>
  <div id="status">Checking setup...</div>
  <div class="track"><div id="bar"></div></div>
  <div id="note">First-time setup — this only happens once</div>
  <div id="error"></div>
</body>
</html>
)HTML";

// What the installer thread and the main thread share; the installer may outlive the
// setup call when the user closed the window early.
struct InstallerState {
  std::mutex mutex;
  std::condition_variable finished_cv;
  bool finished = false;
  std::optional<std::string> error;
};

std::string set_text(const char* id, std::string_view text) {
  return std::string("document.getElementById('") + id + "').textContent = " + js_string_literal(text) + ";";
}

}  // namespace

SetupAPI::SetupAPI() { m_progress = pm::SetupProgress{}.to_json(); }

Json SetupAPI::get_progress() const {
  std::lock_guard lock(m_mutex);
  return m_progress;
}

void SetupAPI::update(const std::string& stage, const std::string& detail, int percent, bool done,
                      std::optional<std::string> error) {
  Json next = pm::SetupProgress{stage, detail, percent, done, std::move(error)}.to_json();
  std::lock_guard lock(m_mutex);
  m_progress = std::move(next);
}

std::string setup_html() { return kSetupPage; }

std::string js_string_literal(std::string_view text) {
  // JSON quoting escapes quotes, backslashes, control characters and every non-ASCII
  // character (so U+2028/U+2029 too); escaping '<' keeps "</script>" inert as well.
  std::string quoted = json_quote(text);
  std::string out;
  out.reserve(quoted.size());
  for (char c : quoted) {
    if (c == '<') {
      out += "\\u003c";
    } else {
      out += c;
    }
  }
  return out;
}

std::string progress_script(const pm::SetupProgress& progress) {
  if (progress.error) {
    return set_text("error", *progress.error) + set_text("status", "Setup failed") +
           set_text("note", "Please check your internet connection and try again.");
  }
  std::string script = set_text("status", progress.detail) + "document.getElementById('bar').style.width = " +
                       js_string_literal(std::to_string(progress.percent) + "%") + ";";
  if (progress.done) script += set_text("note", "Launching...");
  return script;
}

bool run_first_time_setup(const SetupHooks& hooks) {
  if (pm::packages_installed()) return true;

  kLog.info("First-time setup \xE2\x80\x94 installing entity processing packages");
  auto api = std::make_shared<SetupAPI>();
  WindowConfig config;
  config.title = std::string(APP_TITLE) + " \xE2\x80\x94 Setup";
  config.html = setup_html();
  config.width = 500;
  config.height = 300;
  config.resizable = false;
  config.on_top = true;
  config.bridge["get_progress"] = [api](const Json&) { return api->get_progress(); };
  std::shared_ptr<Window> window = Window::create(std::move(config));
  if (hooks.on_window) hooks.on_window(window);

  auto state = std::make_shared<InstallerState>();
  std::thread([state, api, window, search = hooks.search, start_delay = hooks.start_delay,
               close_delay = hooks.close_delay] {
    std::this_thread::sleep_for(start_delay);
    auto on_progress = [&](const pm::SetupProgress& p) {
      api->update(p.stage, p.detail, p.percent, p.done, p.error);
      window->evaluate_js(progress_script(p));
      if (!p.error && p.done) {
        std::this_thread::sleep_for(close_delay);
        window->destroy();
      }
    };
    std::optional<std::string> error;
    try {
      pm::install_packages(on_progress, search);
    } catch (const std::exception& e) {
      error = e.what();
      kLog.error(std::string("Setup failed: ") + e.what());
    }
    std::lock_guard lock(state->mutex);
    state->error = std::move(error);
    state->finished = true;
    state->finished_cv.notify_all();
  }).detach();

  run_event_loop(false);

  std::unique_lock lock(state->mutex);
  state->finished_cv.wait_for(lock, hooks.installer_wait, [&] { return state->finished; });
  return !state->error.has_value();
}

}  // namespace velmora::desktop
