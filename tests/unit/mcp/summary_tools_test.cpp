// The agents' summary and question tools against a scripted chat server on
// 127.0.0.1: the prompt bytes, the context cut, the selection of meetings and
// the failure texts.
#include "mcp/summary_tools.h"

#include <gtest/gtest.h>

#include "fake_service/fake_service.h"
#include "recording/summarize.h"
#include "base/unicode.h"
#include "store/account.h"
#include "unit/mcp/mcp_fixture.h"

namespace sorvalen::mcp {
namespace {

using testing::ScriptedAnswer;

constexpr const char* kChatPath = "/v1/chat/completions";
// The ids carry the date and time that the prompt headings show, and kOld sorts before kNew.
constexpr const char* kOld = "20250310-140000-000";
constexpr const char* kNew = "20250314-093012-345";

// Each test queues the chat server's answers with service.push, runs a tool by name, then checks
// the tool's text, the prompt that was sent, and the events and sync wakes left behind.
class SummaryToolsTest : public testing::McpToolsTest {
 protected:
  // The service address has to be in the environment before a tool makes its call. The token makes
  // the user count as signed in; QueryFailures swaps in an empty configuration to get the
  // opposite.
  void SetUp() override {
    McpToolsTest::SetUp();
    ::setenv("SORVALEN_SERVICE_URL", service.url().c_str(), 1);
    app.sessions = std::make_shared<recording::SessionManager>(std::make_shared<worker::WorkerQueue>());
    app.config = std::make_shared<config::Config>(json::Value{{"account", {{"token", "tok"}}}});
    // Counts the wakes, so a test can tell one from none or several.
    app.wake_sync = [this] { ++wakes; };
  }
  void TearDown() override {
    ::unsetenv("SORVALEN_SERVICE_URL");
    McpToolsTest::TearDown();
  }
  ToolResult run(const std::string& name, const std::string& arguments) {
    json::Value args = json::Value::parse(arguments);
    auto r = McpTools(app).call(name, &args);
    EXPECT_TRUE(r) << name;
    return r.value_or(ToolResult{"<call error>", true});
  }
  // The template with its two placeholders filled, each where it stands.
  static std::string prompt_with(const std::string& context, const std::string& question) {
    // Works on positions in the template alone, so a "{question}" inside the context is never
    // filled. The 9 and 10 below are the lengths of "{context}" and "{question}".
    const std::string_view t = tools::QUERY_PROMPT_TEMPLATE;
    const size_t c = t.find("{context}"), q = t.find("{question}");
    return std::string(t.substr(0, c)) + context + std::string(t.substr(c + 9, q - c - 9)) + question +
           std::string(t.substr(q + 10));
  }

  testing::FakeService service;
  AppHandle app;
  int wakes = 0;
};

TEST_F(SummaryToolsTest, GenerateSummaryWritesTheSummaryAndAnnouncesItOnce) {
  add_meeting(kNew, "Reunião", session::SessionState::Done, 1800);
  add_transcript(kNew, {testing::segment(1, "Você", "vamos fechar o orçamento")});
  service.push(kChatPath, ScriptedAnswer::chat("TITULO: Orçamento fechado\n\n## Orçamento\n- fechado"));

  // The spaces around the id are trimmed, and the reply carries the clean id. The "TITULO:" line
  // of the answer becomes the title and is cut from the summary, with the blank line after it.
  ToolResult r = run("generate_summary", R"({"meeting_id":"  20250314-093012-345 "})");
  ASSERT_FALSE(r.is_error) << r.text;
  EXPECT_EQ(r.text, "{\n  \"meeting_id\": \"20250314-093012-345\",\n  \"summary\": \"## Orçamento\\n- fechado\",\n"
                    "  \"title\": \"Orçamento fechado\"\n}");
  // Title and summary both change, yet the session is announced once and the sync woken once.
  EXPECT_EQ(take_events(), std::vector<std::string>{"session:changed \"20250314-093012-345\""});
  EXPECT_EQ(wakes, 1);
  EXPECT_TRUE(session::load_record(kNew)->has_summary);
}

TEST_F(SummaryToolsTest, GenerateSummaryFailuresEmitNothing) {
  add_meeting(kNew);
  // The meeting is looked up first, then its transcript; neither failure needs an answer from the
  // chat server.
  EXPECT_EQ(run("generate_summary", R"({"meeting_id":"nope"})").text, "Meeting 'nope' not found.");
  EXPECT_EQ(run("generate_summary", R"({"meeting_id":"20250314-093012-345"})").text,
            "Esta sessão não tem transcrição para resumir.");
  add_transcript(kNew, {testing::segment(1, "Você", "oi")});
  // The message inside the service's error body reaches the agent, behind the API prefix.
  service.push(kChatPath, ScriptedAnswer::json(R"({"error":{"message":"sem créditos"}})", 402));
  ToolResult failed = run("generate_summary", R"({"meeting_id":"20250314-093012-345"})");
  EXPECT_TRUE(failed.is_error);
  EXPECT_EQ(failed.text, "sorvalen API: sem créditos");
  EXPECT_TRUE(take_events().empty());
  EXPECT_EQ(wakes, 0);

  // A blank answer is a failure too, and the stored summary stays.
  service.push(kChatPath, ScriptedAnswer::chat("TITULO: Antes\n- nota"));
  ASSERT_FALSE(run("generate_summary", R"({"meeting_id":"20250314-093012-345"})").is_error);
  // Drops the event of the summary that just succeeded, so the check at the end sees only what the
  // blank answer caused.
  take_events();
  const auto before = session::load_record(kNew).value();
  // A code fence around nothing: the answer is not empty as text, only after the fence is taken
  // off.
  service.push(kChatPath, ScriptedAnswer::chat("```\n\n```"));
  ToolResult blank = run("generate_summary", R"({"meeting_id":"20250314-093012-345"})");
  EXPECT_TRUE(blank.is_error);
  EXPECT_EQ(blank.text, "sorvalen API: resposta vazia");
  // Compares the whole record, so a changed title or flag would show as well as a lost summary.
  EXPECT_EQ(session::load_record(kNew).value(), before);
  EXPECT_TRUE(take_events().empty());
  // The one wake comes from the successful summary in between.
  EXPECT_EQ(wakes, 1);
}

// Named meetings bring their transcripts; a "{question}" in the material stays
// as it is; the answer loses its code fence.
TEST_F(SummaryToolsTest, QueryPromptBytesForTwoNamedMeetings) {
  add_meeting(kOld, "Planejamento");
  // Title and summary both hold placeholder text, which a fill by repeated search and replace
  // would wrongly expand.
  auto rec = add_meeting(kNew, "Orçamento {question}");
  rec.summary = "Resumo com {question} e {context}";
  rec.has_summary = true;
  ASSERT_TRUE(session::save_record(rec));
  add_roster(kNew, {"Ana", "Bruno"});
  testing::put_file(session::private_notes_path(kNew), "minhas notas");
  add_transcript(kNew, {testing::segment(1, "Ana", "fala da Ana")});
  service.push(kChatPath, ScriptedAnswer::chat("```markdown\nResposta [20250314-093012-345]\n```"));

  // The second id has a leading space and is still found. The meetings are used in the order in
  // which they were named.
  auto v = json::Value::parse(
      run("query_meetings", R"({"query":" O que foi decidido? ","meeting_ids":["20250314-093012-345"," 20250310-140000-000"]})")
          .text);
  EXPECT_EQ(v["answer"], "Resposta [20250314-093012-345]");
  EXPECT_EQ(v["meetings_used"], (json::Value{kNew, kOld}));

  const std::string first = "## [20250314-093012-345] Orçamento {question} (2025-03-14T09:30)\n"
                            "Participants: Ana, Bruno\n"
                            "\n### Summary\nResumo com {question} e {context}\n"
                            "\n### Private notes\nminhas notas\n"
                            "\n### Transcript\n[00:00:01] Ana: fala da Ana\n";
  // Without roster, summary, notes or transcript, a named meeting still gives its heading line.
  const std::string second = "## [20250310-140000-000] Planejamento (2025-03-10T14:00)\n";
  ASSERT_EQ(service.request_count(), 1u);
  // Each block is followed by one more line break, and the question goes in with its outer spaces
  // kept.
  EXPECT_EQ(service.requests()[0].prompt(), prompt_with(first + "\n" + second + "\n", " O que foi decidido? "));
  EXPECT_TRUE(take_events().empty());
}

TEST_F(SummaryToolsTest, QueryWithoutIdsUsesSummariesAndNotesNewestFirstWithoutTranscripts) {
  auto summarised = add_meeting(kOld, "Com resumo");
  summarised.has_summary = true;
  summarised.summary = " ";  // selected, but its block has no summary part
  ASSERT_TRUE(session::save_record(summarised));
  add_transcript(kOld, {testing::segment(1, "Você", "não vai no contexto")});
  add_meeting(kNew, "Com notas");
  testing::put_file(session::private_notes_path(kNew), "nota");
  add_meeting("20250315-080000-000", "Sem nada");
  // Notes of white space alone do not count, so the newest meeting is not selected.
  testing::put_file(session::private_notes_path("20250315-080000-000"), " \n ");
  service.push(kChatPath, ScriptedAnswer::chat("ok"));

  // An empty meeting_ids acts like an absent one and lets the tool choose, whereas in
  // search_transcripts it selects nothing.
  auto v = json::Value::parse(run("query_meetings", R"({"query":"q","meeting_ids":[]})").text);
  EXPECT_EQ(v["meetings_used"], (json::Value{kNew, kOld}));
  EXPECT_EQ(service.requests()[0].prompt(),
            prompt_with("## [20250314-093012-345] Com notas (2025-03-14T09:30)\n\n### Private notes\nnota\n\n"
                        "## [20250310-140000-000] Com resumo (2025-03-10T14:00)\n\n",
                        "q"));
}

TEST_F(SummaryToolsTest, QueryContextIsCutAtTheCharacterBudget) {
  add_meeting(kNew, "Longa");
  add_meeting(kOld, "Segunda");
  // Two-byte characters: the cut counts characters, not bytes.
  std::string text;
  // 160,000 characters take 320,000 bytes in UTF-8, so a cut by bytes would keep about half as
  // much text.
  for (int i = 0; i < 160'000; ++i) text += "ç";
  testing::put_file(session::transcript_text_path(kNew), text);
  service.push(kChatPath, ScriptedAnswer::chat("ok"));

  auto v = json::Value::parse(
      run("query_meetings", R"({"query":"q","meeting_ids":["20250314-093012-345","20250310-140000-000"]})").text);
  // The first block uses up the budget, so the second meeting is neither sent nor listed as used.
  EXPECT_EQ(v["meetings_used"], json::Value{kNew});
  const std::string header = "## [20250314-093012-345] Longa (2025-03-14T09:30)\n\n### Transcript\n";
  const size_t header_chars = unicode::code_point_count(header);
  std::string cut;
  // The heading is charged to the budget too: heading and cut text together make exactly
  // QUERY_CONTEXT_MAX_CHARS, and the closing line break comes on top.
  for (size_t i = 0; i < tools::QUERY_CONTEXT_MAX_CHARS - header_chars; ++i) cut += "ç";
  EXPECT_EQ(service.requests()[0].prompt(), prompt_with(header + cut + "\n", "q"));
}

TEST_F(SummaryToolsTest, QueryFailures) {
  add_meeting(kNew);
  struct Case {
    std::string arguments;
    std::string text;
  };
  // Eleven ids are one too many, and that is reported although none of them exists: the count is
  // checked before the lookup. An unknown id is quoted as it was given, with its spaces.
  const Case cases[] = {
      {R"({"query":" \n "})", "query cannot be empty."},
      {R"({"query":"q","meeting_ids":["1","2","3","4","5","6","7","8","9","10","11"]})", "Pass at most 10 meeting_ids."},
      {R"({"query":"q","meeting_ids":["20250314-093012-345"," nope "]})", "Meeting ' nope ' not found."},
      {R"({"query":"q"})", "No meeting has a summary or private notes to answer from yet."},
  };
  for (const Case& c : cases) {
    ToolResult r = run("query_meetings", c.arguments);
    EXPECT_TRUE(r.is_error) << c.arguments;
    EXPECT_EQ(r.text, c.text) << c.arguments;
  }
  // All four are refused before a request goes out.
  EXPECT_EQ(service.request_count(), 0u);

  // No token in the configuration means signed out, and that too is found before the service is
  // called.
  app.config = std::make_shared<config::Config>();
  ToolResult signed_out = run("query_meetings", R"({"query":"q","meeting_ids":["20250314-093012-345"]})");
  EXPECT_TRUE(signed_out.is_error);
  EXPECT_EQ(signed_out.text, account::kSignedOutMessage);
  EXPECT_EQ(service.request_count(), 0u);
}

TEST_F(SummaryToolsTest, AMeetingNamedTwiceIsUsedTwice) {
  add_meeting(kNew, "Só cabeçalho");
  service.push(kChatPath, ScriptedAnswer::chat("ok"));
  auto v = json::Value::parse(
      run("query_meetings", R"({"query":"q","meeting_ids":["20250314-093012-345","20250314-093012-345"]})").text);
  // Repeated ids are not merged: the block is sent twice and the meeting listed twice.
  EXPECT_EQ(v["meetings_used"], (json::Value{kNew, kNew}));
  const std::string block = "## [20250314-093012-345] Só cabeçalho (2025-03-14T09:30)\n";
  EXPECT_EQ(service.requests()[0].prompt(), prompt_with(block + "\n" + block + "\n", "q"));
}

TEST(QueryPrompt, TemplateAndOnePassFill) {
  // Pins the length, so an edit to the template cannot pass unnoticed.
  EXPECT_EQ(tools::QUERY_PROMPT_TEMPLATE.size(), 346u);
  // Each value holds the other's placeholder. Both come out unchanged, which a fill in two passes
  // could not give, whichever came first.
  EXPECT_EQ(tools::query_prompt("a {question} b", "{context}?"),
            "You answer questions about the user's recorded work meetings.\n\nUse only the meeting material below. "
            "Answer in the same language as the question. After each claim, cite the meeting it came from as "
            "[meeting_id]. If the material does not answer the question, say so instead of guessing.\n\n"
            "--- MEETINGS ---\na {question} b\n--- END ---\n\nQuestion: {context}?\n");
}

}  // namespace
}  // namespace sorvalen::mcp
