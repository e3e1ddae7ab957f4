/*
 * These tests call the MCP tools that edit a meeting with JSON text and check three things: the
 * reply, what the session store then holds, and the change events announced. ok() yields the
 * result of a call that succeeds and error() the text of one that is refused. take_events() hands
 * over the events since it was last called, so its place between the calls matters. Refused edits
 * must leave the stored data as it was and announce nothing.
 */
#include "mcp/editing.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include "store/recordings.h"
#include "store/session_lock.h"
#include "support/blocking_call.h"
#include "support/no_descriptors.h"
#include "unit/mcp/mcp_fixture.h"
#include "unit/store/store_fixture.h"

namespace sorvalen::mcp::tools {
namespace {

using testing::file_bytes;
using testing::put_file;
using testing::segment;

constexpr const char* kId = "20250314-093012-345";

class McpEditing : public testing::McpToolsTest {
 protected:
  // The base fixture is set up first, then the meeting is added that the tests edit under kId.
  void SetUp() override {
    McpToolsTest::SetUp();
    add_meeting(kId, "Old");
  }
  std::string notes_file() { return file_bytes(session::private_notes_path(kId)); }
  // Needed beside notes_file() because an empty notes file and no file at all are different
  // outcomes here.
  bool notes_exist() { return std::filesystem::exists(session::private_notes_path(kId)); }
};

TEST_F(McpEditing, RenameMeeting) {
  // Both arguments are wrong, and the title is the one reported: it is checked before the meeting
  // is looked up.
  EXPECT_EQ(error("rename_meeting", R"({"meeting_id": "nope", "title": "   "})"), "title cannot be empty.");
  EXPECT_EQ(error("rename_meeting", R"({"meeting_id": "nope", "title": "x"})"), "Meeting 'nope' not found.");
  EXPECT_TRUE(take_events().empty());
  // The id and the title are both trimmed, so the leading space in the id still finds the meeting.
  auto row = ok("rename_meeting", R"({"meeting_id": " 20250314-093012-345", "title": "  Weekly sync  "})");
  EXPECT_EQ(row["title"], "Weekly sync");
  EXPECT_EQ(row["id"], kId);
  EXPECT_EQ(session::load_record(kId)->title, "Weekly sync");
  EXPECT_EQ(take_events(), std::vector<std::string>{"session:changed \"20250314-093012-345\""});
}

TEST_F(McpEditing, RenameSpeaker) {
  // Three labels differ only by case or a trailing space. Stored labels are compared exactly, so
  // they count as separate speakers.
  add_transcript(kId, {segment(0, "Você", "a"), segment(1, "Outros", "b"), segment(2, "outros", "c"),
                       segment(3, "Outros ", "d"), segment(4, "Outros", "e")});
  // `from` and `to` are equal here too, but the missing meeting is reported first.
  EXPECT_EQ(error("rename_speaker", R"({"meeting_id": "nope", "from": "x", "to": "x"})"), "Meeting 'nope' not found.");
  // Each entry is a JSON string with its own quotes, pasted into the arguments. The last one shows
  // that `to` is trimmed before it is compared with `from`.
  for (const char* to : {"\"Outros\"", "\"  \"", "\" Outros \""}) {
    EXPECT_EQ(error("rename_speaker", std::string(R"({"meeting_id": "20250314-093012-345", "from": "Outros", "to": )") +
                                          to + "}"),
              "`to` must be a non-empty name different from `from`.");
  }
  // Speakers are listed once each, in order of first appearance. The space before the final full
  // stop belongs to the label "Outros ".
  EXPECT_EQ(error("rename_speaker", R"({"meeting_id": "20250314-093012-345", "from": "Cliente", "to": "Ana"})"),
            "No utterance by 'Cliente'. Speakers in this meeting: Você, Outros, outros, Outros .");
  EXPECT_TRUE(take_events().empty());

  // `from` is trimmed to "Outros", which matches segments 1 and 4 but not segment 3, whose stored
  // label keeps its space. Hence two changes, announced by a single event.
  auto got = ok("rename_speaker", R"({"meeting_id": "20250314-093012-345", "from": " Outros ", "to": "Cliente"})");
  EXPECT_EQ(got.dump(),
            R"({"meeting_id":"20250314-093012-345","speakers":["Você","Cliente","outros","Outros "],"utterances_changed":2})");
  auto segments = session::load_segments(kId);
  EXPECT_EQ(segments[1].speaker, "Cliente");
  EXPECT_EQ(segments[4].speaker, "Cliente");
  EXPECT_EQ(segments[4].text, "e");
  EXPECT_EQ(take_events(), std::vector<std::string>{"session:changed \"20250314-093012-345\""});
  // A change of case only is a rename.
  EXPECT_EQ(ok("rename_speaker", R"({"meeting_id": "20250314-093012-345", "from": "Cliente", "to": "cliente"})")
                ["utterances_changed"],
            2);

  // A meeting without a transcript has no speakers, so the list in the message is empty.
  add_meeting("20250315-093012-345");
  EXPECT_EQ(error("rename_speaker", R"({"meeting_id": "20250315-093012-345", "from": "Outros", "to": "Ana"})"),
            "No utterance by 'Outros'. Speakers in this meeting: .");
}

TEST_F(McpEditing, RenameSpeakerBoundsTheNewName) {
  testing::Language english(true);
  add_transcript(kId, {segment(0, "Outros", "a")});
  const std::string too_long_en = "`to` must be at most 200 characters.";
  struct Case {
    std::string to;
    bool accepted;
  };
  // The limit counts characters, not bytes. Each name is built from a different letter, so no case
  // is refused for being equal to the current speaker.
  const Case cases[] = {
      {std::string(199, 'a'), true},
      {std::string(200, 'b'), true},
      {std::string(201, 'c'), false},
      {std::string(200000, 'd'), false},
      {[] {
         std::string s;
         for (int i = 0; i < 200; ++i) s += "ç";  // 200 characters, 400 bytes
         return s;
       }(),
       true},
      {" " + std::string(200, 'e'), false},  // counted as passed, before trimming
  };
  // Follows the stored label: after an accepted rename the next case has to start from the new
  // name, and after a refusal the old one must still be there.
  std::string from = "Outros";
  for (const auto& c : cases) {
    nlohmann::json args = {{"meeting_id", kId}, {"from", from}, {"to", c.to}};
    if (c.accepted) {
      EXPECT_EQ(ok("rename_speaker", args.dump())["utterances_changed"], 1) << c.to.size();
      from = c.to;
    } else {
      EXPECT_EQ(error("rename_speaker", args.dump()), too_long_en) << c.to.size();
      EXPECT_EQ(session::load_segments(kId)[0].speaker, from);
    }
  }
  // The same refusal is now expected in Portuguese: the text follows the language in force when
  // the tool is called.
  testing::Language portuguese(false);
  nlohmann::json args = {{"meeting_id", kId}, {"from", from}, {"to", std::string(201, 'x')}};
  EXPECT_EQ(error("rename_speaker", args.dump()), "`to` deve ter no máximo 200 caracteres.");
}

TEST_F(McpEditing, ARecordThatCannotBeOpenedIsNotReportedMissing) {
  testing::Language english(true);
  // Declared outside the block so that both messages can be compared after `exhausted` is gone and
  // files can be opened again.
  std::string tool, store;
  {
    testing::NoDescriptorsLeft exhausted;
    tool = error("rename_meeting", std::string(R"({"meeting_id": ")") + kId + R"(", "title": "x"})");
    // The store is also called directly, since it words the failure itself: "Session" where the
    // tool says "Meeting".
    auto renamed = session::update_title(kId, "x");
    store = renamed ? "renamed" : renamed.error().message();
  }
  EXPECT_EQ(tool, "Meeting '20250314-093012-345' could not be read: Too many open files (os error 24)");
  EXPECT_EQ(store, "Could not read session '20250314-093012-345': Too many open files (os error 24)");
  EXPECT_EQ(session::load_record(kId)->title, "Old");
  // A record that is really gone is still "not found".
  std::filesystem::remove(session::record_path(kId));
  EXPECT_EQ(session::update_title(kId, "x").error().message(), "Session '20250314-093012-345' not found.");
}

TEST_F(McpEditing, PrivateNotesOperations) {
  // `ops` is pasted in as raw JSON, so a test can choose how each operation is written.
  auto update = [&](const std::string& ops) {
    return ok("update_private_notes", R"({"meeting_id": "20250314-093012-345", "operations": )" + ops + "}");
  };
  // No notes yet: the first text stands alone.
  EXPECT_EQ(update(R"([["append", "  B  "]])")["private_notes"], "B");
  put_file(session::private_notes_path(kId), "\n A \n");
  // An operation may be an object as well as a pair. They apply in order to the trimmed notes: "A"
  // becomes "A\n\nB", then "C\n\nA\n\nB".
  auto got = update(R"([{"op": "append", "text": "B"}, {"op": "prepend", "text": "C"}])");
  EXPECT_EQ(got.dump(), R"({"meeting_id":"20250314-093012-345","private_notes":"C\n\nA\n\nB"})");
  EXPECT_EQ(notes_file(), "C\n\nA\n\nB");
  // One event for each of the two updates so far, although the second carried two operations.
  EXPECT_EQ(take_events().size(), 2u);

  // Only blanks: the stored notes are written back trimmed and announced.
  put_file(session::private_notes_path(kId), "  kept as is \n");
  EXPECT_EQ(update(R"([["append", "   "], ["prepend", ""]])")["private_notes"], "kept as is");
  EXPECT_EQ(notes_file(), "kept as is");
  EXPECT_EQ(take_events().size(), 1u);
  // With no notes yet, an empty file.
  std::filesystem::remove(session::private_notes_path(kId));
  EXPECT_EQ(update(R"([["append", " \n "]])")["private_notes"], "");
  EXPECT_TRUE(notes_exist());
  EXPECT_EQ(notes_file(), "");
  EXPECT_EQ(take_events().size(), 1u);
}

TEST_F(McpEditing, PrivateNotesLimits) {
  auto refuse = [&](const std::string& ops) {
    return error("update_private_notes", R"({"meeting_id": "20250314-093012-345", "operations": )" + ops + "}");
  };
  // Builds n identical appends. The text is not escaped, so it must not contain quotes or
  // backslashes.
  auto ops = [](int n, const std::string& text) {
    std::string out = "[";
    for (int i = 0; i < n; ++i) out += (i ? "," : "") + std::string("[\"append\", \"") + text + "\"]";
    return out + "]";
  };
  EXPECT_EQ(refuse("[]"), "Pass between 1 and 20 operations.");
  EXPECT_EQ(refuse(ops(21, "x")), "Pass between 1 and 20 operations.");
  EXPECT_EQ(refuse(ops(1, std::string(20001, 'a'))), "Each operation's text must be at most 20000 characters.");
  // The text is 20010 characters as passed but 19990 once trimmed; the limit applies before
  // trimming.
  EXPECT_EQ(refuse(ops(1, std::string(19990, 'a') + std::string(20, ' '))),
            "Each operation's text must be at most 20000 characters.");
  // A refused fifth operation: none of the ten is applied.
  std::string mixed = "[";
  for (int i = 0; i < 10; ++i) mixed += std::string(i ? "," : "") + "[\"append\", \"" + (i == 4 ? std::string(20001, 'b') : "x") + "\"]";
  EXPECT_EQ(refuse(mixed + "]"), "Each operation's text must be at most 20000 characters.");
  // The valid operations before the refused one would have created the file, so all of them are
  // checked before anything is written.
  EXPECT_FALSE(notes_exist());
  // An empty list is refused as well, but the missing meeting is reported first.
  EXPECT_EQ(error("update_private_notes", R"({"meeting_id": "nope", "operations": []})"), "Meeting 'nope' not found.");

  // Exactly 20000 characters in 40000 bytes is accepted, so characters are counted here too.
  std::string cedillas;
  for (int i = 0; i < 20000; ++i) cedillas += "ç";
  EXPECT_FALSE(call("update_private_notes", R"({"meeting_id": "20250314-093012-345", "operations": [["append", ")" +
                                                 cedillas + "\"]]}").is_error);
  // Twenty operations are still allowed. They add to notes that already hold 20000 characters, so
  // the limit is on each operation's text and not on the notes as a whole.
  EXPECT_FALSE(call("update_private_notes", R"({"meeting_id": "20250314-093012-345", "operations": )" + ops(20, "y") + "}").is_error);
}

// The notes are read, changed and written under the meeting's store lock and
// only while it exists: a deletion carried out under that lock (as a pulled
// one is) while the tool waits for it leaves no notes file behind.
TEST_F(McpEditing, PrivateNotesOfAMeetingDeletedMeanwhileAreNotWritten) {
  for (const bool english : {false, true}) {
    testing::Language language(english);
    // Added on each pass because the previous one deleted the meeting.
    add_meeting(kId, "Old");
    // Taken before the tool starts, so that the tool has to wait for it.
    store::SessionLock deletion = store::lock_session(kId);
    std::string reply;
    testing::BlockingCall write([&] {
      reply = error("update_private_notes", R"({"meeting_id": "20250314-093012-345", "operations": [["append", "x"]]})");
    });
    // Kept for later: the lock must be released and the call joined whether or not the tool
    // waited.
    const bool waited = write.waits();
    session::delete_session_locked(kId);
    // The unlock has to come before join(); the other way round, the tool would wait for the lock
    // and the test for the tool. `reply` is read only after the join, when the call has finished
    // writing it.
    deletion.unlock();
    write.join();
    EXPECT_TRUE(waited) << "the notes were written without waiting for the meeting's lock";
    EXPECT_FALSE(notes_exist());
    // This is the store's "Session" wording, not the tool's "Meeting ... not found.": the meeting
    // was there when the call began and gone once the lock was obtained.
    EXPECT_EQ(reply, english ? "Session '20250314-093012-345' not found."
                             : "Sessão '20250314-093012-345' não encontrada.");
    EXPECT_TRUE(take_events().empty());
  }
}

TEST_F(McpEditing, UnreadableNotesAreNeverReplaced) {
  // C3 opens a two-byte UTF-8 sequence and 28 cannot continue it, so the notes are not valid
  // UTF-8.
  put_file(session::private_notes_path(kId), "bad \xC3\x28 bytes");
  EXPECT_EQ(error("update_private_notes", R"({"meeting_id": "20250314-093012-345", "operations": [["append", "x"]]})"),
            "The private notes of '20250314-093012-345' are not valid text and were left unchanged.");
  EXPECT_EQ(notes_file(), "bad \xC3\x28 bytes");
  EXPECT_TRUE(take_events().empty());
}

}  // namespace
}  // namespace sorvalen::mcp::tools
