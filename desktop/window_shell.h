#pragma once
// The window shell: native GTK windows hosting a WebKit view. Windows are created and the
// event loop is run on the main thread; evaluate_js, close and destroy may be called from
// any thread and are carried over to the main loop.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "util/json.h"

namespace velmora::desktop {

/// A method the page's script may call as `await window.velmora.api.<name>(...args)`;
/// it receives the arguments as a JSON array and its result goes back to the page.
using BridgeMethod = std::function<Json(const Json& args)>;
using Bridge = std::map<std::string, BridgeMethod>;

struct WindowConfig {
  std::string title;
  std::string url;   // loaded when not empty
  std::string html;  // shown otherwise
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool resizable = true;
  bool on_top = false;
  bool text_select = true;
  Bridge bridge;
  /// When set ("http://127.0.0.1:8321"), the bridge answers only pages loaded from this
  /// origin, so a page the window was led to elsewhere cannot call it.
  std::string bridge_origin;
};

/// Opens the display; false when there is none. Also makes SIGINT and SIGTERM close the open
/// windows the way the window's close button does, so the launcher still ends in order.
bool init_window_shell();

class Window {
 public:
  /// Creates and shows a window (main thread).
  static std::shared_ptr<Window> create(WindowConfig config);
  ~Window();

  /// Runs when the window is about to close (main thread).
  void on_closing(std::function<void()> handler);
  /// Runs each time a page has finished loading, with its address (main thread).
  void on_loaded(std::function<void(const std::string& uri)> handler);

  /// Runs script in the page; ignored once the window is gone. Any thread.
  void evaluate_js(std::string script);
  /// Asks the window to close as its close button does (the closing handler runs). Any thread.
  void close();
  /// Destroys the window without the closing handler. Any thread.
  void destroy();

  /// Runs `body` as an async function in the page and hands its result as JSON text to
  /// `done` (nullopt on a script error or when the window is gone). Main thread.
  void call_js(const std::string& body, std::function<void(std::optional<std::string>)> done);

  bool is_open() const;

  struct State;

 private:
  explicit Window(std::shared_ptr<State> state) : m_state(std::move(state)) {}
  std::shared_ptr<State> m_state;
};

/// Runs `fn` on the main thread from the event loop. Any thread.
void run_on_main(std::function<void()> fn);

/// Runs the event loop until every window is closed. `debug` turns on the web inspector.
void run_event_loop(bool debug);

}  // namespace velmora::desktop
