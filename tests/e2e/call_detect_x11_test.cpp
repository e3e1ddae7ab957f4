// Call detection on a real X server (run under xvfb-run): a top-level window
// titled like a Teams call, owned by this test's process (made a Teams client
// through the platform table), turns `call_active` on within one scan and off
// again once it closes. The test acts as the window manager: it keeps the
// root window's _NET_CLIENT_LIST.
#include "platform/call_probe.h"
#include "recording/control.h"
#include "recording/detect.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace sorvalen {
namespace {

class FakeDesktop {
 public:
  FakeDesktop() : m_display(XOpenDisplay(nullptr)) {}
  ~FakeDesktop() {
    if (m_display) XCloseDisplay(m_display);
  }
  Display* display() const { return m_display; }

  Window open(const std::string& title) {
    Window w = XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), 0, 0, 200, 100, 0, 0, 0);
    XChangeProperty(m_display, w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
    const unsigned long pid = static_cast<unsigned long>(::getpid());
    XChangeProperty(m_display, w, atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    XMapWindow(m_display, w);
    m_clients.push_back(w);
    publish();
    return w;
  }

  void close(Window w) {
    std::erase(m_clients, w);
    XDestroyWindow(m_display, w);
    publish();
  }

 private:
  Atom atom(const char* name) { return XInternAtom(m_display, name, False); }
  void publish() {
    XChangeProperty(m_display, DefaultRootWindow(m_display), atom("_NET_CLIENT_LIST"), XA_WINDOW, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(m_clients.data()),
                    static_cast<int>(m_clients.size()));
    XSync(m_display, False);
  }

  Display* m_display;
  std::vector<Window> m_clients;
};

TEST(CallDetectX11, ACallWindowTurnsCallActiveOnAndItsCloseTurnsItOff) {
  FakeDesktop desktop;
  ASSERT_NE(desktop.display(), nullptr) << "no X display: run under xvfb-run";
  const auto exe = platform::process_executable(::getpid());
  ASSERT_TRUE(exe);
  platform::set_teams_clients({std::filesystem::path(*exe).filename().string()});
  platform::set_window_list(platform::make_system_window_list());

  std::atomic<bool> window{false}, mic{false};
  detect::Scanner scanner({&window, &mic});
  detect::Sources sources{&window, &mic, [] {}};
  auto manager = std::make_shared<recording::SessionManager>(std::make_shared<worker::WorkerQueue>());
  auto scan = [&] {
    scanner.scan_windows(platform::window_list()->windows());
    return commands::status_snapshot(*manager, sources).call_active;
  };

  EXPECT_FALSE(scan());
  const Window app = desktop.open("Microsoft Teams");
  EXPECT_FALSE(scan()) << "the application's own window is not a call";

  const Window call = desktop.open("Meeting in Weekly sync");
  auto listed = platform::window_list()->windows();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[1].title, "Meeting in Weekly sync");
  EXPECT_EQ((*listed)[1].executable, *exe);
  EXPECT_TRUE(scan());

  desktop.close(call);
  EXPECT_FALSE(scan());
  desktop.close(app);
  platform::set_teams_clients({});
}

TEST(CallDetectX11, AWindowOfAnotherProgramIsNotACall) {
  FakeDesktop desktop;
  ASSERT_NE(desktop.display(), nullptr);
  platform::set_window_list(platform::make_system_window_list());
  std::atomic<bool> window{false}, mic{false};
  detect::Scanner scanner({&window, &mic});
  const Window w = desktop.open("Meeting in Weekly sync");
  scanner.scan_windows(platform::window_list()->windows());
  EXPECT_FALSE(window.load());
  desktop.close(w);
}

}  // namespace
}  // namespace sorvalen
