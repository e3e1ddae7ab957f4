// Calls of tools that wait for the service: they have a room of their own in
// the MCP server and never hold back the quick tools or a new agent, and a
// call that its client gives up before it runs never reaches the service.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>

#include "recording/session_manager.h"
#include "store/transcript.h"
#include "unit/mcp/live_server.h"
#include "unit/mcp/raw_client.h"
#include "unit/store/store_fixture.h"

namespace sorvalen::mcp {
namespace {

using namespace std::chrono_literals;

// The cancellation a client sends when its call `request_id` (JSON) timed out.
std::string cancellation(const std::string& request_id) {
  return R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + request_id +
         R"(,"reason":"Request timed out"}})";
}

// Tools that wait for the service beside the quick ones, over a listener with
// fewer workers than calls that wait.
class LongToolsServer : public LiveServer {
 protected:
  static constexpr int kLongCalls = 6;
  static constexpr const char* kMeeting = "20250314-093012-345";

  ListenerLimits limits() const override {
    ListenerLimits l;
    l.worker_threads = 2;
    return l;
  }
  void SetUp() override {
    testing::put_record(kMeeting);
    ASSERT_TRUE(transcribe::write_transcript(kMeeting, {{1, 2, "Você", "voce", "vamos fechar o orçamento"}}));
    app.sessions = std::make_shared<recording::SessionManager>(std::make_shared<worker::WorkerQueue>());
    app.config = std::make_shared<config::Config>(json::Value{{"account", {{"token", "tok"}}}});
    LiveServer::SetUp();
  }
  void TearDown() override {
    chat.release();  // the server stops once every call is answered
    LiveServer::TearDown();
  }
  // The recording tools, the listing and the search answer in `session`.
  void expect_quick_tools_served(const std::string& session) {
    struct Case {
      std::string tool, arguments;
      bool is_error;
      std::string text_holds;
    };
    const Case cases[] = {
        {"get_recording_status", "{}", false, R"("state": "idle")"},
        {"stop_recording", "{}", true, "No recording in progress."},
        {"list_meetings", "{}", false, kMeeting},
        {"search_meetings", R"({"keywords":["Reunião"]})", false, kMeeting},
        {"search_transcripts", R"({"keywords":["orçamento"]})", false, kMeeting},
    };
    testing::Language english(true);
    for (const auto& c : cases) {
      nlohmann::json reply = call_tool(session, c.tool, c.arguments);
      ASSERT_TRUE(reply.is_object()) << c.tool << " was not answered";
      EXPECT_EQ(reply["result"]["isError"], c.is_error) << c.tool;
      EXPECT_NE(reply["result"]["content"][0]["text"].get<std::string>().find(c.text_holds), std::string::npos)
          << c.tool << ": " << reply.dump();
    }
  }

  HeldChat chat;
};

TEST_F(LongToolsServer, QuickToolsAnswerWhileMoreLongCallsWaitThanThereAreWorkers) {
  std::string session = initialize();
  std::atomic<int> long_answered{0};
  std::vector<nlohmann::json> long_replies(kLongCalls);
  std::vector<std::jthread> long_calls;
  // However the test ends, the held calls are let go before they are joined.
  struct Release {
    HeldChat& chat;
    ~Release() { chat.release(); }
  } release_on_exit{chat};
  for (int i = 0; i < kLongCalls; ++i) {
    long_calls.emplace_back([&, i] {
      long_replies[i] = i == 0 ? call_tool(session, "generate_summary", R"({"meeting_id":"20250314-093012-345"})")
                               : call_tool(session, "query_meetings",
                                           R"({"query":"o orçamento?","meeting_ids":["20250314-093012-345"]})");
      ++long_answered;
    });
  }
  // Every long call waits for the service at once.
  ASSERT_TRUE(chat.service.wait_for_requests(kLongCalls, std::chrono::seconds(30)));

  expect_quick_tools_served(session);
  // A new agent is served too.
  EXPECT_EQ(initialize().size(), 32u);
  EXPECT_EQ(long_answered, 0) << "the long calls are still held";

  chat.release();
  for (auto& t : long_calls) t.join();
  for (int i = 0; i < kLongCalls; ++i) {
    ASSERT_TRUE(long_replies[i].is_object()) << i;
    EXPECT_EQ(long_replies[i]["result"]["isError"], false) << long_replies[i].dump();
  }
}

// Calls that wait for the service in their own room: two run, two more may
// wait for a place, from one peer whose bound is four connections.
class LongCallRoomServer : public LongToolsServer {
 protected:
  ListenerLimits limits() const override {
    ListenerLimits l;
    l.max_connections_per_peer = 4;
    l.transport.max_long_calls = 4;
    l.transport.long_call_workers = 2;
    return l;
  }
  // An agent on a connection of its own (from `from`), with its session.
  struct Agent {
    std::unique_ptr<RawClient> connection;
    std::string session;
  };
  Agent agent(const char* from = "127.0.0.1") {
    Agent a{std::make_unique<RawClient>(port, from), {}};
    EXPECT_TRUE(a.connection->send(post_of(port, kInit)));
    a.session = header_of(a.connection->whole_reply(), "Mcp-Session-Id");
    EXPECT_EQ(a.session.size(), 32u);
    return a;
  }
  // Asks the question "pergunta {n}" about the meeting.
  void ask(Agent& a, int n) { EXPECT_TRUE(a.connection->send(post_of(port, question(n, kMeeting), a.session))); }
  // The questions that reached the service.
  std::set<int> asked_at_service() {
    std::set<int> asked;
    for (const auto& r : chat.service.requests())
      for (int n = 1; n <= 9; ++n)
        if (r.body.find("pergunta " + std::to_string(n)) != std::string::npos) asked.insert(n);
    return asked;
  }
};

TEST_F(LongCallRoomServer, LongCallsBeyondTheirRoomAreRefusedAloneAndClientsThatLeaveAreLetGo) {
  struct Release {
    HeldChat& chat;
    ~Release() { chat.release(); }
  } release_on_exit{chat};
  // Four agents on 127.0.0.1 ask at once: two questions reach the service,
  // two wait for a place.
  std::vector<Agent> agents;
  for (int n = 1; n <= 4; ++n) agents.push_back(agent());
  for (int n = 1; n <= 4; ++n) ask(agents[n - 1], n);
  ASSERT_TRUE(chat.service.wait_for_requests(2, std::chrono::seconds(30)));

  // A fifth question finds the room full: it alone is refused, clearly.
  Agent fifth = agent("127.0.0.2");
  ask(fifth, 5);
  const std::string refused = fifth.connection->whole_reply();
  ASSERT_TRUE(refused.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << refused;
  EXPECT_EQ(header_of(refused, "Retry-After"), "10");
  const auto error = nlohmann::json::parse(refused.substr(refused.find("\r\n\r\n") + 4), nullptr, false);
  EXPECT_EQ(error["id"], 5) << refused;
  EXPECT_EQ(error["error"]["message"],
            "Service Unavailable: 4 calls that wait for the service are already running or waiting; try again shortly");

  // The four calls waiting do not count against their peer's bound of four: a
  // new agent on 127.0.0.1 is served the recording tools, the listing and
  // the search.
  std::string session = initialize();
  ASSERT_EQ(session.size(), 32u);
  expect_quick_tools_served(session);

  // The clients of the two waiting calls leave, and one whose call runs: each
  // is noticed at once (its connection closed, its place freed).
  const std::set<int> running = asked_at_service();
  ASSERT_EQ(running.size(), 2u);
  std::vector<int> waiting;
  for (int n = 1; n <= 4; ++n)
    if (!running.contains(n)) waiting.push_back(n);
  const int leaves_running = *running.begin();
  const int stays = *running.rbegin();
  for (int n : {waiting[0], waiting[1], leaves_running}) {
    agents[n - 1].connection->leave();
    EXPECT_TRUE(agents[n - 1].connection->closed_within(std::chrono::seconds(30))) << n;
  }
  // The room has places again: the fifth agent asks anew and waits behind
  // the two calls still running.
  ask(fifth, 6);
  EXPECT_FALSE(fifth.connection->answered_now());

  chat.release();
  EXPECT_EQ(agents[stays - 1].connection->reply(), "HTTP/1.1 200 OK");
  EXPECT_EQ(fifth.connection->reply(), "HTTP/1.1 200 OK");
  // The calls dropped while they waited never reached the service; they
  // would have run before the sixth, which came after them.
  std::set<int> expected = running;
  expected.insert(6);
  EXPECT_EQ(asked_at_service(), expected);
}

// A client whose call timed out cancels it and keeps its connection open. A
// call still waiting for its place is then dropped: answered at once with
// nothing in it (a cancelled request gets no response) and never sent to the
// service. A running call runs to its end; a cancellation from another
// session, or naming the id with another type, drops nothing.
TEST_F(LongCallRoomServer, ACallCancelledWhileItWaitsNeverReachesTheService) {
  struct Release {
    HeldChat& chat;
    ~Release() { chat.release(); }
  } release_on_exit{chat};
  std::vector<Agent> agents;  // agents[n - 1] asks question n
  for (int n = 1; n <= 4; ++n) agents.push_back(agent());
  agents.push_back(agent("127.0.0.2"));
  for (int n = 1; n <= 4; ++n) ask(agents[n - 1], n);
  ASSERT_TRUE(chat.service.wait_for_requests(2, std::chrono::seconds(30)));
  // A fifth question: of the five, the one that finds the room full is
  // answered first, and then the four others are in the room.
  ask(agents[4], 5);
  std::vector<RawClient*> connections;
  for (const Agent& a : agents) connections.push_back(a.connection.get());
  const int refused = first_answered(connections) + 1;
  ASSERT_GT(refused, 0) << "no call was refused";
  ASSERT_TRUE(agents[refused - 1].connection->whole_reply().starts_with("HTTP/1.1 503 Service Unavailable\r\n"));
  const std::set<int> running = asked_at_service();
  ASSERT_EQ(running.size(), 2u);
  std::vector<int> waiting;
  for (int n = 1; n <= 5; ++n)
    if (n != refused && !running.contains(n)) waiting.push_back(n);
  ASSERT_EQ(waiting.size(), 2u);
  const int cancelled = waiting[0];
  const int kept = waiting[1];

  // Each cancellation goes on a connection of its own and is accepted.
  auto cancel = [&](const std::string& session, const std::string& request_id) {
    RawClient c(port, "127.0.0.3");
    EXPECT_TRUE(c.send(post_of(port, cancellation(request_id), session)));
    EXPECT_EQ(c.reply(), "HTTP/1.1 202 Accepted") << request_id;
  };
  Agent other = agent("127.0.0.3");
  cancel(other.session, std::to_string(kept));
  cancel(agents[kept - 1].session, "\"" + std::to_string(kept) + "\"");
  cancel(agents[cancelled - 1].session, std::to_string(cancelled));
  const std::string dropped = agents[cancelled - 1].connection->whole_reply();
  EXPECT_TRUE(dropped.starts_with("HTTP/1.1 202 Accepted\r\n")) << dropped;
  EXPECT_TRUE(dropped.ends_with("\r\n\r\n")) << "a body: " << dropped;
  // Its connection is still open and served.
  EXPECT_TRUE(agents[cancelled - 1].connection->send(post_of(port, kList, agents[cancelled - 1].session)));
  EXPECT_EQ(agents[cancelled - 1].connection->reply(), "HTTP/1.1 200 OK");
  const int runs_on = *running.begin();
  cancel(agents[runs_on - 1].session, std::to_string(runs_on));

  chat.release();
  for (int n : {*running.begin(), *running.rbegin(), kept})
    EXPECT_EQ(agents[n - 1].connection->reply(), "HTTP/1.1 200 OK") << n;
  std::set<int> expected = running;
  expected.insert(kept);
  EXPECT_EQ(asked_at_service(), expected);
}

}  // namespace
}  // namespace sorvalen::mcp
