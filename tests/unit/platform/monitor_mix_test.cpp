#include "platform/monitor_mix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

namespace sorvalen::platform {
namespace {

using std::chrono::milliseconds;

// One value per millisecond, one channel: a value's index in the mix is the
// millisecond of the recording it stands for.
class MixTest : public ::testing::Test {
 protected:
  static MonitorMix::Time at(int ms) { return MonitorMix::Time{} + milliseconds(ms); }

  // The monitor delivers the sound it heard from `from_ms` to `to_ms` at
  // `arrives_ms`. A "clock" monitor's values are the millisecond each was
  // heard at; the others' are silent.
  void deliver(size_t id, int from_ms, int to_ms, int arrives_ms, bool clock) {
    std::vector<float> values(static_cast<size_t>(to_ms - from_ms), 0.0f);
    if (clock) std::iota(values.begin(), values.end(), static_cast<float>(from_ms));
    mix.deliver(id, values, 0, at(arrives_ms));
    take(arrives_ms);
  }
  void take(int now_ms) {
    const auto out = mix.take(at(now_ms));
    recorded.insert(recorded.end(), out.begin(), out.end());
  }
  // Every millisecond the clock monitor heard from `from_ms` to `to_ms` is
  // in the mix, in its place: no hole, nothing moved.
  void expect_clock_whole(int from_ms, int to_ms, const std::string& what) const {
    ASSERT_GE(recorded.size(), static_cast<size_t>(to_ms)) << what;
    for (int i = from_ms; i < to_ms; ++i)
      ASSERT_EQ(recorded[static_cast<size_t>(i)], static_cast<float>(i)) << what << ": at " << i << " ms";
  }
  // Every sound of the clock monitor is where it was heard.
  void expect_clock_in_place(const std::string& what) const {
    size_t heard = 0;
    for (size_t i = 0; i < recorded.size(); ++i) {
      if (recorded[i] == 0.0f) continue;
      ++heard;
      ASSERT_EQ(recorded[i], static_cast<float>(i)) << what << ": the sound heard at " << recorded[i]
                                                    << " ms is at " << i << " ms";
    }
    EXPECT_GT(heard, 0u) << what;
  }

  MonitorMix mix{1, 1000, milliseconds(100), milliseconds(100)};
  std::vector<float> recorded;
};

TEST_F(MixTest, MonitorsThatDeliverTogetherAreSummedInTime) {
  const size_t a = mix.open(true, at(0));
  const size_t b = mix.open(true, at(0));
  // a in 20 ms pieces, b in 40 ms pieces: the mix waits for b, never
  // stretching a's time.
  for (int t = 20; t <= 400; t += 20) {
    deliver(a, t - 20, t, t, false);
    if (t % 40 == 0) deliver(b, t - 40, t, t, true);
  }
  EXPECT_EQ(recorded.size(), 400u);
  expect_clock_in_place("b");
}

// The loop that reads the monitors is served 60 ms late for a while (a busy
// machine), and one monitor's pieces come later than the other's: what the
// mix passes on is timed where it was played, never by when it went out.
TEST_F(MixTest, WhatGoesOutIsTimedWhereItWasPlayed) {
  const size_t a = mix.open(true, at(0));
  const size_t b = mix.open(true, at(0));
  for (int t = 20; t <= 1000; t += 20) {
    const int late = t > 200 && t <= 800 ? 60 : 0;
    deliver(a, t - 20, t, t + late, true);
    if (t % 40 == 0) deliver(b, t - 40, t, t + late + 10, false);
    EXPECT_EQ(mix.passed_until(), at(static_cast<int>(recorded.size()))) << "at " << t << " ms";
  }
  EXPECT_EQ(recorded.size(), 1000u);
  expect_clock_whole(0, 1000, "a");
}

// The server removes the output being recorded and the next one starts a
// moment later (a fallback output giving way to the real one): the time in
// between is silence, and what the new one hears stays at its time.
TEST_F(MixTest, AnOutputThatTakesOverAfterAPauseKeepsItsTime) {
  const size_t first = mix.open(true, at(0));
  for (int t = 20; t <= 100; t += 20) deliver(first, t - 20, t, t, false);
  mix.close(first);
  take(110);
  const size_t next = mix.open(true, at(240));
  for (int t = 260; t <= 400; t += 20) deliver(next, t - 20, t, t, true);
  EXPECT_EQ(recorded.size(), 400u);
  expect_clock_in_place("the next output");
}

TEST_F(MixTest, AMonitorThatDelaysOrPausesStaysAtItsTime) {
  struct Case {
    const char* name;
    int quiet_from;
    int back_at;
    bool late;  // it comes back with everything it heard meanwhile; otherwise from then on
  };
  const Case cases[] = {
      {"late by 300 ms on a loaded machine", 100, 400, true},
      {"late by 60 ms, within the wait", 100, 160, true},
      {"an output idle for a second", 100, 1100, false},
      {"a new output joining the mix", 0, 200, false},
  };
  for (const Case& c : cases) {
    recorded.clear();
    mix.flush();
    const size_t steady = mix.open(true, at(0));
    const size_t other = mix.open(true, at(0));
    for (int t = 20; t <= 1600; t += 20) {
      deliver(steady, t - 20, t, t, false);
      if (t <= c.quiet_from || t > c.back_at) deliver(other, t - 20, t, t, true);
      if (t == c.back_at) deliver(other, c.late ? c.quiet_from : t - 20, t, t, true);
    }
    EXPECT_EQ(recorded.size(), 1600u) << c.name;
    expect_clock_in_place(c.name);
    // What it hears after coming back is all there.
    EXPECT_EQ(recorded[1500], 1500.0f) << c.name;
  }
}

// An output on a faster clock runs ahead of the others: the mix keeps the
// others' time and that output at most the wait ahead.
TEST_F(MixTest, AnOutputOnAFasterClockLosesItsOldestFrames) {
  const size_t a = mix.open(true, at(0));
  const size_t fast = mix.open(true, at(0));
  std::vector<float> piece(22, 1.0f);
  for (int t = 20; t <= 4000; t += 20) {
    deliver(a, t - 20, t, t, false);
    mix.deliver(fast, piece, 0, at(t));
    take(t);
  }
  EXPECT_EQ(recorded.size(), 4000u);
  EXPECT_LE(mix.flush().size(), 100u);  // the fast output's frames held: the wait, no more
}

// The sound server stalls every monitor at once for half a second (a loaded
// machine, its graph rebuilt as an output comes or goes), then hands over
// each one's backlog in its usual pieces, one monitor after another. Each
// backlog is summed in its place: the stall adds no time and takes none.
TEST_F(MixTest, AStallOfEveryMonitorKeepsEachBacklogInPlace) {
  const size_t first = mix.open(true, at(0));
  const size_t clock = mix.open(true, at(0));
  const size_t last = mix.open(true, at(0));
  auto all = [&](int t) {
    deliver(first, t - 20, t, t, false);
    deliver(clock, t - 20, t, t, true);
    deliver(last, t - 20, t, t, false);
  };
  for (int t = 20; t <= 200; t += 20) all(t);
  take(450);  // an output came meanwhile: the mix is asked with nothing new
  for (size_t id : {first, clock, last})
    for (int t = 220; t <= 700; t += 20) deliver(id, t - 20, t, 700, id == clock);
  for (int t = 720; t <= 1600; t += 20) all(t);
  EXPECT_EQ(recorded.size(), 1600u);
  expect_clock_whole(20, 1600, "after the stall");  // from its second piece: the mix began with the first monitor
}

// A loaded server keeps one monitor waiting alone for 0.6 s while it serves
// the others, then hands over its backlog in its usual pieces: with a wait
// longer than that, the backlog of a monitor that plays sound is summed in
// its place. An idle output's monitor kept waiting so holds the others back
// no longer than `behind`.
TEST_F(MixTest, AMonitorKeptWaitingAloneKeepsItsBacklog) {
  mix = MonitorMix{1, 1000, milliseconds(1000), milliseconds(200)};
  const size_t idle = mix.open(true, at(0));
  const size_t clock = mix.open(true, at(0));
  for (int t = 20; t <= 2400; t += 20) {
    if (t <= 1000 || t > 1600) deliver(idle, t - 20, t, t, false);
    if (t <= 200 || t > 800) deliver(clock, t - 20, t, t, true);
    if (t == 800) {
      for (int piece = 220; piece <= 800; piece += 20) deliver(clock, piece - 20, piece, 800, true);
    }
    if (t == 1400) {
      EXPECT_GE(recorded.size(), 1400u - 200u - 20u) << "held back by the idle monitor";
    }
  }
  EXPECT_EQ(recorded.size(), 2400u);
  expect_clock_whole(20, 2400, "after the lone stalls");
}

// A monitor whose server skips cycles for it alone: it goes on delivering
// what it hears now after each short quiet, falling behind the others. Once
// it holds them back by more than `behind` it is placed by its arrival,
// however long the mix waits for a monitor that sends nothing; the others
// lose nothing and the mix keeps the time.
TEST_F(MixTest, AMonitorThatKeepsLosingTimeHoldsTheOthersBackNoMore) {
  for (const int wait : {100, 1000}) {
    recorded.clear();
    mix = MonitorMix{1, 1000, milliseconds(wait), milliseconds(100)};
    const size_t clock = mix.open(true, at(0));
    const size_t lossy = mix.open(true, at(0));
    for (int t = 20; t <= 2000; t += 20) {
      deliver(clock, t - 20, t, t, true);
      if (t % 200 != 0 && t % 200 != 20) deliver(lossy, t - 20, t, t, false);  // 40 ms lost in every 200
    }
    take(2000);
    EXPECT_GE(recorded.size(), 2000u - 100u) << "held back by more than `behind`; wait " << wait;
    expect_clock_whole(1, static_cast<int>(recorded.size()), "beside the lossy monitor; wait " + std::to_string(wait));
  }
}

// An output on a clock 0.5 % slower than the recording's, beside one on the
// recording's clock, for a minute: its sound keeps its time on its own track
// (now and then a frame repeated; none dropped, no hole) and it never holds
// the mix back.
TEST_F(MixTest, AnOutputOnASlowerClockKeepsItsTimeAndHoldsNothing) {
  mix = MonitorMix{1, 1000, milliseconds(1000), milliseconds(200)};  // the app's waits
  const size_t steady = mix.open(true, at(0));
  const size_t slow = mix.open(true, at(0));
  float heard = 0;  // the slow output's values count its frames
  int held_most = 0;
  for (int t = 20; t <= 60'000; t += 20) {
    deliver(steady, t - 20, t, t, false);
    std::vector<float> piece(t % 200 == 0 ? 19 : 20);  // 199 frames in 200 ms
    for (float& v : piece) v = ++heard;
    mix.deliver(slow, piece, 0, at(t));
    take(t);
    held_most = std::max(held_most, t - static_cast<int>(recorded.size()));
  }
  EXPECT_LE(held_most, 40) << "the slow output held the mix back";
  size_t first = 0;
  while (first < recorded.size() && recorded[first] == 0.0f) ++first;
  ASSERT_LT(first, 100u);
  for (size_t i = first + 1; i < recorded.size(); ++i) {
    const float step = recorded[i] - recorded[i - 1];
    ASSERT_TRUE(step == 0.0f || step == 1.0f) << "a hole or a drop at " << i << " ms: " << recorded[i - 1] << " → "
                                              << recorded[i];
    // Its frame n was heard at n × 200 / 199 ms.
    ASSERT_NEAR(static_cast<double>(i), recorded[i] * 200.0 / 199.0, 50.0) << "out of its time";
  }
}

// On a server that loses the time it does not serve a client in, beside a
// monitor served on time: one that lost time has silence where it lost it,
// and what it heard after that stays at its time; one that was only served
// late (its backlog comes whole, at once or bit by bit), or a little early or
// late as a loaded server's delivery varies, has no hole at all.
// The mix waits no longer than `behind` for a catch-up.
TEST_F(MixTest, OnAServerThatLosesTimeOnlyTimeNeverCaughtUpIsSilence) {
  struct Piece {
    int from;     // what it heard from here, for 20 ms
    int arrives;  // -1: never
  };
  struct Case {
    const char* name;
    // When each 20 ms piece comes, by where it begins.
    std::function<int(int from)> arrives;
  };
  const Case cases[] = {
      {"40 ms lost", [](int from) { return from == 500 || from == 520 ? -1 : from + 20; }},
      {"20 ms lost in every 200", [](int from) { return from % 200 == 100 ? -1 : from + 20; }},
      {"served 100 ms late", [](int from) { return from >= 500 && from < 580 ? 600 : from + 20; }},
      {"served 100 ms late, its backlog bit by bit",
       [](int from) { return from >= 500 && from < 600 ? 600 + (from - 500) / 4 : from + 20; }},
      {"60 ms lost, then served 140 ms late",
       [](int from) { return from >= 500 && from < 560 ? -1 : from >= 560 && from < 680 ? 700 : from + 20; }},
      {"served up to 2 ms early or late",
       [](int from) {
         constexpr int kVaries[] = {0, -2, 1, -1, 2, 0, 2, -2, -1, 0};
         return from + 20 + kVaries[from / 20 % 10];
       }},
  };
  for (const Case& c : cases) {
    recorded.clear();
    mix = MonitorMix{1, 1000, milliseconds(1000), milliseconds(200), Lateness::Loss};
    const size_t steady = mix.open(true, at(0));
    const size_t clock = mix.open(true, at(0));
    std::vector<Piece> pieces;
    for (int from = 0; from < 1600; from += 20) pieces.push_back({from, c.arrives(from)});
    std::stable_sort(pieces.begin(), pieces.end(), [](const Piece& x, const Piece& y) { return x.arrives < y.arrives; });
    size_t next = 0;
    for (int t = 20; t <= 1600; t += 20) {
      deliver(steady, t - 20, t, t, false);
      for (; next < pieces.size() && pieces[next].arrives <= t; ++next)
        if (pieces[next].arrives >= 0) deliver(clock, pieces[next].from, pieces[next].from + 20, pieces[next].arrives, true);
    }
    take(1600);
    EXPECT_GE(recorded.size(), 1600u - 200u - 20u) << c.name << ": held back longer than `behind`";
    for (int ms = 20; ms < static_cast<int>(recorded.size()); ++ms) {
      const bool lost = c.arrives(ms / 20 * 20) < 0;
      ASSERT_EQ(recorded[static_cast<size_t>(ms)], lost ? 0.0f : static_cast<float>(ms))
          << c.name << ": at " << ms << " ms, " << (lost ? "lost" : "heard");
    }
  }
}

// The app is held for 3 s while two outputs play, one of them idle: each
// monitor's stream then holds what it reads until it has placed the gap,
// the idle one for a moment, the other until answers that come 2.5 s after
// the resume (a loaded machine). Meanwhile the idle one delivers at real
// time; the other's backlog, with the time its server lost as a hole, then
// keeps its place, however long it was held, on either kind of server.
TEST_F(MixTest, TwoMonitorsCatchingUpAfterAHoldKeepTheirPlaces) {
  struct Case {
    const char* name;
    Lateness lateness;
    int lost_from;  // the server lost what it heard from here until 3000 ms (3000: nothing)
  };
  const Case cases[] = {
      {"kept whole", Lateness::Delay, 3000},
      {"1.8 s lost", Lateness::Delay, 1200},
      {"kept whole, on a server that loses time", Lateness::Loss, 3000},
      {"1.8 s lost, on a server that loses time", Lateness::Loss, 1200},
  };
  for (const Case& c : cases) {
    recorded.clear();
    mix = MonitorMix{1, 1000, milliseconds(1000), milliseconds(200), c.lateness};  // the app's waits
    const size_t idle = mix.open(true, at(0));
    const size_t clock = mix.open(true, at(0));
    for (int t = 20; t <= 200; t += 20) {
      deliver(idle, t - 20, t, t, false);
      deliver(clock, t - 20, t, t, true);
    }
    // Held from 200 to 3200 ms: the idle one hands on its backlog at once.
    mix.hold(clock, true, at(3200));
    deliver(idle, 200, 3200, 3200, false);
    for (int t = 3220; t <= 5700; t += 20) deliver(idle, t - 20, t, t, false);
    // The other's answers came: what it held goes on, the lost time as a hole.
    mix.hold(clock, false, at(5700));
    deliver(clock, 200, c.lost_from, 5700, true);
    if (c.lost_from < 3000) {
      mix.deliver(clock, {}, static_cast<size_t>(3000 - c.lost_from), at(5700));
      deliver(clock, 3000, 5700, 5700, true);
    } else {
      deliver(clock, 3000, 5700, 5700, true);
    }
    for (int t = 5720; t <= 7000; t += 20) {
      deliver(idle, t - 20, t, t, false);
      deliver(clock, t - 20, t, t, true);
    }
    take(7000);
    ASSERT_GE(recorded.size(), 6500u) << c.name;
    for (int ms = 20; ms < static_cast<int>(recorded.size()); ++ms) {
      const bool lost = ms >= c.lost_from && ms < 3000;
      ASSERT_EQ(recorded[static_cast<size_t>(ms)], lost ? 0.0f : static_cast<float>(ms))
          << c.name << ": at " << ms << " ms, " << (lost ? "lost" : "heard");
    }
  }
}

TEST_F(MixTest, WhatClosedMonitorsDeliveredGoesOut) {
  const size_t a = mix.open(true, at(0));
  const size_t b = mix.open(true, at(0));
  for (int t = 20; t <= 40; t += 20) {
    deliver(a, t - 20, t, t, false);
    deliver(b, t - 20, t, t, true);
  }
  deliver(a, 40, 60, 60, false);  // waits for b
  EXPECT_EQ(recorded.size(), 40u);
  mix.close(a);
  mix.close(b);
  take(61);
  EXPECT_EQ(recorded.size(), 60u);
  EXPECT_TRUE(mix.take(at(62)).empty());
  EXPECT_TRUE(mix.flush().empty());
}

TEST_F(MixTest, AMonitorOutOfTheMixAddsNothingAndRejoinsAtThePresent) {
  const size_t c = mix.open(true, at(0));
  const size_t d = mix.open(false, at(0));
  for (int t = 20; t <= 400; t += 20) {
    deliver(c, t - 20, t, t, false);
    deliver(d, t - 20, t, t, true);
    if (t == 200) mix.set_mixed(d, true);
  }
  ASSERT_EQ(recorded.size(), 400u);
  for (size_t i = 0; i < 200; ++i) ASSERT_EQ(recorded[i], 0.0f) << i;
  expect_clock_in_place("rejoined");
  EXPECT_EQ(recorded[399], 399.0f);
}

// A program passes the speakers on to a headset, 60 ms later; from 200 ms
// the speakers are left out, heard there (as the comparison of their sound
// shows it: up to 360 ms before the newest that both delivered). The
// program then stops passing them on at 1,000 ms, i.e. with what the
// speakers played from 940 ms. Every frame of the speakers is in the mix
// once: through the headset up to 940 ms, at its own place from then on,
// however late the comparison finds their sound missing there. (Dropped
// as they came while left out, the frames up to that finding were lost.)
TEST_F(MixTest, SpeakersNoLongerPassedOnAreMixedAgainFromWhereTheirSoundWentMissing) {
  struct Case {
    const char* name;
    int passed_until_ms;           // the headset holds their sound until then
    std::optional<int> mixed_ms;   // when the comparison finds it missing there
  };
  const std::vector<Case> cases = {
      // Muted or killed: the comparison finds it missing after 90 ms of it.
      {"the program stops passing it on", 1000, 1000 + 60 + 90},
      // Another sound there hides it for a while: still within the mix's
      // wait.
      {"found missing 0.6 s later", 1000, 1600},
      {"still passed on at the stop", 2000, std::nullopt},
  };
  constexpr int kDelay = 60;
  constexpr int kLeftOut = 200;
  constexpr int kShown = kDelay + 300;  // how far the comparison's finding trails what both delivered
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mix = MonitorMix{1, 1000, milliseconds(1000), milliseconds(200)};
    recorded.clear();
    const size_t speakers = mix.open(true, at(0));
    const size_t headset = mix.open(true, at(0));
    // The speakers' sound at each millisecond is that millisecond; the
    // headset's copy is told apart by its 100,000 more.
    auto copy = [&](int ms) {
      return ms >= kDelay && ms < c.passed_until_ms ? 100'000.0f + static_cast<float>(ms - kDelay) : 0.0f;
    };
    bool heard = false;
    for (int t = 20; t <= 2000; t += 20) {
      std::vector<float> own(20);
      std::iota(own.begin(), own.end(), static_cast<float>(t - 20));
      mix.deliver(speakers, own, 0, at(t));
      std::vector<float> values;
      for (int ms = t - 20; ms < t; ++ms) values.push_back(copy(ms));
      mix.deliver(headset, values, 0, at(t));
      // The comparison never says heard where the headset no longer holds
      // it, and where it finds it missing says from where on.
      const int missing_ms = c.passed_until_ms - kDelay;
      if (t >= kLeftOut && !(c.mixed_ms && t >= *c.mixed_ms)) {
        heard = true;
        mix.heard_elsewhere(speakers, at(std::min(t - kShown, missing_ms)));
      } else if (heard) {
        heard = false;
        mix.heard_no_longer(speakers, at(missing_ms));
      }
      take(t);
    }
    const auto rest = mix.flush();
    recorded.insert(recorded.end(), rest.begin(), rest.end());
    ASSERT_EQ(recorded.size(), 2000u);
    for (int ms = 0; ms < 2000; ++ms) {
      const float speakers_part = recorded[static_cast<size_t>(ms)] - copy(ms);
      // Before it was left out the mix had passed it on (up to the piece
      // that came with the finding); through the headset while that holds
      // their sound.
      const bool own = ms < kLeftOut - 20 || (c.mixed_ms && ms >= c.passed_until_ms - kDelay);
      ASSERT_EQ(speakers_part, own ? static_cast<float>(ms) : 0.0f) << "at " << ms << " ms";
    }
  }
}

// A program muted and un-muted passes the speakers on again at the delay
// measured before: while they are mixed, their frames are held by the
// reach of a finding at that delay, so that the first sound passed on again
// is dropped when the finding comes, not mixed twice.
TEST_F(MixTest, SpeakersPassedOnAgainAtAKnownDelayAreNotMixedTwice) {
  constexpr int kLeftOut = 600;  // the first finding: no delay known, no hold
  for (const int delay : {60, 355}) {
    SCOPED_TRACE(std::to_string(delay) + " ms later");
    mix = MonitorMix{1, 1000, milliseconds(1000), milliseconds(200)};
    recorded.clear();
    const size_t speakers = mix.open(true, at(0));
    const size_t headset = mix.open(true, at(0));
    // Beeps of 150 ms every 500 ms, each millisecond's value that
    // millisecond; passed on but from 1 s to 2 s (muted), the headset's copy
    // told apart by its 100,000 more.
    auto own = [](int ms) { return ms % 500 >= 300 && ms % 500 < 450 ? static_cast<float>(ms) : 0.0f; };
    auto passed = [](int ms) { return ms < 1000 || ms >= 2000; };
    auto copy = [&](int ms) {
      const int played = ms - delay;
      return played >= 0 && passed(played) && own(played) != 0 ? 100'000.0f + own(played) : 0.0f;
    };
    const int missing_at = 1300 + delay + 90;  // the comparison finds the beep of 1.3 s missing
    const int again_at = 2450 + delay + 60;    // … and that of 2.3 s passed on again, whole
    const int shown = delay + 300;             // how far a finding trails what both delivered
    const auto reach = milliseconds(delay + 400);
    for (int t = 20; t <= 3500; t += 20) {
      std::vector<float> values;
      for (int ms = t - 20; ms < t; ++ms) values.push_back(own(ms));
      mix.deliver(speakers, values, 0, at(t));
      values.clear();
      for (int ms = t - 20; ms < t; ++ms) values.push_back(copy(ms));
      mix.deliver(headset, values, 0, at(t));
      if (t >= kLeftOut && t < missing_at) {
        mix.heard_elsewhere(speakers, at(t - shown));
      } else if (t >= missing_at && t < again_at) {
        if (t - 20 < missing_at) mix.heard_no_longer(speakers, at(1000));
        mix.may_be_heard(speakers, reach);
      } else if (t >= again_at) {
        // Shown heard from the start of the check that found it again.
        mix.may_be_heard(speakers, std::nullopt);
        mix.heard_elsewhere(speakers, at(std::max(t - shown, again_at - shown - 50)));
      }
      take(t);
    }
    const auto rest = mix.flush();
    recorded.insert(recorded.end(), rest.begin(), rest.end());
    ASSERT_EQ(recorded.size(), 3500u);
    for (int ms = 0; ms < 3500; ++ms) {
      const float speakers_part = recorded[static_cast<size_t>(ms)] - copy(ms);
      // In the mix where the headset does not hold them: before the first
      // finding, and while muted.
      const bool mixed = ms < kLeftOut - 20 || !passed(ms);
      ASSERT_EQ(speakers_part, mixed ? own(ms) : 0.0f) << "at " << ms << " ms";
    }
  }
}

}  // namespace
}  // namespace sorvalen::platform
