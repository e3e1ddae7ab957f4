/*
 * Exercises the path of one channel's chunks: each is encoded to an MP3 in the spawner's folder,
 * sent to a fake service and turned into segments timed on the recording. spawn_chunk_tasks queues
 * the work, and collect_chunk_results gathers the outcomes and gives failed chunks a second try.
 * The last test takes a task's outcome by hand and repeats the job itself, to look at what the job
 * keeps between tries.
 */
#include "transcribe/chunk_tasks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <mutex>

#include "base/diag.h"
#include "fake_service/fake_service.h"
#include "support/temp_home.h"

namespace sorvalen::transcribe {
namespace {

namespace fs = std::filesystem;
using sorvalen::testing::FakeService;
using sorvalen::testing::ScriptedAnswer;

constexpr const char* kPath = "/v1/audio/transcriptions";
const std::string kOk = R"({"segments":[{"text":"Oi.","start":0,"end":0.5}]})";

// One second of a tone at 16 kHz. Its single span maps the chunk's first sample to
// `recording_offset`, also counted in samples, so 160000 places the chunk at 10 s.
AudioChunk chunk_at(uint64_t recording_offset) {
  AudioChunk c;
  c.pcm.resize(16000);
  for (size_t i = 0; i < c.pcm.size(); ++i) c.pcm[i] = static_cast<int16_t>(4000 * std::sin(i * 0.2));
  c.spans = {{0, recording_offset}};
  return c;
}

class ChunkTasksTest : public sorvalen::testing::HomeTest {
 protected:
  void SetUp() override {
    ::setenv("SORVALEN_SERVICE_URL", fake.url().c_str(), 1);
    run = transcriber::Transcriber::create("tok", "pt");
    run->set_sleep([](http::Seconds) {});
    diag::set_sink([this](std::string_view line) {
      std::lock_guard lock(log_mutex);
      log.emplace_back(line);
    });
  }
  void TearDown() override {
    // The sink writes to this fixture's members and must be gone before they are.
    diag::set_sink({});
    ::unsetenv("SORVALEN_SERVICE_URL");
  }

  Result<Transcript> run_chunks(size_t count, const std::string& channel = "outros") {
    ChunkSpawner spawner(home.path() / "stt" / channel, run, channel);
    for (size_t i = 0; i < count; ++i) spawn_chunk_tasks(spawner, chunk_at(16000 * 10 * i));
    // The EXPECT form is required here, since a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_EQ(spawner.counter, count);
    auto result = collect_chunk_results(spawner);
    // Every chunk file is gone once the channel is collected.
    std::error_code ec;
    // The folder may be gone or merely empty. The error_code overload reports a problem without
    // throwing.
    EXPECT_TRUE(!fs::exists(spawner.folder) || fs::is_empty(spawner.folder, ec)) << spawner.folder;
    return result;
  }

  FakeService fake;
  std::shared_ptr<transcriber::Transcriber> run;
  std::mutex log_mutex;
  std::vector<std::string> log;
};

TEST_F(ChunkTasksTest, SegmentsOfEveryChunkArePlacedOnTheRecording) {
  fake.set_default(ScriptedAnswer::json(kOk));
  auto got = run_chunks(3, "voce");
  ASSERT_TRUE(got) << got.error().full();
  EXPECT_FALSE(got->failure);
  ASSERT_EQ(got->segments.size(), 3u);
  std::vector<double> starts;
  for (const auto& s : got->segments) {
    EXPECT_EQ(s.speaker, "Você");
    EXPECT_EQ(s.channel, "voce");
    EXPECT_EQ(s.text, "Oi.");
    EXPECT_EQ(s.end - s.start, 0.5);
    starts.push_back(s.start);
  }
  // Chunks may finish in any order, so the starts are sorted before comparing.
  std::sort(starts.begin(), starts.end());
  EXPECT_EQ(starts, (std::vector<double>{0, 10, 20}));
  EXPECT_TRUE(log.empty());
  for (const auto& r : fake.requests()) {
    ASSERT_FALSE(r.parts.empty());
    EXPECT_GT(r.parts[0].data.size(), 1000u);  // an MP3 of one second
    // An MPEG audio frame begins with the byte 0xFF, so the data starts directly with a frame and
    // not with a tag. The cast is needed because a signed char would compare as -1.
    EXPECT_EQ(static_cast<unsigned char>(r.parts[0].data[0]), 0xFF);
  }
}

TEST_F(ChunkTasksTest, FailedChunksAreTriedOnceMore) {
  struct Case {
    const char* name;
    size_t failures;  // 400 answers before the rest succeed
    size_t chunks;
    size_t segments;
    bool channel_fails;
    bool carries_failure;
  };
  // With 4 failures and 3 chunks, all first tries fail, one retry takes the fourth 400 and the
  // other two succeed: 6 requests, 2 segments. With 2 chunks the same 4 failures use up both tries
  // of each, and the channel fails.
  for (Case c : {Case{"first try fails, second succeeds", 1, 3, 3, false, false},
                 Case{"three chunks fail, one of them twice", 4, 3, 2, false, true},
                 Case{"every chunk fails twice", 4, 2, 0, true, false}}) {
    // A new service per case starts its request count at zero. The transcriber already exists from
    // SetUp, so this works because the address is looked up after its creation.
    FakeService service;
    ::setenv("SORVALEN_SERVICE_URL", service.url().c_str(), 1);
    for (size_t i = 0; i < c.failures; ++i)
      service.push(kPath, ScriptedAnswer::json(R"({"error":{"message":"ruim"}})", 400));
    service.set_default(ScriptedAnswer::json(kOk));
    log.clear();
    auto got = run_chunks(c.chunks);
    // This count relies on retries starting after all first tries. If two chunks used up the four
    // failures before the third was sent, there would be 5 requests instead of 6.
    EXPECT_EQ(service.request_count(), c.chunks + std::min(c.failures, c.chunks)) << c.name;
    // Every failed attempt logs a line, including one whose retry later succeeds.
    EXPECT_EQ(log.size(), c.failures) << c.name;
    for (const auto& line : log)
      EXPECT_EQ(line, "[transcribe] canal 'outros': sorvalen API: HTTP 400: ruim") << c.name;
    if (c.channel_fails) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().full(), "canal 'outros': sorvalen API: HTTP 400: ruim");
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().full();
    EXPECT_EQ(got->segments.size(), c.segments) << c.name;
    ASSERT_EQ(got->failure.has_value(), c.carries_failure) << c.name;
    if (c.carries_failure) {
      EXPECT_EQ(got->failure->full(), "canal 'outros': sorvalen API: HTTP 400: ruim");
    }
  }
}

TEST_F(ChunkTasksTest, AnEncodingFailureIsTriedAgainFromTheSamples) {
  // The chunk folder cannot be made (a file is in the way) for the first try.
  fake.set_default(ScriptedAnswer::json(kOk));
  fs::path folder = home.path() / "blocked";
  {
    std::ofstream(folder) << "x";
  }
  ChunkSpawner spawner(folder, run, "outros");
  spawn_chunk_tasks(spawner, chunk_at(0));
  // Taking the outcome directly bypasses collect_chunk_results, so no automatic retry happens
  // before the job is inspected.
  auto first = spawner.tasks.next();
  ASSERT_TRUE(first);
  ASSERT_FALSE(first->segments);
  EXPECT_FALSE(first->job->pcm.empty());  // kept for the next try
  fs::remove(folder);
  auto second = transcribe_chunk(*run, *first->job);
  ASSERT_TRUE(second) << second.error().full();
  EXPECT_EQ(second->size(), 1u);
  // After success the job holds neither its samples nor its MP3 file.
  EXPECT_TRUE(first->job->pcm.empty());
  EXPECT_FALSE(fs::exists(first->job->mp3));
}

}  // namespace
}  // namespace sorvalen::transcribe
