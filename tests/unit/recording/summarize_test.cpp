// Summaries against a scripted chat server on 127.0.0.1: the chat call's
// retries and error texts, the prompts' bytes on both paths, the title split,
// the note file and the record, and the guard against a second summary.
#include "recording/summarize.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <thread>

#include "base/paths.h"
#include "base/texts.h"
#include "fake_service/fake_service.h"
#include "store/account.h"
#include "store/session.h"
#include "store/transcript.h"
#include "unit/store/store_fixture.h"

namespace sorvalen::summarize {
namespace {

namespace fs = std::filesystem;
using testing::FakeService;
using testing::ScriptedAnswer;
using Seconds = transcribe::http::Seconds;

// Runs the chat call, the text helpers and the whole summary command against a local server that
// gives scripted answers. The fixture points SORVALEN_SERVICE_URL at that server and replaces the
// wait between attempts with a list of seconds, so retries are checked without waiting. A summary
// test first saves a record and a transcript and queues the answers in the order the requests will
// come. It then runs the command and compares the prompts sent, the record, the note file, the
// wakes counted and the manager's set of running summaries.
constexpr const char* kChatPath = "/v1/chat/completions";
// The note line takes its date and time from these digits: this id is shown as "14/03/2026 às
// 09:30".
constexpr const char* kId = "20260314-093005-042";

// A port on 127.0.0.1 where nothing listens.
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, which asks the system for a free one; that is why getsockname has to
  // follow bind.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t length = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  ::close(fd);
  // The socket never listened and is closed by now, so a connection to this port is refused.
  return ntohs(addr.sin_port);
}

// Each test gets its own server, manager and temporary home, so request counts, wakes and the
// guard start from nothing.
class SummaryTest : public testing::HomeTest {
 protected:
  void SetUp() override {
    ::setenv("SORVALEN_SERVICE_URL", service.url().c_str(), 1);
    // Nothing sleeps: the hook notes the seconds asked for, in order, and their number shows how
    // many retries were made.
    options.sleep = [this](Seconds s) { sleeps.push_back(s.count()); };
  }
  // The environment variable and UI_ENGLISH belong to the whole process and would otherwise carry
  // over into the next test.
  void TearDown() override {
    ::unsetenv("SORVALEN_SERVICE_URL");
    UI_ENGLISH = false;
  }

  Result<std::string> chat(std::string_view prompt) { return chat_completion(config, prompt, options); }
  // Gives the text of an expected failure. If the chat succeeds after all, the test fails with the
  // answer printed, and the empty string avoids reading an error that is not there.
  std::string chat_error(std::string_view prompt) {
    auto r = chat(prompt);
    EXPECT_FALSE(r) << *r;
    return r ? "" : r.error().message();
  }

  // Saves a finished meeting that has neither transcript nor note, so a test adds just the files
  // it needs. The two times lie 600 seconds apart, like the default duration; another duration
  // does not move them.
  session::SessionRecord add_meeting(const std::string& id = kId, double duration_seconds = 600) {
    session::SessionRecord r;
    r.id = id;
    r.title = "Reunião - 14/03/2026 09:30";
    r.state = session::SessionState::Done;
    r.started_at = 1773480605.042;
    r.ended_at = 1773481205.042;
    r.duration_seconds = duration_seconds;
    r.progress = "Pronto.";
    EXPECT_TRUE(session::save_record(r));
    return r;
  }
  void put_transcript(const std::string& text, const std::string& id = kId) {
    testing::put_file(session::transcript_text_path(id), text);
  }

  // Runs the command with a wake callback that only counts. The count tells a saved summary from a
  // failed one: it grows by one on success and stays put on a refusal or an error.
  tl::expected<session::SessionDetail, std::string> summarize(const std::string& id = kId) {
    return commands::run_summary(id, config, manager, [this] { ++wakes; }, options);
  }

  FakeService service;
  // The token that must come back in the Authorization header as "Bearer tok-123".
  config::Config config{json::Value{{"account", {{"token", "tok-123"}}}}};
  ChatOptions options;
  std::vector<double> sleeps;
  recording::SessionManager manager{std::make_shared<worker::WorkerQueue>()};
  int wakes = 0;
};

// ---- the chat call ----------------------------------------------------------

TEST_F(SummaryTest, ChatSendsOneUserMessageWithTheBearerTokenAndReturnsTheTrimmedContent) {
  service.push(kChatPath, ScriptedAnswer::chat("  \n resposta \n"));
  // Line feeds, quotes and accented letters must survive the JSON escaping. The final line feed
  // also shows that the prompt is sent untrimmed, although the answer is trimmed.
  const std::string prompt = "linha 1\n\"aspas\" e ção\n";
  EXPECT_EQ(chat(prompt).value(), "resposta");
  ASSERT_EQ(service.request_count(), 1u);
  const auto request = service.requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, kChatPath);
  EXPECT_EQ(request.header("Authorization"), "Bearer tok-123");
  EXPECT_EQ(request.header("content-type"), "application/json");
  // Compared as text, so an extra field or other spacing in the body would fail here.
  EXPECT_EQ(request.body, json::compact(json::Value{{"messages", {{{"role", "user"}, {"content", prompt}}}}}));
  EXPECT_EQ(request.prompt(), prompt);
  EXPECT_TRUE(sleeps.empty());
}

TEST_F(SummaryTest, ChatWaitsOutRateLimitsByStatusAndByBodyCode) {
  // A rate limit can come as status 429 or as code 429 inside a body with status 200; both must
  // lead to another attempt.
  service.push(kChatPath, ScriptedAnswer::json(R"({"error":{"message":"devagar"}})", 429));
  service.push(kChatPath, ScriptedAnswer::json(R"({"error":{"code":429,"message":"cota"}})", 200));
  service.push(kChatPath, ScriptedAnswer::chat("ok"));
  EXPECT_EQ(chat("p").value(), "ok");
  EXPECT_EQ(service.request_count(), 3u);
  // The wait grows by three seconds with each attempt.
  EXPECT_EQ(sleeps, (std::vector<double>{3, 6}));
}

TEST_F(SummaryTest, ChatFailuresAndTheirTexts) {
  struct Case {
    const char* name;
    std::vector<ScriptedAnswer> answers;
    std::string text;
    size_t requests;
    std::vector<double> sleeps;
  };
  // Longer than the error text keeps: the 12 characters of the two tags and 288 of the 400 x make
  // 300.
  ScriptedAnswer html = ScriptedAnswer::json("<html><body>" + std::string(400, 'x') + "</body></html>", 502);
  html.content_type = "text/html";
  // The error text depends on what the body offers: a message in the JSON is used alone, JSON
  // without one gives the status and its phrase, and a body that is not JSON adds its beginning. A
  // third 429 by status is reported as a failed status, but a third one coded in a 200 body passes
  // the status check and ends as an unexpected answer. Three requests go with two waits, as
  // nothing is waited for after the last attempt.
  const std::vector<Case> cases = {
      {"a 502 HTML page is not retried",
       {html},
       "sorvalen API: HTTP 502 Bad Gateway - <html><body>" + std::string(288, 'x'),
       1,
       {}},
      {"a rate limit on the third attempt ends as a status failure",
       {ScriptedAnswer::json(R"({"error":{"message":"a"}})", 429),
        ScriptedAnswer::json(R"({"error":{"message":"b"}})", 429),
        ScriptedAnswer::json(R"({"error":{"message":"limite do plano"}})", 429)},
       "sorvalen API: limite do plano",
       3,
       {3, 6}},
      {"a JSON error without a message names the status",
       {ScriptedAnswer::json(R"({"error":"boom"})", 500)},
       "sorvalen API: HTTP 500 Internal Server Error",
       1,
       {}},
      {"a status without a standard phrase",
       {ScriptedAnswer::json("{}", 599)},
       "sorvalen API: HTTP 599 <unknown status code>",
       1,
       {}},
      {"a body-coded rate limit on the third attempt of a 200 is an unexpected answer",
       {ScriptedAnswer::json(R"({"error":{"code":429}})"), ScriptedAnswer::json(R"({"error":{"code":429}})"),
        ScriptedAnswer::json(R"({"error":{"code":429}})")},
       R"(sorvalen API: resposta inesperada - {"error":{"code":429}})",
       3,
       {3, 6}},
      {"wrong answer shape",
       {ScriptedAnswer::json(R"({"choices":[{"message":{"content":7}}]})")},
       R"(sorvalen API: resposta inesperada - {"choices":[{"message":{"content":7}}]})",
       1,
       {}},
      {"no choices",
       {ScriptedAnswer::json(R"({"choices":[]})")},
       R"(sorvalen API: resposta inesperada - {"choices":[]})",
       1,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case starts the request count at zero and keeps answers left over from
    // one case out of the next.
    FakeService fresh;
    ::setenv("SORVALEN_SERVICE_URL", fresh.url().c_str(), 1);
    for (const ScriptedAnswer& a : c.answers) fresh.push(kChatPath, a);
    sleeps.clear();
    EXPECT_EQ(chat_error("p"), c.text);
    EXPECT_EQ(fresh.request_count(), c.requests);
    EXPECT_EQ(sleeps, c.sleeps);
  }
}

// No answer at all is a network failure after three attempts, never a rate limit.
TEST_F(SummaryTest, ARefusedConnectionFailsAfterThreeAttemptsInEachLanguage) {
  ::setenv("SORVALEN_SERVICE_URL", ("http://127.0.0.1:" + std::to_string(closed_port())).c_str(), 1);
  for (const bool english : {false, true}) {
    UI_ENGLISH = english;
    sleeps.clear();
    const std::string text = chat_error("p");
    const std::string expected =
        english ? "sorvalen API: failed after 3 attempts - " : "sorvalen API: falha após 3 tentativas - ";
    // Only the beginning is fixed; the rest is the HTTP client's own wording.
    EXPECT_EQ(text.rfind(expected, 0), 0u) << text;
    EXPECT_GT(text.size(), expected.size()) << "the client's own error follows";
    EXPECT_EQ(text.find("limite"), std::string::npos) << text;
    // Network failures wait 2 and 4 seconds, less than the 3 and 6 of a rate limit.
    EXPECT_EQ(sleeps, (std::vector<double>{2, 4}));
  }
}

TEST_F(SummaryTest, SignedOutSendsNothing) {
  // A config without an account, and so without a token.
  config::Config signed_out;
  auto r = chat_completion(signed_out, "p", options);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), account::kSignedOutMessage);
  EXPECT_EQ(service.request_count(), 0u);
}

// ---- text helpers -------------------------------------------------------------

TEST(SummarizeText, TemplatesHaveTheirSizes) {
  // Sizes in bytes of the raw templates, placeholders included; an accented letter counts as two
  // in UTF-8.
  EXPECT_EQ(SINGLE_PROMPT_TEMPLATE.size(), 243u);
  EXPECT_EQ(EXTRACT_PROMPT_TEMPLATE.size(), 705u);
  EXPECT_EQ(COMBINE_PROMPT_TEMPLATE.size(), 266u);
  // With 30 line feeds and a full stop at the end, the instructions have 31 lines and no final
  // line feed.
  EXPECT_EQ(std::count(FORMAT_INSTRUCTIONS.begin(), FORMAT_INSTRUCTIONS.end(), '\n'), 30);
  EXPECT_EQ(FORMAT_INSTRUCTIONS.back(), '.');
  EXPECT_EQ(SINGLE_PROMPT_TEMPLATE.back(), '\n');
  EXPECT_NE(FORMAT_INSTRUCTIONS.find("exatamente \"TITULO: \" seguido"), std::string_view::npos);
}

TEST(SummarizeText, StripCodeFence) {
  // Outer space is trimmed before the fence is looked for, and the opening line goes as a whole,
  // language tag included. An opening fence with no line feed therefore leaves nothing, a missing
  // closing fence does no harm, and a fence in the middle of the text is left alone.
  const std::pair<std::string, std::string> cases[] = {
      {"  nota simples \n", "nota simples"},
      {"```markdown\nTITULO: X\n\ncorpo\n```", "TITULO: X\n\ncorpo"},
      {"\n```\ncorpo  \n```  \n", "corpo"},
      {"```só abertura", ""},
      {"```md\ncorpo sem fecho  ", "corpo sem fecho"},
      {"texto com ``` no meio", "texto com ``` no meio"},
      {"```\n```", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(strip_code_fence(in), out) << in;
}

TEST(SummarizeText, SplitTitle) {
  struct Case {
    std::string in;
    std::optional<std::string> title;
    std::string note;
  };
  // The label is found in any case and behind #, * or _, and quotes around the title are dropped
  // together with a rule and blank lines after it. A label with no title is removed but gives no
  // title. Without a title line the text comes back unchanged, down to its final line feed.
  const Case cases[] = {
      {"TITULO: Cronograma do PMO\n\n## Budget\n- item", "Cronograma do PMO", "## Budget\n- item"},
      {"\n  **TiTuLo:** Planejamento de Q3  \nnota", "Planejamento de Q3", "nota"},
      {"# Titulo: \"Entre aspas\"\n---\n\ncorpo\n\n", "Entre aspas", "corpo"},
      {"_TITULO: Sublinhado_\ncorpo", "Sublinhado", "corpo"},
      {"TITULO: Só o título", "Só o título", ""},
      {"TITULO:   \ncorpo", std::nullopt, "corpo"},
      {"## Budget\n- item\n", std::nullopt, "## Budget\n- item\n"},
      // The accented label is not a title line: the whole answer is the note.
      {"TÍTULO: Acentuado\ncorpo", std::nullopt, "TÍTULO: Acentuado\ncorpo"},
      {"", std::nullopt, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(split_title(c.in), (TitleSplit{c.title, c.note})) << c.in;
}

TEST(SummarizeText, ChunksAtTheByteLimit) {
  // Exactly the limit: one chunk even with many lines.
  std::string exact = std::string(99'999, 'a') + "\n" + std::string(100'000, 'b');
  // 99,999 + 1 + 100,000 is 200,000 bytes; the assertion stops the test if the limit changes and
  // these numbers no longer meet it.
  ASSERT_EQ(exact.size(), kMaxPromptBytes);
  EXPECT_EQ(split_chunks(exact), std::vector<std::string>{exact});

  // One byte more: lines are packed while their lengths plus one fit.
  std::string over = exact + "c";
  // The first line costs 100,000 and the second 100,002, together over 200,000. By that count the
  // exact text above would not fit either (200,001), so a text within the limit has to be returned
  // whole before any packing.
  EXPECT_EQ(split_chunks(over),
            (std::vector<std::string>{std::string(99'999, 'a'), std::string(100'000, 'b') + "c"}));

  // A line longer than the limit stays whole, in a chunk of its own; a final
  // line feed gives a last, empty line.
  std::string long_line(kMaxPromptBytes + 5, 'x');
  // The empty last line is packed with "b", which gives the line feed back: "b\n".
  EXPECT_EQ(split_chunks("a\n" + long_line + "\nb\n"), (std::vector<std::string>{"a", long_line, "b\n"}));
  EXPECT_EQ(split_chunks(long_line), std::vector<std::string>{long_line});
}

TEST(SummarizeText, NoteLine) {
  struct Case {
    std::string id;
    double duration;
    std::string line;
  };
  // Minutes are rounded with halves going up, and never fall below one: 89 s is 1.48 and gives 1,
  // 90 s is 1.5 and gives 2, 150 s is 2.5 and gives 3, and 0 s gives 1. The date comes from the
  // id, with or without milliseconds; an id that is no date is shown as it is.
  const Case cases[] = {
      {"20260314-093005-042", 600, "> 14/03/2026 às 09:30 · 10 min · gravado com sorvalen"},
      {"20260314-093005", 89, "> 14/03/2026 às 09:30 · 1 min · gravado com sorvalen"},
      {"20260314-093005", 90, "> 14/03/2026 às 09:30 · 2 min · gravado com sorvalen"},
      {"20260314-093005", 150, "> 14/03/2026 às 09:30 · 3 min · gravado com sorvalen"},
      {"20260314-093005", 0, "> 14/03/2026 às 09:30 · 1 min · gravado com sorvalen"},
      {"importada", 3600, "> importada · 60 min · gravado com sorvalen"},
  };
  for (const Case& c : cases) {
    session::SessionRecord r;
    r.id = c.id;
    r.title = "Título";
    r.duration_seconds = c.duration;
    // Blank space around the note is trimmed, and the file ends with exactly one line feed.
    EXPECT_EQ(note_file_text(r, "\n  nota  \n"), "# Título\n\n" + c.line + "\n\nnota\n") << c.id;
  }
}

// ---- making a summary -----------------------------------------------------------

TEST_F(SummaryTest, OneRequestWithParticipantsAndCorrections) {
  add_meeting();
  put_transcript("[00:00:01] Você: o orsamento do pmo\n[00:00:05] Outros: certo");
  // The transcript above holds both misspelled words, so the prompt shows whether the corrections
  // were applied before sending.
  testing::put_file(paths::data_dir() / "corrections.json", R"({"orsamento":"orçamento","pmo":"PMO"})");
  testing::put_file(session::participants_path(kId), session::Participants{{"Ana", "Bruno"}, {}}.serialize());
  // An older note that the new one must replace completely.
  testing::put_file(session::summary_note_path(kId), "velha");
  // The title line lies inside the fence, so the fence has to be stripped before the title is
  // split off.
  service.push(kChatPath, ScriptedAnswer::chat("```markdown\nTITULO: Orçamento do PMO\n---\n## Orçamento\n- item\n```"));

  auto detail = summarize();
  ASSERT_TRUE(detail) << detail.error();

  ASSERT_EQ(service.request_count(), 1u);
  const std::string text = "Participantes: Ana, Bruno\n\n[00:00:01] Você: o orçamento do PMO\n[00:00:05] Outros: certo";
  std::string expected = std::string(SINGLE_PROMPT_TEMPLATE);
  // 8 and 12 are the lengths of the placeholders, braces included.
  expected.replace(expected.find("{format}"), 8, FORMAT_INSTRUCTIONS);
  expected.replace(expected.find("{transcript}"), 12, text);
  EXPECT_EQ(service.requests()[0].prompt(), expected);

  auto record = session::load_record(kId).value();
  EXPECT_EQ(record.title, "Orçamento do PMO");
  // The record keeps the note alone; the heading and the line with date and length are added only
  // in the file.
  EXPECT_EQ(record.summary, "## Orçamento\n- item");
  EXPECT_TRUE(record.has_summary);
  EXPECT_FALSE(record.summary_backend);
  EXPECT_EQ(record.state, session::SessionState::Done);
  EXPECT_EQ(record.progress, "Pronto.");
  EXPECT_EQ(testing::file_bytes(session::summary_note_path(kId)),
            "# Orçamento do PMO\n\n> 14/03/2026 às 09:30 · 10 min · gravado com sorvalen\n\n## Orçamento\n- item\n");
  // The answer must equal what was read back from disk, not just what the command held in memory.
  EXPECT_EQ(detail->record, record);
  EXPECT_EQ(detail->note_markdown, testing::file_bytes(session::summary_note_path(kId)));
  EXPECT_EQ(wakes, 1);
  // The guard's entry has to go once the summary ends, or the meeting could never be summarised
  // again.
  EXPECT_TRUE(manager.summarizing.empty());
}

TEST_F(SummaryTest, ALongTranscriptGoesByPartsThenOneCombiningRequest) {
  add_meeting();
  // Lines of 1,000 bytes: 200 of them cost 200,200 bytes, so 199 fit a chunk.
  const std::string line = "[00:00:01] Você: " + std::string(1000 - 17, 'a');
  std::string transcript;
  // Line feeds go between the lines only, so no empty line is added to the last chunk.
  for (int i = 0; i < 250; ++i) transcript += (i ? "\n" : "") + line;
  put_transcript(transcript);
  // Answers are used in the order they were queued: one for each part, then one for the combining
  // request.
  service.push(kChatPath, ScriptedAnswer::chat("- parte um"));
  service.push(kChatPath, ScriptedAnswer::chat("- parte dois"));
  service.push(kChatPath, ScriptedAnswer::chat("Nota sem título"));

  auto detail = summarize();
  ASSERT_TRUE(detail) << detail.error();
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 3u);

  auto join_lines = [&](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i ? "\n" : "") + line;
    return out;
  };
  // Builds the expected prompt of part n. Parts count from 1, and the chunk goes in last so that
  // no placeholder is searched for in the transcript's own text.
  auto extract = [&](int n, const std::string& chunk) {
    std::string p(EXTRACT_PROMPT_TEMPLATE);
    p.replace(p.find("{n}"), 3, std::to_string(n));
    p.replace(p.find("{total}"), 7, "2");
    p.replace(p.find("{chunk}"), 7, chunk);
    return p;
  };
  EXPECT_EQ(requests[0].prompt(), extract(1, join_lines(199)));
  // 250 lines less the 199 of the first part leave 51.
  EXPECT_EQ(requests[1].prompt(), extract(2, join_lines(51)));
  std::string combine(COMBINE_PROMPT_TEMPLATE);
  combine.replace(combine.find("{format}"), 8, FORMAT_INSTRUCTIONS);
  // Each answer goes under a heading with its part's number, in the order of the parts, with a
  // blank line between them.
  combine.replace(combine.find("{extracts}"), 10, "### Trecho 1\n- parte um\n\n### Trecho 2\n- parte dois");
  EXPECT_EQ(requests[2].prompt(), combine);

  // No title line: the title stays and the whole answer is the note.
  EXPECT_EQ(detail->record.title, "Reunião - 14/03/2026 09:30");
  EXPECT_EQ(detail->record.summary, "Nota sem título");
}

TEST_F(SummaryTest, ThePromptTextOfExactlyTheLimitGoesInOneRequest) {
  add_meeting();
  // The limit applies to the transcript text alone: these 200,000 bytes go in one request although
  // the template makes the prompt longer.
  put_transcript(std::string(99'999, 'a') + "\n" + std::string(100'000, 'b'));
  service.set_default(ScriptedAnswer::chat("TITULO: T\nnota"));
  ASSERT_TRUE(summarize());
  EXPECT_EQ(service.request_count(), 1u);

  put_transcript(std::string(99'999, 'a') + "\n" + std::string(100'001, 'b'));
  ASSERT_TRUE(summarize());
  // One byte more gives two parts and a combining request, three on top of the first run's one.
  EXPECT_EQ(service.request_count(), 1u + 3u);
}

TEST_F(SummaryTest, AnEmptyNoteClearsTheSummaryAndLeavesTheOldNoteFile) {
  add_meeting();
  put_transcript("[00:00:01] Você: oi");
  service.push(kChatPath, ScriptedAnswer::chat("TITULO: Primeira\nnota antiga"));
  ASSERT_TRUE(summarize());
  const std::string old_note = testing::file_bytes(session::summary_note_path(kId));
  ASSERT_NE(old_note.find("nota antiga"), std::string::npos);

  // An answer with a title and no note is not blank, so it counts as a success and changes the
  // record.
  service.push(kChatPath, ScriptedAnswer::chat("TITULO: Só o título"));
  auto detail = summarize();
  ASSERT_TRUE(detail) << detail.error();
  EXPECT_EQ(detail->record.title, "Só o título");
  EXPECT_EQ(detail->record.summary, "");
  EXPECT_FALSE(detail->record.has_summary);
  EXPECT_EQ(testing::file_bytes(session::summary_note_path(kId)), old_note);
  // The note in the answer is read from the file, so the old text is still returned while the
  // record's summary is empty.
  EXPECT_EQ(detail->note_markdown, old_note);
  // Clearing the summary wakes too, as the record was saved.
  EXPECT_EQ(wakes, 2);
}

TEST_F(SummaryTest, ABlankAnswerFailsInBothLanguagesAndKeepsTheSummary) {
  add_meeting();
  put_transcript("[00:00:01] Você: oi");
  service.push(kChatPath, ScriptedAnswer::chat("TITULO: Primeira\nnota antiga"));
  ASSERT_TRUE(summarize());
  // The state after a real summary serves as the baseline, so that a blank answer that wiped or
  // rewrote anything would show.
  const auto record = session::load_record(kId).value();
  const std::string note = testing::file_bytes(session::summary_note_path(kId));
  ASSERT_EQ(wakes, 1);

  // Fences around nothing but space count as blank, as does an opening fence on its own.
  for (const char* blank : {"", " \n\t ", "```\n```", "```markdown\n\n```", "```", "\n```json\n  \n```\n"}) {
    for (const bool english : {false, true}) {
      SCOPED_TRACE(::testing::Message() << '"' << blank << "\" english=" << english);
      UI_ENGLISH = english;
      service.push(kChatPath, ScriptedAnswer::chat(blank));
      EXPECT_EQ(summarize().error(), english ? "sorvalen API: empty answer" : "sorvalen API: resposta vazia");
      EXPECT_EQ(session::load_record(kId).value(), record);
      EXPECT_EQ(testing::file_bytes(session::summary_note_path(kId)), note);
      EXPECT_TRUE(manager.summarizing.empty());
    }
  }
  // Still the one wake of the first summary after twelve failures, six blanks in two languages.
  EXPECT_EQ(wakes, 1);
}

TEST_F(SummaryTest, RefusalsBeforeAnyRequestInBothLanguages) {
  add_meeting();
  add_meeting("20260314-100000-000");
  // A transcript of white space alone is refused like a missing one, which is the case of kId
  // here.
  put_transcript(" \n\t ", "20260314-100000-000");
  struct Case {
    std::string id;
    std::string pt;
    std::string en;
  };
  // An id that is a relative path gets the same answer as an unknown meeting.
  const Case cases[] = {
      {"20260101-000000-000", "Sessão '20260101-000000-000' não encontrada.",
       "Session '20260101-000000-000' not found."},
      {"../x", "Sessão '../x' não encontrada.", "Session '../x' not found."},
      {kId, "Esta sessão não tem transcrição para resumir.", "This session has no transcript to summarize."},
      {"20260314-100000-000", "Esta sessão não tem transcrição para resumir.",
       "This session has no transcript to summarize."},
  };
  for (const bool english : {false, true}) {
    UI_ENGLISH = english;
    for (const Case& c : cases) EXPECT_EQ(summarize(c.id).error(), english ? c.en : c.pt) << c.id;
  }
  EXPECT_EQ(service.request_count(), 0u);
  EXPECT_EQ(wakes, 0);
}

TEST_F(SummaryTest, AChatFailureChangesNothingAndReleasesTheGuard) {
  // The record is kept as saved, so the comparison below covers every field and not only the
  // summary.
  const auto before = add_meeting();
  put_transcript("[00:00:01] Você: oi");
  testing::put_file(session::summary_note_path(kId), "nota anterior");
  service.push(kChatPath, ScriptedAnswer::json(R"({"error":{"message":"fora do ar"}})", 503));
  EXPECT_EQ(summarize().error(), "sorvalen API: fora do ar");
  EXPECT_EQ(session::load_record(kId).value(), before);
  EXPECT_EQ(testing::file_bytes(session::summary_note_path(kId)), "nota anterior");
  // A failure must release the guard as well, or the meeting would be refused from then on.
  EXPECT_TRUE(manager.summarizing.empty());
  EXPECT_EQ(wakes, 0);

  config::Config signed_out;
  // A missing token ends the same way: the chat call's text is passed on unchanged and the guard
  // is empty afterwards.
  EXPECT_EQ(commands::run_summary(kId, signed_out, manager, {}, options).error(), account::kSignedOutMessage);
  EXPECT_TRUE(manager.summarizing.empty());
}

TEST_F(SummaryTest, ASecondSummaryOfTheSameMeetingWhileOneRunsIsRefused) {
  add_meeting();
  add_meeting("20260314-100000-000");
  put_transcript("[00:00:01] Você: oi");
  put_transcript("[00:00:01] Você: outra", "20260314-100000-000");
  // "arrived" tells that the first summary's request has reached the server, and "go" lets its
  // answer leave.
  std::promise<void> arrived, go;
  auto go_future = go.get_future().share();
  ScriptedAnswer held = ScriptedAnswer::chat("TITULO: Primeira\nnota");
  // A promise can be set only once, so this answer is queued a single time and later requests take
  // the default one.
  held.on_request = [&](const testing::LoggedRequest&, ScriptedAnswer&) {
    arrived.set_value();
    go_future.wait();
  };
  service.push(kChatPath, held);
  service.set_default(ScriptedAnswer::chat("TITULO: Outra\nnota"));

  // The async policy forces a thread of its own; a deferred call would not start before get, and
  // the wait below would never end.
  auto first = std::async(std::launch::async, [&] { return summarize(); });
  // From here on the first summary is known to hold the guard, so the refusals do not depend on
  // timing.
  arrived.get_future().wait();
  for (const bool english : {false, true}) {
    UI_ENGLISH = english;
    EXPECT_EQ(summarize().error(), english ? "A summary is already in progress for this session."
                                           : "Já existe um resumo em andamento para esta sessão.");
  }
  // Another meeting is summarised meanwhile.
  EXPECT_TRUE(summarize("20260314-100000-000"));
  // Must come before get, which would otherwise wait for an answer that is still held.
  go.set_value();
  ASSERT_TRUE(first.get());
  EXPECT_TRUE(manager.summarizing.empty());
  EXPECT_TRUE(summarize()) << "the guard is free again";
}

}  // namespace
}  // namespace sorvalen::summarize
