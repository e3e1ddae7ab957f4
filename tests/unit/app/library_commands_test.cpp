// The store-backed commands through the dispatcher: corrections, packages,
// folders, transcripts, deletion and recordings.
#include <gtest/gtest.h>

#include <fstream>

#include "app/commands/dispatcher.h"
#include "app/startup.h"
#include "base/events.h"
#include "base/paths.h"
#include "base/texts.h"
#include "store/recordings.h"
#include "store/session.h"
#include "store/session_lock.h"
#include "store/transcript.h"
#include "support/blocking_call.h"
#include "support/temp_home.h"

namespace sorvalen::commands {
namespace {

using nlohmann::json;
using platform::CommandReply;

// Commands run against a real store under the test's own home folder, with their side effects
// captured: wake-ups for sync are counted and emitted event names are collected in order.
class LibraryCommandsTest : public sorvalen::testing::HomeTest {
 protected:
  LibraryCommandsTest() {
    state.config = std::make_shared<config::Config>();
    state.mcp_status = std::make_shared<mcp::McpStatusCell>(true, 47823);
    // Tasks run at once on the calling thread, so a command that uses spawn has answered by the
    // time the dispatcher returns. call() depends on this: its callback writes to a local
    // variable.
    state.spawn = [](std::function<void()> task) { task(); };
    state.wake_sync = [this] { ++sync_wakes; };
    // The emitter is global and captures this fixture, so the destructor has to clear it or a
    // later event would write to a destroyed vector.
    events::set_emitter([this](std::string_view name, const json&, events::Target) { events.emplace_back(name); });
    // This flag is global too. Tests that switch it to English don't switch it back, so it is
    // reset here and the Portuguese texts below hold in whatever order the tests run.
    UI_ENGLISH = false;
  }
  ~LibraryCommandsTest() override { events::set_emitter(nullptr); }

  // When the callback never runs, the result is the error `<no answer>`: ok() then fails with that
  // text, and err() returns it so that the comparison with the expected message fails.
  CommandReply call(std::string_view name, const json& args) {
    std::optional<CommandReply> got;
    EXPECT_TRUE(command_dispatcher(state, name, args.dump(), [&](CommandReply r) { got = std::move(r); }));
    return got.value_or(tl::unexpected<std::string>("<no answer>"));
  }
  std::string ok(std::string_view name, const json& args = json::object()) {
    auto r = call(name, args);
    EXPECT_TRUE(r.has_value()) << name << ": " << (r ? "" : r.error());
    return r.value_or("");
  }
  std::string err(std::string_view name, const json& args) {
    auto r = call(name, args);
    EXPECT_FALSE(r.has_value()) << name << " answered " << r.value_or("");
    return r ? std::string() : r.error();
  }

  // has_summary is set to true whatever the text is, so a blank summary contradicts the flag; the
  // previews expect the text to decide.
  void save_session(const std::string& id, std::optional<std::string> summary = std::nullopt) {
    session::SessionRecord record;
    record.id = id;
    record.title = "Reunião - 14/03/2026 09:30";
    record.state = session::SessionState::Done;
    record.started_at = 1773480605.25;
    record.duration_seconds = 61.5;
    record.has_summary = true;
    record.summary = std::move(summary);
    ASSERT_TRUE(session::save_record(record).has_value());
  }
  // Builds a package by exporting a stored meeting through the command itself, then lets `change`
  // edit the parsed JSON and writes it back over the same file.
  std::string write_package(const std::string& name, const std::function<void(json&)>& change) {
    const std::string id = "20260314-093005-123";
    // A record the test saved earlier is kept, along with its transcript, and repeated calls reuse
    // the one saved by the first.
    if (!session::load_record(id)) save_session(id, "  \n ");
    const std::string path = (home.path() / name).string();
    EXPECT_EQ(ok("export_meeting", {{"id", id}, {"path", path}}), "null");
    auto text = paths::read_file(path);
    json pkg = json::parse(*text);
    change(pkg);
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before a command opens it.
    std::ofstream(path) << pkg.dump();
    return path;
  }

  app::AppState state;
  int sync_wakes = 0;
  std::vector<std::string> events;
};

TEST_F(LibraryCommandsTest, UpdateCorrectionsNormalises) {
  // Seven pairs leave three. The json object iterates in byte order, so `dup` is met with B before
  // the key with a no-break space (bytes C2 A0), which trims to the same key and overwrites it
  // with A.
  const json input = {{" Wrong ", " Right "},  // trimmed
                      {"vazio", "   "},        // empty right side
                      {"Teams", "teams"},      // differs only in case
                      {"ΣΑΣ", "σας"},          // Greek: a final sigma in lower case
                      {"\u00a0dup", "A"},      // equal to "dup" once trimmed; sorts after it
                      {"dup", "B"},
                      {"C++", "C#"}};
  EXPECT_EQ(ok("get_corrections"), "{}");
  EXPECT_EQ(ok("update_corrections", {{"corrections", input}}), R"({"C++":"C#","Wrong":"Right","dup":"A"})");
  EXPECT_EQ(ok("get_corrections"), R"({"C++":"C#","Wrong":"Right","dup":"A"})");
  EXPECT_EQ(*paths::read_file(paths::corrections_file()), "{\n  \"C++\": \"C#\",\n  \"Wrong\": \"Right\",\n  \"dup\": \"A\"\n}");
  // Corrections neither wake sync nor announce an event, unlike the folder commands.
  EXPECT_EQ(sync_wakes, 0);
  EXPECT_TRUE(events.empty());

  // A value that is not a string is an argument error; the file stays.
  EXPECT_EQ(err("update_corrections", {{"corrections", {{"a", 5}}}}),
            "invalid args `corrections` for command `update_corrections`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(err("update_corrections", {{"corrections", json::array()}}),
            "invalid args `corrections` for command `update_corrections`: invalid type: sequence, expected a map");
  EXPECT_NE(paths::read_file(paths::corrections_file())->find("Wrong"), std::string::npos);

  // The map sent replaces the stored one instead of merging into it, so an empty object clears all
  // three entries.
  EXPECT_EQ(ok("update_corrections", {{"corrections", json::object()}}), "{}");
  EXPECT_EQ(*paths::read_file(paths::corrections_file()), "{}");
}

TEST_F(LibraryCommandsTest, PackagePreviews) {
  // Saved before the first write_package call, so that the exports carry this record and the
  // transcript below.
  save_session("20260314-093005-123", "  \n ");
  // Three segments with the speakers Você, Outros, Você: without a roster the participants are the
  // distinct speakers in order of appearance, giving two names for a segment_count of 3.
  ASSERT_TRUE(transcribe::write_transcript("20260314-093005-123",
                                           {{0, 1, "Você", "voce", "oi"},
                                            {1, 2, "Outros", "outros", "olá"},
                                            {2, 3, "Você", "voce", "tudo bem?"}})
                  .has_value());
  struct Case {
    std::string name;
    std::function<void(json&)> change;
    std::string preview;
  };
  const std::string head = R"({"title":"Reunião - 14/03/2026 09:30","started_at":1773480605.25,"duration_seconds":61.5,)";
  const Case cases[] = {
      {"speakers.sorv", [](json&) {},
       head + R"("participants":["Você","Outros"],"segment_count":3,"has_summary":false,"has_private_notes":false})"},
      {"roster.sorv",
       [](json& p) {
         // A non-empty roster wins over the segment speakers, so Ana and Bruno appear although
         // neither speaks. In the next case the roster is empty and the speakers are used again.
         p["participants"] = {{"roster", {"Ana", "Bruno"}}, {"speaking", json::array()}};
         p["private_notes"] = " nota ";
         p["record"]["summary"] = "# Resumo";
       },
       head + R"("participants":["Ana","Bruno"],"segment_count":3,"has_summary":true,"has_private_notes":true})"},
      {"empty-roster.sorv",
       [](json& p) { p["participants"] = {{"roster", json::array()}, {"speaking", json::array()}}; },
       head + R"("participants":["Você","Outros"],"segment_count":3,"has_summary":false,"has_private_notes":false})"},
      {"no-segments.sorv",
       [](json& p) {
         // A missing `segments`, like one of the wrong type in the case after this, previews as no
         // segments and no participants instead of an error.
         p.erase("segments");
         p["private_notes"] = " \t";
       },
       head + R"("participants":[],"segment_count":0,"has_summary":false,"has_private_notes":false})"},
      {"bad-segments.sorv", [](json& p) { p["segments"] = "nope"; },
       head + R"("participants":[],"segment_count":0,"has_summary":false,"has_private_notes":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write_package(c.name, c.change);
    EXPECT_EQ(ok("preview_meeting_package", {{"path", path}}), c.preview);
  }
  EXPECT_EQ(err("preview_meeting_package", {{"path", write_package("magic.sorv", [](json& p) { p["magic"] = "x"; })}}),
            "Isso não é um pacote Sorvalen.");
  UI_ENGLISH = true;
  EXPECT_EQ(err("preview_meeting_package", {{"path", write_package("norec.sorv", [](json& p) { p.erase("record"); })}}),
            "Package has no meeting.");
}

// A package named at launch with a "/" after it is taken, as a package name
// is; the page's preview and import then refuse it as no package, and
// nothing is imported.
TEST_F(LibraryCommandsTest, APackagePathEndingInASlashIsRefusedAsNoPackage) {
  const std::string path = write_package("m.sorv", [](json&) {}) + "/";
  // Counted after write_package, which itself saves a meeting the first time; counting earlier
  // would make the final comparison fail.
  const std::size_t sessions = session::list_records().size();
  ASSERT_EQ(app::package_argument({"sorvalen", path}), path);
  app::request_package_open(state, path);
  EXPECT_EQ(json::parse(ok("take_pending_package")), path);
  EXPECT_EQ(err("preview_meeting_package", {{"path", path}}), "Isso não é um pacote Sorvalen.");
  UI_ENGLISH = true;
  EXPECT_EQ(err("import_meeting", {{"path", path}}), "This is not a Sorvalen package.");
  EXPECT_EQ(session::list_records().size(), sessions);
}

TEST_F(LibraryCommandsTest, ImportTwiceGivesConsecutiveIds) {
  const std::string path = write_package("m.sorv", [](json& p) {
    p["note_md"] = "";
    p["private_notes"] = "";
  });
  const json first = json::parse(ok("import_meeting", {{"path", path}}));
  const json second = json::parse(ok("import_meeting", {{"path", path}}));
  const std::string a = first["id"], b = second["id"];
  // An id is date, time and a three-digit suffix: 8 + 1 + 6 + 1 + 3 = 19 characters. The exported
  // id ended in -123, so the suffixes -000 and -001 show that an import takes a fresh id and
  // counts up when that one is taken.
  ASSERT_EQ(a.size(), 19u);
  EXPECT_EQ(a.substr(0, 16), b.substr(0, 16));
  EXPECT_EQ(a.substr(15), "-000");
  EXPECT_EQ(b.substr(15), "-001");
  EXPECT_EQ(first["state"], "done");
  EXPECT_EQ(first["progress"], "");
  EXPECT_EQ(sync_wakes, 2);
  EXPECT_EQ(*paths::read_file(paths::notes_dir() / (a + ".md")), "");               // empty note written
  EXPECT_FALSE(std::filesystem::exists(session::private_notes_path(a)));           // empty notes not written
  EXPECT_EQ(*paths::read_file(paths::transcripts_dir() / (a + ".json")), "[]");     // no segments: empty transcript
}

// A package whose path is not UTF-8 (common in archives from other systems)
// reaches the page as text with U+FFFD; the text the page sends back still
// opens that file, and a text nobody handed out stays a path of its own.
TEST_F(LibraryCommandsTest, APackagePathThatIsNotUtf8OpensFromTheTextThePageGets) {
  const std::string made = write_package("m.sorv", [](json&) {});
  // 0xFF can't occur in UTF-8, and 0xC3 opens a two-byte sequence that the dot cuts short; each
  // becomes one U+FFFD.
  const std::string raw = (home.path() / "re\xffuni\xc3.sorv").string();
  std::filesystem::rename(made, raw);

  app::request_package_open(state, raw);
  // The reply is JSON, and the library's serialiser throws on invalid UTF-8 by default, so the raw
  // path can't be sent as it is.
  const json taken = json::parse(ok("take_pending_package"));
  const std::string text = taken.get<std::string>();
  EXPECT_EQ(text, (home.path() / "re\uFFFDuni\uFFFD.sorv").string());

  EXPECT_EQ(json::parse(ok("preview_meeting_package", {{"path", text}}))["segment_count"], 0);
  const json imported = json::parse(ok("import_meeting", {{"path", text}}));
  EXPECT_EQ(imported["state"], "done");

  // The same text for another raw name: the latest hand-over names the file.
  const std::string other = (home.path() / "re\xfeuni\xc3.sorv").string();
  // After this rename the first raw name is gone, so the preview can succeed just by opening the
  // newer one.
  std::filesystem::rename(raw, other);
  app::request_package_open(state, other);
  EXPECT_EQ(json::parse(ok("preview_meeting_package", {{"path", text}}))["segment_count"], 0);

  // A text the app never handed out is taken as it stands.
  EXPECT_FALSE(call("preview_meeting_package", {{"path", (home.path() / "nada.sorv").string()}}).has_value());
}

TEST_F(LibraryCommandsTest, FolderCommandsAnnounceEveryChange) {
  save_session("20260314-093005");
  const json folder = json::parse(ok("create_folder", {{"title", "  Clientes "}}));
  EXPECT_EQ(folder["title"], "Clientes");
  // Keys in field order.
  const std::string listed = ok("list_folders");
  // rfind with position 0 tests for a prefix. The id and creation time vary, so the fixed text
  // around them is compared instead of the whole reply.
  EXPECT_EQ(listed.rfind(R"([{"id":")", 0), 0u) << listed;
  EXPECT_NE(listed.find(R"(","title":"Clientes","description":"","created_at":)"), std::string::npos) << listed;
  EXPECT_NE(listed.find(R"(,"session_ids":[]}])"), std::string::npos) << listed;
  const std::string id = folder["id"];
  // Titles match without regard to case, and the whole old folder comes back, so its title stays
  // `Clientes`.
  EXPECT_EQ(json::parse(ok("create_folder", {{"title", "CLIENTES"}})), folder);  // the existing folder
  EXPECT_EQ(ok("add_session_to_folder", {{"folderId", id}, {"sessionId", "20260314-093005"}}), "null");
  EXPECT_EQ(ok("add_session_to_folder", {{"folderId", id}, {"sessionId", "20260314-093005"}}), "null");
  EXPECT_EQ(ok("remove_session_from_folder", {{"folderId", id}, {"sessionId", "20260101-000000"}}), "null");
  EXPECT_EQ(json::parse(ok("rename_folder", {{"id", id}, {"title", "Parceiros"}}))["title"], "Parceiros");
  EXPECT_EQ(ok("delete_folder", {{"id", id}}), "null");
  // Creating twice, adding twice, removing, renaming and deleting make seven. Calls that change
  // nothing count as well: the second create, the second add and the removal of a meeting that was
  // never in the folder.
  EXPECT_EQ(events, std::vector<std::string>(7, "folders:update"));
  EXPECT_EQ(sync_wakes, 7);

  // Neither the folder nor the meeting exists; the meeting is the one reported.
  EXPECT_EQ(err("add_session_to_folder", {{"folderId", "fld-x"}, {"sessionId", "20260101-000000"}}),
            "Sessão '20260101-000000' não encontrada.");
  EXPECT_EQ(err("delete_folder", {{"id", "fld-x"}}), "Pasta 'fld-x' não encontrada.");
  EXPECT_EQ(err("create_folder", {{"title", "   "}}), "O nome da pasta não pode ficar vazio.");
  EXPECT_EQ(events.size(), 7u);  // failures announce nothing
  EXPECT_EQ(ok("list_folders"), "[]");
}

TEST_F(LibraryCommandsTest, TranscriptsAndDetail) {
  const std::string id = "20260314-093005";
  save_session(id);
  // Brace depth decides the JSON type here: this nesting is an array holding one object, while the
  // call with one level less further down is a bare object and is refused as a map.
  EXPECT_EQ(err("update_transcript", {{"id", id}, {"segments", {{{"start", 0}, {"end", 1}, {"speaker", "A"}, {"channel", "voce"}}}}}),
            "invalid args `segments` for command `update_transcript`: missing field `text`");
  EXPECT_EQ(err("update_transcript", {{"id", id}, {"segments", {{{"start", 0}, {"end", 1}, {"speaker", "A"}, {"text", "x"}}}}}),
            "invalid args `segments` for command `update_transcript`: missing field `channel`");
  EXPECT_EQ(err("update_transcript", {{"id", id}, {"segments", {{"start", 0}}}}),
            "invalid args `segments` for command `update_transcript`: invalid type: map, expected a sequence");
  {
    // Sent as raw text because a json object keeps one value per key, so call() can't express a
    // repeated `speaker`.
    std::optional<CommandReply> got;
    command_dispatcher(state, "update_transcript",
                       R"({"id":"20260314-093005","segments":[{"start":0,"end":1,"speaker":"A","speaker":"B","channel":"voce","text":"x"}]})",
                       [&](CommandReply r) { got = std::move(r); });
    ASSERT_TRUE(got && !got->has_value());
    EXPECT_EQ(got->error(), "invalid args `segments` for command `update_transcript`: duplicate field `speaker`");
  }
  EXPECT_EQ(sync_wakes, 0);

  // A segment may also be an array in the order start, end, speaker, channel, text.
  const json detail = json::parse(ok("update_transcript", {{"id", id}, {"segments", {{0, 1.5, "Você", "voce", "oi"}}}}));
  EXPECT_EQ(detail["transcript"], "[00:00:00] Você: oi");
  EXPECT_EQ(sync_wakes, 1);
  EXPECT_EQ(json::parse(ok("get_session", {{"id", id}}))["segments"].size(), 1u);
  EXPECT_EQ(err("get_session", {{"id", "20990101-000000"}}), "Sessão '20990101-000000' não encontrada.");
  EXPECT_EQ(err("update_transcript", {{"id", "20990101-000000"}, {"segments", json::array()}}),
            "Sessão '20990101-000000' não encontrada.");
}

// The notes are written under the meeting's store lock and only while it
// exists: a deletion carried out under that lock (as a pulled one is) while
// the command waits for it leaves no notes file behind.
TEST_F(LibraryCommandsTest, PrivateNotesOfAMeetingDeletedMeanwhileAreNotWritten) {
  const std::string id = "20260314-093005-123";
  save_session(id);
  // Taken before the command starts, so the command has to wait and the deletion comes first.
  store::SessionLock deletion = store::lock_session(id);
  CommandReply reply;
  testing::BlockingCall write([&] { reply = call("update_private_notes", {{"id", id}, {"notes", "nota"}}); });
  // Kept for later: the lock must be released and the call joined before the results are judged,
  // since `reply` is written by the waiting call.
  const bool waited = write.waits();
  session::delete_session_locked(id);
  deletion.unlock();
  write.join();
  EXPECT_TRUE(waited) << "the notes were written without waiting for the meeting's lock";
  EXPECT_FALSE(std::filesystem::exists(session::private_notes_path(id)));
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), "Sessão '20260314-093005-123' não encontrada.");
  EXPECT_EQ(sync_wakes, 0);
}

// An existing id, an unknown one and one shaped like a path all answer true, and each of the three
// calls wakes sync.
TEST_F(LibraryCommandsTest, DeleteSessionAlwaysAnswersTrue) {
  const std::string id = "20260314-093005";
  save_session(id);
  EXPECT_EQ(ok("delete_session", {{"id", id}}), "true");
  EXPECT_FALSE(session::load_record(id).has_value());
  EXPECT_EQ(ok("delete_session", {{"id", "20990101-000000"}}), "true");
  EXPECT_EQ(ok("delete_session", {{"id", "../x"}}), "true");
  EXPECT_EQ(sync_wakes, 3);
}

TEST_F(LibraryCommandsTest, RecordingsUsageAndPrune) {
  EXPECT_EQ(ok("recordings_usage"), R"({"files":0,"bytes":0})");
  ASSERT_TRUE(paths::write_atomic(paths::recordings_dir() / "20260101-000000_voce.wav", std::string(100, 'x')).has_value());
  ASSERT_TRUE(paths::write_atomic(paths::recordings_dir() / "20260101-000000_outros.wav", std::string(20, 'x')).has_value());
  EXPECT_EQ(ok("recordings_usage"), R"({"files":2,"bytes":120})");
  EXPECT_EQ(ok("prune_recordings", {{"olderThanDays", 30}}), R"({"files":0,"bytes":0})");  // new files stay
  // null sets no age limit: both files go, and the reply counts what was removed.
  EXPECT_EQ(ok("prune_recordings", {{"olderThanDays", nullptr}}), R"({"files":2,"bytes":120})");
  EXPECT_EQ(ok("recordings_usage"), R"({"files":0,"bytes":0})");
}

}  // namespace
}  // namespace sorvalen::commands
