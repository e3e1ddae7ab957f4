// Times one launch of a desktop program under X (for bench/startup.sh):
//   launch_timer <prefix> <program> [arguments...]
// starts the program in a process group of its own and prints
// "map_ms page_ms": the milliseconds from the start to the first top-level
// window mapped on the screen, and to the first line of the program's
// standard output that begins with <prefix> (its page loaded). Then it stops
// the program's process group. Gives up after 60 s (exit status 1).
#include <X11/Xlib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <prefix> <program> [arguments...]\n", argv[0]);
    return 2;
  }
  const std::string prefix = argv[1];
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "launch_timer: no X display\n");
    return 2;
  }
  const Window root = DefaultRootWindow(display);
  XSelectInput(display, root, SubstructureNotifyMask);
  XSync(display, False);

  int out[2];
  if (::pipe(out) != 0) return 2;
  const auto t0 = Clock::now();
  const pid_t child = ::fork();
  if (child < 0) return 2;
  if (child == 0) {
    ::setpgid(0, 0);
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    ::execvp(argv[2], argv + 2);
    ::_exit(127);
  }
  ::close(out[1]);

  double map_ms = -1, page_ms = -1;
  std::string line;
  bool output_open = true;
  while ((map_ms < 0 || page_ms < 0) && ms_since(t0) < 60000) {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == MapNotify && event.xmap.event == root && !event.xmap.override_redirect && map_ms < 0) {
        map_ms = ms_since(t0);
      }
    }
    pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {out[0], POLLIN, 0}};
    if (::poll(fds, output_open ? 2 : 1, 50) <= 0) continue;
    if (output_open && (fds[1].revents & (POLLIN | POLLHUP))) {
      char buffer[4096];
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n <= 0) {
        output_open = false;
        continue;
      }
      for (ssize_t i = 0; i < n; ++i) {
        if (buffer[i] != '\n') {
          line += buffer[i];
          continue;
        }
        if (page_ms < 0 && line.rfind(prefix, 0) == 0) page_ms = ms_since(t0);
        line.clear();
      }
    }
  }
  ::kill(-child, SIGTERM);
  for (int i = 0; i < 50 && ::waitpid(child, nullptr, WNOHANG) == 0; ++i) ::usleep(100 * 1000);
  ::kill(-child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  XCloseDisplay(display);
  if (map_ms < 0 || page_ms < 0) {
    std::fprintf(stderr, "launch_timer: no %s within 60 s\n", map_ms < 0 ? "window" : "page line");
    return 1;
  }
  std::printf("%.1f %.1f\n", map_ms, page_ms);
  return 0;
}
