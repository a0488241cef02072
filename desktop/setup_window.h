#pragma once
// The first-run setup: when the recognition components do not import, a small window shows
// the installer's progress while it runs on its own thread.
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

/// The setup page (no script of its own; the installer drives it through the shell).
std::string setup_html();

/// `text` as a script string literal that is safe to place in any script.
std::string js_string_literal(std::string_view text);

/// The script that shows one progress report in the setup page.
std::string progress_script(const package_manager::SetupProgress& progress);

struct SetupHooks {
  /// Called on the main thread once the setup window exists.
  std::function<void(std::shared_ptr<Window>)> on_window;
  package_manager::InterpreterSearch search;
  std::chrono::milliseconds start_delay{500};
  std::chrono::milliseconds close_delay{1000};
  std::chrono::milliseconds installer_wait{5000};
};

/// True when the components are installed at the end, after running the installer with its
/// window if they were not; false when the installation failed. Needs init_window_shell().
bool run_first_time_setup(const SetupHooks& hooks = {});

}  // namespace velmora::desktop
