/*
 * Runs the folder tools by name with JSON arguments against a real folder store, and checks the
 * reply, the stored folders and the events of each call. The first test is one long sequence: the
 * folder id from the first creation feeds the later calls, so its steps depend on their order.
 * Taking the events also clears them, so each check covers just the calls since the one before.
 */
#include "mcp/folder_tools.h"

#include <gtest/gtest.h>

#include "store/folders.h"
#include "unit/mcp/mcp_fixture.h"

namespace sorvalen::mcp::tools {
namespace {

using json::Value;

constexpr const char* kId = "20250314-093012-345";

class McpFolderTools : public testing::McpToolsTest {};

TEST_F(McpFolderTools, OutcomesAndEvents) {
  // Error texts below are compared word for word and follow the interface language, so it is fixed
  // first.
  testing::Language english(true);
  add_meeting(kId);
  EXPECT_EQ(ok("list_meeting_folders", R"({"unrelated": 1})").dump(), R"({"folders":[]})");

  auto created = ok("create_folder", R"({"title": "  Clientes "})");
  EXPECT_EQ(created["outcome"], "created");
  EXPECT_EQ(created["folder"]["title"], "Clientes");
  EXPECT_EQ(created["folder"]["description"], "");
  const std::string id = created["folder"]["id"];
  EXPECT_EQ(take_events(), std::vector<std::string>{"folders:update"});

  // Titles match regardless of case: "CLIENTES" finds "Clientes", and the new description "x" is
  // dropped. The event is still sent.
  auto again = ok("create_folder", R"({"title": "CLIENTES", "description": "x"})");
  EXPECT_EQ(again["outcome"], "already_exists");
  EXPECT_EQ(again["folder"], created["folder"]);
  EXPECT_EQ(folders::list().size(), 1u);
  EXPECT_EQ(take_events(), std::vector<std::string>{"folders:update"});

  EXPECT_EQ(error("update_folder", R"({"folder_id": ")" + id + "\"}"), "Pass title, description or both.");
  EXPECT_TRUE(take_events().empty());
  EXPECT_EQ(ok("update_folder", R"({"folder_id": ")" + id + R"(", "description": "Para clientes"})")["folder"]["title"],
            "Clientes");
  // An empty description counts as passed and clears the text, unlike a missing one, which is
  // refused above when the title is missing too.
  EXPECT_EQ(ok("update_folder", R"({"folder_id": ")" + id + R"(", "description": ""})")["folder"]["description"], "");
  EXPECT_EQ(take_events().size(), 2u);

  // The spaces around the meeting id are trimmed before it is stored and announced.
  const std::string member = R"({"folder_id": ")" + id + R"(", "meeting_id": "  20250314-093012-345 "})";
  auto added = ok("add_meeting_to_folder", member);
  EXPECT_EQ(added.dump(), R"({"folder_id":")" + id + R"(","folder_title":"Clientes","outcome":"added"})");
  EXPECT_EQ(ok("add_meeting_to_folder", member)["outcome"], "already_in_folder");
  EXPECT_EQ(take_events(), (std::vector<std::string>{"folders:update", "session:changed \"20250314-093012-345\"",
                                                     "folders:update", "session:changed \"20250314-093012-345\""}));
  EXPECT_EQ(folders::list()[0].session_ids, std::vector<std::string>{kId});

  auto listed = ok("list_meeting_folders");
  EXPECT_EQ(listed["folders"][0].dump(), R"({"description":"","id":")" + id +
                                             R"(","meeting_count":1,"meeting_ids":["20250314-093012-345"],"title":"Clientes"})");

  EXPECT_EQ(ok("remove_meeting_from_folder", member)["outcome"], "removed");
  EXPECT_EQ(ok("remove_meeting_from_folder", member)["outcome"], "not_in_folder");
  // Drops the events of the two removals, so that the check after the failing calls sees only
  // theirs.
  take_events();

  // Folder ids, unlike titles, match by exact case.
  std::string upper = id;
  upper[0] = 'F';
  EXPECT_EQ(error("remove_meeting_from_folder", R"({"folder_id": ")" + upper + R"(", "meeting_id": "x"})"),
            "Folder '" + upper + "' not found.");
  // With both ids unknown, adding reports the meeting, so it is looked up before the folder.
  EXPECT_EQ(error("add_meeting_to_folder", R"({"folder_id": "nope", "meeting_id": "nope"})"),
            "Session 'nope' not found.");
  EXPECT_TRUE(take_events().empty());

  EXPECT_EQ(ok("delete_folder", R"({"folder_id": ")" + id + "\"}").dump(), R"({"deleted":")" + id + "\"}");
  EXPECT_EQ(error("delete_folder", R"({"folder_id": ")" + id + "\"}"), "Folder '" + id + "' not found.");
  // One event for two deletions: the failed one sends none.
  EXPECT_EQ(take_events(), std::vector<std::string>{"folders:update"});
  EXPECT_EQ(error("create_folder", R"({"title": "  "})"), "Folder name cannot be empty.");
}

TEST_F(McpFolderTools, StoreTextsFollowTheInterfaceLanguage) {
  testing::Language portuguese(false);
  EXPECT_EQ(error("delete_folder", R"({"folder_id": "fld-x"})"), "Pasta 'fld-x' não encontrada.");
}

}  // namespace
}  // namespace sorvalen::mcp::tools
