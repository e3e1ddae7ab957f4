// Test server for outside MCP clients: serves the data folder of $HOME on a
// free loopback port, prints the endpoint's address on one line of standard
// output and serves until SIGTERM or SIGINT. The configuration (account token
// included) is read from that data folder and the service is reached at
// SORVALEN_SERVICE_URL, so summaries and questions go to a fake service.
#include <csignal>
#include <cstdio>
#include <thread>

#include "mcp/server.h"
#include "recording/session_manager.h"
#include "store/config.h"

int main() {
  using namespace sorvalen;
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // inherited by the server's threads

  auto status = std::make_shared<mcp::McpStatusCell>(true, 0);
  mcp::AppHandle app{status};
  app.config = config::load_at_start();
  app.sessions = std::make_shared<recording::SessionManager>(std::make_shared<worker::WorkerQueue>());
  std::jthread server([app](std::stop_token stop) { mcp::serve(app, 0, stop); });
  auto settled = status->wait_settled(std::chrono::seconds(30));
  if (!settled.running) {
    std::fprintf(stderr, "test server did not start: %s\n", settled.error.value_or("time-out").c_str());
    return 1;
  }
  std::printf("%s\n", settled.url.c_str());
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  server.request_stop();
  return 0;
}
