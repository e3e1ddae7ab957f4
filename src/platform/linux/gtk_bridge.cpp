// The page <-> back-end bridge (docs/bridge.md): the injected `window.__SORVALEN__`,
// command calls through a script message handler with reply, and the window
// operations of "shell:*".
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <map>

#include "base/diag.h"
#include "platform/linux/gtk_shell_internal.h"
#include "platform/opener.h"

namespace sorvalen::platform::gtk {
namespace {

using nlohmann::json;

// Carries calls from a page to the shell or the application and brings one JSON text back for
// each. The injected script posts a name and its arguments as text; handle_message checks the page
// and the message, runs names that start with "shell:" here, and queues the others for the
// application's command handler. Both routes end in the same answer function, which wraps the
// CommandReply in an ok or error envelope that the script unpacks into a resolved or rejected
// promise. An answer may come long after the call and from another thread, so it is posted to the
// GTK thread before it touches WebKit.
constexpr const char* kBridgeScript = R"JS((() => {
  if (window.__SORVALEN__) return;
  const label = __LABEL__;
  const channel = window.webkit.messageHandlers.sorvalen;
  const listeners = new Map();
  const emit = (event, payload) => {
    const handlers = listeners.get(event);
    if (!handlers) return;
    for (const handler of [...handlers]) {
      try { handler(payload); } catch (e) { console.error("[bridge]", e); }
    }
  };
  const bridge = {
    label,
    invoke(name, args) {
      const text = JSON.stringify(args === undefined || args === null ? {} : args);
      return channel.postMessage({ name: String(name), args: text }).then((reply) => {
        const answer = JSON.parse(reply);
        if (answer.ok) return answer.value;
        throw answer.error;
      });
    },
    listen(event, handler) {
      let handlers = listeners.get(event);
      if (!handlers) { handlers = new Set(); listeners.set(event, handlers); }
      handlers.add(handler);
      return () => { handlers.delete(handler); };
    },
  };
  Object.defineProperty(bridge, "__emit", { value: emit });
  Object.freeze(bridge);
  Object.defineProperty(window, "__SORVALEN__", { value: bridge, writable: false, configurable: false });
  window.addEventListener("mousedown", (e) => {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    if (!e.target.closest("[data-sorvalen-drag-region]")) return;
    if (e.target.closest("button, a, input, textarea, select")) return;
    bridge.invoke("shell:window", { op: "start_dragging" }).catch(() => {});
  }, true);
})();)JS";

// A command's value is pasted in unchecked, so it has to be valid JSON text already: "3" gives
// {"ok":true,"value":3}, and an empty string gives null. The error is serialized here, with
// invalid UTF-8 replaced because dump would otherwise throw.
std::string reply_text(const CommandReply& reply) {
  if (reply) {
    return std::string(R"({"ok":true,"value":)") + (reply->empty() ? "null" : *reply) + "}";
  }
  return std::string(R"({"ok":false,"error":)") + json(reply.error()).dump(-1, ' ', false, json::error_handler_t::replace) + "}";
}

// The closing slash is part of the test: without it a host that merely begins with localhost, such
// as localhostx, would match as well. A view with no address yet counts as foreign.
bool is_app_page(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  const std::string prefix = std::string(kAppScheme) + "://localhost/";
  return uri != nullptr && g_str_has_prefix(uri, prefix.c_str());
}

// Copies the text out and releases both the property value and WebKit's string. A missing property
// and one of another type both give an empty string, which handle_message treats as malformed for
// the name.
std::string string_property(JSCValue* object, const char* name) {
  JSCValue* v = jsc_value_object_get_property(object, name);
  std::string out;
  if (v != nullptr && jsc_value_is_string(v)) {
    char* s = jsc_value_to_string(v);
    out = s;
    g_free(s);
  }
  if (v != nullptr) g_object_unref(v);
  return out;
}

// ---- window operations ----

json monitor_json(GdkMonitor* monitor) {
  // No monitor becomes JSON null, so callers can pass on whatever GDK gave them.
  if (monitor == nullptr) return nullptr;
  GdkRectangle g;
  gdk_monitor_get_geometry(monitor, &g);
  // GDK measures in application pixels and the page gets device pixels, so position and size are
  // multiplied by the scale: 1280 x 720 at scale 2 is reported as 2560 x 1440.
  const int scale = gdk_monitor_get_scale_factor(monitor);
  const char* model = gdk_monitor_get_model(monitor);
  return json{{"name", model != nullptr ? json(model) : json(nullptr)},
              {"position", {{"x", g.x * scale}, {"y", g.y * scale}}},
              {"size", {{"width", g.width * scale}, {"height", g.height * scale}}},
              {"scale_factor", static_cast<double>(scale)}};
}

// A window that is not realized has no GdkWindow to ask about. The monitor is then looked up from
// the position GTK holds for the window.
GdkMonitor* monitor_of(GtkWindow* window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window))) return gdk_display_get_monitor_at_window(display, gdk);
  int x = 0, y = 0;
  gtk_window_get_position(window, &x, &y);
  return gdk_display_get_monitor_at_point(display, x, y);
}

// A missing key and a value of another type look the same to the caller: no number, and no
// exception.
std::optional<double> number_arg(const json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// Runs one operation on a window and returns its answer at once. Operations without a result of
// their own fall through to the null at the end. Sizes and positions leave here in device pixels,
// which are GTK's figures times the window's scale, to match what monitor_json reports.
CommandReply window_op(GtkShell& shell, Window& w, const std::string& op, const json& args) {
  GtkWindow* win = w.window;
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(win));
  if (op == "show") {
    shell.show(w.label);
  } else if (op == "hide") {
    shell.hide(w.label);
  } else if (op == "set_focus") {
    shell.focus(w.label);
  } else if (op == "unminimize") {
    shell.unminimize(w.label);
  } else if (op == "minimize") {
    gtk_window_iconify(win);
  } else if (op == "toggle_maximize") {
    if (gtk_window_is_maximized(win)) gtk_window_unmaximize(win);
    else gtk_window_maximize(win);
  } else if (op == "close") {
    shell.request_close(w);
  } else if (op == "start_dragging") {
    // The window manager needs the button, place and time of a real press to start a move, and
    // on_button_press in the shell recorded them. Without a recorded press nothing moves and the
    // answer is still null.
    if (w.have_press) {
      gtk_window_begin_move_drag(win, static_cast<gint>(w.press_button), w.press_root_x, w.press_root_y,
                                 w.press_time);
      // A press serves one drag; a repeated call waits for a new one.
      w.have_press = false;
    }
  } else if (op == "is_maximized") {
    return json(static_cast<bool>(gtk_window_is_maximized(win))).dump();
  } else if (op == "outer_size") {
    int width = 0, height = 0;
    gtk_window_get_size(win, &width, &height);
    return json{{"width", width * scale}, {"height", height * scale}}.dump();
  } else if (op == "outer_position") {
    int x = 0, y = 0;
    gtk_window_get_position(win, &x, &y);
    return json{{"x", x * scale}, {"y", y * scale}}.dump();
  } else if (op == "set_position") {
    auto x = number_arg(args, "x");
    auto y = number_arg(args, "y");
    if (!x || !y) return tl::unexpected<std::string>("set_position needs numbers x and y");
    const bool logical = args.value("logical", false);
    // Coordinates are taken as device pixels unless "logical" is true. At scale 2, x = 300 moves
    // the window to 150; with "logical" it moves to 300.
    const double divisor = logical ? 1.0 : scale;
    gtk_window_move(win, static_cast<int>(std::lround(*x / divisor)), static_cast<int>(std::lround(*y / divisor)));
  } else if (op == "current_monitor") {
    return monitor_json(monitor_of(win)).dump();
  } else if (op == "primary_monitor") {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(win));
    GdkMonitor* m = gdk_display_get_primary_monitor(display);
    // A display may name no primary monitor; the first one then stands in, and without monitors
    // the answer is null.
    if (m == nullptr && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
    return monitor_json(m).dump();
  } else if (op == "monitor_from_point") {
    auto x = number_arg(args, "x");
    auto y = number_arg(args, "y");
    if (!x || !y) return tl::unexpected<std::string>("monitor_from_point needs numbers x and y");
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(win));
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      GdkMonitor* m = gdk_display_get_monitor(display, i);
      GdkRectangle g;
      gdk_monitor_get_geometry(m, &g);
      const int s = gdk_monitor_get_scale_factor(m);
      // The far edges are left out, so neighbours do not both claim the border. With two 1920-wide
      // monitors side by side at scale 1, x = 1919 belongs to the first and x = 1920 to the
      // second.
      if (*x >= g.x * s && *x < (g.x + g.width) * s && *y >= g.y * s && *y < (g.y + g.height) * s) {
        return monitor_json(m).dump();
      }
    }
    // A point outside all monitors is a normal answer, null, and not an error.
    return std::string("null");
  } else {
    return tl::unexpected<std::string>("unknown window operation: " + op);
  }
  return std::string("null");
}

// ---- save dialog ----

struct SaveDialog {
  // The state outlives save_dialog: on_save_response releases this reference and deletes the
  // struct once the user has answered.
  GtkFileChooserNative* dialog;
  std::function<void(CommandReply)> reply;
};

// Cancelling answers null, like a choice without a local file name, so the page does not see it as
// a failure.
void on_save_response(GtkNativeDialog*, gint response, gpointer user_data) {
  auto* state = static_cast<SaveDialog*>(user_data);
  json result = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(state->dialog))) {
      result = path;
      g_free(path);
    }
  }
  // A file name on Linux need not be UTF-8. Bad bytes are replaced, because an exception from dump
  // would leave through GTK's C code.
  state->reply(result.dump(-1, ' ', false, json::error_handler_t::replace));
  g_object_unref(state->dialog);
  delete state;
}

// Shows the dialog and returns without waiting. The reply travels in the heap state to
// on_save_response, which calls it once.
void save_dialog(Window& w, const json& args, std::function<void(CommandReply)> reply) {
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(nullptr, w.window, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (auto it = args.find("defaultPath"); it != args.end() && it->is_string()) {
    const std::string path = it->get<std::string>();
    gchar* base = g_path_get_basename(path.c_str());
    // Only an absolute path sets the folder: "/data/notes.txt" opens /data with notes.txt filled
    // in, while plain "notes.txt" fills in the name and leaves the folder to GTK.
    if (g_path_is_absolute(path.c_str())) {
      gchar* dir = g_path_get_dirname(path.c_str());
      gtk_file_chooser_set_current_folder(chooser, dir);
      g_free(dir);
    }
    gtk_file_chooser_set_current_name(chooser, base);
    g_free(base);
  }
  if (auto it = args.find("filters"); it != args.end() && it->is_array()) {
    for (const json& f : *it) {
      if (!f.is_object()) continue;
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.value("name", std::string()).c_str());
      if (auto ext = f.find("extensions"); ext != f.end() && ext->is_array()) {
        for (const json& e : *ext) {
          // Extensions come without the dot: "txt" becomes the pattern *.txt. Entries that are not
          // strings are passed over.
          if (e.is_string()) gtk_file_filter_add_pattern(filter, ("*." + e.get<std::string>()).c_str());
        }
      }
      // The chooser takes over the new filter's floating reference, so the filter is not released
      // here.
      gtk_file_chooser_add_filter(chooser, filter);
    }
  }
  auto* state = new SaveDialog{dialog, std::move(reply)};
  g_signal_connect(dialog, "response", G_CALLBACK(on_save_response), state);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// ---- test probe only (ShellOptions::probe_script set) ----

// Fixed answers for commands, set by the probe: a command named here answers
// with the stored JSON instead of reaching the application. GTK thread only.
std::map<std::string, std::string>& probe_replies() {
  // Created on first use and kept for the life of the process. set_probe_replies changes the map
  // and handle_message looks names up in it.
  static std::map<std::string, std::string> replies;
  return replies;
}

// Values to set are stored before names are cleared, so a name in both lists ends up cleared.
// Either list may be missing.
CommandReply set_probe_replies(const json& args) {
  if (auto set = args.find("set"); set != args.end() && set->is_object()) {
    for (const auto& [name, value] : set->items()) probe_replies()[name] = value.dump();
  }
  if (auto clear = args.find("clear"); clear != args.end() && clear->is_array()) {
    for (const json& name : *clear) {
      if (name.is_string()) probe_replies().erase(name.get<std::string>());
    }
  }
  return std::string("null");
}

// Holds what on_snapshot needs after probe_snapshot has returned.
struct Snapshot {
  std::string path;
  std::function<void(CommandReply)> reply;
};

void on_snapshot(GObject* source, GAsyncResult* result, gpointer user_data) {
  // Taking ownership first frees the state on each of the returns below.
  std::unique_ptr<Snapshot> state(static_cast<Snapshot*>(user_data));
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (surface == nullptr) {
    std::string message = error != nullptr ? error->message : "no snapshot";
    g_clear_error(&error);
    return state->reply(tl::unexpected<std::string>("snapshot failed: " + message));
  }
  const cairo_status_t written = cairo_surface_write_to_png(surface, state->path.c_str());
  // The write's status is a plain value, so the surface can go before the status is looked at.
  cairo_surface_destroy(surface);
  if (written != CAIRO_STATUS_SUCCESS) {
    return state->reply(tl::unexpected<std::string>("snapshot not written: " + state->path));
  }
  state->reply(std::string("null"));
}

// Saves what a window's web view shows (transparent where the page draws nothing) as a PNG.
void probe_snapshot(Window& w, const json& args, std::function<void(CommandReply)> reply) {
  auto path = args.find("path");
  if (path == args.end() || !path->is_string()) return reply(tl::unexpected<std::string>("snapshot needs a path"));
  auto* state = new Snapshot{path->get<std::string>(), std::move(reply)};
  webkit_web_view_get_snapshot(w.view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND,
                               nullptr, on_snapshot, state);
}

// Keeps the reply alive while the page's function runs; on_evaluated takes it over and frees it.
struct Evaluation {
  std::function<void(CommandReply)> reply;
};

void on_evaluated(GObject* source, GAsyncResult* result, gpointer user_data) {
  std::unique_ptr<Evaluation> state(static_cast<Evaluation*>(user_data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value == nullptr) {
    std::string message = error != nullptr ? error->message : "no result";
    g_clear_error(&error);
    return state->reply(tl::unexpected<std::string>("evaluation failed: " + message));
  }
  // undefined has no JSON form. A body that returns nothing therefore answers null, and so does a
  // value that cannot be turned into JSON.
  char* text = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
  std::string out = text != nullptr ? text : "null";
  g_free(text);
  g_object_unref(value);
  state->reply(out);
}

// Runs the body of an async function in another window's page and answers with its JSON result.
void probe_eval(Window& w, const json& args, std::function<void(CommandReply)> reply) {
  auto body = args.find("body");
  if (body == args.end() || !body->is_string()) return reply(tl::unexpected<std::string>("eval needs a body"));
  const std::string text = body->get<std::string>();
  // The text is passed with its length. The call returns at once, and on_evaluated gets the result
  // or the script's error.
  webkit_web_view_call_async_javascript_function(w.view, text.c_str(), static_cast<gssize>(text.size()), nullptr,
                                                 nullptr, nullptr, nullptr, on_evaluated,
                                                 new Evaluation{std::move(reply)});
}

// A link from the page (a summary's Markdown) opened in the desktop's default
// application, never in the app window: only the schemes the page may link to.
CommandReply open_url(const json& args) {
  auto url = args.find("url");
  if (url == args.end() || !url->is_string()) return tl::unexpected<std::string>("open_url needs a url");
  const std::string text = url->get<std::string>();
  const auto colon = text.find(':');
  // Text without a colon gets an empty scheme, which is not in the list and is refused below.
  std::string scheme = colon == std::string::npos ? std::string() : text.substr(0, colon);
  // Schemes are compared in lower case, so "HTTPS:" is found as "https". The cast to unsigned char
  // matters because tolower is undefined for negative values.
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const char* const kAllowed[] = {"http", "https", "mailto", "irc", "ircs", "xmpp"};
  if (std::find(std::begin(kAllowed), std::end(kAllowed), scheme) == std::end(kAllowed)) {
    return tl::unexpected<std::string>("address not allowed: " + text);
  }
  auto opened = make_system_opener()->open_uri(text);
  if (!opened) return tl::unexpected<std::string>(opened.error().full());
  return json(nullptr).dump();
}

}  // namespace

// The label goes in as a JSON string with its quotes, so a label x gives const label = "x". Only
// the first marker is replaced, and a script without one would make replace throw, so the marker
// has to appear exactly once.
std::string bridge_script(std::string_view label) {
  std::string script = kBridgeScript;
  const std::string marker = "__LABEL__";
  script.replace(script.find(marker), marker.size(), json(std::string(label)).dump());
  return script;
}

// Answers the shell's own commands, on the thread that handle_message runs on. Each branch either
// calls the reply or hands it on to something that will call it later, and then returns, so one
// call gets one answer. An unknown name falls through to the error at the end.
void handle_shell_call(GtkShell& shell, Window& caller, const std::string& name, const json& args,
                       std::function<void(CommandReply)> reply) {
  if (name == "shell:window") {
    Window* target = &caller;
    if (auto it = args.find("label"); it != args.end() && it->is_string()) {
      // A page may steer another window by its label. find can create a floating window that is
      // not there yet, so null here means an unknown label.
      target = shell.find(it->get<std::string>());
      if (target == nullptr) return reply(tl::unexpected<std::string>("window not found: " + it->get<std::string>()));
    }
    auto op = args.find("op");
    if (op == args.end() || !op->is_string()) return reply(tl::unexpected<std::string>("missing window operation"));
    return reply(window_op(shell, *target, op->get<std::string>(), args));
  }
  if (name == "shell:save_dialog") return save_dialog(caller, args, std::move(reply));
  if (name == "shell:open_url") return reply(open_url(args));
  if (name == "shell:app_version") return reply(json(shell.options().app_version).dump());
  if (name == "shell:update_check" || name == "shell:update_install" || name == "shell:restart") {
    // The view points at a string literal, so it stays valid even if the update handler keeps it
    // after returning.
    const std::string_view op = name == "shell:update_check" ? "check" : name == "shell:update_install" ? "install" : "restart";
    if (shell.options().updates) return shell.options().updates(op, std::move(reply));
    return reply(tl::unexpected<std::string>("updates are not available in this build"));
  }
  // Without a probe script these names get the same "not found" answer as unknown ones.
  if (!shell.options().probe_script.empty()) {
    if (name == "shell:probe_replies") return reply(set_probe_replies(args));
    if (name == "shell:probe_snapshot" || name == "shell:probe_eval") {
      Window* target = &caller;
      if (auto it = args.find("label"); it != args.end() && it->is_string()) target = shell.find(it->get<std::string>());
      if (target == nullptr) return reply(tl::unexpected<std::string>("window not found"));
      if (name == "shell:probe_eval") return probe_eval(*target, args, std::move(reply));
      return probe_snapshot(*target, args, std::move(reply));
    }
  }
  reply(tl::unexpected<std::string>("Command " + name + " not found"));
}

void GtkShell::handle_message(Window& w, JSCValue* message, WebKitScriptMessageReply* reply) {
  // The reply is answered exactly once, on the GTK thread.
  JSCContext* js = jsc_value_get_context(message);
  // The answer can come after this callback has returned, so the context and the reply object each
  // get an extra reference, given back in the posted task. A command therefore has to be answered
  // for them to be released.
  g_object_ref(js);
  webkit_script_message_reply_ref(reply);
  // answer is copied into the call and into reply_copy below; the shared flag makes all copies
  // count as one.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  auto answer = [this, js, reply, answered](CommandReply result) {
    // exchange returns the old value: the first caller sees false and goes on, a later one sees
    // true and stops. The catch block below can thus answer without knowing whether the handler
    // already did.
    if (answered->exchange(true)) return;
    // The text is built on the calling thread; the script objects are touched only in the posted
    // task.
    post([js, reply, text = reply_text(result)] {
      JSCValue* value = jsc_value_new_string(js, text.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  };

  // This comes before the message is read, so a page from elsewhere reaches neither the shell nor
  // the application.
  if (!is_app_page(w.view)) {
    diag::log("shell", "command from a foreign page refused");
    return answer(tl::unexpected<std::string>("commands are accepted only from the app's own pages"));
  }
  if (!jsc_value_is_object(message)) return answer(tl::unexpected<std::string>("malformed command call"));
  std::string name = string_property(message, "name");
  std::string args = string_property(message, "args");
  if (name.empty()) return answer(tl::unexpected<std::string>("malformed command call"));

  if (name.rfind("shell:", 0) == 0) {
    // With exceptions turned off, bad JSON gives a discarded value. That is no object, so it
    // becomes {} like an array or a number would, and the commands can rely on getting an object.
    json parsed = json::parse(args, nullptr, false);
    if (!parsed.is_object()) parsed = json::object();
    return handle_shell_call(*this, w, name, parsed, answer);
  }
  // Looked up after the shell branch, so fixed answers can replace application commands but not
  // those starting with "shell:".
  if (!m_options.probe_script.empty()) {
    if (auto fixed = probe_replies().find(name); fixed != probe_replies().end()) return answer(fixed->second);
  }
  if (!m_options.commands) return answer(tl::unexpected<std::string>("Command " + name + " not found"));
  // The task holds its own copy of the handler and the call's text, so it does not depend on the
  // script message, which may be gone when it runs.
  m_commands.post([handler = m_options.commands, call = CommandCall{std::move(name), std::move(args), w.label,
                                                                  answer}]() mutable {
    // Copied first because call is moved into the handler: after an exception its own reply may
    // already be empty.
    auto reply_copy = call.reply;
    try {
      handler(std::move(call));
    } catch (...) {
      reply_copy(tl::unexpected<std::string>("internal error"));
    }
  });
}

}  // namespace sorvalen::platform::gtk
