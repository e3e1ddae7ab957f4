// The X11 window list: the window manager's client list (_NET_CLIENT_LIST),
// each window's title (_NET_WM_NAME, else WM_NAME) and its owning process
// (_NET_WM_PID, else the X-Resource extension's client id), named from /proc.
// Under Wayland without XWayland there is no X display and so no list.
// Our headers first: Xlib defines macros (Status, None, Success) that they
// would otherwise see.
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

int on_x_error(Display* display, XErrorEvent* event) {
  if (display == g_own_display.load()) return 0;
  return g_previous_handler ? g_previous_handler(display, event) : 0;
}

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
  int event_base = 0, error_base = 0;
  if (!XResQueryExtension(display, &event_base, &error_base)) return 0;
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
      return std::vector<WindowInfo>{};
    }
    std::vector<Window> ids(reinterpret_cast<unsigned long*>(data), reinterpret_cast<unsigned long*>(data) + count);
    XFree(data);
    std::vector<WindowInfo> out;
    for (Window w : ids) {
      XWindowAttributes attrs{};
      if (!XGetWindowAttributes(d, w, &attrs) || attrs.map_state != IsViewable) continue;
      WindowInfo info;
      info.title = text_property(d, w, m_net_wm_name, m_utf8);
      if (!info.title) info.title = legacy_name(d, w);
      int64_t pid = pid_property(d, w, m_net_wm_pid);
      if (pid <= 0) pid = xres_pid(d, w);
      info.owner = process_name(pid);
      info.executable = process_executable(pid).value_or("");
      out.push_back(std::move(info));
    }
    return out;
  }

 private:
  bool open() {
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) return false;
    m_display = XOpenDisplay(name);
    if (!m_display) return false;
    g_own_display = m_display;
    static std::once_flag installed;
    std::call_once(installed, [] { g_previous_handler = XSetErrorHandler(on_x_error); });
    m_client_list = XInternAtom(m_display, "_NET_CLIENT_LIST", False);
    m_net_wm_name = XInternAtom(m_display, "_NET_WM_NAME", False);
    m_net_wm_pid = XInternAtom(m_display, "_NET_WM_PID", False);
    m_utf8 = XInternAtom(m_display, "UTF8_STRING", False);
    return true;
  }
  std::mutex m_mutex;
  Display* m_display = nullptr;
  Atom m_client_list = None, m_net_wm_name = None, m_net_wm_pid = None, m_utf8 = None;
};

}  // namespace

std::shared_ptr<WindowList> make_system_window_list() { return std::make_shared<X11WindowList>(); }

}  // namespace sorvalen::platform
