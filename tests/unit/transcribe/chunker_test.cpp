#include "transcribe/chunker.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/temp_home.h"
#include "transcribe/wav_decoder.h"
#include "support/wav_fixture.h"

namespace sorvalen::transcribe {
namespace {

using namespace sorvalen::testing;
constexpr uint64_t F = kFrameSamples;

std::vector<AudioChunk> run_all(const std::vector<int16_t>& audio, uint64_t target) {
  SpeechChunker chunker(target);
  auto chunks = chunker.push(audio);
  if (auto last = std::move(chunker).finish()) chunks.push_back(std::move(*last));
  return chunks;
}

TEST(SpeechTestFrames, SteadyLevelOf1000IsSpeechForExactly288Frames) {
  SpeechTest test;
  std::vector<int16_t> frame(F, 1000);
  float rms = SpeechTest::frame_rms(frame);
  EXPECT_EQ(rms, 1000.0f);
  int speech = 0;
  int first_silent = -1;
  for (int i = 0; i < 400; ++i) {
    if (test.is_speech(rms)) {
      ++speech;
    } else if (first_silent < 0) {
      first_silent = i;
    }
  }
  EXPECT_EQ(speech, 288);
  EXPECT_EQ(first_silent, 288);
}

TEST(SpeechChunkerTest, MinimumSpeechIsTwentyFrames) {
  struct Case {
    size_t speech_frames;
    bool kept;
  };
  for (Case c : {Case{19, false}, Case{20, true}, Case{0, false}}) {
    std::vector<int16_t> audio;
    append_silent_frames(audio, 20);
    append_loud_frames(audio, c.speech_frames);
    append_silent_frames(audio, 40);
    auto chunks = run_all(audio, kBatchTargetSamples);
    ASSERT_EQ(chunks.size(), c.kept ? 1u : 0u) << c.speech_frames;
    if (!c.kept) continue;
    // 10 pre-roll frames, the speech, and 17 frames of the pause.
    EXPECT_EQ(chunks[0].pcm.size(), (10 + c.speech_frames + 17) * F);
    EXPECT_EQ(chunks[0].spans, (std::vector<Span>{{0, 10 * F}}));
  }
}

TEST(SpeechChunkerTest, SeventeenSilentFramesEndARegion) {
  // With a target of one frame, every region end cuts the chunk.
  struct Case {
    size_t pause_frames;
    std::vector<std::vector<Span>> spans;
    std::vector<uint64_t> lengths;
  };
  std::vector<Case> cases = {
      {16, {{{0, 0}}}, {(25 + 16 + 25 + 17) * F}},
      {17, {{{0, 0}}, {{0, (25 + 17) * F}}}, {(25 + 17) * F, (25 + 17) * F}},
      // A long pause keeps its first 17 and last 10 frames; the rest is removed.
      {40, {{{0, 0}}, {{0, (25 + 30) * F}}}, {(25 + 17) * F, (10 + 25 + 17) * F}},
  };
  for (const auto& c : cases) {
    std::vector<int16_t> audio;
    append_loud_frames(audio, 25);
    append_silent_frames(audio, c.pause_frames);
    append_loud_frames(audio, 25);
    append_silent_frames(audio, 40);
    auto chunks = run_all(audio, F);
    ASSERT_EQ(chunks.size(), c.spans.size()) << c.pause_frames;
    for (size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].spans, c.spans[i]) << c.pause_frames << " chunk " << i;
      EXPECT_EQ(chunks[i].pcm.size(), c.lengths[i]) << c.pause_frames << " chunk " << i;
    }
  }
}

TEST(SpeechChunkerTest, GapsInsideOneChunkGetTheirOwnSpan) {
  std::vector<int16_t> audio;
  append_silent_frames(audio, 3);
  append_loud_frames(audio, 25);
  append_silent_frames(audio, 40);
  append_loud_frames(audio, 25);
  append_silent_frames(audio, 5);
  auto chunks = run_all(audio, kBatchTargetSamples);
  ASSERT_EQ(chunks.size(), 1u);
  const auto& c = chunks[0];
  // Speech from frame 0's pre-roll (3 frames), 17 pause frames, then the last
  // 10 pause frames before the second region, which ends with 5 silent frames.
  EXPECT_EQ(c.spans, (std::vector<Span>{{0, 0}, {(3 + 25 + 17) * F, (3 + 25 + 30) * F}}));
  EXPECT_EQ(c.pcm.size(), (3 + 25 + 17 + 10 + 25 + 5) * F);
  // Every run is an exact copy of the recording.
  for (size_t s = 0; s < c.spans.size(); ++s) {
    uint64_t end = s + 1 < c.spans.size() ? c.spans[s + 1].chunk_offset : c.pcm.size();
    for (uint64_t i = c.spans[s].chunk_offset; i < end; ++i)
      ASSERT_EQ(c.pcm[i], audio[c.spans[s].recording_offset + i - c.spans[s].chunk_offset]);
  }
}

TEST(SpeechChunkerTest, HardCutWithoutAPause) {
  const uint64_t target = 10 * F;
  std::vector<int16_t> audio;
  append_loud_frames(audio, 1100);
  append_silent_frames(audio, 20);
  auto chunks = run_all(audio, target);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].pcm.size(), target + kHardCutExtraSamples);
  EXPECT_EQ(chunks[0].spans, (std::vector<Span>{{0, 0}}));
  // The next frame starts the next chunk, without overlap.
  EXPECT_EQ(chunks[1].spans, (std::vector<Span>{{0, 1010 * F}}));
  EXPECT_EQ(chunks[1].pcm.size(), (90 + 17) * F);
}

TEST(SpeechChunkerTest, SilenceGivesNothingAndAPartialFrameInSpeechIsKept) {
  std::vector<int16_t> silence(100 * F + 13, 0);
  EXPECT_TRUE(run_all(silence, F).empty());
  EXPECT_TRUE(run_all({}, F).empty());

  std::vector<int16_t> audio;
  append_loud_frames(audio, 30);
  append_loud(audio, 100);  // ends inside speech with a partial frame
  auto chunks = run_all(audio, kBatchTargetSamples);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].pcm.size(), 30 * F + 100);
}

TEST(SpeechChunkerTest, AnySplitOfThePushesGivesTheSameChunks) {
  auto audio = speech_like(16000 * 70, 16000, 7);
  const uint64_t target = 16000 * 8;
  auto whole = run_all(audio, target);
  ASSERT_GE(whole.size(), 3u);
  for (size_t step : {size_t{1}, size_t{479}, size_t{480}, size_t{481}, size_t{7919}, size_t{100000}}) {
    SpeechChunker chunker(target);
    std::vector<AudioChunk> got;
    std::span<const int16_t> rest(audio);
    size_t piece = step;
    while (!rest.empty()) {
      size_t n = std::min(rest.size(), piece);
      for (auto& c : chunker.push(rest.first(n))) got.push_back(std::move(c));
      rest = rest.subspan(n);
      piece = piece * 3 % 9973 + 1;  // vary the sizes
    }
    if (auto last = std::move(chunker).finish()) got.push_back(std::move(*last));
    EXPECT_EQ(got, whole) << step;
  }
}

class PrepareChannelTest : public HomeTest {};

TEST_F(PrepareChannelTest, StreamedPreparationEqualsWholeFileChunking) {
  auto recording = speech_like(48000 * 40, 48000, 3);
  auto path = home.path() / "outros.wav";
  write_wav16(path, recording, 48000);
  auto decoded = wav_decoder::decode_wav(path);
  ASSERT_TRUE(decoded);

  std::vector<AudioChunk> streamed;
  ASSERT_TRUE(for_each_channel_chunk(path, 16000 * 6, [&](AudioChunk c) { streamed.push_back(std::move(c)); }));
  auto whole = run_all(*decoded, 16000 * 6);
  ASSERT_GE(whole.size(), 2u);
  EXPECT_EQ(streamed, whole);

  auto batch = prepare_channel_audio(path);
  ASSERT_TRUE(batch);
  EXPECT_EQ(*batch, run_all(*decoded, kBatchTargetSamples));

  auto missing = prepare_channel_audio(home.path() / "none.wav");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "decodificar WAV");
}


TEST_F(PrepareChannelTest, ChunkBuffersAreReservedOnceAndReused) {
  // 40 s of speech in 6 s chunks: several chunks, one buffer size for all.
  auto path = home.path() / "outros.wav";
  write_wav16(path, speech_like(48000 * 40, 48000, 3), 48000);
  const uint64_t target = 16000 * 6;
  const size_t capacity = target + kHardCutExtraSamples;

  // A consumer that hands each chunk's buffer back before the next chunk
  // starts (as an encoding that keeps up does): one buffer serves them all.
  auto buffers = std::make_shared<ChunkBuffers>(target);
  std::vector<const int16_t*> storage;
  std::vector<AudioChunk> reused;
  ASSERT_TRUE(for_each_channel_chunk(
      path, target,
      [&](AudioChunk c) {
        EXPECT_EQ(c.pcm.capacity(), capacity) << "reserved once at the largest chunk, never grown";
        storage.push_back(c.pcm.data());
        reused.push_back(c);  // a copy; the buffer itself goes back
        buffers->give_back(std::move(c.pcm));
      },
      buffers));
  ASSERT_GE(storage.size(), 3u);
  for (const int16_t* p : storage) EXPECT_EQ(p, storage.front());

  // The chunks are those of a chunker without a shared pool.
  std::vector<AudioChunk> plain;
  ASSERT_TRUE(for_each_channel_chunk(path, target, [&](AudioChunk c) { plain.push_back(std::move(c)); }));
  EXPECT_EQ(reused, plain);
  for (const AudioChunk& c : plain) EXPECT_EQ(c.pcm.capacity(), capacity);

  // At most kKeptBuffers are kept; a foreign (smaller) buffer is not.
  ChunkBuffers pool(target);
  std::vector<std::vector<int16_t>> taken;
  for (int i = 0; i < 3; ++i) taken.push_back(pool.take());
  std::vector<const int16_t*> kept = {taken[0].data(), taken[1].data()};
  for (auto& b : taken) pool.give_back(std::move(b));
  pool.give_back(std::vector<int16_t>(10));
  auto kept_one = [&](const std::vector<int16_t>& v) {
    return std::find(kept.begin(), kept.end(), v.data()) != kept.end();
  };
  auto a = pool.take();
  auto b = pool.take();
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(a.capacity(), capacity);
  EXPECT_TRUE(kept_one(a));
  EXPECT_TRUE(kept_one(b));
  EXPECT_NE(a.data(), b.data());
  auto fresh = pool.take();  // none left: a new one
  EXPECT_EQ(fresh.capacity(), capacity);
  EXPECT_FALSE(kept_one(fresh));
}

}  // namespace
}  // namespace sorvalen::transcribe
