/*
 * Shows the progress of installing the optional components in a small HTML window and turns the
 * user's answer to a failure into a result. A detached thread runs the installation and pushes
 * each report into the page as a script, while the page's buttons and the window's closing come
 * back as choices stored in a mutex-guarded session, on which that thread waits after a failure.
 * Session, progress record and window are held by shared pointers, so the thread can go on after
 * its starter has returned. At first run the caller sits in the event loop and then waits a
 * limited time for the result; from the System page the call returns at once and the result is
 * delivered on the main thread.
 */
#include "setup_window.h"

#include <condition_variable>
#include <thread>

#include "launcher.h"
#include "util/log.h"

namespace velmora::desktop {
namespace pm = package_manager;
namespace {

const Logger kLog("velmora.desktop");

// The class `failed` on the body switches between the two views: without it the progress bar
// shows, with it the buttons and details. The page's choose() removes the class before it calls
// the bridge, so a second click or Enter sends nothing. The scripts built below address the ids
// `status`, `bar`, `note`, `error` and `continue`, which must stay in step with this markup.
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
  #status { font-size: 15px; color: #94a3b8; min-height: 22px; max-width: 440px; text-align: center; }
  .track { width: 360px; height: 6px; background: #1e293b; border-radius: 3px; overflow: hidden; }
  #bar { height: 100%; width: 0%; background: #3b82f6; border-radius: 3px; transition: width 0.4s ease; }
  #note { font-size: 12px; color: #64748b; margin-top: 8px; }
  #actions, #details { display: none; }
  #actions { gap: 12px; }
  button {
    font: inherit; font-size: 14px; padding: 7px 22px; border-radius: 6px; cursor: pointer;
    border: 1px solid #334155; background: #1e293b; color: #e2e8f0;
  }
  button.primary { background: #3b82f6; border-color: #3b82f6; color: #ffffff; }
  button:focus-visible { outline: 2px solid #93c5fd; outline-offset: 2px; }
  #details { max-width: 440px; font-size: 12px; color: #64748b; text-align: center; }
  #details summary { cursor: pointer; }
  #error {
    color: #f87171; font-size: 12px; max-width: 440px; max-height: 64px; overflow: auto;
    white-space: pre-wrap; word-break: break-all; text-align: left; margin-top: 6px;
  }
  body.failed { gap: 14px; }
  body.failed .track { display: none; }
  body.failed #note { margin-top: 0; }
  body.failed #actions { display: flex; }
  body.failed #details { display: block; }
</style>
</head>
<body>
  <div class="logo">Vel<span>mora</span></div>
  <div id="status">Checking setup...</div>
  <div class="track"><div id="bar"></div></div>
  <div id="note">First-time setup — this only happens once</div>
  <div id="actions">
    <button id="continue" class="primary" type="button">Continue</button>
    <button id="retry" type="button">Retry</button>
  </div>
  <details id="details"><summary>Technical details</summary><div id="error"></div></details>
<script>
(function () {
  // Continue is the default: Enter anywhere but on Retry or the details toggle chooses it.
  function choose(choice) {
    if (!document.body.classList.contains('failed')) return;
    document.body.classList.remove('failed');
    window.velmora.api.choose(choice);
  }
  document.getElementById('continue').addEventListener('click', function () { choose('continue'); });
  document.getElementById('retry').addEventListener('click', function () { choose('retry'); });
  document.addEventListener('keydown', function (e) {
    if (e.key !== 'Enter' || e.target.id === 'retry' || e.target.tagName === 'SUMMARY') return;
    e.preventDefault();
    choose('continue');
  });
})();
</script>
</body>
</html>
)HTML";

// Same words as the page's initial note; needed again because a failure overwrites that note and a
// retry has to restore it.
constexpr const char* kFirstRunNote = "First-time setup \xE2\x80\x94 this only happens once";
constexpr const char* kSystemPageNote = "Velmora stays usable while this runs";

// What the installer thread, the window's handlers and the caller share; the installer may
// outlive the window (closed by the user in the middle of a command).
struct SetupSession {
  enum class Choice { None, Continue, Retry, Closed };

  std::mutex mutex;
  std::condition_variable cv;
  bool failed = false;  // a failure is on screen and waits for a choice
  Choice choice = Choice::None;
  // Set together with `result` under the mutex; until then `result` holds just its initial value.
  bool finished = false;
  SetupResult result = SetupResult::Failed;

  // Closed is accepted at any time and replaces an earlier choice. Continue and Retry count only
  // while a failure is on screen and nothing has been chosen yet, so a stray or repeated call is
  // dropped.
  void choose(Choice c) {
    std::lock_guard lock(mutex);
    if (c == Choice::Closed) {
      choice = c;
    } else if (failed && choice == Choice::None) {
      choice = c;
    } else {
      return;
    }
    cv.notify_all();
  }

  // Returns at once when a choice is already stored: if the window was closed during the
  // installation, a later failure does not leave the installer thread waiting for a click that
  // cannot come. The choice stays set until the retry branch of run_installer clears it.
  Choice wait_for_choice() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return choice != Choice::None; });
    return choice;
  }
};

// Assigns textContent, so markup inside a message is displayed as plain characters. `id` goes into
// the script unescaped and must be a simple literal: set_text("note", "Hi") gives
// document.getElementById('note').textContent = "Hi";
std::string set_text(const char* id, std::string_view text) {
  return std::string("document.getElementById('") + id + "').textContent = " + js_string_literal(text) + ";";
}

// Returns the page to its state before the first report, whichever view it is in; removing
// `failed` when the class is already gone does nothing.
std::string reset_script(SetupMode mode) {
  return "document.body.classList.remove('failed');" + set_text("status", "Checking setup...") +
         set_text("note", mode == SetupMode::FirstRun ? kFirstRunNote : kSystemPageNote) + set_text("error", "") +
         "document.getElementById('bar').style.width = '0%';";
}

std::shared_ptr<Window> open_setup_window(const std::shared_ptr<SetupSession>& session,
                                          const std::shared_ptr<SetupAPI>& api, SetupMode mode) {
  WindowConfig config;
  config.title = std::string(APP_TITLE) + " \xE2\x80\x94 Setup";
  config.html = setup_html();
  config.width = 500;
  config.height = 300;
  config.resizable = false;
  config.on_top = true;
  // The handlers own their share of `api` and `session`, so they stay valid however long the
  // window keeps them.
  config.bridge["get_progress"] = [api](const Json&) { return api->get_progress(); };
  config.bridge["choose"] = [session](const Json& args) {
    // The arguments arrive as a JSON array. A missing or non-string first element becomes an empty
    // string and ends in the exception below, like an unknown word.
    const std::string choice =
        args.is_array() && !args.empty() && args[0].is_string() ? args[0].get<std::string>() : "";
    if (choice == "continue") {
      session->choose(SetupSession::Choice::Continue);
    } else if (choice == "retry") {
      session->choose(SetupSession::Choice::Retry);
    } else {
      throw std::invalid_argument("choose takes 'continue' or 'retry'");
    }
    return Json::object();
  };
  std::shared_ptr<Window> window = Window::create(std::move(config));
  // Closing counts as a choice, which wakes an installer thread blocked in wait_for_choice.
  window->on_closing([session] { session->choose(SetupSession::Choice::Closed); });
  // The markup carries the first-run note, so the other mode has to replace it.
  if (mode == SetupMode::FromSystemPage) window->evaluate_js(set_text("note", kSystemPageNote));
  return window;
}

// The installer thread: installs, and after a failure waits for the user's choice (Retry runs
// the installation again). `on_finished` runs on this thread with the result.
void run_installer(std::shared_ptr<SetupSession> session, std::shared_ptr<SetupAPI> api, std::shared_ptr<Window> window,
                   SetupHooks hooks, SetupMode mode, std::function<void(SetupResult)> on_finished) {
  std::this_thread::sleep_for(hooks.start_delay);
  // Called from within install_packages, on this thread; capturing by reference works because the
  // locals outlive that call.
  auto on_progress = [&](const pm::SetupProgress& p) {
    api->update(p.stage, p.detail, p.percent, p.done, p.error);
    // `failed` must be set before the script reveals the buttons. Otherwise a fast click would be
    // dropped by SetupSession::choose after the page had already hidden its buttons, and this
    // thread would wait on.
    if (p.error) {
      std::lock_guard lock(session->mutex);
      session->failed = true;
    }
    window->evaluate_js(progress_script(p, mode));
    // The last message stays visible for `close_delay`; this holds up the return of
    // install_packages by the same time.
    if (!p.error && p.done) {
      std::this_thread::sleep_for(hooks.close_delay);
      window->destroy();
    }
  };
  // Remains Failed when the window is closed and the installation does not succeed.
  SetupResult result = SetupResult::Failed;
  while (true) {
    try {
      pm::install_packages(on_progress, hooks.search);
      result = SetupResult::Installed;
      pm::forget_components_declined();
      break;
    } catch (const std::exception& e) {
      kLog.error(std::string("Setup failed: ") + e.what());
    }
    const SetupSession::Choice choice = session->wait_for_choice();
    if (choice == SetupSession::Choice::Retry) {
      kLog.info("Setup retried");
      {
        // Both fields are cleared before the next attempt: a leftover Retry would make the next
        // wait_for_choice return immediately, and choose() would refuse a new answer.
        std::lock_guard lock(session->mutex);
        session->failed = false;
        session->choice = SetupSession::Choice::None;
      }
      // Also clears the stored error, through the default arguments.
      api->update("", "", 0);
      window->evaluate_js(reset_script(mode));
      continue;
    }
    if (choice == SetupSession::Choice::Continue) {
      kLog.info("Continuing without the optional components; the built-in engines will be used");
      // Failing to store the choice is merely logged; this run still continues without the
      // components.
      try {
        pm::remember_components_declined();
      } catch (const std::exception& e) {
        kLog.warning(std::string("Could not remember the choice: ") + e.what());
      }
      window->destroy();
      result = SetupResult::WithoutThem;
    }
    // Reached after Continue and after Closed; only Continue has changed `result`.
    break;
  }
  {
    // Flag and result change under one lock, so a waiter that sees `finished` also reads the final
    // result.
    std::lock_guard lock(session->mutex);
    session->finished = true;
    session->result = result;
    session->cv.notify_all();
  }
  // Called after the lock is released; empty at first run, where the caller waits on the session
  // instead.
  if (on_finished) on_finished(result);
}

}  // namespace

// Gives get_progress a complete object to return even before the first update.
SetupAPI::SetupAPI() { m_progress = pm::SetupProgress{}.to_json(); }

Json SetupAPI::get_progress() const {
  std::lock_guard lock(m_mutex);
  return m_progress;
}

void SetupAPI::update(const std::string& stage, const std::string& detail, int percent, bool done,
                      std::optional<std::string> error) {
  // The JSON is built before locking, so the mutex covers just the move.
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

// The error case comes first because an error report carries no detail or percent. Otherwise a
// percent of 40 sets the bar's width to "40%".
std::string progress_script(const pm::SetupProgress& progress, SetupMode mode) {
  if (progress.error) {
    const char* note = mode == SetupMode::FirstRun ? "You can install them later from the System page."
                                                   : "Please check your internet connection and try again.";
    // `failed` is added before focus() is called, since a button inside a hidden block cannot take
    // the focus.
    return set_text("error", *progress.error) + set_text("status", SETUP_FAILED_TEXT) + set_text("note", note) +
           "document.body.classList.add('failed'); document.getElementById('continue').focus();";
  }
  std::string script = set_text("status", progress.detail) + "document.getElementById('bar').style.width = " +
                       js_string_literal(std::to_string(progress.percent) + "%") + ";";
  if (progress.done) script += set_text("note", "Launching...");
  return script;
}

// Installed packages win over an earlier refusal, because they are checked first. Otherwise this
// blocks in the event loop and then for at most `installer_wait`.
SetupResult run_first_time_setup(const SetupHooks& hooks) {
  if (pm::packages_installed()) return SetupResult::Installed;
  if (pm::components_declined()) {
    kLog.info("The optional components were declined earlier; starting with the built-in engines");
    return SetupResult::WithoutThem;
  }

  kLog.info("First-time setup \xE2\x80\x94 installing entity processing packages");
  auto session = std::make_shared<SetupSession>();
  auto api = std::make_shared<SetupAPI>();
  std::shared_ptr<Window> window = open_setup_window(session, api, SetupMode::FirstRun);
  if (hooks.on_window) hooks.on_window(window);
  // The thread gets its own copies of the hooks and pointers, so it may outlive this call.
  std::thread(run_installer, session, api, window, hooks, SetupMode::FirstRun, nullptr).detach();

  run_event_loop(false);

  std::unique_lock lock(session->mutex);
  // Closed in the middle of a command: the launcher goes on while the installer finishes
  // in the background, unless it fails within the wait.
  if (!session->cv.wait_for(lock, hooks.installer_wait, [&] { return session->finished; })) {
    return SetupResult::WithoutThem;
  }
  return session->result;
}

// Has no lock: the installer thread changes it solely through run_on_main, so the members of
// ComponentInstaller that use it belong on the main thread too.
struct ComponentInstaller::State {
  bool running = false;
  std::shared_ptr<Window> window;
};

bool ComponentInstaller::running() const { return m_state && m_state->running; }

// Returns false, without calling `on_finished`, while an installation is running.
bool ComponentInstaller::start(std::function<void(SetupResult)> on_finished) {
  if (running()) return false;
  if (!m_state) m_state = std::make_shared<State>();
  m_state->running = true;
  kLog.info("Installing the optional components");
  auto session = std::make_shared<SetupSession>();
  auto api = std::make_shared<SetupAPI>();
  m_state->window = open_setup_window(session, api, SetupMode::FromSystemPage);
  if (m_hooks.on_window) m_hooks.on_window(m_state->window);
  // Captures the state rather than `this`, so the result can still be handled after the
  // ComponentInstaller is gone.
  auto finished = [state = m_state, on_finished = std::move(on_finished)](SetupResult result) {
    run_on_main([state, on_finished, result] {
      // State is reset before the callback, so `on_finished` may call start() again without its
      // new window being dropped here.
      state->running = false;
      state->window.reset();
      if (on_finished) on_finished(result);
    });
  };
  std::thread(run_installer, session, api, m_state->window, m_hooks, SetupMode::FromSystemPage, std::move(finished))
      .detach();
  return true;
}

// Does not end the installation: running() stays true until the installer thread has delivered its
// result.
void ComponentInstaller::close_window() {
  if (m_state && m_state->window) m_state->window->destroy();
}

}  // namespace velmora::desktop
