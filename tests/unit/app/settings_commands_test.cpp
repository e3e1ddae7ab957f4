// The commands that read and change the configuration, and the MCP status that
// start-up derives from it.
#include <gtest/gtest.h>

#include "app/commands/dispatcher.h"
#include "app/startup.h"
#include "base/paths.h"
#include "base/texts.h"
#include "store/config.h"
#include "support/temp_home.h"

namespace sorvalen::app {
namespace {

using platform::CommandReply;

// Bad YAML fails the test but still gives a configuration, built from an empty object, so the
// caller can dereference the pointer.
std::shared_ptr<config::Config> config_from_yaml(std::string_view yaml) {
  auto value = config::yaml_to_json(yaml);
  EXPECT_TRUE(value.has_value()) << yaml;
  return std::make_shared<config::Config>(value.value_or(json::Value::object()));
}

// Each of five `enabled` lines is combined with each of seven `port` lines, 35 configurations in
// all, which shows that a bad value in one leaves the other alone.
TEST(McpStatusFromConfigTest, EnabledAndPortRules) {
  struct Enabled {
    std::string yaml;
    bool enabled;
  };
  struct Port {
    std::string yaml;
    std::string url_port;
  };
  // Only a YAML boolean false turns the server off; the string "false", the number 0 and a missing
  // key all leave it on.
  const Enabled enabled_cases[] = {
      {"  enabled: true\n", true}, {"  enabled: false\n", false}, {"  enabled: \"false\"\n", true},
      {"  enabled: 0\n", true},    {"", true},
  };
  // Integers from 0 to 65535 are taken as they are. Out-of-range, fractional, quoted and missing
  // ports fall back to 47823.
  const Port port_cases[] = {
      {"  port: 65535\n", "65535"}, {"  port: 65536\n", "47823"}, {"  port: -1\n", "47823"},
      {"  port: 3.5\n", "47823"},   {"  port: \"8080\"\n", "47823"}, {"  port: 0\n", "0"},
      {"", "47823"},
  };
  for (const Enabled& e : enabled_cases) {
    for (const Port& p : port_cases) {
      // The extra key keeps `mcp` a mapping when both lines are empty; with nothing under it, YAML
      // would read the section as null.
      const std::string yaml = "mcp:\n" + e.yaml + p.yaml + "  other: 1\n";
      SCOPED_TRACE(yaml);
      const McpSettings settings = mcp_settings(*config_from_yaml(yaml));
      AppState state;
      state.config = config_from_yaml(yaml);
      state.mcp_status = std::make_shared<mcp::McpStatusCell>(settings.enabled, settings.port);
      std::optional<CommandReply> reply;
      ASSERT_TRUE(commands::command_dispatcher(state, "mcp_status", "{}", [&](CommandReply r) { reply = r; }));
      ASSERT_TRUE(reply && reply->has_value());
      EXPECT_EQ(**reply, std::string(R"({"enabled":)") + (e.enabled ? "true" : "false") +
                             R"(,"running":false,"url":"http://127.0.0.1:)" + p.url_port + R"(/mcp","error":null})");
    }
  }
  // No `mcp` section, or none at all.
  EXPECT_EQ(mcp_settings(config::Config()).port, 47823);
  // A section that isn't a mapping reads as enabled, the same default as a missing key.
  EXPECT_TRUE(mcp_settings(*config_from_yaml("mcp: 5\n")).enabled);
}

// The fixture leaves state.config unset, so a test must assign one before its first call. Changes
// are saved to the overlay file in the test's own home.
class SettingsCommandsTest : public sorvalen::testing::HomeTest {
 protected:
  SettingsCommandsTest() {
    state.mcp_status = std::make_shared<mcp::McpStatusCell>(true, 47823);
    UI_ENGLISH = false;
  }
  // Arguments go through as raw JSON text. A reply compared with a plain string is equal when it
  // is a success holding that text, so an error never matches.
  CommandReply call(std::string_view name, std::string_view args = "{}") {
    std::optional<CommandReply> got;
    EXPECT_TRUE(commands::command_dispatcher(state, name, args, [&](CommandReply r) { got = std::move(r); }));
    return got.value_or(tl::unexpected<std::string>("<no answer>"));
  }
  std::string overlay() { return paths::read_file(paths::settings_overlay_file()).value_or("<none>"); }

  AppState state;
};

TEST_F(SettingsCommandsTest, LanguagesDevicesAndAccountFromTheConfiguration) {
  state.config = config_from_yaml("transcription:\n  language: en\naudio:\n  output_device: \"\"\n");
  EXPECT_EQ(call("transcription_language"), R"("en")");
  EXPECT_EQ(call("audio_output_device"), "null");  // an empty name is no choice
  EXPECT_EQ(call("get_account"), R"({"email":null})");

  state.config = config_from_yaml("transcription:\n  language: EN\naudio:\n  output_device: Fones\n");
  EXPECT_EQ(call("transcription_language"), R"("auto")");  // unknown names read as auto
  EXPECT_EQ(call("audio_output_device"), R"("Fones")");
}

// The e-mail only counts with a token: without one the page must see nobody
// signed in, whatever e-mail is left; with one, an empty e-mail is kept as "".
TEST_F(SettingsCommandsTest, AccountFollowsTheStoredToken) {
  struct Case {
    std::string yaml;
    std::string reply;
  };
  // The token has to be a non-empty string: an absent, empty or numeric one hides the e-mail. An
  // e-mail that isn't a string gives null even with a good token.
  const Case cases[] = {
      {"account:\n  token: t\n  email: ana@example.com\n", R"({"email":"ana@example.com"})"},
      {"account:\n  token: t\n  email: \"\"\n", R"({"email":""})"},
      {"account:\n  token: t\n", R"({"email":null})"},
      {"account:\n  token: t\n  email: 5\n", R"({"email":null})"},
      {"account:\n  email: ana@example.com\n", R"({"email":null})"},
      {"account:\n  token: \"\"\n  email: ana@example.com\n", R"({"email":null})"},
      {"account:\n  token: 7\n  email: ana@example.com\n", R"({"email":null})"},
      {"other: 1\n", R"({"email":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    state.config = config_from_yaml(c.yaml);
    EXPECT_EQ(call("get_account"), c.reply);
  }
  // Through the overlay, as a sign-in stores it.
  state.config = std::make_shared<config::Config>();
  // Saving also updates the live configuration: the next call sees the account although nothing is
  // reloaded.
  ASSERT_TRUE(state.config->persist_overlay({{"account", {{"email", "ana@example.com"}, {"token", "t"}}}}).has_value());
  EXPECT_EQ(call("get_account"), R"({"email":"ana@example.com"})");
}

TEST_F(SettingsCommandsTest, ChangesReachTheOverlayAndTheLiveConfiguration) {
  state.config = std::make_shared<config::Config>();
  EXPECT_EQ(call("set_transcription_language", R"({"language":"pt"})"), "null");
  EXPECT_EQ(call("transcription_language"), R"("pt")");
  EXPECT_EQ(call("set_transcription_language", R"({"language":{"en":null}})"), "null");  // the one-key object form
  EXPECT_EQ(call("transcription_language"), R"("en")");

  EXPECT_EQ(call("set_audio_device", R"({"kind":"output","name":"Fones"})"), "null");
  EXPECT_EQ(call("audio_output_device"), R"("Fones")");
  EXPECT_EQ(call("set_audio_device", R"({"kind":"output","name":null})"), "null");
  EXPECT_EQ(call("audio_output_device"), "null");
  EXPECT_EQ(call("set_audio_device", R"({"kind":"input"})"), "null");  // absent name: automatic
  // Only the settings changed above are in the file. A device set back to automatic is stored as
  // an explicit null instead of being removed, and the input device is there because the call
  // without a name wrote null too.
  EXPECT_EQ(overlay(),
            "{\n  \"audio\": {\n    \"input_device\": null,\n    \"output_device\": null\n  },\n"
            "  \"transcription\": {\n    \"language\": \"en\"\n  }\n}");

  // Refused values change nothing.
  EXPECT_EQ(call("set_transcription_language", R"({"language":"PT"})"),
            tl::unexpected<std::string>("invalid args `language` for command `set_transcription_language`: "
                                        "unknown variant `PT`, expected one of `auto`, `pt`, `en`"));
  EXPECT_EQ(call("transcription_language"), R"("en")");
}

TEST_F(SettingsCommandsTest, FailedSaveIsRepliedAsAChain) {
  state.config = std::make_shared<config::Config>();
  // A directory at the file's path makes the save fail for root too, which removing write
  // permission would not do.
  std::filesystem::create_directories(paths::settings_overlay_file());  // a folder in the way
  auto reply = call("set_transcription_language", R"({"language":"pt"})");
  ASSERT_FALSE(reply.has_value());
  // The text after this prefix depends on the underlying failure, so just the start is compared.
  EXPECT_EQ(reply.error().rfind("persistir overlay: ", 0), 0u) << reply.error();
  // `auto` shows that the save comes first and the live value changes only once it has succeeded.
  EXPECT_EQ(call("transcription_language"), R"("auto")");  // the live value did not change
  reply = call("set_audio_device", R"({"kind":"input","name":"x"})");
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().rfind("persistir overlay: ", 0), 0u) << reply.error();
}

}  // namespace
}  // namespace sorvalen::app
