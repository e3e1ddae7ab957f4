/*
 * Calls the page's commands by name with JSON text and checks the exact reply, the error text and
 * the side effects. The fixture builds an AppState over a temporary HOME and runs spawned tasks
 * inline, so an answer must be there when the dispatcher returns. Tests go through ok_of or
 * error_of, which both rest on call, and then look at what the fakes gathered: opened addresses,
 * emitted events, and counts of tasks and sync wakes. The language flag, the event emitter and the
 * environment belong to the whole process: the fixture resets the first two, and a test that sets
 * a variable must unset it itself.
 */
#include "app/commands/dispatcher.h"
#include "app/commands/inline_commands.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <fstream>
#include <set>

#include "recording/session_manager.h"

#include "base/events.h"
#include "base/http.h"
#include "base/paths.h"
#include "base/texts.h"
#include "platform/fake/fake_autostart.h"
#include "platform/fake/fake_opener.h"
#include "store/session.h"
#include "store/sync_state.h"
#include "support/temp_home.h"
#include "support/full_disk.h"

namespace sorvalen::commands {
namespace {

using platform::CommandReply;

// An emission copied by value: the emitter is handed a view and a reference, which may not outlive
// the call, while tests read the events later.
struct Event {
  std::string name;
  nlohmann::json payload;
  events::Target target;
};

// (name, JSON) -> reply over a temporary HOME, with a fake opener and emitter.
class DispatcherTest : public sorvalen::testing::HomeTest {
 protected:
  // State starts with a working opener, an empty config and an MCP status that is enabled on port
  // 47823 but not running. Autostart and the session manager are not set here, so a test whose
  // command needs one puts it into the state first.
  DispatcherTest() {
    opener = std::make_shared<platform::fake::FakeOpener>();
    state.opener = opener;
    state.config = std::make_shared<config::Config>();
    state.mcp_status = std::make_shared<mcp::McpStatusCell>(true, 47823);
    // Runs the task before returning, so replies need no waiting and no locks, while the counter
    // still shows which commands go through a task.
    state.spawn = [this](std::function<void()> task) {
      ++spawned;
      task();
    };
    state.wake_sync = [this] { ++sync_wakes; };
    // The emitter is global and captures this fixture, so it has to be taken out again before the
    // fixture dies.
    events::set_emitter([this](std::string_view name, const nlohmann::json& payload, events::Target target) {
      emitted.push_back({std::string(name), payload, target});
    });
    // Expected sentences are Portuguese unless a test switches the flag, so the starting language
    // must not depend on the test that ran before.
    UI_ENGLISH = false;
  }
  // Runs also when an ASSERT ends a test early. Without it a later emit would push into a
  // destroyed vector, and the next test could start in English.
  ~DispatcherTest() override {
    events::set_emitter(nullptr);
    UI_ENGLISH = false;
  }

  // The reply; "<not handled>" when the dispatcher leaves the name to the shell.
  CommandReply call(std::string_view name, std::string_view args = "{}") {
    // Empty until the callback runs, which keeps three outcomes apart: name not handled, handled
    // but silent, and answered.
    std::optional<CommandReply> got;
    // The callback holds a reference to a local, so it must not run after this function has
    // returned. A second answer fails the test rather than quietly replacing the first.
    const bool handled = command_dispatcher(state, name, args, [&](CommandReply r) {
      EXPECT_FALSE(got.has_value()) << "answered twice";
      got = std::move(r);
    });
    if (!handled) return tl::unexpected<std::string>("<not handled>");
    EXPECT_TRUE(got.has_value()) << name << " did not answer";
    // EXPECT lets the test go on, so a command that stayed silent still needs a value here:
    // reading an empty optional would be undefined.
    return got.value_or(tl::unexpected<std::string>("<no answer>"));
  }
  // Returns the error text. A command that wrongly succeeds fails the test here and gives an empty
  // string, so the caller's comparison goes on without touching a missing error.
  std::string error_of(std::string_view name, std::string_view args) {
    auto r = call(name, args);
    EXPECT_FALSE(r.has_value()) << name << " " << args << " answered " << r.value_or("");
    return r ? std::string() : r.error();
  }
  // Returns the reply as JSON text: an empty string comes back as two quote characters and nothing
  // as the word null. A bare empty string therefore means that the command failed.
  std::string ok_of(std::string_view name, std::string_view args = "{}") {
    auto r = call(name, args);
    EXPECT_TRUE(r.has_value()) << name << " " << args << " failed: " << (r ? "" : r.error());
    return r ? *r : std::string();
  }

  // Title, state and start are fixed so that golden replies can be compared byte for byte; the
  // half second is exact in a double and prints as .5. The ASSERT leaves this helper but not the
  // calling test.
  void save_session(const std::string& id) {
    session::SessionRecord record;
    record.id = id;
    record.title = "Reunião";
    record.state = session::SessionState::Done;
    record.started_at = 1773480605.5;
    ASSERT_TRUE(session::save_record(record).has_value());
  }

  app::AppState state;
  std::shared_ptr<platform::fake::FakeOpener> opener;
  std::vector<Event> emitted;
  int spawned = 0;
  int sync_wakes = 0;
};

TEST_F(DispatcherTest, TableHoldsTheFortySevenCommandsOnce) {
  const auto& table = command_table();
  EXPECT_EQ(table.size(), 47u);
  std::set<std::string_view> names;
  // insert reports false for a name already in the set, so a duplicate fails with its name. The
  // total alone would not show one.
  for (const auto& c : table) EXPECT_TRUE(names.insert(c.name).second) << c.name;
  int inline_count = 0;
  // The comparison adds 1 or 0. A command that is added, or moved between inline and task, needs
  // these numbers changed with it.
  for (const auto& c : table) inline_count += c.kind == Kind::Inline;
  EXPECT_EQ(inline_count, 15);
}

TEST_F(DispatcherTest, UnknownNamesAreLeftToTheShell) {
  // Names match exactly: another case, a trailing space or an empty name is not a command. The
  // dispatcher returns false for them, which call turns into this marker.
  for (std::string_view name : {"nope", "Status", "status ", "", "shell:window"}) {
    EXPECT_EQ(error_of(name, "{}"), "<not handled>") << name;
  }
  EXPECT_EQ(not_found_text("nope"), "Command nope not found");
}

TEST_F(DispatcherTest, GoldenReplies) {
  // Replies are compared as text, so the order of keys, the explicit nulls and the number format
  // are part of what is checked.
  EXPECT_EQ(ok_of("is_macos"), "false");
  EXPECT_EQ(ok_of("mcp_status"), R"({"enabled":true,"running":false,"url":"http://127.0.0.1:47823/mcp","error":null})");
  // A failure fills in the error and leaves enabled and url as they were.
  state.mcp_status->set_failed("não consegui abrir 127.0.0.1:47823: Address in use");
  EXPECT_EQ(ok_of("mcp_status"),
            R"({"enabled":true,"running":false,"url":"http://127.0.0.1:47823/mcp","error":"não consegui abrir 127.0.0.1:47823: Address in use"})");
  EXPECT_EQ(ok_of("list_sessions"), "[]");
  save_session("20260314-093005-123");
  save_session("20260314-101500");
  // Both meetings have the same started_at, so the order seen here cannot come from it: the one
  // with the greater id is listed first.
  EXPECT_EQ(ok_of("list_sessions"),
            R"([{"id":"20260314-101500","title":"Reunião","state":"done","started_at":1773480605.5,"ended_at":null,"duration_seconds":0.0,"has_summary":false,"summary_backend":null,"summary":null,"error":null,"progress":""},)"
            R"({"id":"20260314-093005-123","title":"Reunião","state":"done","started_at":1773480605.5,"ended_at":null,"duration_seconds":0.0,"has_summary":false,"summary_backend":null,"summary":null,"error":null,"progress":""}])");
}

TEST_F(DispatcherTest, ArgumentErrors) {
  // Wrong arguments get these English sentences although the fixture's language is Portuguese.
  // They name the argument, the command and what was found: 1.5 is a wrong type for a u64, while
  // -1 is an integer with a wrong value.
  struct Case {
    std::string_view name, args, error;
  };
  const Case cases[] = {
      {"get_private_notes", "{}", "invalid args `id` for command `get_private_notes`: invalid type: null, expected a string"},
      {"get_private_notes", R"({"id":null})", "invalid args `id` for command `get_private_notes`: invalid type: null, expected a string"},
      {"get_private_notes", R"({"id":5})", "invalid args `id` for command `get_private_notes`: invalid type: integer `5`, expected a string"},
      {"get_private_notes", R"({"id":["a"]})", "invalid args `id` for command `get_private_notes`: invalid type: sequence, expected a string"},
      {"get_private_notes", R"({"id":"a","id":"b"})", "invalid args `id` for command `get_private_notes`: duplicate field `id`"},
      {"set_autostart", R"({"enabled":"true"})", "invalid args `enabled` for command `set_autostart`: invalid type: string \"true\", expected a boolean"},
      {"set_transcription_language", R"({"language":"fr"})",
       "invalid args `language` for command `set_transcription_language`: unknown variant `fr`, expected one of `auto`, `pt`, `en`"},
      {"set_transcription_language", R"({"language":"PT"})",
       "invalid args `language` for command `set_transcription_language`: unknown variant `PT`, expected one of `auto`, `pt`, `en`"},
      {"set_audio_device", R"({"kind":"left","name":null})",
       "invalid args `kind` for command `set_audio_device`: unknown variant `left`, expected one of `input`, `output`"},
      {"set_audio_device", R"({"kind":"input","name":3})",
       "invalid args `name` for command `set_audio_device`: invalid type: integer `3`, expected a string"},
      {"prune_recordings", R"({"olderThanDays":1.5})",
       "invalid args `olderThanDays` for command `prune_recordings`: invalid type: floating point `1.5`, expected u64"},
      {"prune_recordings", R"({"olderThanDays":-1})",
       "invalid args `olderThanDays` for command `prune_recordings`: invalid value: integer `-1`, expected u64"},
      {"prune_recordings", R"({"olderThanDays":"30"})",
       "invalid args `olderThanDays` for command `prune_recordings`: invalid type: string \"30\", expected u64"},
      // Arguments are read in table order: the first bad one decides.
      {"update_title", R"({"title":7})", "invalid args `id` for command `update_title`: invalid type: null, expected a string"},
      {"add_session_to_folder", R"({"sessionId":"x"})",
       "invalid args `folderId` for command `add_session_to_folder`: invalid type: null, expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::string(c.args));
    EXPECT_EQ(error_of(c.name, c.args), c.error);
  }
}

// Arguments nest no deeper than any other outside JSON: 128 levels with the
// argument object, refused beyond (also far beyond, without building the value).
TEST_F(DispatcherTest, ArgumentNestingIsCapped) {
  // Builds an argument object with a valid id and that many nested arrays in a key the command
  // does not read.
  const auto nested = [](std::size_t arrays) {
    return R"({"id":"20260314-093005","extra":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
  };
  // The object itself is one level: with 127 arrays the depth is 128 and passes, with 128 arrays
  // it is 129 and is refused, even though the deep value sits in an unread key.
  EXPECT_EQ(ok_of("get_private_notes", nested(127)), R"("")");
  const std::string refused = "invalid args `id` for command `get_private_notes`: recursion limit exceeded";
  EXPECT_EQ(error_of("get_private_notes", nested(128)), refused);
  EXPECT_EQ(error_of("get_private_notes", nested(1'000'000)), refused);
  std::string objects;
  // Objects count like arrays: 200 of them inside the argument object make 201 levels.
  for (int i = 0; i < 200; ++i) objects += R"({"a":)";
  objects += "1" + std::string(200, '}');
  EXPECT_EQ(error_of("get_private_notes", R"({"id":"a","x":)" + objects + "}"), refused);
  EXPECT_EQ(ok_of("is_macos", nested(1'000'000)), "false");  // reads no argument
}

TEST_F(DispatcherTest, KeysTheCommandDoesNotReadAreIgnored) {
  // A repeated key matters where the command reads it, as with id in ArgumentErrors; the doubled x
  // inside an unread value does not.
  EXPECT_EQ(ok_of("get_private_notes", R"({"id":"20260314-093005","extra":{"x":1,"x":2},"other":5})"), R"("")");
  EXPECT_EQ(ok_of("is_macos", "not json at all"), "false");  // takes no arguments
}

TEST_F(DispatcherTest, TakePendingPackageEmptiesTheStore) {
  EXPECT_EQ(ok_of("take_pending_package"), "null");
  // The reply is a JSON string, so the path comes back in quotes; taking it empties the store and
  // the next call answers null.
  state.pending_package.store("/tmp/a b.sorv");
  EXPECT_EQ(ok_of("take_pending_package"), R"("/tmp/a b.sorv")");
  EXPECT_EQ(ok_of("take_pending_package"), "null");
}

TEST_F(DispatcherTest, ThePageSaysWhetherItHoldsUnsavedWork) {
  EXPECT_FALSE(state.page_unsaved);
  EXPECT_EQ(ok_of("set_unsaved_work", R"({"unsaved":true})"), "null");
  EXPECT_TRUE(state.page_unsaved);
  // A refused argument must leave the flag as it was, so it is still true after this call.
  EXPECT_FALSE(call("set_unsaved_work", R"({"unsaved":"no"})").has_value());
  EXPECT_TRUE(state.page_unsaved);
  EXPECT_EQ(ok_of("set_unsaved_work", R"({"unsaved":false})"), "null");
  EXPECT_FALSE(state.page_unsaved);
}

// A package the page took stays the user's to answer until imported or
// declined: an update's restart offers it again (by its raw path).
TEST_F(DispatcherTest, ATakenPackageIsUndecidedUntilDeclined) {
  EXPECT_EQ(state.pending_package.undecided(), std::nullopt);
  // The first path is the text for the page, the second the raw one. Byte ff cannot occur in
  // UTF-8, and JSON text is UTF-8, so the page gets the replacement character in its place.
  state.pending_package.store("/tmp/a\xEF\xBF\xBD.sorv", "/tmp/a\xff.sorv");
  EXPECT_EQ(state.pending_package.undecided(), "/tmp/a\xff.sorv");  // not taken yet
  EXPECT_EQ(ok_of("take_pending_package"), "\"/tmp/a\xEF\xBF\xBD.sorv\"");
  EXPECT_EQ(state.pending_package.undecided(), "/tmp/a\xff.sorv");  // asked, not answered
  // Declining some other path must not settle the package still waiting.
  EXPECT_EQ(ok_of("decline_meeting_package", R"({"path":"/tmp/other.sorv"})"), "null");
  EXPECT_EQ(state.pending_package.undecided(), "/tmp/a\xff.sorv");
  // The page knows just the text it was given, so the decline is matched by that text and not by
  // the raw path.
  EXPECT_EQ(ok_of("decline_meeting_package", "{\"path\":\"/tmp/a\xEF\xBF\xBD.sorv\"}"), "null");
  EXPECT_EQ(state.pending_package.undecided(), std::nullopt);
  // A package that cannot be read is nothing to answer either.
  state.pending_package.store("/tmp/missing.sorv");
  EXPECT_EQ(ok_of("take_pending_package"), R"("/tmp/missing.sorv")");
  (void)call("preview_meeting_package", R"({"path":"/tmp/missing.sorv"})");
  EXPECT_EQ(state.pending_package.undecided(), std::nullopt);
}

TEST_F(DispatcherTest, OpenSite) {
  EXPECT_EQ(ok_of("open_site", R"({"path":"/"})"), "null");
  EXPECT_EQ(ok_of("open_site", R"({"path":"/signup"})"), "null");
  EXPECT_EQ(opener->opened(), (std::vector<std::string>{base::http::service_url() + "/", base::http::service_url() + "/signup"}));
  // A path needs exactly one leading slash. These are refused for having none, having two, or
  // being a full address.
  for (std::string_view bad : {"", "signup", "//evil.example", "https://evil.example"}) {
    const std::string args = nlohmann::json{{"path", bad}}.dump();
    EXPECT_EQ(error_of("open_site", args), "caminho inválido: " + std::string(bad));
  }
  UI_ENGLISH = true;
  EXPECT_EQ(error_of("open_site", R"({"path":"//x"})"), "invalid path: //x");
  opener->fail_with("no handler");
  EXPECT_EQ(error_of("open_site", R"({"path":"/account"})"), "open the browser: no handler");
  UI_ENGLISH = false;
  EXPECT_EQ(error_of("open_site", R"({"path":"/account"})"), "abrir o navegador: no handler");
  // Two opened addresses and two attempts that failed make four: the fake also records an address
  // when it is told to fail.
  EXPECT_EQ(opener->opened().size(), 4u);  // refused paths never reach the opener
}

TEST_F(DispatcherTest, SetUiLanguage) {
  int refreshed = 0;
  // Counts tray refreshes, which should follow a change of language and not a repeated choice.
  state.refresh_tray_language = [&] { ++refreshed; };
  struct Step {
    std::string_view language;
    bool english;
    int refreshed;
  };
  // Exactly "en" means English and other values mean Portuguese. From Portuguese, "en" gives 1
  // refresh and its repeat none; "EN" switches back, giving 2; "en-US" and the empty text change
  // nothing; "en" and "pt" then give 3 and 4.
  const Step steps[] = {{"en", true, 1}, {"en", true, 1}, {"EN", false, 2}, {"en-US", false, 2}, {"", false, 2},
                        {"en", true, 3}, {"pt", false, 4}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.language);
    EXPECT_EQ(ok_of("set_ui_language", nlohmann::json{{"language", s.language}}.dump()), "null");
    EXPECT_EQ(UI_ENGLISH.load(), s.english);
    EXPECT_EQ(refreshed, s.refreshed);
  }
}

TEST_F(DispatcherTest, Autostart) {
  auto autostart = std::make_shared<platform::fake::FakeAutostart>();
  state.autostart = autostart;
  EXPECT_EQ(ok_of("autostart_enabled"), "false");
  EXPECT_EQ(ok_of("set_autostart", R"({"enabled":true})"), "null");
  EXPECT_EQ(ok_of("autostart_enabled"), "true");
  // From here the fake fails on reading and on writing. Its text reaches the page unchanged,
  // without the prefix that open_site puts before its own.
  autostart->fail_with("read-only file system");
  EXPECT_EQ(error_of("set_autostart", R"({"enabled":false})"), "read-only file system");
  EXPECT_EQ(error_of("autostart_enabled", "{}"), "read-only file system");
}

TEST_F(DispatcherTest, PrivateNotes) {
  const std::string id = "20260314-093005-123";
  EXPECT_EQ(error_of("update_private_notes", R"({"id":"20260314-093005-123","notes":"x"})"),
            "Sessão '20260314-093005-123' não encontrada.");
  // The refusal must come before the write: notes for an unknown meeting leave no file behind and
  // wake no sync.
  EXPECT_FALSE(std::filesystem::exists(paths::notes_dir() / (id + ".private.md")));
  EXPECT_EQ(sync_wakes, 0);

  save_session(id);
  EXPECT_EQ(ok_of("update_private_notes", R"({"id":"20260314-093005-123","notes":"linha 1\nlinha 2"})"), "null");
  EXPECT_EQ(sync_wakes, 1);
  EXPECT_EQ(ok_of("get_private_notes", R"({"id":"20260314-093005-123"})"), R"("linha 1\nlinha 2")");
  EXPECT_EQ(ok_of("update_private_notes", R"({"id":"20260314-093005-123","notes":""})"), "null");
  EXPECT_EQ(ok_of("get_private_notes", R"({"id":"20260314-093005-123"})"), R"("")");
  // Saving an empty text empties the file but does not remove it.
  EXPECT_TRUE(std::filesystem::exists(paths::notes_dir() / (id + ".private.md")));

  // Unknown, hostile or unreadable notes read as the empty text.
  EXPECT_EQ(ok_of("get_private_notes", R"({"id":"../../etc/passwd"})"), R"("")");
  // Written straight to disk because a JSON argument cannot carry this byte.
  ASSERT_TRUE(paths::write_atomic(paths::notes_dir() / (id + ".private.md"), "bad \xff bytes").has_value());
  EXPECT_EQ(ok_of("get_private_notes", R"({"id":"20260314-093005-123"})"), R"("")");
}

TEST_F(DispatcherTest, UpdateTitle) {
  EXPECT_EQ(error_of("update_title", R"({"id":"20260314-093005","title":"x"})"),
            "Sessão '20260314-093005' não encontrada.");
  save_session("20260314-093005");
  const std::string reply = ok_of("update_title", R"({"id":"20260314-093005","title":"  Planejamento  "})");
  EXPECT_NE(reply.find(R"("title":"  Planejamento  ")"), std::string::npos) << reply;  // stored unchanged
  // rfind from position 0 can match at the start alone, so this checks that the reply begins with
  // the record's id.
  EXPECT_EQ(reply.rfind(R"({"id":"20260314-093005",)", 0), 0u);
  EXPECT_EQ(sync_wakes, 1);
  EXPECT_TRUE(emitted.empty());
}

TEST_F(DispatcherTest, AsyncCommandsRunAsTasks) {
  // Replies are ignored, as the task counter is what matters: these two commands raise it and the
  // two inline ones below leave it alone.
  call("status");
  call("recordings_usage");
  EXPECT_EQ(spawned, 2);
  call("is_macos");
  call("list_sessions");
  EXPECT_EQ(spawned, 2);
}

TEST_F(DispatcherTest, KeepRecordingRepliesNullAlsoWithNothingRecording) {
  // The command works on a session manager, which the fixture does not provide; this one is new
  // and has nothing recording.
  state.sessions = std::make_shared<recording::SessionManager>(std::make_shared<worker::WorkerQueue>());
  EXPECT_EQ(ok_of("keep_recording"), "null");
}

// Commands whose capability is not built yet read their arguments first, then
// fail with a sentence naming what is missing, its verb agreeing in both languages.
TEST_F(DispatcherTest, PipelineCommandsCheckTheirArgumentsFirst) {
  struct Case {
    std::string name;
    std::string args;
    std::string pt;
    std::string en;  // empty: the same text in both languages
  };
  const std::string no_string = "invalid type: null, expected a string";
  const Case cases[] = {
      {"retranscribe_session", "{}", "invalid args `id` for command `retranscribe_session`: " + no_string, ""},
      {"summarize_session", R"({"id":3})",
       "invalid args `id` for command `summarize_session`: invalid type: integer `3`, expected a string", ""},
  };
  for (const bool english : {false, true}) {
    UI_ENGLISH = english;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + " " + c.args + (english ? " (English)" : " (Portuguese)"));
      // An empty en falls back to pt. Both rows use that, which shows that argument errors read
      // the same in either language.
      EXPECT_EQ(error_of(c.name, c.args), english && !c.en.empty() ? c.en : c.pt);
    }
  }
}

TEST_F(DispatcherTest, AccountCommands) {
  // A null e-mail means signed out, while an empty one means signed in with no address known. The
  // two must stay distinct.
  EXPECT_EQ(ok_of("get_account"), R"({"email":null})");
  ASSERT_TRUE(state.config->persist_overlay({{"account", {{"token", "t"}, {"email", ""}}}}));
  EXPECT_EQ(ok_of("get_account"), R"({"email":""})");  // signed in without an e-mail

  EXPECT_EQ(ok_of("sign_in"), "null");
  ASSERT_EQ(opener->opened().size(), 1u);
  // Checks the beginning alone, so the test does not depend on the value of the challenge.
  EXPECT_EQ(opener->opened()[0].rfind(base::http::service_url() + "/app-login?challenge=", 0), 0u);
  // The started sign-in must be remembered once the browser has been opened.
  EXPECT_TRUE(state.sign_in.pending().has_value());
  opener->fail_with("no handler");
  EXPECT_EQ(error_of("sign_in", "{}"), "abrir o navegador: no handler");

  // sign_out runs as a task; the service is unreachable, the local sign-out happens anyway.
  ::setenv("SORVALEN_SERVICE_URL", "http://127.0.0.1:1", 1);
  // Counted from here, so tasks started by the commands above do not matter.
  const int before = spawned;
  EXPECT_EQ(ok_of("sign_out"), R"({"email":null})");
  EXPECT_EQ(spawned, before + 1);
  EXPECT_EQ(ok_of("get_account"), R"({"email":null})");
  EXPECT_EQ(ok_of("account_details"), "null");
  ::unsetenv("SORVALEN_SERVICE_URL");
  // Must be an ASSERT, because back() on an empty vector is undefined.
  ASSERT_FALSE(emitted.empty());
  EXPECT_EQ(emitted.back().name, "account:changed");
}

TEST_F(DispatcherTest, DeleteSessionRecordsItsTombstoneFirst) {
  save_session("20260314-093005-123");
  EXPECT_EQ(ok_of("delete_session", R"({"id":"20260314-093005-123"})"), "true");
  EXPECT_EQ(ok_of("delete_session", R"({"id":"20260101-000000"})"), "true");  // no files: a tombstone all the same
  EXPECT_FALSE(session::load_record("20260314-093005-123"));
  {
    // Held while the state is read, and released at the end of the block, before the test deletes
    // another meeting.
    std::lock_guard lock(sync::SYNC_STATE_LOCK);
    const auto tombstones = sync::SyncState::load().tombstones;
    // Two entries: the saved meeting and the id that never had files.
    EXPECT_EQ(tombstones.size(), 2u);
    EXPECT_EQ(tombstones.count("20260314-093005-123"), 1u);
  }
  EXPECT_EQ(sync_wakes, 2);

  // The tombstone cannot be saved: the meeting stays, nothing is woken.
  save_session("20260314-101500");
  CommandReply reply = tl::unexpected<std::string>("not called");
  // The meeting is saved before the disk is full, since that needs a write too. With the tombstone
  // first, a failed save stops the deletion while the files are intact; the other order could lose
  // the meeting with no tombstone to show for it.
  sorvalen::testing::with_full_disk([&] { reply = call("delete_session", R"({"id":"20260314-101500"})"); });
  EXPECT_FALSE(reply.has_value());
  EXPECT_TRUE(session::load_record("20260314-101500"));
  // Still the two wakes of the deletions that succeeded.
  EXPECT_EQ(sync_wakes, 2);
}

}  // namespace
}  // namespace sorvalen::commands
