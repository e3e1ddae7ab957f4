// The desktop shell on GTK3 + WebKitGTK: one web context with persistent storage
// shared by the three windows, the app's URI scheme serving the embedded pages,
// navigation kept inside the app, events delivered to the pages as JSON data.
#include <libsoup/soup.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <utility>

#include <sys/stat.h>

#include "base/diag.h"
#include "base/paths.h"
#include "platform/linux/gtk_shell_internal.h"
#include "platform/window_position.h"

namespace sorvalen::platform::gtk {

// Builds the windows with their web views and runs the GTK main loop around them. make_gtk_shell
// starts GTK and calls init, which prepares the web context, its URI schemes and the icon before
// the main window is created. The floating windows follow after the main window's first map, from
// run when it stays hidden, or when find is asked for one. Signal callbacks receive a window's
// record and reach the shell through it. Work that may start on another thread, such as events and
// scheme answers, is posted to the loop.
const char* const kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data: blob:; media-src 'self' blob: sorvalen-audio:; "
    "connect-src 'self' sorvalen-audio:; style-src 'self' 'unsafe-inline'; object-src 'none'; "
    "base-uri 'self'; frame-ancestors 'none'";

namespace {

// The bridge script's messageHandlers entry and the signal detail in create_window spell out the
// same name; the three have to change together.
constexpr const char* kMessageHandler = "sorvalen";

// The fixed traits of a window, in GTK's application pixels. create_window reads them once.
struct WindowSpec {
  std::string_view label;
  int width, height;
  int min_width, min_height;  // 0: none
  bool floating;              // undecorated, above, out of the taskbar, not focused when shown
};

// A label has to be listed here for create_window to accept it, and the floating flag also decides
// which windows create_floating_windows makes.
constexpr WindowSpec kWindows[] = {
    {kMainWindow, 1100, 720, 820, 560, false},
    {kWidgetWindow, 164, 68, 0, 0, true},
    {kCallPromptWindow, 368, 202, 0, 0, true},
};

// ---- posting to the GTK thread ----

gboolean run_posted(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  // GLib's C code calls this, and an exception must not pass through it, so it ends here with a
  // log line.
  try {
    (*fn)();
  } catch (...) {
    diag::log("shell", "posted task failed");
  }
  // One run is enough: GLib drops the source and then calls delete_posted.
  return G_SOURCE_REMOVE;
}

// Tied to the source and not to the run, so the function is freed even when its source is removed
// before it ran.
void delete_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// The function moves to the heap because it has to outlive this call. GLib lets any thread add an
// idle source, which is what makes post usable away from the GTK thread.
void post_at(gint priority, std::function<void()> fn) {
  g_idle_add_full(priority, run_posted, new std::function<void()>(std::move(fn)), delete_posted);
}

// Below the priority of redrawing: a window's due frame is drawn first.
void post_behind_drawing(std::function<void()> fn) { post_at(G_PRIORITY_DEFAULT_IDLE, std::move(fn)); }

// ---- the app scheme ----

void finish_with(WebKitURISchemeRequest* request, int status, std::string content_type, std::string body,
                 const std::vector<std::pair<std::string, std::string>>& headers) {
  // g_bytes_new copies the body, so WebKit can go on reading the stream after the string here is
  // gone.
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  if (!content_type.empty()) webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : headers) soup_message_headers_append(h, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, h);  // takes ownership of h
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The request and the stream hold references of their own; these calls give back only the ones
  // made in this function.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void serve_app_scheme(WebKitURISchemeRequest* request, gpointer user_data) {
  auto* shell = static_cast<GtkShell*>(user_data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<Resource> found;
  // A shell without a resource provider and a path the provider does not know both end in the 404
  // below. A null path is asked for as an empty string.
  if (shell->options().resources) found = shell->options().resources(path != nullptr ? path : "");
  if (!found) {
    finish_with(request, 404, "text/plain", "not found", {});
    return;
  }
  // The page loads its script and style sheet in the anonymous cross-origin mode.
  static const std::string origin = std::string(kAppScheme) + "://localhost";
  finish_with(request, 200, found->content_type, std::move(found->bytes),
              {{"Content-Security-Policy", kContentSecurityPolicy},
               {"Access-Control-Allow-Origin", origin},
               {"Cache-Control", "no-cache"}});
}

// The callback data of one extra scheme. It is created in init, and the deleter registered with it
// frees it when WebKit lets go of the scheme.
struct ExtraScheme {
  GtkShell* shell;
  SchemeHandler handler;
};

// Copies the request into plain strings and gives it to the scheme's handler together with a
// respond function. The handler may call that later and from another thread, since the answer
// itself is posted to the GTK thread.
void serve_extra_scheme(WebKitURISchemeRequest* request, gpointer user_data) {
  auto* extra = static_cast<ExtraScheme*>(user_data);
  SchemeRequest req;
  req.uri = webkit_uri_scheme_request_get_uri(request);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  req.method = method != nullptr ? method : "GET";
  // A request without headers leaves the list empty.
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter it;
    soup_message_headers_iter_init(&it, h);
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&it, &name, &value)) req.headers.emplace_back(name, value);
  }
  // Keeps the request until its answer. The posted task gives this reference back after finishing
  // the request, so a handler has to call respond exactly once.
  g_object_ref(request);
  GtkShell* shell = extra->shell;
  auto respond = [shell, request](SchemeResponse response) {
    // The pages read these answers with fetch(): they come from another
    // origin, and the player needs the total size from Content-Range.
    static const std::string origin = std::string(kAppScheme) + "://localhost";
    response.headers.emplace_back("Access-Control-Allow-Origin", origin);
    response.headers.emplace_back("Access-Control-Expose-Headers", "Content-Range, Accept-Ranges, Content-Length");
    // The response moves into the task, so a large body is not copied on its way to the GTK
    // thread.
    shell->post([request, response = std::move(response)]() mutable {
      finish_with(request, response.status, std::move(response.content_type), std::move(response.body),
                  response.headers);
      g_object_unref(request);
    });
  };
  try {
    extra->handler(std::move(req), std::move(respond));
  } catch (...) {
    diag::log("shell", "scheme handler failed");
  }
}

// ---- navigation: only the app's own pages stay in the windows ----

bool is_app_uri(const char* uri) {
  // A null address counts as foreign. The slash after localhost ends the host name, so a longer
  // host with the same beginning does not match.
  if (uri == nullptr) return false;
  const std::string prefix = std::string(kAppScheme) + "://localhost/";
  return g_str_has_prefix(uri, prefix.c_str());
}

// Compares the beginning without regard to case, so "HTTPS:" matches. The address must not be
// null; on_decide_policy checks that first.
bool is_external_link(const char* uri) {
  for (const char* scheme : {"http:", "https:", "mailto:", "tel:"}) {
    if (g_ascii_strncasecmp(uri, scheme, std::strlen(scheme)) == 0) return true;
  }
  return false;
}

// Lets a window go to the app's own pages and stops other navigation. TRUE tells WebKit that the
// decision has been made here; FALSE leaves it to the default.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer user_data) {
  auto* w = static_cast<Window*>(user_data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;  // responses: the default
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  // New-window requests do not pass this test even for an app page: no second view is opened for
  // them.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_uri(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // From here on the window keeps its page. What follows only chooses between opening the address
  // outside and logging it. The user gesture is required so that a script changing the location
  // cannot open the browser by itself.
  webkit_policy_decision_ignore(decision);
  // A link the user followed to the outside opens in the browser instead.
  if (uri != nullptr && is_external_link(uri) && webkit_navigation_action_is_user_gesture(action) &&
      w->shell->options().open_external) {
    w->shell->options().open_external(uri);
  } else if (uri != nullptr) {
    diag::log("shell", std::string("navigation refused: ") + uri);
  }
  return TRUE;
}

// ---- events ----

// Hands an event to the page as data: name and payload are arguments of the
// function, never part of its source.
void deliver_event(Window& w, const std::string& name, const std::string& payload_json) {
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&args, "{sv}", "name", g_variant_new_string(name.c_str()));
  // GLib requires valid UTF-8 here. emit sees to that for the payload by replacing bad bytes when
  // it serializes.
  g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(payload_json.c_str()));
  // The test for the bridge makes the event do nothing in a document without one. No callback is
  // given, so a failing page goes unnoticed here. The call takes over the floating variant with
  // the arguments.
  webkit_web_view_call_async_javascript_function(
      w.view, "window.__SORVALEN__ && window.__SORVALEN__.__emit(name, JSON.parse(payload));", -1,
      g_variant_builder_end(&args), nullptr, nullptr, nullptr, nullptr, nullptr);
}

// ---- window callbacks ----

gboolean on_map_event(GtkWidget*, GdkEvent*, gpointer user_data) {
  auto* w = static_cast<Window*>(user_data);
  // Map events come again when a hidden window is shown; the flag lets just the first one through.
  if (!w->mapped) w->shell->on_first_map(*w);
  return FALSE;
}

// A close from the window manager takes the same way as the page's "close" operation, so
// on_close_requested is asked in both cases.
gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer user_data) {
  auto* w = static_cast<Window*>(user_data);
  w->shell->request_close(*w);
  return TRUE;  // never destroyed: the windows are needed until the app quits
}

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer user_data) {
  auto* w = static_cast<Window*>(user_data);
  // Double and triple clicks arrive as event types of their own and are passed over; the press
  // before them has been recorded already.
  if (event->button == GDK_BUTTON_PRIMARY && event->type == GDK_BUTTON_PRESS) {
    // Kept for "start_dragging", which comes back from the page as a message when this event is
    // long gone.
    w->have_press = true;
    w->press_button = event->button;
    w->press_root_x = static_cast<gint>(event->x_root);
    w->press_root_y = static_cast<gint>(event->y_root);
    w->press_time = event->time;
  }
  // FALSE passes the press on to the web view; otherwise the page would get no clicks.
  return FALSE;
}

void on_size_allocate(GtkWidget*, GdkRectangle* allocation, gpointer user_data) {
  auto* w = static_cast<Window*>(user_data);
  // GTK allocates again without a change of size, and the page should not hear of those.
  if (allocation->width == w->width && allocation->height == w->height) return;
  // Zero by zero is taken to mean that nothing was allocated before. That first size is stored but
  // not announced, as the page has not been resized.
  const bool first = w->width == 0 && w->height == 0;
  w->width = allocation->width;
  w->height = allocation->height;
  if (!first) deliver_event(*w, "window:resized", "null");
}

// TRUE claims the reply object; handle_message takes a reference and answers it later.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer user_data) {
  auto* w = static_cast<Window*>(user_data);
  w->shell->handle_message(*w, value, reply);
  return TRUE;
}

// Prints one line with the probe's result or error and the visibility of the three windows, then
// ends the loop if probe_exit is set.
void on_probe_done(GObject* source, GAsyncResult* result, gpointer user_data) {
  auto* shell = static_cast<GtkShell*>(user_data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  nlohmann::json out = nlohmann::json::object();
  if (value != nullptr) {
    char* json = jsc_value_to_json(value, 0);
    out["result"] = json != nullptr ? nlohmann::json::parse(json, nullptr, false) : nlohmann::json();
    g_free(json);
    g_object_unref(value);
  } else {
    out["error"] = error != nullptr ? error->message : "unknown";
    g_clear_error(&error);
  }
  out["visible"] = nlohmann::json::object();
  for (std::string_view label : {kMainWindow, kWidgetWindow, kCallPromptWindow}) {
    // is_visible looks without creating, so the report does not bring a floating window into
    // being.
    out["visible"][std::string(label)] = shell->is_visible(label);
  }
  std::printf("probe: %s\n", out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  // Output to a pipe is buffered, so it is flushed for a reader that waits for this line while the
  // program runs on.
  std::fflush(stdout);
  if (shell->options().probe_exit) shell->quit(0);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer user_data) {
  auto* w = static_cast<Window*>(user_data);
  // Each window loads a page, but the probe starts from the main one.
  if (event != WEBKIT_LOAD_FINISHED || w->label != kMainWindow) return;
  const std::string& probe = w->shell->options().probe_script;
  // A reload finishes loading again; the static flag keeps the probe to one run per process.
  static bool started = false;
  if (probe.empty() || started) return;
  started = true;
  webkit_web_view_call_async_javascript_function(view, probe.c_str(), static_cast<gssize>(probe.size()), nullptr,
                                                 nullptr, nullptr, nullptr, on_probe_done, w->shell);
}

// The user's languages for navigator.language: "pt_BR.UTF-8" becomes "pt-BR".
std::vector<std::string> preferred_languages() {
  std::vector<std::string> out;
  // GLib lists a locale together with its simpler forms. For pt_BR.UTF-8 the entry with the
  // encoding is skipped, and pt_BR and pt give "pt-BR" and "pt".
  for (const gchar* const* name = g_get_language_names(); *name != nullptr; ++name) {
    std::string tag(*name);
    if (tag == "C" || tag == "POSIX" || tag.find('.') != std::string::npos || tag.find('@') != std::string::npos) {
      continue;
    }
    std::replace(tag.begin(), tag.end(), '_', '-');
    // The order is the user's preference, so a duplicate is dropped and the earlier place kept.
    if (std::find(out.begin(), out.end(), tag) == out.end()) out.push_back(tag);
  }
  return out;
}

// Whether this process may open a GPU's render node. Without one, WebKit's
// accelerated compositing runs on Mesa's software rasterizer and costs far more
// than painting without it: measured under Xvfb, the turning 28 px spinner of
// the start-up screen took about 110% of a core instead of 16%, and the shown
// main page about 150 MiB more in the web process (bench/idle_memory.sh).
bool gpu_render_node_available() {
  std::error_code ec;
  // With the error code, a missing /dev/dri gives an empty loop instead of an exception, and so
  // the answer false.
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
    const std::string name = entry.path().filename().string();
    // Rendering needs both reading and writing. One usable node is enough, so a machine with two
    // GPUs passes if either opens.
    if (name.starts_with("renderD") && access(entry.path().c_str(), R_OK | W_OK) == 0) return true;
  }
  return false;
}

// Searches WebKit's feature list by identifier. An identifier this WebKit does not know changes
// nothing, so the call also works where the feature is absent.
void disable_feature(WebKitSettings* settings, std::string_view identifier) {
  WebKitFeatureList* all = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(all); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(all, i);
    if (identifier == webkit_feature_get_identifier(feature)) webkit_settings_set_feature_enabled(settings, feature, FALSE);
  }
  webkit_feature_list_unref(all);
}

// Transparency needs a compositor that is running as well as a visual with an alpha channel; with
// either missing, create_window keeps the default visual.
bool screen_is_composited(GtkWindow* window) {
  GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window));
  return screen != nullptr && gdk_screen_is_composited(screen) && gdk_screen_get_rgba_visual(screen) != nullptr;
}

}  // namespace

// ---- GtkShell ----

GtkShell::GtkShell(ShellOptions options) : m_options(std::move(options)) {}

// The windows go first, because their web views use the context released after them.
GtkShell::~GtkShell() {
  for (auto& w : m_windows) gtk_widget_destroy(GTK_WIDGET(w->window));
  if (m_context != nullptr) g_object_unref(m_context);
  if (m_icon != nullptr) g_object_unref(m_icon);
}

// The order matters: the context, its schemes and the icon have to be ready before create_window,
// which starts loading the first page through the app scheme.
bool GtkShell::init() {
  // Persistent storage (local storage, caches) under the user's data and cache folders.
  const std::string data_dir = std::string(g_get_user_data_dir()) + "/sorvalen/webview";
  const std::string cache_dir = std::string(g_get_user_cache_dir()) + "/sorvalen/webview";
  // The page's local storage holds per-meeting keys: these folders are the
  // user's alone, like the data folder (also when an older run made them 0755).
  for (const std::string& dir : {data_dir, cache_dir}) {
    // This mode applies to folders created now. The chmod calls cover those already there, and the
    // last one the sorvalen folder above them.
    g_mkdir_with_parents(dir.c_str(), 0700);
    ::chmod(dir.c_str(), 0700);
    ::chmod(dir.substr(0, dir.rfind('/')).c_str(), 0700);
  }
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                                                   "base-cache-directory", cache_dir.c_str(), nullptr);
  m_context = webkit_web_context_new_with_website_data_manager(data);
  // The context keeps its own reference to the data manager.
  g_object_unref(data);
  webkit_web_context_set_cache_model(m_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // Found out once, before the first window; create_window reads it for each web view.
  m_accelerated = gpu_render_node_available();
  if (!m_accelerated) diag::log("shell", "no GPU render node: the pages are painted without accelerated compositing");
  const std::vector<std::string> languages = preferred_languages();
  if (!languages.empty()) {
    // The list points into the strings of languages, which therefore have to stay alive until the
    // call below, and it ends with a null.
    std::vector<const gchar*> list;
    for (const auto& l : languages) list.push_back(l.c_str());
    list.push_back(nullptr);
    webkit_web_context_set_preferred_languages(m_context, list.data());
  }

  WebKitSecurityManager* security = webkit_web_context_get_security_manager(m_context);
  const std::string app_scheme(kAppScheme);
  webkit_web_context_register_uri_scheme(m_context, app_scheme.c_str(), serve_app_scheme, this, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(security, app_scheme.c_str());
  // Lets pages request this scheme under the cross-origin rules, which go by the Access-Control
  // headers set in the answers.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, app_scheme.c_str());
  for (auto& [scheme, handler] : m_options.extra_schemes) {
    // Each scheme gets a copy of its handler in a record of its own, which lives as long as the
    // registration.
    auto* extra = new ExtraScheme{this, handler};
    webkit_web_context_register_uri_scheme(
        m_context, scheme.c_str(), serve_extra_scheme, extra, [](gpointer p) { delete static_cast<ExtraScheme*>(p); });
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  }

  const WindowIcon& icon = m_options.window_icon;
  // Pixels that do not fill the square are left out: the pixbuf would otherwise read past the end
  // of a string that is too short.
  if (icon.complete()) {
    GBytes* pixels = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    // A row takes side * 4 bytes, so a 32-pixel icon has rows of 128. The bytes were copied above,
    // so the pixbuf does not depend on m_options.
    m_icon = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, icon.side, icon.side, icon.side * 4);
    g_bytes_unref(pixels);
  }

  // Only the main window has to exist for the shell to start; the others are made later.
  return create_window(kMainWindow) != nullptr;
}

// Can run more than once, and after find has already made one of the windows, so labels that exist
// are skipped. A window that cannot be made is logged, and the loop goes on.
void GtkShell::create_floating_windows() {
  for (const WindowSpec& spec : kWindows) {
    if (!spec.floating || existing(spec.label) != nullptr) continue;
    if (create_window(spec.label) == nullptr) diag::log("shell", "cannot create the window " + std::string(spec.label));
  }
}

// Builds a hidden window with its web view, connects the callbacks and starts loading the page.
// Null means a label that kWindows does not list. It does not look for an existing window, so
// callers check first; otherwise a second one would appear under the same label.
Window* GtkShell::create_window(std::string_view label) {
  const WindowSpec* spec = nullptr;
  for (const WindowSpec& s : kWindows) {
    if (s.label == label) spec = &s;
  }
  if (spec == nullptr) return nullptr;

  // The callbacks below keep the address of this record. It lives on the heap, so the address
  // stays the same when the pointer moves into m_windows and when that list grows.
  auto w = std::make_unique<Window>();
  w->label = std::string(label);
  w->shell = this;
  w->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  GtkWindow* win = w->window;
  gtk_window_set_default_size(win, spec->width, spec->height);
  if (m_icon != nullptr) gtk_window_set_icon(win, m_icon);
  gtk_widget_set_app_paintable(GTK_WIDGET(win), TRUE);
  const bool transparent = screen_is_composited(win);
  if (transparent) {
    // The visual has to be chosen before the window is realized; later it would have no effect on
    // the existing surface.
    gtk_widget_set_visual(GTK_WIDGET(win), gdk_screen_get_rgba_visual(gtk_widget_get_screen(GTK_WIDGET(win))));
  }
  if (spec->floating) {
    gtk_window_set_decorated(win, FALSE);
    gtk_window_set_resizable(win, FALSE);
    // A window that cannot be resized shrinks to what its content asks for, so the default size
    // alone would not hold it at 164 x 68, for example.
    gtk_widget_set_size_request(GTK_WIDGET(win), spec->width, spec->height);
    gtk_window_set_keep_above(win, TRUE);
    gtk_window_set_skip_taskbar_hint(win, TRUE);
    gtk_window_set_skip_pager_hint(win, TRUE);
    gtk_window_set_focus_on_map(win, FALSE);
    gtk_window_set_type_hint(win, GDK_WINDOW_TYPE_HINT_UTILITY);
  } else {
    gtk_window_set_title(win, "sorvalen");
    // A client-side frame without a visible title bar: the page draws its own.
    GtkWidget* titlebar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_size_request(titlebar, -1, 0);
    // GTK expects a custom title bar before the window is realized, which is the case here because
    // the window has not been shown.
    gtk_window_set_titlebar(win, titlebar);
    GdkGeometry hints{};
    hints.min_width = spec->min_width;
    hints.min_height = spec->min_height;
    // For the main window this stops resizing at 820 x 560.
    gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string script = bridge_script(label);
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler, nullptr);
  // No page is loaded yet, so no message can slip in between registering the name and connecting
  // this callback.
  g_signal_connect(content, "script-message-with-reply-received::sorvalen", G_CALLBACK(on_message), w.get());

  // The pages are the app's own: the player may start the audio it was asked for.
  WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  // The windows after the first are related to it: one web process serves all
  // three pages instead of one process each (each keeps its own content manager,
  // so its own bridge script and message handler).
  WebKitWebView* first = m_windows.empty() ? nullptr : m_windows.front()->view;
  // The first window passes the context. The later ones take it from the related view, so the
  // first record has to stay at the front of m_windows.
  w->view = first == nullptr
                ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_context, "user-content-manager",
                                               content, "website-policies", policies, nullptr))
                : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", first, "user-content-manager",
                                               content, "website-policies", policies, nullptr));
  g_object_unref(policies);
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  // The variable's presence decides, so an empty value also turns the tools on.
  webkit_settings_set_enable_developer_extras(settings, std::getenv("SORVALEN_DEVTOOLS") != nullptr);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  if (!m_accelerated) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // Painted that way, WebKitGTK 2.50's web process crashes when a page's view
    // transition is still running as the page swaps its content (the settings
    // page closed, then a sign-out); without them the page changes at once.
    disable_feature(settings, "ViewTransitions");
  }
  // The web view paints no background of its own: the page draws its surfaces.
  GdkRGBA clear{0, 0, 0, 0};
  // Together with the alpha visual above, this lets whatever the page leaves unpainted show
  // through.
  webkit_web_view_set_background_color(w->view, &clear);
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w.get());
  g_signal_connect(w->view, "button-press-event", G_CALLBACK(on_button_press), w.get());
  g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w.get());
  g_signal_connect(win, "map-event", G_CALLBACK(on_map_event), w.get());
  g_signal_connect(win, "delete-event", G_CALLBACK(on_delete_event), w.get());
  g_signal_connect(win, "size-allocate", G_CALLBACK(on_size_allocate), w.get());

  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(w->view));
  gtk_widget_show(GTK_WIDGET(w->view));  // the window itself stays hidden
  // The windows load the same address; the label in each bridge script is what tells the page
  // which window it is in.
  const std::string uri = std::string(kAppScheme) + "://localhost/index.html";
  // Loading comes after the script, the message handler and the signals are in place, so the page
  // finds its bridge and no load event is missed.
  webkit_web_view_load_uri(w->view, uri.c_str());

  m_windows.push_back(std::move(w));
  return m_windows.back().get();
}

// A plain lookup that leaves the list alone. Use it where asking must not create a window; find
// does create.
Window* GtkShell::existing(std::string_view label) const {
  for (const auto& w : m_windows) {
    if (w->label == label) return w.get();
  }
  return nullptr;
}

// Because it may build a window, this belongs on the GTK thread, as do the methods that call it.
Window* GtkShell::find(std::string_view label) {
  if (Window* w = existing(label)) return w;
  return create_window(label);  // a floating window asked for before `main` was up; nothing for other labels
}

void GtkShell::on_first_map(Window& w) {
  w.mapped = true;
  // Queued before the waiting functions and at the same priority, so the floating windows exist
  // when those run. Waiting behind the drawing lets the main window show its first frame before
  // three pages compete for time.
  if (w.label == kMainWindow) post_behind_drawing([this] { create_floating_windows(); });
  // exchange empties the list, so each function is posted once. The flag was set before, so later
  // calls of when_mapped post directly instead of adding to a list nobody would read again.
  for (auto& fn : std::exchange(w.when_mapped, {})) post_behind_drawing(std::move(fn));
}

// Runs fn after the window's first map, or soon if that has happened. It does not create the
// window: with no window under this label, fn is dropped.
void GtkShell::when_mapped(std::string_view label, std::function<void()> fn) {
  Window* w = existing(label);
  if (w == nullptr) return;
  if (w->mapped) {
    post_behind_drawing(std::move(fn));
  } else {
    w->when_mapped.push_back(std::move(fn));
  }
}

void GtkShell::post(std::function<void()> fn) {
  // Smaller numbers go first in GLib: this is 0, GTK's redrawing 120 and post_behind_drawing 200.
  // Posts of equal priority keep their order, so events reach the page as they were emitted.
  post_at(G_PRIORITY_DEFAULT, std::move(fn));
}

// The payload becomes text on the calling thread, once for all windows, so the loop does not share
// the caller's JSON value.
void GtkShell::emit(std::string_view name, const nlohmann::json& payload, events::Target target) {
  std::string payload_json = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  post([this, name = std::string(name), payload_json = std::move(payload_json), target] {
    // The list is walked when the task runs, so a window created after the call to emit still gets
    // the event.
    for (const auto& w : m_windows) {
      if (target == events::Target::Main && w->label != kMainWindow) continue;
      deliver_event(*w, name, payload_json);
    }
  });
}

// A floating window that does not exist yet is created first, so false means an unknown label.
bool GtkShell::show(std::string_view label) {
  Window* w = find(label);
  if (w == nullptr) return false;
  gtk_widget_show(GTK_WIDGET(w->window));
  return true;
}

bool GtkShell::hide(std::string_view label) {
  Window* w = find(label);
  if (w == nullptr) return false;
  gtk_widget_hide(GTK_WIDGET(w->window));
  return true;
}

bool GtkShell::unminimize(std::string_view label) {
  Window* w = find(label);
  if (w == nullptr) return false;
  gtk_window_deiconify(w->window);
  return true;
}

// Presenting also shows a hidden window and brings back a minimized one, besides raising it.
bool GtkShell::focus(std::string_view label) {
  Window* w = find(label);
  if (w == nullptr) return false;
  gtk_window_present(w->window);
  return true;
}

// Says whether the window is shown, not whether the user can see it: a minimized or covered window
// still counts.
bool GtkShell::is_visible(std::string_view label) const {
  Window* w = existing(label);
  return w != nullptr && gtk_widget_get_visible(GTK_WIDGET(w->window));
}

// Hides the window unless on_close_requested answers false, in which case nothing is hidden or
// saved. Without that callback, closing hides.
void GtkShell::request_close(Window& w) {
  bool hide_it = true;
  if (m_options.on_close_requested) hide_it = m_options.on_close_requested(w.label);
  if (!hide_it) return;
  // Saving has to come before hiding, because save_window_state passes over a window that is not
  // mapped.
  if (w.label == kMainWindow) save_window_state();
  gtk_widget_hide(GTK_WIDGET(w.window));
}

namespace {

std::filesystem::path window_state_file() {
  return std::filesystem::path(g_get_user_config_dir()) / "sorvalen" / ".window-state.json";
}

Rect rect_of(const GdkRectangle& r) { return Rect{r.x, r.y, r.width, r.height}; }

// The display's monitors now, and which of them is the primary one.
std::vector<Monitor> monitors_of(GtkWindow* window, std::size_t& primary) {
  std::vector<Monitor> out;
  // Stays 0 when the display names no primary monitor, so the first one counts. With an empty list
  // the index points at nothing, and callers have to allow for that.
  primary = 0;
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  if (display == nullptr) return out;
  GdkMonitor* primary_monitor = gdk_display_get_primary_monitor(display);
  const int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    if (monitor == nullptr) continue;
    // The index counts entries of out, not i: if monitor 0 is null and monitor 1 is primary,
    // primary becomes 0.
    if (monitor == primary_monitor) primary = out.size();
    GdkRectangle geometry{}, workarea{};
    gdk_monitor_get_geometry(monitor, &geometry);
    gdk_monitor_get_workarea(monitor, &workarea);
    out.push_back(Monitor{rect_of(geometry), rect_of(workarea)});
  }
  return out;
}

}  // namespace

void GtkShell::save_window_state() {
  Window* w = find(kMainWindow);
  // Only a window on the screen has a place: a hidden one answers the last
  // place asked of it, not where the user left it, which its hiding saved.
  if (w == nullptr || !gtk_widget_get_mapped(GTK_WIDGET(w->window))) return;
  nlohmann::json all = nlohmann::json::object();
  // The old file is read first so that entries under other labels survive the rewrite. A missing
  // or broken file is replaced by a fresh object.
  if (auto text = paths::read_file(window_state_file())) {
    auto old = nlohmann::json::parse(*text, nullptr, false);
    if (old.is_object()) all = std::move(old);
  }
  // A reference into all, so the values set below end up in the text that is written. An entry of
  // another type is replaced by an object.
  nlohmann::json& state = all[w->label];
  if (!state.is_object()) state = nlohmann::json::object();
  const bool maximized = gtk_window_is_maximized(w->window);
  // Written in both cases; a maximized window leaves the earlier size and place in the entry as
  // they were.
  state["maximized"] = maximized;
  if (!maximized) {  // the size to come back to after un-maximizing
    int width = 0, height = 0, x = 0, y = 0;
    gtk_window_get_size(w->window, &width, &height);
    gtk_window_get_position(w->window, &x, &y);
    state["width"] = width;
    state["height"] = height;
    state["x"] = x;
    state["y"] = y;
  }
  // A failed write is logged and closing goes on; the next start then finds the earlier state.
  if (auto saved = paths::write_atomic(window_state_file(), all.dump(2)); !saved) {
    diag::log("shell", "window state: " + saved.error().full());
  }
}

// Puts size, place and maximized state back from the file. Each part is applied on its own, so a
// file with only a size still helps, and missing or malformed parts leave the window as it is.
void GtkShell::restore_window_state(std::string_view label) {
  Window* w = find(label);
  if (w == nullptr) return;
  auto text = paths::read_file(window_state_file());
  if (!text) return;
  auto all = nlohmann::json::parse(*text, nullptr, false);
  if (!all.is_object() || !all.contains(w->label) || !all[w->label].is_object()) return;
  const nlohmann::json& state = all[w->label];
  auto integer = [&](const char* key) -> std::optional<int> {
    auto it = state.find(key);
    if (it == state.end() || !it->is_number_integer()) return std::nullopt;
    const auto v = it->get<std::int64_t>();
    // The range is checked before the cast, so a huge number in the file is dropped instead of
    // wrapping to some other int. It also keeps sums of place and size small: 100000 + 100000 fits
    // easily.
    if (v < -100000 || v > 100000) return std::nullopt;
    return static_cast<int>(v);
  };
  const auto width = integer("width"), height = integer("height"), x = integer("x"), y = integer("y");
  Rect saved;
  // Starts from the window's present size, so the check of the place below has a size to work with
  // even when the file holds none.
  gtk_window_get_size(w->window, &saved.width, &saved.height);
  // Both or neither: a single usable dimension is not combined with the present one.
  if (width && height && *width > 0 && *height > 0) {
    gtk_window_resize(w->window, *width, *height);
    saved.width = *width;
    saved.height = *height;
  }
  if (x && y) {
    // Only where the window would be on some screen; otherwise centred.
    saved.x = *x;
    saved.y = *y;
    std::size_t primary = 0;
    const std::vector<Monitor> monitors = monitors_of(w->window, primary);
    // The result may differ from the saved place, for example after a monitor was unplugged, so
    // the window moves to placed and not to x and y.
    const Rect placed = restored_position(saved, monitors, primary);
    gtk_window_move(w->window, placed.x, placed.y);
  }
  // Comes last, so that un-maximizing returns to the size and place set above.
  if (auto it = state.find("maximized"); it != state.end() && it->is_boolean() && it->get<bool>()) {
    gtk_window_maximize(w->window);
  }
}

int GtkShell::run() {
  // The task waits in the queue until gtk_main turns. If on_ready shows the main window, its first
  // map creates the floating windows; otherwise no map comes and they are created here.
  post([this] {
    if (m_options.on_ready) m_options.on_ready();
    // Started at login: `main` stays hidden and never maps.
    if (!is_visible(kMainWindow)) create_floating_windows();
  });
  gtk_main();
  return m_exit_code;
}

// The code is stored before the loop is told to end, because run returns it as soon as gtk_main is
// back. It needs a running loop, so call it from a callback or a posted task.
void GtkShell::quit(int exit_code) {
  m_exit_code = exit_code;
  gtk_main_quit();
}

tl::expected<std::unique_ptr<Shell>, std::string> make_gtk_shell(ShellOptions options, int& argc, char**& argv) {
  // Unlike gtk_init, this returns false without a display instead of ending the process. GTK also
  // takes its own options out of argc and argv, which is why they come by reference.
  if (!gtk_init_check(&argc, &argv)) return tl::unexpected<std::string>("cannot open the display");
  auto shell = std::make_unique<GtkShell>(std::move(options));
  if (!shell->init()) return tl::unexpected<std::string>("cannot create the windows");
  return shell;
}

}  // namespace sorvalen::platform::gtk

namespace sorvalen::platform {

tl::expected<std::unique_ptr<Shell>, std::string> create_shell(ShellOptions options, int& argc, char**& argv) {
  return gtk::make_gtk_shell(std::move(options), argc, argv);
}

}  // namespace sorvalen::platform
