/*
 * Checks how per-channel transcripts become one result: merging in time order with corrections
 * applied, naming speakers, carrying failures, managing chunk folders and reading account
 * settings. The MergeTest cases pass hand-built data straight to the functions, while BatchTest
 * generates speech WAVs with external tools and sends them through transcribe_channels to a fake
 * service reached through an environment variable. Corrections and participants are read from
 * files, so a test writes them before the call that uses them. Log lines are collected through the
 * shared diag sink, which LogCapture holds for one scope.
 */
#include "transcribe/batch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>

#include "base/diag.h"
#include "base/paths.h"
#include "fake_service/fake_service.h"
#include "support/temp_home.h"
#include "support/wav_fixture.h"
#include "transcribe/chunker.h"
#include "transcribe/wav_decoder.h"

namespace sorvalen::transcribe {
namespace {

namespace fs = std::filesystem;
using session::Segment;
using sorvalen::testing::FakeService;
using sorvalen::testing::ScriptedAnswer;

constexpr const char* kSessionId = "20260314-093005-123";

// Holds the diag sink for its own lifetime. The mutex lets lines be logged from other threads
// while the test reads them.
class LogCapture {
 public:
  LogCapture() {
    diag::set_sink([this](std::string_view line) {
      std::lock_guard lock(m_mutex);
      m_lines.emplace_back(line);
    });
  }
  // The sink's lambda holds `this`, so it must be replaced before the members it writes to are
  // destroyed.
  ~LogCapture() { diag::set_sink({}); }
  std::vector<std::string> lines() {
    std::lock_guard lock(m_mutex);
    return m_lines;
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_lines;
};

// The end is fixed at one second after the start, and the speaker follows from the channel: "voce"
// gives "Você", anything else "Outros".
Segment seg(double start, const std::string& text, const std::string& channel = "voce") {
  return {start, start + 1, channel == "voce" ? "Você" : "Outros", channel, text};
}

class MergeTest : public sorvalen::testing::HomeTest {};

TEST_F(MergeTest, OrdersByStartKeepingTheOrderOfEqualStarts) {
  ASSERT_TRUE(paths::write_atomic(paths::corrections_file(), R"({"deploi":"deploy"})"));
  LogCapture log;
  std::vector<Result<Transcript>> results;
  results.push_back(Transcript{{seg(3.0, "primeiro"), seg(1.0, "o deploi")}, std::nullopt});
  // Starts are 3.0 and 1.0, then 3.0 and 0.5. Sorted, they give 0.5, 1.0, 3.0, 3.0, and the tie
  // keeps channel order, so "primeiro" comes before "segundo".
  results.push_back(Transcript{{seg(3.0, "segundo", "outros"), seg(0.5, "Deploi!", "outros")}, std::nullopt});
  auto got = merge_channel_results(std::move(results));
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->failure);
  std::vector<std::string> texts;
  for (const auto& s : got->segments) texts.push_back(s.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"Deploy!", "o deploy", "primeiro", "segundo"}));
  EXPECT_TRUE(log.lines().empty());
}

// Once a channel has failed, the outcome depends on whether any segment survived: with segments
// the merge succeeds and carries the failure, without them it returns the error. Having no
// segments and no failure is a plain empty success.
TEST_F(MergeTest, FailuresTable) {
  struct Case {
    const char* name;
    std::vector<Result<Transcript>> results;
    std::optional<std::string> error;     // the merge fails with this
    std::optional<std::string> failure;   // or succeeds carrying this
    size_t segments;
  };
  std::vector<Case> cases;
  cases.push_back({"no channels", {}, std::nullopt, std::nullopt, 0});
  cases.push_back({"channels without segments", {}, std::nullopt, std::nullopt, 0});
  cases.back().results.push_back(Transcript{});
  cases.back().results.push_back(Transcript{});
  cases.push_back({"one failed, one with segments", {}, std::nullopt, "canal 'voce': x", 1});
  // Context goes in front of the message, joined by a colon, so full() reads "canal 'voce': x".
  cases.back().results.push_back(fail(Error("x").context("canal 'voce'")));
  cases.back().results.push_back(Transcript{{seg(1, "a", "outros")}, std::nullopt});
  cases.push_back({"one failed, one without segments", {}, "canal 'voce': x", std::nullopt, 0});
  cases.back().results.push_back(fail(Error("x").context("canal 'voce'")));
  cases.back().results.push_back(Transcript{});
  cases.push_back({"a channel with holes", {}, std::nullopt, "canal 'outros': y", 2});
  cases.back().results.push_back(Transcript{{seg(1, "a"), seg(2, "b")}, Error("y").context("canal 'outros'")});
  for (auto& c : cases) {
    LogCapture log;
    size_t failures = 0;
    // Counted before the merge, which consumes the results. A channel that failed outright and one
    // that has segments plus a failure each count once, and each must log one line.
    for (const auto& r : c.results) failures += !r || r->failure;
    auto got = merge_channel_results(std::move(c.results));
    EXPECT_EQ(log.lines().size(), failures) << c.name;
    if (c.error) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().full(), *c.error) << c.name;
      // A failed result holds no transcript, so the checks below must not run.
      continue;
    }
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->segments.size(), c.segments) << c.name;
    ASSERT_EQ(got->failure.has_value(), c.failure.has_value()) << c.name;
    if (c.failure) {
      EXPECT_EQ(got->failure->full(), *c.failure) << c.name;
      EXPECT_EQ(log.lines().back(), "[transcribe] " + *c.failure) << c.name;
    }
  }
}

TEST_F(MergeTest, SpeakerAttribution) {
  std::vector<Segment> segments = {{10, 20, "Outros", "outros", "a"},
                                   {10, 20, "Você", "voce", "b"},
                                   {30, 31, "Outros", "outros", "c"},
                                   {40, 41, "Outros", "outros", "d"}};
  // attribute_speakers edits the segments in place, so a copy is needed to compare with.
  auto unchanged = segments;
  attribute_speakers(kSessionId, segments);  // no participants file
  EXPECT_EQ(segments, unchanged);

  session::Participants p;
  p.roster = {"Ana", "Bia", "Caio"};
  // Each span is widened by 0.5 s on both sides before overlaps are summed per name. For the
  // segment 10 to 20, Ana's 9 to 12 becomes 8.5 to 12.5 and covers 2.5 s, while Bia's 12 to 19
  // becomes 11.5 to 19.5 and covers 8 s. Caio's span becomes 20 to 30.1, which touches the first
  // segment without overlapping it and reaches 0.1 s into the one at 30.
  p.speaking = {{"Ana", 9, 12}, {"Bia", 12, 19}, {"Caio", 20.5, 29.6}, {"Ana", 50, 60}};
  ASSERT_TRUE(paths::write_atomic(session::participants_path(kSessionId), p.serialize()));
  attribute_speakers(kSessionId, segments);
  EXPECT_EQ(segments[0].speaker, "Bia");     // totals 2.5 and 8.0
  EXPECT_EQ(segments[1].speaker, "Você");    // the microphone keeps its speaker
  EXPECT_EQ(segments[2].speaker, "Caio");    // a span ending 0.4 s before still counts 0.1 s
  EXPECT_EQ(segments[3].speaker, "Outros");  // no widened span overlaps
}

TEST_F(MergeTest, TemporaryFoldersArePrivateAndNew) {
  auto a = make_temp_dir();
  auto b = make_temp_dir();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  struct stat st {};
  ASSERT_EQ(::stat(a->c_str(), &st), 0);
  // The mask drops the file type bits; what remains must give access to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The process id in the name is what lets a later sweep tell whether a folder's owner is still
  // running.
  EXPECT_TRUE(a->filename().string().starts_with("sorvalen-stt-" + std::to_string(::getpid()) + "-"));
  // make_temp_dir leaves removal to its caller. A folder left here would also match the leftover
  // scan in SpeechChannelsEndToEnd if both tests ran in one process.
  fs::remove_all(*a);
  fs::remove_all(*b);
}

TEST_F(MergeTest, ChunkFoldersOfDeadProcessesAreSweptAtStart) {
  // A private temporary folder, so that other tests' folders are never touched.
  const fs::path tmp = home.path() / "tmp";
  fs::create_directories(tmp);
  const char* old = std::getenv("TMPDIR");
  // The value is copied because setenv may invalidate the pointer from getenv. Afterwards `old`
  // serves just as a flag for whether the variable was set.
  const std::string saved = old ? old : "";
  ::setenv("TMPDIR", tmp.c_str(), 1);

  const pid_t child = ::fork();
  // _exit skips exit handlers and stream flushing, so the child cannot repeat the test program's
  // buffered output or cleanup.
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  int status = 0;
  // Until it is reaped, an exited child still occupies its process id and would look alive to an
  // existence check.
  ASSERT_EQ(::waitpid(child, &status, 0), child);  // reaped: the process is gone

  const std::string dead = "sorvalen-stt-" + std::to_string(child) + "-a1B2c3";
  const std::string mine = "sorvalen-stt-" + std::to_string(::getpid()) + "-d4E5f6";
  // Process 1 exists as long as the system runs, so this folder stands for one owned by another
  // live process.
  const std::string running = "sorvalen-stt-1-g7H8i9";
  for (const std::string& name : {dead, mine, running}) {
    fs::create_directories(tmp / name / "voce");
    std::ofstream(tmp / name / "voce" / "part_0000.mp3") << "x";
  }
  // These two entries must survive although no live process owns them: the first has a dead
  // process id but is a regular file, the second is a folder whose name has no numeric id.
  std::ofstream(tmp / ("sorvalen-stt-" + std::to_string(child) + "-file00")) << "not a folder";
  fs::create_directories(tmp / "sorvalen-stt-x-abcdef");

  sweep_stale_temp_dirs();
  EXPECT_FALSE(fs::exists(tmp / dead));
  EXPECT_TRUE(fs::exists(tmp / mine / "voce" / "part_0000.mp3"));
  EXPECT_TRUE(fs::exists(tmp / running));
  EXPECT_TRUE(fs::exists(tmp / ("sorvalen-stt-" + std::to_string(child) + "-file00")));
  EXPECT_TRUE(fs::exists(tmp / "sorvalen-stt-x-abcdef"));

  // A variable that was unset before is removed again, not left as an empty string.
  if (old) ::setenv("TMPDIR", saved.c_str(), 1);
  else ::unsetenv("TMPDIR");
}

// Speech WAVs from espeak-ng with silences put in by sox.
class BatchTest : public sorvalen::testing::HomeTest {
 protected:
  void SetUp() override {
    ::setenv("SORVALEN_SERVICE_URL", fake.url().c_str(), 1);
    run = transcriber::Transcriber::create("tok", "pt");
    // Waits requested by the transcriber return at once, which keeps retries from slowing the
    // tests.
    run->set_sleep([](http::Seconds) {});
  }
  void TearDown() override { ::unsetenv("SORVALEN_SERVICE_URL"); }

  // The assertion returns from this helper alone, so the caller carries on after a failed command,
  // with the test already marked as failed.
  void sh(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

  // silence, phrase, silence, phrase, silence at `rate`.
  fs::path speech_wav(const std::string& name, const std::string& a, const std::string& b, int rate) {
    // Names and phrases are placed inside single quotes in the shell commands, so they must not
    // contain a single quote.
    fs::path dir = home.path() / "gen";
    fs::create_directories(dir);
    std::string p1 = (dir / (name + "1.wav")).string(), p2 = (dir / (name + "2.wav")).string();
    std::string sil = (dir / "sil.wav").string();
    fs::path out = home.path() / (name + ".wav");
    sh(std::string(SORVALEN_ESPEAK_TOOL) + " -v pt-br -w '" + p1 + "' '" + a + "'");
    sh(std::string(SORVALEN_ESPEAK_TOOL) + " -v pt-br -w '" + p2 + "' '" + b + "'");
    // sox joins files only when their rate and channel count agree, so the silence is made to
    // match the synthesized phrases.
    sh(std::string(SORVALEN_SOX_TOOL) + " -n -r 22050 -c 1 -b 16 '" + sil + "' trim 0 1.5");
    // The -r option stands just before the output file and therefore sets the rate of the result;
    // sox resamples the joined audio to it.
    sh(std::string(SORVALEN_SOX_TOOL) + " '" + sil + "' '" + p1 + "' '" + sil + "' '" + p2 + "' '" + sil + "' -r " +
       std::to_string(rate) + " '" + out.string() + "'");
    return out;
  }

  FakeService fake;
  std::shared_ptr<transcriber::Transcriber> run;
};

TEST_F(BatchTest, SpeechChannelsEndToEnd) {
  ASSERT_TRUE(paths::write_atomic(paths::corrections_file(), R"({"deploi":"deploy"})"));
  fs::path voce = speech_wav("voce", "o deploi saiu hoje de manhã", "tudo certo com o servidor", 16000);
  fs::path outros = speech_wav("outros", "bom dia a todos", "vamos começar a reunião", 48000);
  fs::path tiny = home.path() / "tiny.wav";
  // A file of 1023 bytes is skipped as empty, just like a missing one, and neither counts as a
  // failure. The 2048-byte file in the next test does reach the decoder.
  sorvalen::testing::write_file(tiny, std::string(1023, '\0'));

  // The answer covers the chunk's text without timing: one segment from the
  // chunk's first recording position to its mapped end.
  fake.set_default(ScriptedAnswer::json(R"({"text":"o deploi saiu."})"));
  LogCapture log;
  auto got = transcribe_channels(run, {{"voce", voce}, {"outros", outros}, {"tiny", tiny}, {"gone", home.path() / "gone.wav"}});
  ASSERT_TRUE(got) << got.error().full();
  EXPECT_FALSE(got->failure);

  auto lines = log.lines();
  EXPECT_EQ(lines, (std::vector<std::string>{"[transcribe] canal 'tiny' vazio, ignorado",
                                             "[transcribe] canal 'gone' vazio, ignorado"}));
  auto requests = fake.requests();
  // Each speech channel fits in one chunk, and the two skipped channels send nothing.
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    ASSERT_EQ(r.parts.size(), 6u);
    EXPECT_GT(r.parts[0].data.size(), 2000u);
  }

  ASSERT_EQ(got->segments.size(), 2u);
  for (const auto& s : got->segments) {
    EXPECT_EQ(s.text, "o deploy saiu.");
    EXPECT_EQ(s.speaker, s.channel == "voce" ? "Você" : "Outros");
    // Speech starts after 1.5 s of silence (less the 0.3 s pre-roll) and the
    // segment reaches past the second phrase, across the removed silence.
    EXPECT_GE(s.start, 1.1);
    EXPECT_LE(s.start, 1.6);
    // Decoding yields 16 kHz samples for both recordings, so the divisor is the same for the 48
    // kHz file.
    auto duration = wav_decoder::decode_wav(s.channel == "voce" ? voce : outros).value().size() / 16000.0;
    EXPECT_GE(s.end, duration - 1.6);
    // The recording ends with 1.5 s of silence, of which the chunker keeps 17 frames of 30 ms, or
    // 0.51 s; the bound rounds that up to 0.52.
    EXPECT_LE(s.end, duration - 1.5 + 0.52);
  }
  EXPECT_LE(got->segments[0].start, got->segments[1].start);

  // The uploaded chunk leaves the long silence out: it is shorter than the recording.
  auto chunks = prepare_channel_audio(voce);
  ASSERT_TRUE(chunks);
  ASSERT_EQ(chunks->size(), 1u);
  // The middle pause of at least 1.5 s exceeds the 27 frames (0.81 s) kept around a gap, so its
  // centre is cut and the second phrase needs its own span.
  EXPECT_EQ((*chunks)[0].spans.size(), 2u);

  // Nothing is left of the run's temporary folder.
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with("sorvalen-stt-" + std::to_string(::getpid()) + "-"))
        << entry.path();
}

TEST_F(BatchTest, ChannelFailuresReachTheResult) {
  fs::path voce = speech_wav("voce", "primeira frase de teste", "segunda frase de teste", 16000);
  fs::path broken = home.path() / "broken.wav";
  // Large enough not to be skipped as empty, yet without a WAV header, so decoding fails while the
  // other channel still delivers its segment.
  sorvalen::testing::write_file(broken, std::string(2048, 'x'));
  fake.set_default(ScriptedAnswer::json(R"({"segments":[{"text":"Oi.","start":0,"end":1}]})"));
  LogCapture log;
  auto got = transcribe_channels(run, {{"voce", voce}, {"outros", broken}});
  ASSERT_TRUE(got) << got.error().full();
  ASSERT_TRUE(got->failure);
  EXPECT_TRUE(got->failure->full().starts_with("preparar áudio do canal 'outros': decodificar WAV: abrir "))
      << got->failure->full();
  EXPECT_EQ(got->segments.size(), 1u);

  // Every chunk refused: the run fails.
  fake.set_default(ScriptedAnswer::json(R"({"error":{"message":"token inválido"}})", 401));
  // The sole channel yields no segment, so its failure becomes the error of the whole run instead
  // of being carried beside a result.
  auto refused = transcribe_channels(run, {{"voce", voce}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full(), "canal 'voce': sorvalen API: HTTP 401: token inválido");
}

}  // namespace
}  // namespace sorvalen::transcribe

namespace sorvalen::transcribe {
namespace {

TEST(TranscriberConfigTest, TokenAndLanguageFromTheConfiguration) {
  struct Case {
    const char* config;
    std::optional<std::string> language;
  };
  // "auto", an unaccepted language such as "fr" and a missing setting all end as no language, and
  // without a language there is no prompt either.
  for (Case c : {Case{R"({"account":{"token":"t1"},"transcription":{"language":"en"}})", "en"},
                 Case{R"({"account":{"token":"t1"},"transcription":{"language":"pt"}})", "pt"},
                 Case{R"({"account":{"token":"t1"},"transcription":{"language":"auto"}})", std::nullopt},
                 Case{R"({"account":{"token":"t1"},"transcription":{"language":"fr"}})", std::nullopt},
                 Case{R"({"account":{"token":"t1"}})", std::nullopt}}) {
    config::Config cfg(json::Value::parse(c.config));
    auto run = transcriber::Transcriber::from_config(cfg);
    ASSERT_TRUE(run) << c.config;
    EXPECT_EQ((*run)->token(), "t1");
    EXPECT_EQ((*run)->language(), c.language) << c.config;
    EXPECT_EQ((*run)->prompt().has_value(), c.language.has_value()) << c.config;
  }
  // An empty token counts as signed out.
  config::Config signed_out(json::Value::parse(R"({"account":{"token":""}})"));
  auto none = transcriber::Transcriber::from_config(signed_out);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().full(), "Entre na sua conta sorvalen para transcrever e resumir.");
  // The account is checked even when there are no channels; merging an empty list would otherwise
  // succeed.
  auto batch = transcribe_channels(signed_out, {});
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().full(), "Entre na sua conta sorvalen para transcrever e resumir.");
}

}  // namespace
}  // namespace sorvalen::transcribe
