/*
 * Pins how the port and the on/off switch are read from configuration values, where a null pointer
 * stands for an absent setting, and what McpStatusCell reports before start, while running and
 * after a failure.
 */
#include "mcp/status.h"

#include <gtest/gtest.h>

namespace sorvalen::mcp {
namespace {

using nlohmann::json;

TEST(McpStatus, PortRule) {
  struct Case { const char* value; std::uint16_t port; };
  // Only whole JSON numbers from 0 to 65535 pass. 65536 and the 64-bit maximum give the default
  // instead of wrapping, and 8080.0 is refused for being a floating-point value.
  const Case cases[] = {
      {"0", 0},          {"1", 1},           {"47823", 47823}, {"65535", 65535}, {"65536", kDefaultPort},
      {"-1", kDefaultPort}, {"8080.5", kDefaultPort}, {"8080.0", kDefaultPort}, {"\"8080\"", kDefaultPort},
      {"null", kDefaultPort}, {"true", kDefaultPort}, {"18446744073709551615", kDefaultPort},
  };
  for (const auto& c : cases) {
    json v = json::parse(c.value);
    EXPECT_EQ(port_from_config(&v), c.port) << c.value;
  }
  EXPECT_EQ(port_from_config(nullptr), kDefaultPort);
}

TEST(McpStatus, EnabledRule) {
  EXPECT_TRUE(enabled_from_config(nullptr));
  // Only the JSON literal false switches it off; 0, null and the string "false" leave it on.
  for (const char* text : {"true", "\"false\"", "0", "null", "{}"}) {
    json v = json::parse(text);
    EXPECT_TRUE(enabled_from_config(&v)) << text;
  }
  json off = false;
  EXPECT_FALSE(enabled_from_config(&off));
}

TEST(McpStatus, CellLifecycleAndReply) {
  McpStatusCell cell(true, 47823);
  EXPECT_EQ(cell.snapshot().to_value().dump(),
            R"({"enabled":true,"running":false,"url":"http://127.0.0.1:47823/mcp","error":null})");
  cell.set_running(endpoint_url(40001));
  // A wait of zero suffices, since set_running has already settled the cell.
  EXPECT_EQ(cell.wait_settled(std::chrono::milliseconds(0)).url, "http://127.0.0.1:40001/mcp");
  cell.set_failed("boom");
  auto s = cell.snapshot();
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.error, "boom");
  EXPECT_EQ(McpStatusCell(false, 1).snapshot().to_value().dump(),
            R"({"enabled":false,"running":false,"url":"http://127.0.0.1:1/mcp","error":null})");
}

}  // namespace
}  // namespace sorvalen::mcp
