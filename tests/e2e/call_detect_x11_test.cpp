// Call detection on a real X server (run under xvfb-run): a top-level window
// titled like a Teams call, owned by this test's process (made a Teams client
// through the platform table), turns `call_active` on within one scan and off
// again once it closes. The test acts as the window manager: it keeps the
// root window's _NET_CLIENT_LIST. A window whose _NET_WM_PID names another
// process (a sandboxed client's own PID namespace) is still found through the
// server's record of its client, and an X server that goes away takes the
// window list, never the process.
#include "platform/call_probe.h"
#include "recording/control.h"
#include "recording/detect.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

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

  // `pid`: what the window claims as its process (_NET_WM_PID); this test's own by default.
  Window open(const std::string& title, pid_t pid = ::getpid()) {
    Window w = XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), 0, 0, 200, 100, 0, 0, 0);
    XChangeProperty(m_display, w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
    const unsigned long claimed = static_cast<unsigned long>(pid);
    XChangeProperty(m_display, w, atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&claimed), 1);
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

// A process of another name for a window to claim as its owner.
class OtherProcess {
 public:
  OtherProcess() {
    char arg0[] = "sleep", arg1[] = "600";
    char* argv[] = {arg0, arg1, nullptr};
    if (::posix_spawnp(&m_pid, "sleep", nullptr, nullptr, argv, environ) != 0) m_pid = 0;
  }
  ~OtherProcess() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
  }
  pid_t pid() const { return m_pid; }

 private:
  pid_t m_pid = 0;
};

TEST(CallDetectX11, TheServersRecordOfTheClientComesBeforeTheClaimedPid) {
  FakeDesktop desktop;
  ASSERT_NE(desktop.display(), nullptr);
  const auto exe = platform::process_executable(::getpid());
  ASSERT_TRUE(exe);
  OtherProcess other;
  ASSERT_GT(other.pid(), 0);
  platform::set_teams_clients({std::filesystem::path(*exe).filename().string()});
  platform::set_window_list(platform::make_system_window_list());

  const Window call = desktop.open("Meeting in Weekly sync", other.pid());
  auto listed = platform::window_list()->windows();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].executable, *exe) << "the claimed pid named " << (*listed)[0].owner;
  std::atomic<bool> window{false}, mic{false};
  detect::Scanner scanner({&window, &mic});
  scanner.scan_windows(listed);
  EXPECT_TRUE(window.load());
  desktop.close(call);
  platform::set_teams_clients({});
}

// An X server of the test's own, on a display number it chose.
class OwnXServer {
 public:
  // Starts on a free display number.
  OwnXServer() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    std::string arg_fd = "3";
    // -noreset: an X server resets when its last client leaves, and a client
    // that connects during the reset is refused.
    char x[] = "Xvfb", nolisten[] = "-nolisten", tcp[] = "tcp", noreset[] = "-noreset", displayfd[] = "-displayfd";
    char* argv[] = {x, nolisten, tcp, noreset, displayfd, arg_fd.data(), nullptr};
    const int spawned = ::posix_spawnp(&m_pid, "Xvfb", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
      m_pid = 0;
      ::close(fds[0]);
      return;
    }
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    m_display = ":" + number;
  }
  ~OwnXServer() { stop(); }

  const std::string& display() const { return m_display; }
  bool running() const { return m_pid > 0 && m_display.size() > 1; }

  void stop() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGTERM);
    ::waitpid(m_pid, nullptr, 0);
    m_pid = 0;
  }

  // Starts again on the same display number; true once it takes connections.
  bool restart() {
    char x[] = "Xvfb", nolisten[] = "-nolisten", tcp[] = "tcp", noreset[] = "-noreset";
    char* argv[] = {x, m_display.data(), nolisten, tcp, noreset, nullptr};
    if (::posix_spawnp(&m_pid, "Xvfb", nullptr, nullptr, argv, environ) != 0) return false;
    for (int i = 0; i < 200; ++i) {
      if (Display* d = XOpenDisplay(m_display.c_str())) {
        XCloseDisplay(d);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  pid_t m_pid = 0;
  std::string m_display;
};

class DisplayVariable {
 public:
  explicit DisplayVariable(const std::string& value) {
    if (const char* old = std::getenv("DISPLAY")) m_old = old;
    ::setenv("DISPLAY", value.c_str(), 1);
  }
  ~DisplayVariable() { ::setenv("DISPLAY", m_old.c_str(), 1); }

 private:
  std::string m_old;
};

TEST(CallDetectX11, LosingTheXServerGivesNoListAndALaterServerIsFound) {
  OwnXServer server;
  ASSERT_TRUE(server.running()) << "Xvfb did not start";
  DisplayVariable display(server.display());
  auto list = platform::make_system_window_list();
  ASSERT_TRUE(list->windows().has_value());

  server.stop();
  EXPECT_FALSE(list->windows().has_value()) << "the connection is gone";
  EXPECT_FALSE(list->windows().has_value()) << "no server to connect to";

  ASSERT_TRUE(server.restart());
  FakeDesktop desktop;
  ASSERT_NE(desktop.display(), nullptr);
  const Window w = desktop.open("Meeting in Weekly sync");
  auto again = list->windows();
  ASSERT_TRUE(again.has_value());
  ASSERT_EQ(again->size(), 1u);
  EXPECT_EQ((*again)[0].title, "Meeting in Weekly sync");
  desktop.close(w);
}

}  // namespace
}  // namespace sorvalen
