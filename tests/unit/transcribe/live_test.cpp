/*
 * Reads WAV files that are still being written and checks that the samples come out complete, in
 * order and at 16 kHz. The fixture appends bytes to a growing file between calls of read_new,
 * which returns only what is new since the last call. One reader therefore has to be kept for the
 * life of a file. The last tests cover the reading of the tail after a stop and the channel task
 * built around the reader.
 */
#include "transcribe/live.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_home.h"
#include "support/wav_fixture.h"

namespace sorvalen::transcribe {
namespace {

namespace fs = std::filesystem;

class LiveReaderTest : public sorvalen::testing::HomeTest {
 protected:
  fs::path wav = home.path() / "growing.wav";
  // The temporary stream is closed at the end of the statement, so the bytes are in the file
  // before the next read.
  void append(const std::string& bytes) { std::ofstream(wav, std::ios::binary | std::ios::app) << bytes; }
};

std::vector<int16_t> ramp(size_t n) {
  std::vector<int16_t> out(n);
  // Gives -10000, -9963, -9926 and so on. The subtraction wraps in size_t, and the cast to 16 bits
  // brings back the negative value.
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<int16_t>((i * 37) % 20000 - 10000);
  return out;
}

TEST_F(LiveReaderTest, AGrowingFileReadInOddStepsEqualsOneWholeRead) {
  const std::string pcm = sorvalen::testing::pcm16_bytes(ramp(96'000));
  // The capture writes a header with size 0 and then appends.
  const std::string file = sorvalen::testing::wav_bytes({1, 1, 48000, 16, 0}, pcm);

  LiveWavReader whole_reader(home.path() / "whole.wav");
  std::ofstream(home.path() / "whole.wav", std::ios::binary) << file;
  auto whole = whole_reader.read_new().value();
  EXPECT_EQ(whole.size(), 32'000u);

  LiveWavReader reader(wav);
  EXPECT_TRUE(reader.read_new().value().empty());  // not created yet
  std::vector<int16_t> pieces;
  size_t at = 0;
  // The first three steps add up to 44, the length of a plain PCM header. After that, 1001 bytes
  // end in the middle of a sample, so the reader must keep the odd byte until the next 3 arrive.
  for (size_t step : {5, 30, 9, 1001, 3, 77777}) {  // header split, odd byte counts
    const size_t n = std::min(step, file.size() - at);
    append(file.substr(at, n));
    at += n;
    auto got = reader.read_new().value();
    pieces.insert(pieces.end(), got.begin(), got.end());
  }
  append(file.substr(at));
  auto got = reader.read_new().value();
  pieces.insert(pieces.end(), got.begin(), got.end());
  EXPECT_EQ(pieces, whole);
}

TEST_F(LiveReaderTest, SixteenKilohertzPassesThroughOneSampleBehind) {
  const auto samples = ramp(10);
  append(sorvalen::testing::wav_bytes({1, 1, 16000, 16, 0}, sorvalen::testing::pcm16_bytes(samples)));
  LiveWavReader reader(wav);
  // The newest sample is held back until another follows it; appending 42 below releases
  // samples.back() and leaves 42 pending.
  EXPECT_EQ(reader.read_new().value(), std::vector<int16_t>(samples.begin(), samples.end() - 1));
  append(sorvalen::testing::pcm16_bytes({42}));
  EXPECT_EQ(reader.read_new().value(), std::vector<int16_t>{samples.back()});
}

TEST_F(LiveReaderTest, RefusedFiles) {
  struct Case {
    std::string bytes;
    std::string error;
  };
  const Case cases[] = {
      {sorvalen::testing::wav_bytes({1, 2, 48000, 16}, std::string(64, '\0')),
       "WAV com 2 canais / 16 bits não suportado ao vivo"},
      {sorvalen::testing::wav_bytes({1, 1, 48000, 24}, std::string(63, '\0')),
       "WAV com 1 canais / 24 bits não suportado ao vivo"},
      {"RIFX0000WAVEfmt ", "arquivo não é WAV"},
      // Refused at every tick, never read with a step of zero samples.
      {sorvalen::testing::wav_bytes({1, 1, 0, 16}, std::string(64, '\x10')), "WAV com taxa de amostragem 0"},
  };
  for (const Case& c : cases) {
    std::ofstream(wav, std::ios::binary | std::ios::trunc) << c.bytes;
    LiveWavReader reader(wav);
    // The second read must fail in the same way: a refusal is not used up by reporting it once.
    for (int tick = 0; tick < 2; ++tick) EXPECT_EQ(reader.read_new().error().message(), c.error);
  }
  // Eleven bytes, one short of the RIFF and WAVE marks, so the file may still become valid and is
  // not refused.
  std::ofstream(wav, std::ios::binary | std::ios::trunc) << "RIFF0000WAV";
  EXPECT_TRUE(LiveWavReader(wav).read_new().value().empty());  // too short yet
}

TEST_F(LiveReaderTest, TheTailIsReadUntilTheFileStopsGrowing) {
  // A capture thread that reports late appends after the stop.
  append(sorvalen::testing::wav_bytes({1, 1, 16000, 16, 0}, sorvalen::testing::pcm16_bytes(ramp(100))));
  LiveWavReader reader(wav);
  int pauses = 0;
  // The callback runs between reads. The first two pauses add 50 samples each; the third adds
  // none, so the read after it is empty and ends the loop.
  auto tail = live::read_tail(reader, [&] {
    if (++pauses <= 2) append(sorvalen::testing::pcm16_bytes(ramp(50)));
  });
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->size(), 199u);  // 100 + 50 + 50, less the one still pending
  EXPECT_EQ(pauses, 3);
  EXPECT_EQ(live::read_tail(reader, [] {}, 1)->size(), 0u);
}

TEST_F(LiveReaderTest, AStopEndsTheChannelTaskAtOnce) {
  auto stop = std::make_shared<StopSignal>();
  // Set before the task starts, so the task must still do its one read instead of leaving with
  // nothing done.
  stop->stop();
  auto run = transcriber::Transcriber::create("token", "pt");
  // Silence only: no chunk, no upload; the task reads once and returns.
  append(sorvalen::testing::wav_bytes({1, 1, 16000, 16, 0}, std::string(32000, '\0')));
  auto result = live::run_channel(run, "voce", wav, home.path() / "chunks", stop);
  ASSERT_TRUE(result) << result.error().full();
  EXPECT_TRUE(result->segments.empty());

  // A file that never appeared is an empty channel, not an error.
  auto missing = live::run_channel(run, "voce", home.path() / "nope" / "x.wav", home.path() / "chunks", stop);
  EXPECT_TRUE(missing);
}

}  // namespace
}  // namespace sorvalen::transcribe
