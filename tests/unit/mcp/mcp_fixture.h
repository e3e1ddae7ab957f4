// A meeting library in a temporary HOME and a session handler to call the
// tools with, for the MCP tool tests.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/events.h"
#include "base/json.h"
#include "base/paths.h"
#include "mcp/tools.h"
#include "store/session.h"
#include "store/transcript.h"
#include "support/temp_home.h"
#include "unit/store/store_fixture.h"

namespace sorvalen::testing {

using mcp::AppHandle;
using mcp::McpTools;
using mcp::ToolResult;

inline session::Segment segment(double start, std::string speaker, std::string text) {
  return session::Segment{start, start + 1, std::move(speaker), "outros", std::move(text)};
}

class McpToolsTest : public HomeTest {
 protected:
  void SetUp() override {
    events::set_emitter([this](std::string_view name, const nlohmann::json& payload, events::Target) {
      std::lock_guard lock(m_events_mutex);
      m_events.emplace_back(std::string(name) + (payload.is_null() ? "" : " " + payload.dump()));
    });
  }
  void TearDown() override { events::set_emitter({}); }

  // A stored meeting; returns its record.
  session::SessionRecord add_meeting(const std::string& id, const std::string& title = "Reunião",
                                     session::SessionState state = session::SessionState::Done,
                                     double duration_seconds = 0) {
    session::SessionRecord r;
    r.id = id;
    r.title = title;
    r.state = state;
    r.started_at = 1741955412.345;
    r.duration_seconds = duration_seconds;
    r.progress = "Pronto.";
    EXPECT_TRUE(session::save_record(r));
    return r;
  }
  void add_transcript(const std::string& id, const std::vector<session::Segment>& segments) {
    ASSERT_TRUE(transcribe::write_transcript(id, segments));
  }
  void add_roster(const std::string& id, std::vector<std::string> roster) {
    put_file(session::participants_path(id), session::Participants{std::move(roster), {}}.serialize());
  }

  // Calls a tool as an agent would; the arguments as JSON text.
  ToolResult call(const std::string& name, const std::string& arguments = "{}") {
    json::Value args = json::Value::parse(arguments);
    auto r = m_tools.call(name, &args);
    EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error().message);
    return r ? *r : ToolResult{"(JSON-RPC error)", true};
  }
  // The success value of a call (fails the test on an error result).
  json::Value ok(const std::string& name, const std::string& arguments = "{}") {
    ToolResult r = call(name, arguments);
    EXPECT_FALSE(r.is_error) << name << " " << arguments << ": " << r.text;
    return r.is_error ? json::Value() : json::Value::parse(r.text);
  }
  // The error text of a call (fails the test on a success).
  std::string error(const std::string& name, const std::string& arguments = "{}") {
    ToolResult r = call(name, arguments);
    EXPECT_TRUE(r.is_error) << name << " " << arguments << ": " << r.text;
    return r.text;
  }

  std::vector<std::string> take_events() {
    std::lock_guard lock(m_events_mutex);
    return std::exchange(m_events, {});
  }

 private:
  McpTools m_tools{AppHandle{}};
  std::mutex m_events_mutex;
  std::vector<std::string> m_events;
};

}  // namespace sorvalen::testing
