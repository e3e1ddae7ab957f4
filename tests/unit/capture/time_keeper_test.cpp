// The time keeper places each block on the recording's time by when it
// arrived, whenever the writer gets to it: a writer that falls behind and a
// source that delivers its backlog at once after a stall shift nothing; only
// time the source never delivered (or lost for good) becomes silence.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "capture/channel.h"
#include "capture_test_support.h"
#include "support/manual_clock.h"

namespace sorvalen::audio {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kRate = 48000;
constexpr uint64_t kBlock = 960;  // 20 ms
const Clock::time_point kOrigin{std::chrono::hours(1000)};

struct Arrival {
  milliseconds at;  // since the origin
  uint64_t frames = kBlock;
};

// Blocks of 20 ms arriving every 20 ms over [from, to).
std::vector<Arrival> steady(milliseconds from, milliseconds to) {
  std::vector<Arrival> out;
  for (milliseconds t = from; t < to; t += milliseconds(20)) out.push_back({t + milliseconds(20)});
  return out;
}

// `count` blocks of 20 ms all arriving at `at` (a backlog delivered at once).
std::vector<Arrival> burst(milliseconds at, int count) { return std::vector<Arrival>(count, Arrival{at}); }

std::vector<Arrival> operator+(std::vector<Arrival> a, const std::vector<Arrival>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Written {
  std::vector<TimeKeeper::Placement> placed;  // one per block, in order
  uint64_t frames = 0;                        // silence, blocks and tail
  uint64_t tail = 0;
};

// Queues every block, then lets the writer place them at `writer_at` (after
// the origin), however late that is; `stop_at` ends the recording, taken
// before the writer places anything when `stopped_first`.
Written run(const std::vector<Arrival>& arrivals, milliseconds writer_at, milliseconds stop_at,
            bool stopped_first = false) {
  TimeKeeper keeper(kRate, kOrigin, milliseconds(250), milliseconds(1000), milliseconds(40));
  if (stopped_first) keeper.stop(kOrigin + stop_at);
  Written w;
  for (const Arrival& a : arrivals) keeper.queued(kOrigin + a.at, a.frames);
  size_t i = 0;
  while (auto p = keeper.place(kOrigin + writer_at)) {
    w.placed.push_back(*p);
    w.frames += p->silence + arrivals[i++].frames - p->skip - p->cut;
  }
  while (auto p = keeper.place(kOrigin + writer_at, true)) {
    w.placed.push_back(*p);
    w.frames += p->silence + arrivals[i++].frames - p->skip - p->cut;
  }
  w.tail = keeper.tail(kOrigin + stop_at);
  w.frames += w.tail;
  return w;
}

uint64_t frames(milliseconds d) { return static_cast<uint64_t>(d.count()) * kRate / 1000; }

uint64_t silence_before(const Written& w, size_t block) { return w.placed.at(block).silence; }

uint64_t total_silence(const Written& w) {
  uint64_t s = 0;
  for (size_t i = 1; i < w.placed.size(); ++i) s += w.placed[i].silence;  // after the lead-in
  return s;
}

uint64_t total_skipped(const Written& w) {
  uint64_t s = 0;
  for (const auto& p : w.placed) s += p.skip;
  return s;
}

TEST(TimeKeeper, AWriterThatFallsBehindShiftsNothing) {
  // Three seconds of steady audio that the writer reaches only at 5 s.
  const Written w = run(steady(milliseconds(0), milliseconds(3000)), milliseconds(5000), milliseconds(3000));
  EXPECT_EQ(total_silence(w), 0u);
  EXPECT_EQ(w.tail, 0u);
  EXPECT_EQ(w.frames, frames(milliseconds(3000)));
}

TEST(TimeKeeper, ABacklogDeliveredAtOnceAfterAStallIsWrittenWithoutSilence) {
  // The process (or the sound server) is held from 1 s to 3 s: nothing
  // arrives, then the two seconds the server kept arrive together.
  const auto arrivals = steady(milliseconds(0), milliseconds(1000)) + burst(milliseconds(3000), 100) +
                        steady(milliseconds(3000), milliseconds(4000));
  for (milliseconds writer_at : {milliseconds(3000), milliseconds(9000)}) {
    SCOPED_TRACE(writer_at.count());
    const Written w = run(arrivals, writer_at, milliseconds(4000));
    EXPECT_EQ(total_silence(w), 0u);
    EXPECT_EQ(w.frames, frames(milliseconds(4000)));
  }
}

TEST(TimeKeeper, TimeTheSourceNeverDeliveredBecomesSilenceBeforeWhatCameAfter) {
  // A move or a reconnection: nothing from 1 s to 3 s, then audio at its pace.
  const auto arrivals = steady(milliseconds(0), milliseconds(1000)) + steady(milliseconds(3000), milliseconds(5000));
  const Written w = run(arrivals, milliseconds(9000), milliseconds(5000));
  EXPECT_EQ(silence_before(w, 50), frames(milliseconds(2000)));
  EXPECT_EQ(total_silence(w), frames(milliseconds(2000)));
  EXPECT_EQ(w.frames, frames(milliseconds(5000)));
}

// Blocks of 20 ms arriving every 20 ms over [from, to), each `late` after
// its time: a source whose audio stays late without a gap.
std::vector<Arrival> late_by(milliseconds late, milliseconds from, milliseconds to) {
  auto out = steady(from, to);
  for (Arrival& a : out) a.at += late;
  return out;
}

TEST(TimeKeeper, TimeASourceLostWhileRunningBecomesSilenceWhereTheLagBegan) {
  struct Case {
    const char* what;
    std::vector<Arrival> arrivals;
    uint64_t silence;
    uint64_t skipped;
    size_t silence_at = 0;  // the block the silence goes before
  };
  const Case cases[] = {
      {"a server that skipped 160 ms of cycles and went on at its pace",
       steady(milliseconds(0), milliseconds(2000)) + late_by(milliseconds(160), milliseconds(2000), milliseconds(4840)),
       frames(milliseconds(160)), 0, 100},
      {"a lag that lasts less than the judgement",
       steady(milliseconds(0), milliseconds(2000)) + late_by(milliseconds(160), milliseconds(2000), milliseconds(2800)) +
           burst(milliseconds(2960), 8) + steady(milliseconds(2960), milliseconds(5000)),
       0, 0},
      {"blocks that come up to 100 ms late but not all of them",
       [] {
         auto a = steady(milliseconds(0), milliseconds(5000));
         for (size_t i = 0; i < a.size(); ++i)
           if (i % 10 != 0 && i % 10 != 9) a[i].at += milliseconds(100);
         return a;
       }(),
       0, 0},
      {"a lag within the bounds", late_by(milliseconds(30), milliseconds(20), milliseconds(5000)), 0, 0},
      {"audio held back for a while, then delivered after all",
       steady(milliseconds(0), milliseconds(1000)) + late_by(milliseconds(100), milliseconds(1000), milliseconds(2500)) +
           burst(milliseconds(2600), 5) + steady(milliseconds(2600), milliseconds(5000)),
       frames(milliseconds(100)), frames(milliseconds(100)), 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Written w = run(c.arrivals, milliseconds(9000), milliseconds(5000));
    EXPECT_EQ(total_silence(w), c.silence);
    if (c.silence > 0) {
      EXPECT_EQ(silence_before(w, c.silence_at), c.silence);
    }
    EXPECT_EQ(total_skipped(w), c.skipped);
    EXPECT_NEAR(static_cast<double>(w.frames), static_cast<double>(frames(milliseconds(5000))),
                static_cast<double>(frames(milliseconds(40))));
  }
}

// Blocks of 20 ms covering [from, to) that arrive `per_20ms` of them every
// 20 ms from `at` on: a backlog handed over faster than real time, however
// slowly.
std::vector<Arrival> catching_up(milliseconds from, milliseconds to, milliseconds at, int per_20ms) {
  std::vector<Arrival> out;
  int n = 0;
  for (milliseconds t = from; t < to; t += milliseconds(20), ++n)
    out.push_back({at + milliseconds(20) * (n / per_20ms + 1)});
  return out;
}

// The app was held for 12 s (or 46 s) and the server hands over what it
// kept more slowly than one judgement: a source catching up, whose audio is
// written.
TEST(TimeKeeper, ABacklogThatComesFasterThanRealTimeIsWrittenHoweverLongItTakes) {
  struct Case {
    const char* what;
    std::vector<Arrival> arrivals;
    milliseconds end;
    uint64_t silence;
    size_t silence_at = 0;
  };
  const Case cases[] = {
      {"twelve seconds kept, handed over at twice real time",
       steady(milliseconds(0), milliseconds(1000)) +
           catching_up(milliseconds(1000), milliseconds(25000), milliseconds(13000), 2) +
           steady(milliseconds(25000), milliseconds(27000)),
       milliseconds(27000), 0},
      {"twelve seconds kept, handed over at 1.5 times real time",
       steady(milliseconds(0), milliseconds(1000)) + [] {
         // three blocks every 40 ms
         std::vector<Arrival> out;
         for (int n = 0; n < 1800; ++n) out.push_back({milliseconds(13000) + milliseconds(40) * (n / 3 + 1)});
         return out;
       }() + steady(milliseconds(37000), milliseconds(39000)),
       milliseconds(39000), 0},
      // A catch-up is watched for as long as it goes on, however long.
      {"forty-five seconds kept, handed over at twice real time",
       steady(milliseconds(0), milliseconds(1000)) +
           catching_up(milliseconds(1000), milliseconds(91000), milliseconds(46000), 2) +
           steady(milliseconds(91000), milliseconds(93000)),
       milliseconds(93000), 0},
      {"eight of twelve seconds kept: the four lost are silence where the stall began",
       steady(milliseconds(0), milliseconds(1000)) +
           catching_up(milliseconds(5000), milliseconds(21000), milliseconds(13000), 2) +
           steady(milliseconds(21000), milliseconds(23000)),
       milliseconds(23000), frames(milliseconds(4000)), 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (milliseconds writer_at : {c.end, c.end + milliseconds(9000)}) {
      const Written w = run(c.arrivals, writer_at, c.end);
      EXPECT_EQ(total_silence(w), c.silence);
      if (c.silence > 0) {
        EXPECT_EQ(silence_before(w, c.silence_at), c.silence);
      }
      EXPECT_EQ(total_skipped(w), 0u);
      EXPECT_NEAR(static_cast<double>(w.frames), static_cast<double>(frames(c.end)),
                  static_cast<double>(frames(milliseconds(40))));
    }
  }
}

TEST(TimeKeeper, AGapIsJudgedOnlyOnceTheArrivalsAfterItAreSeen) {
  TimeKeeper keeper(kRate, kOrigin, milliseconds(250), milliseconds(1000), milliseconds(40));
  keeper.queued(kOrigin + milliseconds(20), kBlock);
  ASSERT_TRUE(keeper.place(kOrigin + milliseconds(20)));
  EXPECT_FALSE(keeper.place(kOrigin + milliseconds(20)));  // nothing queued

  // The first block after two silent seconds waits for the judgement.
  keeper.queued(kOrigin + milliseconds(2020), kBlock);
  EXPECT_FALSE(keeper.place(kOrigin + milliseconds(2020)));
  keeper.queued(kOrigin + milliseconds(2040), kBlock);
  EXPECT_FALSE(keeper.place(kOrigin + milliseconds(2500)));
  // A block past the window decides it, whatever the writer's time.
  keeper.queued(kOrigin + milliseconds(3040), kBlock);
  auto p = keeper.place(kOrigin + milliseconds(2500));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->silence, frames(milliseconds(1980)));
  // The end decides at once.
  keeper.queued(kOrigin + milliseconds(6000), kBlock);
  ASSERT_TRUE(keeper.place(kOrigin + milliseconds(3040)));
  ASSERT_TRUE(keeper.place(kOrigin + milliseconds(3040)));
  EXPECT_FALSE(keeper.place(kOrigin + milliseconds(6000)));
  auto last = keeper.place(kOrigin + milliseconds(6000), true);
  ASSERT_TRUE(last);
  EXPECT_GT(last->silence, frames(milliseconds(2000)));
}

TEST(TimeKeeper, ACatchUpAfterTheJudgementIsDroppedUpToTheSilenceWritten) {
  // Silence was written for 1 s → 3 s; then the server delivers that time
  // after all, late: the file keeps the recording's time.
  const auto arrivals = steady(milliseconds(0), milliseconds(1000)) + steady(milliseconds(3000), milliseconds(4500)) +
                        burst(milliseconds(4500), 100) + steady(milliseconds(4500), milliseconds(5000));
  const Written w = run(arrivals, milliseconds(9000), milliseconds(5000));
  EXPECT_EQ(total_silence(w), frames(milliseconds(2000)));
  const uint64_t skipped = total_skipped(w);
  EXPECT_GE(skipped, frames(milliseconds(2000)) - frames(milliseconds(250)));
  EXPECT_LE(skipped, frames(milliseconds(2000)));
  EXPECT_NEAR(static_cast<double>(w.frames), static_cast<double>(frames(milliseconds(5000))),
              static_cast<double>(frames(milliseconds(250))));
}

// A catch-up that comes after its gap was judged lost arrives in pieces of
// a couple of milliseconds, hundreds of them dropped: the log says so once,
// with the total, as it does for the gap.
TEST(TimeKeeper, AGapAndADropAreLoggedOnceWithTheirTotal) {
  sorvalen::testing::LogCapture logs;
  std::vector<Arrival> arrivals = steady(milliseconds(0), milliseconds(1000)) +
                                  steady(milliseconds(3000), milliseconds(4500));
  for (int n = 0; n < 1000; ++n) arrivals.push_back({milliseconds(4500), 96});  // the two seconds, in 2 ms pieces
  arrivals = arrivals + steady(milliseconds(4500), milliseconds(5000));
  TimeKeeper keeper(kRate, kOrigin, milliseconds(250), milliseconds(1000), milliseconds(40));
  uint64_t skipped = 0;
  {
    PlacementLog log("sck", kRate);
    for (const Arrival& a : arrivals) keeper.queued(kOrigin + a.at, a.frames);
    while (auto p = keeper.place(kOrigin + milliseconds(9000), true)) {
      log.note(*p);
      skipped += p->skip;
    }
  }
  ASSERT_GT(skipped, frames(milliseconds(1000)));
  std::vector<std::string> lines;
  for (const auto& line : logs.lines())
    if (line.starts_with("[sck]")) lines.push_back(line);
  char dropped[128];
  std::snprintf(dropped, sizeof dropped, "[sck] %.2f s chegaram depois do silêncio gravado em seu lugar; descartados",
                static_cast<double>(skipped) / kRate);
  EXPECT_EQ(lines, (std::vector<std::string>{"[sck] 2.00 s sem áudio da fonte; gravados como silêncio", dropped}));
}

TEST(TimeKeeper, TheFirstBlockBeginsWhereItsSourceBegan) {
  struct Case {
    milliseconds at;
    uint64_t frames;
    uint64_t silence;
  };
  const Case cases[] = {
      {milliseconds(0), 960, 0},
      {milliseconds(10), 960, 0},  // the first buffer covers the wait
      {milliseconds(2000), 960, 95040},
      {milliseconds(1500), 960, 71040},
  };
  for (const auto& c : cases) {
    const Written w = run({{c.at, c.frames}}, c.at, c.at);
    EXPECT_EQ(silence_before(w, 0), c.silence) << c.at.count() << " ms";
  }
}

TEST(TimeKeeper, TheEndIsFilledUpToTheStopWhenTheSourceFellSilent) {
  struct Case {
    milliseconds last_arrival;
    milliseconds stop;
    uint64_t tail;
  };
  const Case cases[] = {
      {milliseconds(1000), milliseconds(1000), 0},
      {milliseconds(1000), milliseconds(1200), 0},  // within the allowed lag
      {milliseconds(1000), milliseconds(3000), frames(milliseconds(2000))},
  };
  for (const auto& c : cases) {
    const Written w = run(steady(milliseconds(0), c.last_arrival), milliseconds(9000), c.stop);
    EXPECT_EQ(w.tail, c.tail) << c.stop.count() << " ms";
  }
  // The recording ends when the stop is taken, however late the writer
  // finishes its file.
  auto clock = std::make_shared<testing::ManualClock>();
  base::set_clock(clock);
  TimeKeeper keeper(kRate, clock->steady_now(), milliseconds(250), milliseconds(1000), milliseconds(40));
  clock->advance(milliseconds(1000));
  keeper.stop(clock->steady_now());
  EXPECT_EQ(keeper.tail(clock->steady_now() + milliseconds(5000)), frames(milliseconds(1000)));
  base::set_clock(nullptr);
}

TEST(TimeKeeper, NothingRecordedAfterTheStopGoesIntoTheFile) {
  // What a stream hands on after the stop reaches the file up to the stop's
  // time, and no further, however late the writer places it.
  struct Case {
    const char* what;
    std::vector<Arrival> arrivals;
    milliseconds stop;
    uint64_t cut;     // frames left out at the end
    uint64_t length;  // of the file
  };
  const Case cases[] = {
      {"a stop with nothing after it", steady(milliseconds(0), milliseconds(1000)), milliseconds(1000), 0,
       frames(milliseconds(1000))},
      {"a source read on past the stop", steady(milliseconds(0), milliseconds(2000)), milliseconds(1490),
       frames(milliseconds(510)), frames(milliseconds(1490))},
      // Held from 1 s to 3 s, stopped as it resumed: the two seconds the
      // server kept are written where they were played; the half second
      // recorded while they were read is not.
      {"a backlog handed on at the stop",
       steady(milliseconds(0), milliseconds(1000)) + burst(milliseconds(3000), 100) +
           steady(milliseconds(3000), milliseconds(3500)),
       milliseconds(3000), frames(milliseconds(500)), frames(milliseconds(3000))},
      // A source that began before the recording: what came by the stop
      // was recorded before it, wherever the file stands.
      {"a file ahead of the stop", burst(milliseconds(0), 10), milliseconds(0), 0, frames(milliseconds(200))},
  };
  for (const auto& c : cases) {
    const Written w = run(c.arrivals, milliseconds(4000), c.stop, true);
    uint64_t cut = 0;
    for (const auto& p : w.placed) cut += p.cut;
    EXPECT_EQ(total_silence(w), 0u) << c.what;
    EXPECT_EQ(cut, c.cut) << c.what;
    EXPECT_EQ(w.frames, c.length) << c.what;
  }
}

}  // namespace
}  // namespace sorvalen::audio
