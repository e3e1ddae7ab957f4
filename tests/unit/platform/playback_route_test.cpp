// The playback router against a fake sound server: which streams are the
// app's, where they go as the choice and the outputs change, and what a
// refused move or a missing server does.
#include "platform/playback_route.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/diag.h"
#include "platform/fake/fake_playback_server.h"

namespace sorvalen::platform {
namespace {

constexpr int64_t kApp = 1000;
constexpr const char* kWeb = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/WebKitWebProcess";

// A process table: pid → (parent, executable).
ProcessLookup table(std::map<int64_t, ProcessInfo> processes) {
  return [processes = std::move(processes)](int64_t pid) -> std::optional<ProcessInfo> {
    auto found = processes.find(pid);
    if (found == processes.end()) return std::nullopt;
    return found->second;
  };
}

// The app (1000), its web process (1001), a sandboxed web process under
// WebKit's launcher (1003 under 1002), the browser it opened for the sign-in
// (1004) with a web process of a WebKit browser under it (1005), and another
// program's web process (2001), whose sandboxed twin reports pid 2.
const ProcessLookup kTable = table({
    {kApp, {1, "/usr/bin/sorvalen"}},
    {1001, {kApp, kWeb}},
    {1002, {kApp, "/usr/bin/bwrap"}},
    {1003, {1002, kWeb}},
    {1004, {kApp, "/usr/bin/firefox-esr"}},
    {1005, {1004, kWeb}},
    {2000, {1, "/usr/bin/epiphany"}},
    {2001, {2000, kWeb}},
    {2, {1, "/usr/lib/systemd/systemd"}},
});

TEST(PlaybackRouteRule, OnlyTheAppAndItsWebProcessesCount) {
  const struct {
    int64_t pid;
    bool ours;
    const char* why;
  } cases[] = {
      {kApp, true, "the app itself"},
      {1001, true, "its web process"},
      {1003, true, "a web process under WebKit's sandbox launcher"},
      {1004, false, "a browser the app started for the user"},
      {1005, false, "a web process of that browser"},
      {2001, false, "another program's web process"},
      {2, false, "a pid from another PID namespace, naming an unrelated process"},
      {77, false, "a process that is gone"},
      {0, false, "no pid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(is_app_web_process(c.pid, kApp, kTable), c.ours);
  }
}

TEST(PlaybackRouteRule, ReadsTheRealProcessTable) {
  auto self = system_process_info(getpid());
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(self->parent, getppid());
  EXPECT_FALSE(self->executable.empty());
  EXPECT_FALSE(system_process_info(-1).has_value());
  // The test binary is no WebKit process: only itself counts.
  EXPECT_TRUE(is_app_web_process(getpid(), getpid(), system_process_info));
  EXPECT_FALSE(is_app_web_process(getpid(), getppid(), system_process_info));
}

class PlaybackRouterTest : public ::testing::Test {
 protected:
  PlaybackRouterTest() {
    diag::set_sink([this](std::string_view line) {
      std::lock_guard lock(m_log_mutex);
      m_log.emplace_back(line);
    });
    // Outputs: Speaker (default, 0) and Headset (1). Streams: the app's web
    // process (10), the sandboxed one (11), another program's (12), one
    // without a pid (13), the browser the app opened (14).
    server->state_now.sinks = {{0, "speaker", "Speaker"}, {1, "alsa_output.usb-headset", "Headset"}};
    server->state_now.default_sink = "speaker";
    server->state_now.streams = {
        {10, 0, 1001}, {11, 0, 1003}, {12, 0, 2001}, {13, 0, std::nullopt}, {14, 0, 1005}};
  }
  ~PlaybackRouterTest() override { diag::set_sink(nullptr); }

  std::unique_ptr<PlaybackRouter> router(std::optional<std::string> output) {
    return std::make_unique<PlaybackRouter>(server, std::move(output), kApp, kTable);
  }
  std::vector<std::optional<uint32_t>> sinks() {
    std::vector<std::optional<uint32_t>> out;
    for (uint32_t stream : {10u, 11u, 12u, 13u, 14u}) out.push_back(server->sink_of(stream));
    return out;
  }
  std::vector<std::string> log() {
    std::lock_guard lock(m_log_mutex);
    return m_log;
  }
  size_t logged(std::string_view part) {
    size_t n = 0;
    for (const std::string& line : log()) n += line.find(part) != std::string::npos ? 1 : 0;
    return n;
  }

  std::shared_ptr<fake::FakePlaybackServer> server = std::make_shared<fake::FakePlaybackServer>();

 private:
  std::mutex m_log_mutex;
  std::vector<std::string> m_log;
};

using Sinks = std::vector<std::optional<uint32_t>>;

TEST_F(PlaybackRouterTest, MovesOnlyTheAppsStreamsToTheChosenOutput) {
  auto r = router("Headset");
  r->pass();
  EXPECT_TRUE(r->routing());
  EXPECT_EQ(sinks(), (Sinks{1, 1, 0, 0, 0}));
  // Another pass, with nothing changed, moves nothing again.
  r->pass();
  EXPECT_EQ(server->moves_done().size(), 2u);
  EXPECT_EQ(logged("[playback-route] a reprodução toca na saída escolhida Headset"), 1u);

  // A stream that appears later follows; the server's id names an output too.
  server->state_now.streams.push_back({15, 0, 1001});
  r->set_output("speaker");
  r->pass();
  EXPECT_EQ(sinks(), (Sinks{0, 0, 0, 0, 0}));
  EXPECT_EQ(server->sink_of(15), 0u);
  r->set_output("alsa_output.usb-headset");
  r->pass();
  EXPECT_EQ(server->sink_of(15), 1u);
}

TEST_F(PlaybackRouterTest, ClearingTheChoiceSendsWhatItMovedBackToTheDefault) {
  server->state_now.streams.push_back({16, 1, 1001});  // the app's, already on the headset: not moved by the router
  auto r = router("Headset");
  r->pass();
  EXPECT_EQ(sinks(), (Sinks{1, 1, 0, 0, 0}));
  r->set_output(std::nullopt);
  r->pass();
  EXPECT_EQ(sinks(), (Sinks{0, 0, 0, 0, 0}));
  EXPECT_EQ(server->sink_of(16), 1u);
  // From then on streams stay where the server puts them, said once.
  server->state_now.streams.push_back({17, 1, 1001});
  r->pass();
  r->pass();
  EXPECT_EQ(server->sink_of(17), 1u);
  EXPECT_EQ(logged("nenhuma saída escolhida: a reprodução toca onde o servidor de som a põe"), 1u);

  // An empty name is no choice either.
  auto fresh = router("");
  fresh->pass();
  EXPECT_EQ(server->sink_of(17), 1u);
}

TEST_F(PlaybackRouterTest, AChosenOutputThatIsAbsentThenAppears) {
  auto r = router("USB Speakers");
  r->pass();
  r->pass();
  EXPECT_TRUE(r->routing());
  EXPECT_EQ(sinks(), (Sinks{0, 0, 0, 0, 0}));
  EXPECT_EQ(logged("a saída escolhida USB Speakers não está presente: a reprodução toca na saída padrão"), 1u);
  server->state_now.sinks.push_back({7, "usb-speakers", "USB Speakers"});
  r->pass();
  EXPECT_EQ(sinks(), (Sinks{7, 7, 0, 0, 0}));
  // It goes again: the server has put the streams back on the default.
  server->state_now.sinks.pop_back();
  for (auto& s : server->state_now.streams) s.sink = 0;
  r->pass();
  EXPECT_EQ(sinks(), (Sinks{0, 0, 0, 0, 0}));
  EXPECT_EQ(logged("não está presente"), 2u);
}

TEST_F(PlaybackRouterTest, ARefusedMoveIsLoggedOnceAndTheOthersGoOn) {
  server->refuse = {10};
  auto r = router("Headset");
  r->pass();
  r->pass();
  EXPECT_TRUE(r->routing());
  EXPECT_EQ(sinks(), (Sinks{0, 1, 0, 0, 0}));
  EXPECT_EQ(logged("[playback-route] não consegui mover a reprodução 10 para Headset; ela segue onde está: Access denied"),
            1u);
  // Once the server accepts, a later choice moves it.
  server->refuse.clear();
  r->set_output("Speaker");
  r->pass();
  r->set_output("Headset");
  r->pass();
  EXPECT_EQ(sinks(), (Sinks{1, 1, 0, 0, 0}));
}

TEST_F(PlaybackRouterTest, NoServerMeansNoRoutingUntilItComes) {
  server->away = true;
  auto r = router("Headset");
  r->pass();
  r->pass();
  EXPECT_FALSE(r->routing());
  EXPECT_EQ(logged("[playback-route] sem servidor de som; a reprodução fica na saída padrão: Connection refused"), 1u);
  server->away = false;
  r->pass();
  EXPECT_TRUE(r->routing());
  EXPECT_EQ(sinks(), (Sinks{1, 1, 0, 0, 0}));
  // Lost while connected: no routing, then a new connection.
  server->away = true;
  r->pass();
  EXPECT_FALSE(r->routing());
  EXPECT_EQ(logged("servidor de som perdido"), 1u);
  server->away = false;
  for (auto& s : server->state_now.streams) s.sink = 0;
  r->pass();
  EXPECT_TRUE(r->routing());
  EXPECT_EQ(sinks(), (Sinks{1, 1, 0, 0, 0}));
  EXPECT_EQ(server->connects, 4);
}

TEST_F(PlaybackRouterTest, ItsThreadFollowsEventsAndChoices) {
  auto r = router("Headset");
  r->start();
  ASSERT_TRUE(server->wait_moves(2));
  // A new stream, announced by the server's event.
  server->with([](fake::FakePlaybackServer& s) { s.state_now.streams.push_back({15, 0, 1001}); });
  server->changed();
  ASSERT_TRUE(server->wait_moves(3));
  EXPECT_EQ(server->sink_of(15), 1u);
  // A new choice takes effect without any event from the server.
  r->set_output("Speaker");
  ASSERT_TRUE(server->wait_moves(6));
  EXPECT_EQ(sinks(), (Sinks{0, 0, 0, 0, 0}));
  EXPECT_TRUE(r->routing());
}

}  // namespace
}  // namespace sorvalen::platform
