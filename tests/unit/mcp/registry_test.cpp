/*
 * Pins down what a client sees of the tool registry: the initialize result and the tool list are
 * compared with golden files, and the protocol version choice and the JSON-RPC replies with
 * literal texts. The replies are obtained by passing parsed messages straight to the protocol
 * core, with no socket involved.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "mcp/protocol.h"
#include "mcp/tools.h"

namespace sorvalen::mcp {
namespace {

using json::Value;

// The golden text with the application's version filled in. On a mismatch
// the actual text is left beside the build for review.
void expect_golden(const std::string& name, const std::string& actual) {
  // A golden file that cannot be opened reads as empty text, so the comparison fails instead of
  // passing unnoticed.
  std::ifstream in(std::string(SORVALEN_SOURCE_DIR) + "/tests/unit/mcp/golden/" + name);
  std::stringstream buf;
  buf << in.rdbuf();
  std::string expected = buf.str();
  const std::string token = "@SORVALEN_VERSION@";
  // Only the first occurrence of the token is replaced.
  if (auto at = expected.find(token); at != std::string::npos) expected.replace(at, token.size(), SORVALEN_VERSION);
  EXPECT_EQ(actual, expected) << name;
  if (actual != expected) std::ofstream(std::string(SORVALEN_BINARY_DIR) + "/" + name + ".actual") << actual;
}

TEST(McpRegistry, InitializeResultGolden) {
  expect_golden("initialize.json", json::pretty(McpTools::server_info("2026-07-28")));
  std::string instructions = McpTools::server_info("2026-07-28")["instructions"];
  std::size_t code_points = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx, so counting the other bytes counts
  // characters: ç, stored as C3 A7, adds one.
  for (unsigned char c : instructions) code_points += (c & 0xC0) != 0x80;
  EXPECT_EQ(code_points, 792u);
}

TEST(McpRegistry, ToolsListGolden) {
  auto list = McpTools::list_tools();
  expect_golden("tools_list.json", json::pretty(list));
  // Must hold before front() and back() are used on the list.
  ASSERT_EQ(list["tools"].size(), 20u);
  EXPECT_EQ(list["tools"].front()["name"], "add_meeting_to_folder");
  EXPECT_EQ(list["tools"].back()["name"], "update_private_notes");
}

TEST(McpRegistry, ProtocolVersionNegotiation) {
  for (auto v : {"2025-03-26", "2025-06-18", "2025-11-25", "2026-07-28"}) EXPECT_EQ(negotiate_protocol_version(v), v);
  // A version outside the four known ones, or an empty one, is answered with the newest of them
  // and not refused.
  EXPECT_EQ(negotiate_protocol_version("2024-11-05"), "2026-07-28");
  EXPECT_EQ(negotiate_protocol_version(""), "2026-07-28");
  // Receives the negotiated version, which must agree with the one in the reply.
  std::string version;
  auto reply = protocol::initialize_response(
      Value::parse(R"({"jsonrpc":"2.0","id":7,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"),
      version);
  EXPECT_EQ(version, "2025-06-18");
  EXPECT_EQ(reply["id"], 7);
  EXPECT_EQ(reply["result"]["protocolVersion"], "2025-06-18");
}

// One JSON-RPC exchange through the protocol core, as compact text.
std::string exchange(const McpTools& tools, const std::string& message) {
  // The result is empty for a message that needs no answer.
  auto reply = protocol::handle_message(tools, Value::parse(message));
  return reply ? json::compact(*reply) : "(none)";
}

TEST(McpRegistry, CallContract) {
  McpTools tools(AppHandle{});
  // An unknown tool and undecodable arguments share the code -32602; only the message tells them
  // apart.
  EXPECT_EQ(exchange(tools, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"lis_meetings"}})"),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"tool not found"}})");
  EXPECT_EQ(exchange(tools, R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"generate_summary"}})"),
            R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"failed to deserialize parameters: missing field `meeting_id`"}})");
  // A failing tool is a flagged tool result, never a JSON-RPC error.
  EXPECT_EQ(exchange(tools, R"({"jsonrpc":"2.0","id":"a","method":"tools/call","params":{"name":"generate_summary","arguments":{"meeting_id":"x"}}})"),
            R"({"jsonrpc":"2.0","id":"a","result":{"content":[{"type":"text","text":"Meeting 'x' not found."}],"isError":true}})");
  // An unknown method has its own code, and the message is just the method's name.
  EXPECT_EQ(exchange(tools, R"({"jsonrpc":"2.0","id":3,"method":"prompts/get","params":{}})"),
            R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"prompts/get"}})");
  EXPECT_EQ(exchange(tools, R"({"jsonrpc":"2.0","id":4,"method":"ping"})"), R"({"jsonrpc":"2.0","id":4,"result":{}})");
  // A notification carries no id, so there is nothing to answer.
  EXPECT_EQ(exchange(tools, R"({"jsonrpc":"2.0","method":"notifications/initialized"})"), "(none)");
  // The wrong "jsonrpc" value is refused even for a known method, and the id is still echoed so
  // that the client can match the error.
  EXPECT_EQ(exchange(tools, R"({"jsonrpc":"1.0","id":5,"method":"ping"})"),
            R"({"jsonrpc":"2.0","id":5,"error":{"code":-32600,"message":"Invalid Request"}})");
}

}  // namespace
}  // namespace sorvalen::mcp
