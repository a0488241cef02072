#pragma once
// The setup window: a small window that shows the installer of the optional recognition
// components while it runs on its own thread. It serves the first start (before the main
// window exists) and installs started later from the System page.
//
// When the installation fails, the window says so in words, folds the technical detail away
// and offers Continue (the default: go on with the built-in engines, remembered so later
// starts do not try again) and Retry.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "package_manager.h"
#include "util/json.h"
#include "window_shell.h"

namespace velmora::desktop {

/// The setup window's script bridge: the latest progress record, replaced whole.
class SetupAPI {
 public:
  SetupAPI();
  /// {"stage", "detail", "percent", "done", "error"}.
  Json get_progress() const;
  void update(const std::string& stage, const std::string& detail, int percent, bool done = false,
              std::optional<std::string> error = std::nullopt);

 private:
  mutable std::mutex m_mutex;
  Json m_progress;
};

/// Who opened the setup window; only the texts around a failure differ.
enum class SetupMode { FirstRun, FromSystemPage };

/// The setup page. Its only script wires the Continue and Retry buttons (and Enter) to the
/// bridge; everything else is driven by the installer through progress_script.
std::string setup_html();

/// `text` as a script string literal that is safe to place in any script.
std::string js_string_literal(std::string_view text);

/// The script that shows one progress report in the setup page.
std::string progress_script(const package_manager::SetupProgress& progress, SetupMode mode = SetupMode::FirstRun);

/// The summary a failed installation shows above its folded technical detail.
inline constexpr const char* SETUP_FAILED_TEXT =
    "The optional recognition components could not be downloaded. "
    "Velmora works without them, using its built-in engines.";

/// How a setup window ended.
enum class SetupResult {
  Installed,    ///< the components are installed
  WithoutThem,  ///< start with the built-in engines (Continue, an earlier Continue, or closed mid-install)
  Failed,       ///< the installation failed and the user closed the window
};

struct SetupHooks {
  /// Called on the main thread once the setup window exists.
  std::function<void(std::shared_ptr<Window>)> on_window;
  package_manager::InterpreterSearch search;
  std::chrono::milliseconds start_delay{500};
  std::chrono::milliseconds close_delay{1000};
  std::chrono::milliseconds installer_wait{5000};
};

/// The first start: Installed at once when the components import, WithoutThem at once when
/// the user declined them before; otherwise runs the installer with its window until the
/// window is gone. Needs init_window_shell() and no window open.
SetupResult run_first_time_setup(const SetupHooks& hooks = {});

/// Installs the components while the application runs (the System page's "Install the
/// optional components"), in the same window. One installation at a time. Main thread only.
class ComponentInstaller {
 public:
  explicit ComponentInstaller(SetupHooks hooks = {}) : m_hooks(std::move(hooks)) {}

  /// Opens the setup window and starts the installer; `on_finished` runs on the main thread
  /// once the installer has ended: Installed, WithoutThem (the user chose Continue) or Failed
  /// (the user closed the window after a failure). False, and nothing starts, while an
  /// installation is under way.
  bool start(std::function<void(SetupResult)> on_finished);
  bool running() const;
  /// Closes the window, e.g. when the main window goes; an installer in the middle of a
  /// command ends with the process.
  void close_window();

  struct State;

 private:
  SetupHooks m_hooks;
  std::shared_ptr<State> m_state;
};

}  // namespace velmora::desktop
