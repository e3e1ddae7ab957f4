// The X11 window list: the window manager's client list (_NET_CLIENT_LIST),
// each window's title (_NET_WM_NAME, else WM_NAME) and its owning process
// (the X-Resource extension's client id, else _NET_WM_PID), named from /proc.
// The server's answer comes first: a sandboxed client (Flatpak) writes a
// _NET_WM_PID from its own PID namespace, which names an unrelated process
// here. Under Wayland without XWayland there is no X display and so no list.
//
// Losing the X server (XWayland restarted, the session's server gone) must
// not end the process: Xlib's default answer to a broken connection is to
// exit. Our connection gets its own exit handler; the list then reads as
// none and the next call connects again.
// Our headers first: Xlib defines macros (Status, None, Success) that they
// would otherwise see.
#include "base/diag.h"
#include "platform/call_probe.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>

namespace sorvalen::platform {
namespace {

// Errors of a window that closed between the list and its properties are
// expected on our own connection and ignored; the handler is process-wide,
// so errors of any other connection (the toolkit's) go to the handler that
// was installed before.
std::atomic<Display*> g_own_display{nullptr};
XErrorHandler g_previous_handler = nullptr;
XIOErrorHandler g_previous_io_handler = nullptr;

int on_x_error(Display* display, XErrorEvent* event) {
  if (display == g_own_display.load()) return 0;
  return g_previous_handler ? g_previous_handler(display, event) : 0;
}

// The process-wide handler of broken connections: the toolkit's handler may
// exit the process, so our connection skips it and goes on to its own exit
// handler, which keeps the process.
int on_x_io_error(Display* display) {
  if (display == g_own_display.load()) return 0;
  return g_previous_io_handler ? g_previous_io_handler(display) : 0;
}

void on_own_connection_lost(Display*, void* userdata) { static_cast<std::atomic<bool>*>(userdata)->store(true); }

std::optional<std::string> text_property(Display* display, Window window, Atom property, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, property, 0, 1 << 16, False, type, &actual, &format, &count, &after,
                         &data) != Success) {
    return std::nullopt;
  }
  std::optional<std::string> out;
  if (data && actual == type && format == 8) out = std::string(reinterpret_cast<const char*>(data), count);
  if (data) XFree(data);
  return out;
}

std::optional<std::string> legacy_name(Display* display, Window window) {
  XTextProperty prop{};
  if (!XGetWMName(display, window, &prop) || !prop.value) return std::nullopt;
  std::optional<std::string> out;
  char** list = nullptr;
  int count = 0;
  if (Xutf8TextPropertyToTextList(display, &prop, &list, &count) >= Success && list && count > 0) {
    out = std::string(list[0]);
  }
  if (list) XFreeStringList(list);
  XFree(prop.value);
  return out;
}

int64_t pid_property(Display* display, Window window, Atom property) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  int64_t pid = 0;
  if (XGetWindowProperty(display, window, property, 0, 1, False, XA_CARDINAL, &actual, &format, &count, &after,
                         &data) == Success &&
      data && actual == XA_CARDINAL && format == 32 && count == 1) {
    pid = static_cast<int64_t>(*reinterpret_cast<unsigned long*>(data));
  }
  if (data) XFree(data);
  return pid;
}

int64_t xres_pid(Display* display, Window window) {
  XResClientIdSpec spec{window, XRES_CLIENT_ID_PID_MASK};
  long count = 0;
  XResClientIdValue* values = nullptr;
  if (XResQueryClientIds(display, 1, &spec, &count, &values) != Success) return 0;
  int64_t pid = 0;
  for (long i = 0; i < count; ++i) {
    if (XResGetClientIdType(&values[i]) == XRES_CLIENT_ID_PID) {
      pid = XResGetClientPid(&values[i]);
      if (pid > 0) break;
    }
  }
  XResClientIdsDestroy(count, values);
  return pid;
}

class X11WindowList final : public WindowList {
 public:
  ~X11WindowList() override {
    if (m_display) XCloseDisplay(m_display);
  }

  std::optional<std::vector<WindowInfo>> windows() override {
    std::lock_guard lock(m_mutex);
    if (!m_display && !open()) return std::nullopt;
    auto list = read_windows();
    if (m_lost) {
      drop();
      return std::nullopt;
    }
    return list;
  }

 private:
  std::vector<WindowInfo> read_windows() {
    Display* d = m_display;
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, DefaultRootWindow(d), m_client_list, 0, 1 << 16, False, XA_WINDOW, &actual, &format,
                           &count, &after, &data) != Success ||
        actual != XA_WINDOW || format != 32) {
      if (data) XFree(data);
      // No window manager list: no window is known to be on screen.
      return {};
    }
    std::vector<Window> ids(reinterpret_cast<unsigned long*>(data), reinterpret_cast<unsigned long*>(data) + count);
    XFree(data);
    std::vector<WindowInfo> out;
    for (Window w : ids) {
      if (m_lost) return {};
      XWindowAttributes attrs{};
      if (!XGetWindowAttributes(d, w, &attrs) || attrs.map_state != IsViewable) continue;
      WindowInfo info;
      info.title = text_property(d, w, m_net_wm_name, m_utf8);
      if (!info.title) info.title = legacy_name(d, w);
      int64_t pid = m_has_xres ? xres_pid(d, w) : 0;
      if (pid <= 0) pid = pid_property(d, w, m_net_wm_pid);
      info.owner = process_name(pid);
      info.executable = process_executable(pid).value_or("");
      out.push_back(std::move(info));
    }
    return out;
  }

  bool open() {
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) return false;
    m_display = XOpenDisplay(name);
    if (!m_display) return false;
    m_lost = false;
    g_own_display = m_display;
    static std::once_flag installed;
    std::call_once(installed, [] {
      g_previous_handler = XSetErrorHandler(on_x_error);
      g_previous_io_handler = XSetIOErrorHandler(on_x_io_error);
    });
    XSetIOErrorExitHandler(m_display, on_own_connection_lost, &m_lost);
    int event_base = 0, error_base = 0;
    m_has_xres = XResQueryExtension(m_display, &event_base, &error_base);
    m_client_list = XInternAtom(m_display, "_NET_CLIENT_LIST", False);
    m_net_wm_name = XInternAtom(m_display, "_NET_WM_NAME", False);
    m_net_wm_pid = XInternAtom(m_display, "_NET_WM_PID", False);
    m_utf8 = XInternAtom(m_display, "UTF8_STRING", False);
    return true;
  }

  // After the connection broke: only closing it is left.
  void drop() {
    XCloseDisplay(m_display);  // sends nothing on a broken connection
    if (g_own_display.load() == m_display) g_own_display = nullptr;
    m_display = nullptr;
    diag::log("detect", "conexão com o servidor X perdida; sem lista de janelas até reconectar");
  }

  std::mutex m_mutex;
  Display* m_display = nullptr;
  std::atomic<bool> m_lost{false};  // set by the exit handler when the connection broke
  bool m_has_xres = false;
  Atom m_client_list = None, m_net_wm_name = None, m_net_wm_pid = None, m_utf8 = None;
};

}  // namespace

std::shared_ptr<WindowList> make_system_window_list() { return std::make_shared<X11WindowList>(); }

}  // namespace sorvalen::platform
