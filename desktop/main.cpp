// The Velmora launcher: runs the application's HTTP server on a background thread and shows
// the front end in a native window; ends when the window is closed.
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "components/neural_ocr.h"
#include "friction_logger.h"
#include "launcher.h"
#include "ner_pass/ner.h"
#include "package_manager.h"
#include "parsers/ocr.h"
#include "server_thread.h"
#include "setup_window.h"
#include "util/allocator.h"
#include "util/log.h"
#include "window_shell.h"

namespace {

using namespace velmora;
using namespace velmora::desktop;

const Logger kLog("velmora.desktop");

// The page side of installing the optional components from the System page. The main
// window's page (and only a page served by this launcher's server) finds
//
//   window.velmora.api.install_components()  ->  Promise<{"started": boolean}>
//
// which opens the setup window with its progress bar and runs the installer; "started" is
// false while an installation is already under way. When the installer has ended, the page
// receives
//
//   window.addEventListener("velmora:components", (e) => e.detail.result)
//
// with result "installed" (the running server uses the components from its next detection
// or OCR page on) or "not_installed" (it failed and the user chose Continue or closed the
// window). Outside the desktop window (a browser, the tests of the front end) window.velmora
// does not exist, so the page offers the action only when the method is there.
Bridge components_bridge(ComponentInstaller& installer, std::shared_ptr<Window>& main_window) {
  Bridge bridge;
  bridge["install_components"] = [&installer, &main_window](const Json&) {
    const bool started = installer.start([window = main_window](SetupResult result) {
      auto tell_page = [window](const char* outcome) {
        window->evaluate_js(std::string("window.dispatchEvent(new CustomEvent('velmora:components', ") +
                            "{detail: {result: '" + outcome + "'}}));");
      };
      if (result != SetupResult::Installed) {
        tell_page("not_installed");
        return;
      }
      kLog.info("Optional components installed; the recognisers load them on next use");
      // Off the window's thread: the reset waits for a component call that is under way.
      std::thread([tell_page] {
        engine::reset_shared_ner_recognizer();
        components::install_neural_ocr();
        tell_page("installed");
      }).detach();
    });
    return Json{{"started", started}};
  };
  return bridge;
}

bool skip_setup_requested(const Options& options) {
  if (options.skip_setup) return true;
  const char* env = std::getenv("VELMORA_SKIP_SETUP");
  return env != nullptr && std::string(env) == "1";
}

int run(int argc, char** argv, bool& pid_written) {
  std::vector<std::string> args(argv + 1, argv + argc);
  ParseResult parsed = parse_command_line(args);
  if (!parsed.options) {
    std::fputs(parsed.out.c_str(), stdout);
    std::fputs(parsed.err.c_str(), stderr);
    return parsed.status;
  }
  const Options& options = *parsed.options;

  setup_logging();

  if (options.diagnostics) {
    fs::path dir = export_diagnostics();
    std::printf("Diagnostics exported to: %s\n", dir.c_str());
    return 0;
  }

  FrictionLogger friction;
  kLog.info(std::string("Starting Velmora Desktop v") + velmora::version());
  kLog.info("Platform: " + platform_description() + " (" + machine_name() + ")");
  friction.app_launched(velmora::version());

  if (!init_window_shell()) {
    kLog.error("Cannot open a window: no display available");
    std::printf("ERROR: Cannot open a window: no display available\n");
    return 1;
  }

  if (skip_setup_requested(options)) {
    kLog.info("Component setup skipped; the built-in engines will be used where components are missing");
  } else if (run_first_time_setup() == SetupResult::Failed) {
    kLog.error("First-time setup failed \xE2\x80\x94 cannot start");
    std::printf("ERROR: Setup failed. Please check your internet connection and try again.\n");
    return 1;
  }

  package_manager::ensure_packages_on_path();
  kill_stale_process();
  write_pid();
  pid_written = true;
  // Also covers exit() called from inside the toolkit, e.g. when the display goes away.
  std::atexit([] { cleanup_pid(); });

  int port = options.port;
  if (!is_port_available(port)) {
    kLog.warning("Port " + std::to_string(port) + " in use, finding alternative...");
    int chosen = find_available_port(port + 1);
    kLog.info("Using port " + std::to_string(chosen));
    friction.port_conflict(port, chosen);
    port = chosen;
  }

  ServerThread server(HOST, port, options.dev);
  server.start();

  kLog.info(std::string("Waiting for server on ") + HOST + ":" + std::to_string(port) + "...");
  if (!wait_for_server(HOST, port)) {
    const int secs = static_cast<int>(STARTUP_TIMEOUT.count());
    kLog.error("Server failed to start within " + std::to_string(secs) + "s");
    friction.server_start_failed(port, "Timeout after " + std::to_string(secs) + "s");
    std::printf("ERROR: Server failed to start on port %d\n", port);
    return 1;
  }
  kLog.info(std::string("Server ready on ") + HOST + ":" + std::to_string(port));

  WindowConfig config;
  config.title = APP_TITLE;
  config.url = std::string("http://") + HOST + ":" + std::to_string(port);
  config.width = DEFAULT_WINDOW_WIDTH;
  config.height = DEFAULT_WINDOW_HEIGHT;
  config.min_width = MIN_WINDOW_WIDTH;
  config.min_height = MIN_WINDOW_HEIGHT;
  config.text_select = true;
  ComponentInstaller installer;
  std::shared_ptr<Window> window;
  config.bridge = components_bridge(installer, window);
  config.bridge_origin = config.url;
  window = Window::create(std::move(config));
  window->on_closing([&server, &installer] {
    kLog.info("Window closing \xE2\x80\x94 shutting down server");
    installer.close_window();
    server.stop();
  });

  run_event_loop(options.dev);

  kLog.info("Velmora Desktop exiting cleanly");
  // Give the server a moment to leave its loop so the process does not end under it.
  server.wait_finished(2000);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  velmora::tune_allocator();
  velmora::parsers::limit_ocr_threads(argv);
  bool pid_written = false;
  int status;
  try {
    status = run(argc, argv, pid_written);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    status = 1;
  }
  if (pid_written) cleanup_pid();
  std::fflush(stdout);
  std::fflush(stderr);
  // The server thread and a late installer thread may still be running: end the process
  // without tearing down statics under them.
  std::_Exit(status);
}
