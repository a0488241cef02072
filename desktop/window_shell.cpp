/*
 * Opens GTK windows that each show a WebKit page, runs scripts in them and lets the page call C++
 * methods. A window's record is shared by its handles, the set of open windows and queued tasks;
 * GTK signals carry only a raw pointer to it, which the set keeps valid until the destroy signal.
 * Scripts asked for before the first page has loaded wait in the record and run in order
 * afterwards. Evaluating, closing and destroying are posted to the main loop, which ends when the
 * last window goes. Call init_window_shell() before creating a window.
 */
#include "window_shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <csignal>
#include <set>

#include "util/log.h"

namespace velmora::desktop {

struct Window::State {
  GtkWidget* window = nullptr;  // null once destroyed; touched on the main thread only
  WebKitWebView* view = nullptr;
  std::function<void()> on_closing;
  std::function<void(const std::string&)> on_loaded;
  Bridge bridge;
  std::string bridge_origin;
  // Scripts wait for the first page: run against the initial empty document they would be
  // lost, and they can cancel the load that is still pending.
  bool loaded = false;
  // Set once the scripts that waited have been run, so that a later one never overtakes them.
  bool ready = false;
  std::vector<std::function<void()>> pending;
  // Lets a signal handler, which has only the raw pointer, obtain a shared one; a strong reference
  // here would keep the record alive forever.
  std::weak_ptr<State> self;

  void when_loaded(std::function<void()> fn) {
    if (ready) {
      fn();
    } else {
      pending.push_back(std::move(fn));
    }
  }
};

namespace {

const Logger kLog("velmora.desktop");

// Windows that are open; the event loop ends when the last one goes.
std::set<std::shared_ptr<Window::State>>& open_windows() {
  static std::set<std::shared_ptr<Window::State>> windows;
  return windows;
}
bool g_loop_running = false;

// The widgets are collected first because a window's destruction erases its entry from the set,
// which would upset a loop over it.
void close_all_windows() {
  std::vector<GtkWidget*> widgets;
  for (const auto& state : open_windows()) {
    if (state->window) widgets.push_back(state->window);
  }
  for (GtkWidget* w : widgets) gtk_window_close(GTK_WINDOW(w));
}

// GLib calls this from the main loop and not in signal context, so it may log and use GTK. Staying
// installed, it also answers later signals.
gboolean on_quit_signal(gpointer) {
  kLog.info("Termination requested — closing windows");
  close_all_windows();
  return G_SOURCE_CONTINUE;
}

// Runs `fn` on the main loop; `state` keeps the window's record alive until then.
void post_to_main(std::shared_ptr<Window::State> state, std::function<void(Window::State&)> fn) {
  struct Task {
    std::shared_ptr<Window::State> state;
    std::function<void(Window::State&)> fn;
  };
  auto* task = new Task{std::move(state), std::move(fn)};
  g_idle_add(
      [](gpointer data) -> gboolean {
        std::unique_ptr<Task> t(static_cast<Task*>(data));
        if (t->state->window) t->fn(*t->state);
        return G_SOURCE_REMOVE;
      },
      task);
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* state = static_cast<Window::State*>(data);
  if (state->on_closing) state->on_closing();
  return FALSE;  // let the window be destroyed
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* raw = static_cast<Window::State*>(data);
  // Cleared before the record leaves the set, so handles that outlive the window see it as closed.
  // Erasing may free the record, hence nothing uses raw after that.
  raw->window = nullptr;
  raw->view = nullptr;
  auto& windows = open_windows();
  for (auto it = windows.begin(); it != windows.end(); ++it) {
    if (it->get() == raw) {
      windows.erase(it);
      break;
    }
  }
  // gtk_main_quit() is valid only inside gtk_main(), and windows can go before the loop starts.
  if (windows.empty() && g_loop_running) gtk_main_quit();
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* state = static_cast<Window::State*>(data);
  if (event != WEBKIT_LOAD_FINISHED) return;
  if (!state->loaded) {
    // Run what waited for the page from the loop, not from inside the load signal.
    state->loaded = true;
    g_idle_add(
        [](gpointer data) -> gboolean {
          std::unique_ptr<std::shared_ptr<Window::State>> keep(static_cast<std::shared_ptr<Window::State>*>(data));
          std::vector<std::function<void()>> pending;
          // Taking the list out also releases the closures after this run; those queued by
          // call_js() hold the record and would otherwise keep it alive.
          pending.swap((*keep)->pending);
          (*keep)->ready = true;
          for (auto& fn : pending) fn();
          return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<Window::State>(state->self.lock()));
  }
  // Runs for every finished load, not just the first. On the first it runs before the waiting
  // scripts, so a call_js() made in it joins the end of that queue.
  if (state->on_loaded) {
    const char* uri = webkit_web_view_get_uri(view);
    state->on_loaded(uri ? uri : "");
  }
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
  kLog.error(std::string("Failed to load ") + (uri ? uri : "") + ": " + (error ? error->message : "unknown error"));
  return FALSE;
}

// The page calls postMessage(JSON text of {method, args}); the reply is the JSON text of the
// method's result, which the injected script parses.
gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* state = static_cast<Window::State*>(data);
  // With no origin configured, any page in the window may call the bridge. A matching prefix is
  // not enough: an origin ending in port 80 is also a prefix of a page address on port 8080, but
  // the character after it is 8 instead of a slash, so that page is refused.
  if (!state->bridge_origin.empty()) {
    const char* uri = state->view ? webkit_web_view_get_uri(state->view) : nullptr;
    const std::string page = uri ? uri : "";
    const std::string& origin = state->bridge_origin;
    if (page.compare(0, origin.size(), origin) != 0 || (page.size() > origin.size() && page[origin.size()] != '/')) {
      webkit_script_message_reply_return_error_message(reply, "bridge not available to this page");
      return TRUE;
    }
  }
  JSCContext* ctx = jsc_value_get_context(message);
  auto answer = [&](const std::string& json_text) {
    JSCValue* value = jsc_value_new_string(ctx, json_text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  };
  gchar* text = jsc_value_to_string(message);
  std::optional<Json> request = parse_json(text ? text : "");
  g_free(text);
  if (!request || !request->is_object() || !(*request)["method"].is_string()) {
    webkit_script_message_reply_return_error_message(reply, "malformed bridge call");
    return TRUE;
  }
  auto it = state->bridge.find((*request)["method"].get<std::string>());
  if (it == state->bridge.end()) {
    webkit_script_message_reply_return_error_message(reply, "unknown bridge method");
    return TRUE;
  }
  // The method runs on the main thread and holds up the window until it returns. A std::exception
  // rejects the page's promise with its text.
  try {
    Json args = request->contains("args") ? (*request)["args"] : Json::array();
    answer(dump_json_wire(it->second(args)));
  } catch (const std::exception& e) {
    webkit_script_message_reply_return_error_message(reply, e.what());
  }
  return TRUE;
}

// For a bridge with the one method ping, the script runs forEach over ["ping"]; the page's
// api.ping(1) then posts {"method":"ping","args":[1]} and returns a promise of the parsed result.
std::string bridge_script(const Bridge& bridge) {
  Json names = Json::array();
  for (const auto& [name, method] : bridge) names.push_back(name);
  return "(function () {\n"
         "  var api = {};\n"
         "  " +
         dump_json_wire(names) +
         ".forEach(function (name) {\n"
         "    api[name] = function () {\n"
         "      var call = JSON.stringify({method: name, args: Array.prototype.slice.call(arguments)});\n"
         "      return window.webkit.messageHandlers.velmora.postMessage(call).then(JSON.parse);\n"
         "    };\n"
         "  });\n"
         "  window.velmora = {api: api};\n"
         "})();\n";
}

}  // namespace

// Only the first call does the work; later ones return its outcome, even a failure. Without a
// display gtk_init_check() returns false where gtk_init() would end the process.
bool init_window_shell() {
  static bool ok = false;
  static bool done = false;
  if (done) return ok;
  done = true;
  g_set_prgname("velmora");
  ok = gtk_init_check(nullptr, nullptr);
  if (ok) {
    g_unix_signal_add(SIGTERM, on_quit_signal, nullptr);
    g_unix_signal_add(SIGINT, on_quit_signal, nullptr);
  }
  return ok;
}

std::shared_ptr<Window> Window::create(WindowConfig config) {
  auto state = std::make_shared<State>();
  state->self = state;
  state->bridge = std::move(config.bridge);
  state->bridge_origin = std::move(config.bridge_origin);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (!state->bridge.empty()) {
    g_signal_connect(content, "script-message-with-reply-received::velmora", G_CALLBACK(on_bridge_message),
                     state.get());
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "velmora", nullptr);
    // Injected at document start, so the page's own scripts already find window.velmora; only the
    // top frame gets it.
    WebKitUserScript* script =
        webkit_user_script_new(bridge_script(state->bridge).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  if (!config.text_select) {
    WebKitUserStyleSheet* sheet = webkit_user_style_sheet_new("* { -webkit-user-select: none; user-select: none; }",
                                                              WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                              WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
    webkit_user_content_manager_add_style_sheet(content, sheet);
    webkit_user_style_sheet_unref(sheet);
  }

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
  g_object_unref(content);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
  if (config.resizable) {
    gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
    if (config.min_width > 0 || config.min_height > 0) {
      GdkGeometry hints{};
      hints.min_width = config.min_width;
      hints.min_height = config.min_height;
      gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
  } else {
    // A fixed window takes its size from its content.
    gtk_widget_set_size_request(view, config.width, config.height);
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  }
  gtk_window_set_keep_above(GTK_WINDOW(window), config.on_top);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(window), view);

  state->window = window;
  state->view = WEBKIT_WEB_VIEW(view);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), state.get());
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), state.get());
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), state.get());
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), state.get());

  // The signals above are connected before loading starts, so no load event is missed. A url takes
  // precedence over html, and html gets no base address.
  if (!config.url.empty()) {
    webkit_web_view_load_uri(state->view, config.url.c_str());
  } else {
    webkit_web_view_load_html(state->view, config.html.c_str(), nullptr);
  }
  gtk_widget_show_all(window);
  // Keys typed into the window go to the page (Enter on the setup window's default button).
  gtk_widget_grab_focus(view);
  // This reference keeps the record alive for the signal handlers even if the caller drops the
  // returned handle.
  open_windows().insert(state);
  return std::shared_ptr<Window>(new Window(state));
}

Window::~Window() = default;

void Window::on_closing(std::function<void()> handler) { m_state->on_closing = std::move(handler); }

void Window::on_loaded(std::function<void(const std::string&)> handler) { m_state->on_loaded = std::move(handler); }

// May be called before the page has loaded: the script waits first for the main loop and then for
// the page. The inner closure may refer to s directly because it runs at once or sits in the queue
// of s itself. No result or error is reported.
void Window::evaluate_js(std::string script) {
  post_to_main(m_state, [script = std::move(script)](State& s) {
    s.when_loaded([&s, script] {
      if (s.view) {
        webkit_web_view_evaluate_javascript(s.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
      }
    });
  });
}

// Goes through the delete-event, so on_closing runs as when the user closes the window.
void Window::close() {
  post_to_main(m_state, [](State& s) { gtk_window_close(GTK_WINDOW(s.window)); });
}

// Skips the delete-event, so on_closing does not run.
void Window::destroy() {
  post_to_main(m_state, [](State& s) { gtk_widget_destroy(s.window); });
}

bool Window::is_open() const { return m_state->window != nullptr; }

// Must be called on the main thread, since unlike evaluate_js() it uses the view directly. The
// callback gets the result as JSON text, or nullopt if the window is already gone, the script
// fails or there is no JSON value.
void Window::call_js(const std::string& body, std::function<void(std::optional<std::string>)> done) {
  if (!m_state->view) {
    done(std::nullopt);
    return;
  }
  if (!m_state->ready) {
    m_state->pending.push_back(
        [state = m_state, body, done]() mutable { Window(state).call_js(body, std::move(done)); });
    return;
  }
  struct Pending {
    std::shared_ptr<State> state;
    std::function<void(std::optional<std::string>)> done;
  };
  auto* pending = new Pending{m_state, std::move(done)};
  // The inner async function lets body use return and await. A body returning the string pong
  // yields the text with its quotes, six characters; one that returns nothing makes JSON.stringify
  // give undefined, which reaches done as nullopt.
  std::string wrapped = "return JSON.stringify(await (async function () {" + body + "})());";
  webkit_web_view_call_async_javascript_function(
      m_state->view, wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Pending> p(static_cast<Pending*>(data));
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!value) {
          if (error) {
            kLog.debug(std::string("Script failed: ") + error->message);
            g_error_free(error);
          }
          p->done(std::nullopt);
          return;
        }
        gchar* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
        std::optional<std::string> out;
        if (text) out = text;
        g_free(text);
        g_object_unref(value);
        p->done(out);
      },
      pending);
}

// Unlike post_to_main() this is tied to no window, so fn runs even when the windows are closed,
// provided the main loop is still turning.
void run_on_main(std::function<void()> fn) {
  auto* task = new std::function<void()>(std::move(fn));
  g_idle_add(
      [](gpointer data) -> gboolean {
        std::unique_ptr<std::function<void()>> t(static_cast<std::function<void()>*>(data));
        (*t)();
        return G_SOURCE_REMOVE;
      },
      task);
}

void run_event_loop(bool debug) {
  for (const auto& state : open_windows()) {
    if (!state->view) continue;
    WebKitSettings* settings = webkit_web_view_get_settings(state->view);
    webkit_settings_set_enable_developer_extras(settings, debug);
  }
  // With no window there would be no destroy signal to end gtk_main(), so it would never return.
  if (open_windows().empty()) return;
  g_loop_running = true;
  gtk_main();
  g_loop_running = false;
}

}  // namespace velmora::desktop
