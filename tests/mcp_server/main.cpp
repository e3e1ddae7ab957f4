// Test server for outside MCP clients: serves the data folder of $HOME on a
// free loopback port, prints the endpoint's address on one line of standard
// output and serves until SIGTERM or SIGINT. The configuration (account token
// included) is read from that data folder and the service is reached at
// SORVALEN_SERVICE_URL, so summaries and questions go to a fake service.
//
//   sorvalen_mcp_testserver [--port N] [--restart-once]
//
// --port serves on port N instead of a free one. --restart-once goes through
// an update's restart while it serves, as the app does: once serving, it
// opens a descriptor without close-on-exec (as a library may) and replaces
// itself through updater::restart; the new image serves again. Each image
// first prints "descriptors: " and the descriptors above standard error it
// started with, then the address.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app/updater.h"
#include "mcp/server.h"
#include "recording/session_manager.h"
#include "store/config.h"

namespace {

// The descriptors above standard error, as "3 4 …" ("" when none).
std::string descriptors_above_stderr() {
  std::string out;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return "?";
  while (const dirent* entry = ::readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    if (fd <= STDERR_FILENO || fd == ::dirfd(dir)) continue;
    out += (out.empty() ? "" : " ") + std::to_string(fd);
  }
  ::closedir(dir);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace sorvalen;
  const std::string inherited = descriptors_above_stderr();
  std::uint16_t port = 0;
  bool restart_once = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      port = static_cast<std::uint16_t>(std::stoi(argv[++i]));
    } else if (arg == "--restart-once") {
      restart_once = true;
    } else {
      std::fprintf(stderr, "usage: %s [--port N] [--restart-once]\n", argv[0]);
      return 2;
    }
  }
  constexpr const char* kRestarted = "SORVALEN_TESTSERVER_RESTARTED";
  const bool first_image = std::getenv(kRestarted) == nullptr;

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // inherited by the server's threads

  auto status = std::make_shared<mcp::McpStatusCell>(true, port);
  mcp::AppHandle app{status};
  app.config = config::load_at_start();
  app.sessions = std::make_shared<recording::SessionManager>(std::make_shared<worker::WorkerQueue>());
  std::jthread server([app, port](std::stop_token stop) { mcp::serve(app, port, stop); });
  auto settled = status->wait_settled(std::chrono::seconds(30));
  if (!settled.running) {
    std::fprintf(stderr, "test server did not start: %s\n", settled.error.value_or("time-out").c_str());
    return 1;
  }
  if (restart_once) std::printf("descriptors: %s\n", inherited.c_str());
  std::printf("%s\n", settled.url.c_str());
  std::fflush(stdout);
  if (restart_once && first_image) {
    ::setenv(kRestarted, "1", 1);
    (void)::open("/dev/null", O_RDONLY);  // as a library that knows nothing of exec
    auto restarted =
        updater::restart(updater::default_settings().executable, std::vector<std::string>(argv, argv + argc));
    std::fprintf(stderr, "restart failed: %s\n", restarted.error().full().c_str());
    std::fflush(stderr);
    std::_Exit(1);
  }
  int received = 0;
  sigwait(&signals, &received);
  server.request_stop();
  return 0;
}
