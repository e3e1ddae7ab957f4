#include "capture/mic.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <limits>
#include <span>

#include "base/clock.h"
#include "capture_test_support.h"
#include "support/manual_clock.h"
#include "support/temp_home.h"

namespace sorvalen::audio {
namespace {

using sorvalen::testing::bytes_of;
using sorvalen::testing::read_wav;

// Runs one callback buffer and returns the block it produced.
template <class T>
std::vector<int16_t> one_block(void (*callback)(std::span<const std::byte>, uint16_t, MicSenderSlot&),
                               const std::vector<T>& values, uint16_t channels) {
  auto [tx, rx] = make_queue<MicBlock>(kMicQueueBlocks);
  MicSenderSlot slot(std::move(tx));
  callback(bytes_of(values), channels, slot);
  auto got = rx.try_recv();
  EXPECT_EQ(got.status, RecvStatus::Received);
  return got.value ? got.value->samples : std::vector<int16_t>{};
}

TEST(MicLimiter, FloatMeansFollowTheTable) {
  struct Case {
    float mean;
    int16_t expected;
  };
  const Case cases[] = {{1.0f, 32417}, {-1.0f, -32417}, {0.5f, 31272}, {-0.5f, -31272},
                        {0.25f, 24705}, {0.1f, 12325}, {0.0f, 0},     {100.0f, 32439}};
  for (const auto& c : cases) EXPECT_EQ(soft_limit(c.mean), c.expected) << c.mean;

  std::vector<float> input;
  for (const auto& c : cases) input.push_back(c.mean);
  auto block = one_block(mic_data_callback_f32, input, 1);
  ASSERT_EQ(block.size(), std::size(cases));
  for (size_t i = 0; i < block.size(); ++i) EXPECT_EQ(block[i], cases[i].expected) << i;
}

TEST(MicLimiter, IntegerFormatsAreScaledBy32767BeforeLimiting) {
  // -32768 / 32767 is a little below -1 and is limited like any other value.
  auto i16 = one_block(mic_data_callback_i16, std::vector<int16_t>{32767, -32768, 16384, 0}, 1);
  EXPECT_EQ(i16, (std::vector<int16_t>{32417, soft_limit(-32768.0f / 32767.0f), soft_limit(16384.0f / 32767.0f), 0}));
  EXPECT_EQ(i16[1], -32417);

  auto u16 = one_block(mic_data_callback_u16, std::vector<uint16_t>{65535, 0, 32768, 49152}, 1);
  EXPECT_EQ(u16, (std::vector<int16_t>{32417, -32417, 0, soft_limit(16384.0f / 32767.0f)}));
}

TEST(MicCallback, MixesChannelsToTheirMeanIncludingAShortLastGroup) {
  // Stereo frames (1, 0) and (0.5, 0.5); a trailing lone value of 0.25.
  auto block = one_block(mic_data_callback_f32, std::vector<float>{1.0f, 0.0f, 0.5f, 0.5f, 0.25f}, 2);
  EXPECT_EQ(block, (std::vector<int16_t>{31272, 31272, 24705}));
}

// Takes the queued blocks; the number taken.
size_t drain(Receiver<MicBlock>& rx, std::vector<MicBlock>* into = nullptr) {
  size_t n = 0;
  for (auto got = rx.try_recv(); got.status == RecvStatus::Received; got = rx.try_recv(), ++n)
    if (into) into->push_back(std::move(*got.value));
  return n;
}

TEST(MicSenderSlot, AFullQueueNeverBlocksAndWhatItHeldBackFollowsAsOneBlock) {
  auto [tx, rx] = make_queue<MicBlock>(kMicQueueBlocks);
  MicSenderSlot slot(std::move(tx));
  // Nobody reads: the first 64 blocks are queued, the other 936 held back.
  for (int i = 0; i < 1000; ++i) slot.offer(std::vector<int16_t>(10, static_cast<int16_t>(i + 1)));
  EXPECT_EQ(drain(rx), kMicQueueBlocks);
  slot.offer({7, 7});
  std::vector<MicBlock> got;
  ASSERT_EQ(drain(rx, &got), 2u);
  EXPECT_EQ(got[0].gap_before, 0u);
  ASSERT_EQ(got[0].samples.size(), 936u * 10u);
  EXPECT_EQ(got[0].samples.front(), 65);
  EXPECT_EQ(got[0].samples.back(), 1000);
  EXPECT_EQ(got[1].gap_before, 0u);
  EXPECT_EQ(got[1].samples, (std::vector<int16_t>{7, 7}));

  // Held back at the stop: it goes out before the queue closes.
  for (size_t i = 0; i <= kMicQueueBlocks; ++i) slot.offer({3});
  EXPECT_EQ(drain(rx), kMicQueueBlocks);
  slot.close();  // an emptied slot discards what comes later
  slot.offer({1});
  got.clear();
  EXPECT_EQ(drain(rx, &got), 1u);
  EXPECT_EQ(got[0].samples, (std::vector<int16_t>{3}));
  EXPECT_EQ(rx.recv().status, RecvStatus::Closed);
}

TEST(MicSenderSlot, AStuckWriterCostsAGapOnceTheHeldBackSamplesAreFull) {
  auto [tx, rx] = make_queue<MicBlock>(kMicQueueBlocks);
  MicSenderSlot slot(std::move(tx));
  for (size_t i = 0; i < kMicQueueBlocks; ++i) slot.offer({1});
  const size_t piece = 1000;
  const size_t fit = kMicHeldBackSamples / piece;
  for (size_t i = 0; i < fit + 1 + 4; ++i) slot.offer(std::vector<int16_t>(piece, 2));
  EXPECT_EQ(drain(rx), kMicQueueBlocks);
  slot.offer({9});
  std::vector<MicBlock> got;
  ASSERT_EQ(drain(rx, &got), 2u);
  EXPECT_EQ(got[0].gap_before, (fit + 1) * piece);  // all that was held, and the block that did not fit
  EXPECT_EQ(got[0].samples.size(), 4 * piece);
  EXPECT_EQ(got[1].gap_before, 0u);
}

class MicWriterTest : public sorvalen::testing::HomeTest {};

TEST_F(MicWriterTest, WritesEveryQueuedBlockAndTheGapsBeforeFinalising) {
  const auto path = home.path() / "voce.wav";
  auto [tx, rx] = make_queue<MicBlock>(kMicQueueBlocks);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(tx.send(MicBlock{0, {static_cast<int16_t>(i), -5}}), SendResult::Sent);
  tx.reset();  // the stop: the queue closes with 64 blocks still in it
  std::atomic<uint32_t> peak{0};
  auto wav = WavWriter::create(path, 44100);
  ASSERT_TRUE(wav);
  EXPECT_EQ(mic_writer_loop(std::move(rx), std::move(*wav), peak), (ChannelResult{"", ChannelState::Captured, {}}));
  EXPECT_EQ(peak.load(), 63u);
  auto file = read_wav(path);
  ASSERT_EQ(file.samples.size(), 128u);
  EXPECT_EQ(file.data_size, 256u);
  EXPECT_EQ(file.sample_rate, 44100u);
  EXPECT_EQ(file.samples[126], 63);

  auto [tx2, rx2] = make_queue<MicBlock>(kMicQueueBlocks);
  tx2.send(MicBlock{0, {9}});
  tx2.send(MicBlock{3, {4}});
  tx2.reset();
  auto wav2 = WavWriter::create(path, 16000);
  ASSERT_TRUE(wav2);
  EXPECT_TRUE(mic_writer_loop(std::move(rx2), std::move(*wav2), peak).has_audio());
  EXPECT_EQ(read_wav(path).samples, (std::vector<int16_t>{9, 0, 0, 0, 4}));
}

TEST_F(MicWriterTest, SilenceIsReportedAsNoSignal) {
  auto [tx, rx] = make_queue<MicBlock>(kMicQueueBlocks);
  tx.send(MicBlock{0, std::vector<int16_t>(100, 0)});
  tx.reset();
  std::atomic<uint32_t> peak{0};
  auto wav = WavWriter::create(home.path() / "voce.wav", 48000);
  ASSERT_TRUE(wav);
  EXPECT_EQ(mic_writer_loop(std::move(rx), std::move(*wav), peak).state, ChannelState::Silent);
  EXPECT_EQ(read_wav(home.path() / "voce.wav").samples.size(), 100u);
}

TEST_F(MicWriterTest, AWriteErrorKeepsTheSoundThatReachedTheFile) {
  // 100,000 bytes allowed: the header and 49,978 samples reach the file.
  struct Case {
    const char* name;
    size_t silent_samples;  // before the loud ones
    ChannelState state;
  };
  const std::vector<Case> cases = {
      {"sound on disk before the error", 0, ChannelState::FailedWithAudio},
      {"only silence reached the file", 60'000, ChannelState::Failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sorvalen::testing::LogCapture logs;
    auto [tx, rx] = make_queue<MicBlock>(0);
    if (c.silent_samples > 0) tx.send(MicBlock{0, std::vector<int16_t>(c.silent_samples, 0)});
    for (int i = 0; i < 40; ++i) tx.send(MicBlock{0, std::vector<int16_t>(4096, 1000)});
    tx.reset();
    std::atomic<uint32_t> peak{0};
    const auto path = home.path() / "voce.wav";
    ChannelResult result;
    {
      sorvalen::testing::FileSizeLimit limit(100'000);
      auto wav = WavWriter::create(path, 48000);
      ASSERT_TRUE(wav);
      result = mic_writer_loop(std::move(rx), std::move(*wav), peak);
    }
    EXPECT_EQ(result.state, c.state);
    EXPECT_EQ(result.error, "File too large (os error 27)");
    EXPECT_EQ(peak.load(), 1000u);
    EXPECT_TRUE(logs.has("[mic] falha de escrita no WAV: File too large")) << logs.dump();
    EXPECT_FALSE(logs.has("finalize:")) << "the same error is not logged twice";
    // The header says what reached the file.
    auto file = read_wav(path);
    EXPECT_EQ(file.data_size, 100'000u - 44u);
    EXPECT_EQ(file.samples.size(), 49'978u);
  }
}

// The microphone as it runs, on a manual clock: the sound server's callback
// every 20 ms (the sender slot), the writer taking what is queued whenever
// it is not held up (a slow disk), and the time keeper placing the blocks.
// Each 20 ms of speech carries its own number, so the file shows where every
// one landed.
class MicTimelineTest : public sorvalen::testing::HomeTest {
 protected:
  static constexpr uint32_t kRate = 48'000;
  static constexpr size_t kBlock = 960;  // 20 ms

  struct Span {
    int from_ms;
    int to_ms;
    bool holds(int ms) const { return ms >= from_ms && ms < to_ms; }
  };
  struct Recorded {
    std::vector<int16_t> samples;
    std::string logs;
  };

  // Runs a recording of `length_ms`: speech during `speech`, the writer held
  // up during `stuck` (it takes nothing from the queue).
  Recorded record(int length_ms, const std::vector<Span>& speech, Span stuck) {
    sorvalen::testing::LogCapture logs;
    auto clock = std::make_shared<sorvalen::testing::ManualClock>();
    base::set_clock(clock);
    TimeKeeper time(kRate, clock->steady_now(), std::chrono::milliseconds(250), std::chrono::milliseconds(1000),
                    std::chrono::milliseconds(40));
    auto [tx, rx] = make_queue<MicBlock>(kMicQueueBlocks);
    MicSenderSlot slot(std::move(tx));
    std::atomic<uint32_t> peak{0};
    auto wav = WavWriter::create(home.path() / "voce.wav", kRate);
    EXPECT_TRUE(wav);
    MicWriter writer(std::move(*wav), peak, &time);
    auto write_queued = [&] {
      for (auto got = rx.try_recv(); got.status == RecvStatus::Received; got = rx.try_recv())
        writer.take(std::move(*got.value));
      writer.place(clock->steady_now());
    };
    for (int ms = 0; ms < length_ms; ms += 20) {
      clock->advance(std::chrono::milliseconds(20));
      const bool spoken = std::any_of(speech.begin(), speech.end(), [ms](const Span& s) { return s.holds(ms); });
      if (spoken) slot.offer(std::vector<int16_t>(kBlock, static_cast<int16_t>(ms / 20 + 1)));
      if (!stuck.holds(ms + 20)) write_queued();
    }
    time.stop(clock->steady_now());
    slot.close();
    write_queued();
    EXPECT_EQ(writer.finish().state, ChannelState::Captured);
    base::set_clock(nullptr);
    return {read_wav(home.path() / "voce.wav").samples, logs.dump()};
  }
};

TEST_F(MicTimelineTest, EveryBlockOfSpeechLandsAtItsTimeWhateverTheWriterWentThrough) {
  struct Case {
    const char* name;
    std::vector<Span> speech;
    Span stuck;
    Span dropped;  // speech the held-back samples could not keep: silence in its place
  };
  const std::vector<Case> cases = {
      {"the microphone away before the writer is held up", {{0, 2'000}, {4'000, 12'000}}, {7'000, 10'000}, {}},
      {"the writer held up, nothing away before", {{0, 12'000}}, {7'000, 10'000}, {}},
      {"the writer held up longer than the held-back samples last",
       {{0, 2'000}, {4'000, 18'000}},
       {5'000, 18'000},
       // The queue is full from 6.26 s on and the held-back samples ten
       // seconds later: they and the block that did not fit are dropped.
       {6'260, 16'280}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int length_ms = std::max_element(c.speech.begin(), c.speech.end(), [](const Span& a, const Span& b) {
                            return a.to_ms < b.to_ms;
                          })->to_ms;
    const Recorded got = record(length_ms, c.speech, c.stuck);
    ASSERT_EQ(got.samples.size(), static_cast<size_t>(length_ms) * kRate / 1000) << got.logs;
    size_t lost = 0;
    for (int ms = 0; ms < length_ms; ms += 20) {
      const bool spoken = std::any_of(c.speech.begin(), c.speech.end(), [ms](const Span& s) { return s.holds(ms); });
      const int16_t expected = spoken && !c.dropped.holds(ms) ? static_cast<int16_t>(ms / 20 + 1) : 0;
      const auto block = std::span(got.samples).subspan(static_cast<size_t>(ms / 20) * kBlock, kBlock);
      if (std::any_of(block.begin(), block.end(), [expected](int16_t s) { return s != expected; })) ++lost;
    }
    EXPECT_EQ(lost, 0u) << "blocks of 20 ms not at their time\n" << got.logs;
  }
}

// The microphone's absences as the session names them: positions in the
// recording, whole seconds rounded outwards, one still going on ending at the
// stop, a repeated Lost or Back changing nothing.
TEST(MicAbsences, NamesEachAbsenceByItsPlaceInTheRecording) {
  using platform::InputPresence;
  using std::chrono::milliseconds;
  struct Step {
    int at_ms;
    InputPresence presence;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int stop_ms;
    std::optional<std::string> notice;
  };
  const std::vector<Case> cases = {
      {"never away", {}, 5'000, std::nullopt},
      {"away and back", {{2'400, InputPresence::Lost}, {5'700, InputPresence::Back}}, 9'000,
       "microfone ausente de 00:00:02 a 00:00:06"},
      {"away until the stop", {{3'723'000, InputPresence::Lost}}, 3'725'500,
       "microfone ausente de 01:02:03 a 01:02:06"},
      {"less than a second on a whole second", {{7'000, InputPresence::Lost}, {7'000, InputPresence::Back}},
       9'000, "microfone ausente de 00:00:07 a 00:00:08"},
      {"repeated news",
       {{1'000, InputPresence::Back},
        {2'000, InputPresence::Lost},
        {3'000, InputPresence::Lost},
        {4'000, InputPresence::Back},
        {4'500, InputPresence::Back}},
       9'000, "microfone ausente de 00:00:02 a 00:00:04"},
      {"three absences",
       {{1'000, InputPresence::Lost},
        {2'000, InputPresence::Back},
        {10'000, InputPresence::Lost},
        {12'000, InputPresence::Back},
        {20'000, InputPresence::Lost}},
       25'000, "microfone ausente de 00:00:01 a 00:00:02, de 00:00:10 a 00:00:12 e de 00:00:20 a 00:00:25"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<sorvalen::testing::ManualClock>();
    base::set_clock(clock);
    const auto origin = clock->steady_now();
    MicAbsences absences(origin);
    for (const Step& step : c.steps) {
      clock->advance(origin + milliseconds(step.at_ms) - clock->steady_now());
      absences.note(step.presence);
    }
    EXPECT_EQ(absences.notice(origin + milliseconds(c.stop_ms)), c.notice);
    base::set_clock(nullptr);
  }
}

}  // namespace
}  // namespace sorvalen::audio
