// The silence and call-end auto-stops, their countdowns in the status, keep
// recording, call detection's decisions and the participant watcher. The
// watcher loops run on the test's thread with a pause that moves a manual
// clock: no test waits for a timer.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <thread>

#include "base/diag.h"
#include "recording/call_end.h"
#include "recording/control.h"
#include "recording/detect.h"
#include "recording/silence.h"
#include "recording/teams_watch.h"
#include "store/transcript.h"
#include "unit/recording/recording_fixture.h"

namespace sorvalen::recording {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// Steady time moves only through advance, while wall time stands still, so a test can cover an
// hour of recording at once. The mutex lets code on other threads read the time while a test moves
// it.
class ManualClock final : public base::Clock {
 public:
  std::chrono::system_clock::time_point wall_now() const override { return testing::march_14_0930(); }
  Steady::time_point steady_now() const override {
    std::lock_guard lock(m_mutex);
    return m_now;
  }
  void advance(Steady::duration d) {
    std::lock_guard lock(m_mutex);
    m_now += d;
  }

 private:
  mutable std::mutex m_mutex;
  // Starts well away from zero, so a default-constructed time point cannot be mistaken for the
  // present.
  Steady::time_point m_now{std::chrono::hours(1000)};
};

// Loud 480-sample frames (RMS 3000) and silent ones.
std::vector<int16_t> pcm(size_t loud_frames, size_t quiet_frames, size_t extra_loud_samples = 0) {
  std::vector<int16_t> out;
  // Alternating signs of equal size make the RMS equal to the amplitude. The extra samples follow
  // the loud frames directly; 479 of them stay one short of another frame.
  for (size_t i = 0; i < loud_frames * 480 + extra_loud_samples; ++i) out.push_back(i % 2 ? 3000 : -3000);
  out.resize(out.size() + quiet_frames * 480, 0);
  return out;
}

// A steady tone of RMS `level`.
std::vector<int16_t> tone(size_t frames, int16_t level) {
  std::vector<int16_t> out(frames * 480);
  // Negating an int16_t yields an int, so the result is cast back to keep both branches the same
  // type.
  for (size_t i = 0; i < out.size(); ++i) out[i] = i % 2 ? level : static_cast<int16_t>(-level);
  return out;
}

void write_wav(const std::filesystem::path& path, const std::vector<int16_t>& samples) {
  std::filesystem::create_directories(path.parent_path());
  // The temporary stream closes at the end of the statement, so a reader opened next sees the
  // complete file. Old content is replaced, so a growing recording has to be written again from
  // its beginning.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << testing::wav_bytes(testing::WavSpec{}, testing::pcm16_bytes(samples));
}

// Collects diagnostic lines for as long as it lives. The sink is global and the destructor clears
// it without restoring an earlier one, so two of these must not overlap.
class DiagLines {
 public:
  DiagLines() {
    // The sink keeps a pointer to this object, which is why the destructor has to remove it before
    // the members go.
    diag::set_sink([this](std::string_view line) {
      std::lock_guard lock(m_mutex);
      m_lines.emplace_back(line);
    });
  }
  ~DiagLines() { diag::set_sink(nullptr); }
  // Returns copies in the order written, so the result remains valid while further lines arrive.
  std::vector<std::string> starting(std::string_view prefix) {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> out;
    for (const auto& l : m_lines)
      if (l.starts_with(prefix)) out.push_back(l);
    return out;
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_lines;
};

// ---- the speech test ----

TEST(SilenceScan, SpeechNeedsMoreThanFifteenSpeechFramesOfWholeFrames) {
  struct Case {
    const char* what;
    std::vector<int16_t> samples;
    float floor;
    size_t speech_frames;
  };
  // Speech must exceed three times the floor as well as an absolute threshold. RMS 1000 over a
  // floor of 340 fails, since 3 × 340 = 1020. Over 250 it passes, and 40 frames raise that floor
  // only to about 260, so all 40 count.
  const Case cases[] = {
      {"15 loud frames", pcm(15, 10), 250.0f, 15},
      {"16 loud frames", pcm(16, 10), 250.0f, 16},
      {"a short loud tail is dropped", pcm(15, 0, 479), 250.0f, 15},
      {"silence", pcm(0, 50), 250.0f, 0},
      {"a hum below the absolute threshold", tone(40, 240), 250.0f, 0},
      {"a hum under three times a risen floor", tone(40, 1000), 340.0f, 0},
      {"the same hum over a fresh floor", tone(40, 1000), 250.0f, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // count_speech_frames updates the floor in place, so each row works on its own copy.
    float floor = c.floor;
    EXPECT_EQ(silence::count_speech_frames(c.samples, floor), c.speech_frames);
  }
  // The floor rises by 0.1 % a frame under a steady hum, so a hum stops
  // counting as speech once the floor reaches a third of it.
  float floor = 250.0f;
  // From 250 the floor needs about 288 steps of 0.1 % to reach 333.3, a third of 1000. Roughly
  // that many of the 400 frames count, hence the limit of 300.
  EXPECT_LT(silence::count_speech_frames(tone(400, 1000), floor), 300u);
  EXPECT_GT(floor, 333.0f);
  float quiet = 250.0f;
  silence::count_speech_frames(pcm(0, 10), quiet);
  // In silence the floor drops much faster than it rises: ten frames take it below 202.5.
  EXPECT_LT(quiet, 250.0f * 0.9f * 0.9f);
}

class SilenceScanFiles : public testing::HomeTest {
 protected:
  // The initialisers run after the HomeTest base is constructed. They only build paths; the folder
  // is made when a test writes to it.
  std::filesystem::path voce = paths::recordings_dir() / "x_voce.wav";
  std::filesystem::path outros = paths::recordings_dir() / "x_outros.wav";
};

TEST_F(SilenceScanFiles, EveryChannelIsReadAndItsFloorKeptBetweenScans) {
  write_wav(voce, pcm(0, 100));
  write_wav(outros, pcm(16, 10));
  std::vector<transcribe::LiveWavReader> readers;
  readers.emplace_back(voce);
  readers.emplace_back(outros);
  // The readers are moved in and handed back in the result, each with its position and noise
  // floor. The next scan must be given the returned ones, or it would start over.
  auto scan = silence::scan_for_speech(std::move(readers));
  EXPECT_EQ(scan.heard, silence::Heard::Speech);
  ASSERT_EQ(scan.readers.size(), 2u);
  EXPECT_LT(scan.readers[0].noise_floor, 1.0f);  // the silent channel was read too

  // Nothing new: silence. A hum that was speech over a fresh floor is not,
  // once the floor has risen in earlier scans.
  scan = silence::scan_for_speech(std::move(scan.readers));
  EXPECT_EQ(scan.heard, silence::Heard::Silence);
  // With this floor the hum of RMS 1000 stays under 3 × 340 = 1020. Over a fresh floor of 250 the
  // same 40 frames would be speech.
  scan.readers[1].noise_floor = 340.0f;
  // The first 26 frames are repeated unchanged because the reader has already passed them; only
  // the hum after them is new to it.
  write_wav(outros, [&] {
    auto all = pcm(16, 10);
    auto hum = tone(40, 1000);
    all.insert(all.end(), hum.begin(), hum.end());
    return all;
  }());
  scan = silence::scan_for_speech(std::move(scan.readers));
  EXPECT_EQ(scan.heard, silence::Heard::Silence);
}

TEST_F(SilenceScanFiles, AFailedReadIsUnknownNeverSilence) {
  DiagLines lines;
  std::filesystem::create_directories(voce.parent_path());
  // A hundred bytes without a WAV header make this channel unreadable. The other one holds plain
  // silence, so on its own it would have given Silence.
  std::ofstream(voce, std::ios::binary) << std::string(100, 'x');
  write_wav(outros, pcm(0, 10));
  std::vector<transcribe::LiveWavReader> readers;
  readers.emplace_back(voce);
  readers.emplace_back(outros);
  auto scan = silence::scan_for_speech(std::move(readers));
  EXPECT_EQ(scan.heard, silence::Heard::Unknown);
  EXPECT_EQ(lines.starting("[silence] arquivo não é WAV").size(), 1u);
  // Speech on the readable channel still counts.
  write_wav(outros, [] {
    // The ten silent frames are already read, so the 16 loud ones after them are what the next
    // scan hears.
    auto all = pcm(0, 10);
    auto loud = pcm(16, 0);
    all.insert(all.end(), loud.begin(), loud.end());
    return all;
  }());
  scan = silence::scan_for_speech(std::move(scan.readers));
  // Speech on one channel outranks the failed read on the other; Unknown is the answer only when
  // no speech was found.
  EXPECT_EQ(scan.heard, silence::Heard::Speech);
}

// ---- watcher runs on a manual clock ----

class AutoStopTest : public testing::HomeTest {
 protected:
  // Replaces the global clock and emitter and the manager's hooks, so starting a recording
  // launches no watcher thread. A test starts a recording, sets on_tick, then calls the stored
  // loop itself; the loop returns when its recording ends, so the script in on_tick or the watcher
  // must end it.
  AutoStopTest() {
    base::set_clock(clock);
    events::set_emitter([](std::string_view, const nlohmann::json&, events::Target) {});
    UI_ENGLISH = false;
    (void)paths::create_dirs(paths::notes_dir());
    capture->samples = 0;  // header-only channel WAVs: silence
    // Stores the loop under its name without running it. A later recording that starts the same
    // watcher replaces the entry.
    manager->hooks.spawn = [this](std::string name, std::function<void()> loop) {
      loops[name] = std::move(loop);
    };
    // The detection flags are set by the tests directly; the callback only counts how often
    // detection was asked to start.
    manager->hooks.detection = {&window, &mic, [this] { ++ensures; }};
    // Time moves before on_tick runs, so the status read there and the watcher's next look see the
    // same moment. What on_tick changes is therefore visible to that look.
    manager->hooks.pause = [this](Steady::duration d) {
      clock->advance(d);
      elapsed += d;
      if (on_tick) on_tick(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
    };
  }
  ~AutoStopTest() override {
    // The emitter and clock are global and would otherwise outlast the test that installed them.
    events::set_emitter(nullptr);
    base::set_clock(nullptr);
  }

  // Returns the new recording's id, or an empty string after recording a test failure.
  std::string start(const char* config_json) {
    config::Config config(json::Value::parse(config_json));
    auto started = commands::begin_recording(config, *manager);
    // The error text is evaluated only if the expectation fails, so a successful start never asks
    // for an error it does not have.
    EXPECT_TRUE(started) << started.error();
    return started ? started->record.id : std::string();
  }
  RecordingStatus status() { return commands::status_snapshot(*manager); }
  bool recording() {
    std::lock_guard lock(manager->mutex);
    return manager->active.has_value();
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<testing::FakeCapture> capture = std::make_shared<testing::FakeCapture>();
  // Declared after capture because its initialiser passes capture on; members are initialised in
  // declaration order.
  std::shared_ptr<SessionManager> manager =
      std::make_shared<SessionManager>(std::make_shared<worker::WorkerQueue>(), capture);
  std::map<std::string, std::function<void()>> loops;
  std::atomic<bool> window{false}, mic{false};
  int ensures = 0;
  // Kept apart from the clock so that a test can reset it and count from zero for a second loop,
  // while steady time goes on forward.
  Steady::duration elapsed{};
  std::function<void(int64_t)> on_tick;  // seconds since the start, before each tick
};

TEST_F(AutoStopTest, SilenceCountsDownAfterTheThresholdAndStopsAtSevenMinutes) {
  const std::string id = start(R"({"recording":{"auto_stop_on_call_end":false}})");
  // Call-end stopping is switched off in the configuration, so the silence watcher is the only
  // loop stored.
  ASSERT_EQ(loops.size(), 1u);
  ASSERT_TRUE(loops.count("silence-watch"));
  std::map<int64_t, std::optional<uint64_t>> seen;
  int64_t stopped_at = -1;
  on_tick = [&](int64_t t) {
    seen[t] = status().silence_stop_in;
    if (!recording() && stopped_at < 0) stopped_at = t;
  };
  // Runs on this thread and returns once the watcher has stopped the recording. The countdown
  // appears at 300 s with 120 s left and reaches zero at 420 s.
  loops["silence-watch"]();

  EXPECT_FALSE(recording());
  EXPECT_EQ(capture->stops(), 1);
  EXPECT_EQ(seen.rbegin()->first, 420);  // the tick at 420 s stopped it
  for (const auto& [t, left] : seen) {
    SCOPED_TRACE(t);
    if (t < 300) {
      EXPECT_FALSE(left);
    } else {
      ASSERT_TRUE(left);
      EXPECT_EQ(*left, static_cast<uint64_t>(420 - t));
    }
  }
  EXPECT_FALSE(status().silence_stop_in);
  EXPECT_EQ(session::load_record(id)->state, session::SessionState::Processing);
}

TEST_F(AutoStopTest, KeepDuringTheSilencePromptRestartsTheWholeThreshold) {
  start(R"({"recording":{"auto_stop_on_call_end":false,"silence_prompt_minutes":1}})");
  int64_t last = 0;
  on_tick = [&](int64_t t) {
    last = t;
    // The prompt comes after 60 s and the stop would follow at 180 s, so 80 s are left at 100 s.
    // Keeping starts a new 60 s from here: the countdown returns at 160 s with the full 120 s, and
    // the stop comes at 280 s.
    if (t == 100) {
      EXPECT_EQ(status().silence_stop_in, 80u);
      commands::keep_recording(*manager);
      // The countdown goes at once, without waiting for the watcher's next scan.
      EXPECT_FALSE(status().silence_stop_in);
    }
    if (t == 158) {
      EXPECT_FALSE(status().silence_stop_in);
    }
    if (t == 160) {
      EXPECT_EQ(status().silence_stop_in, 120u);
    }
  };
  loops["silence-watch"]();
  EXPECT_EQ(last, 280);
  EXPECT_FALSE(recording());
}

TEST_F(AutoStopTest, FailingReadsNeverStopTheRecording) {
  const std::string id = start(R"({"recording":{"auto_stop_on_call_end":false,"silence_prompt_minutes":1}})");
  // Both channel files are overwritten after the start, so the watcher finds data that is not WAV
  // on either side.
  std::ofstream(paths::recordings_dir() / (id + "_voce.wav"), std::ios::binary | std::ios::trunc)
      << std::string(100, 'x');
  std::ofstream(paths::recordings_dir() / (id + "_outros.wav"), std::ios::binary | std::ios::trunc)
      << std::string(100, 'x');
  DiagLines lines;
  on_tick = [&](int64_t t) {
    EXPECT_FALSE(status().silence_stop_in);
    // Silence would have stopped this recording at 180 s. Discarding it here is what lets the loop
    // end.
    if (t == 1000) {
      EXPECT_TRUE(recording());
      EXPECT_TRUE(commands::discard_recording(*manager));
    }
  };
  loops["silence-watch"]();
  EXPECT_EQ(capture->stops(), 1);  // the discard's, none from the watcher
  EXPECT_TRUE(lines.starting("[silence] sem fala").empty());
}

TEST_F(AutoStopTest, AWatcherThatEndsWithoutStoppingTakesItsCountdownAlong) {
  start(R"({"recording":{"auto_stop_on_call_end":false,"silence_prompt_minutes":1}})");
  // Keeps the shared state alive for the direct call to watch below; the manager is expected to
  // drop its own pointer.
  auto state = manager->silence;
  ASSERT_TRUE(state);
  DiagLines lines;
  // Moves the clock past 60 s + 120 s without any watcher running, so the countdown stands at
  // zero.
  clock->advance(200s);
  EXPECT_EQ(status().silence_stop_in, 0u);
  // The scan function is replaced by one that throws. The watcher has to log the message and
  // withdraw its countdown without treating the error as silence.
  silence::watch(manager, manager->active->id, {}, state, 60s, manager->hooks.pause,
                 [](std::vector<transcribe::LiveWavReader>) -> silence::Scan { throw std::runtime_error("pool parado"); });
  EXPECT_EQ(lines.starting("[silence] pool parado").size(), 1u);
  EXPECT_TRUE(recording());
  EXPECT_FALSE(status().silence_stop_in);  // not 0 for ever
  EXPECT_FALSE(manager->silence);
}

TEST_F(AutoStopTest, WatchersStartAfterThePublicationAndEndWhenTheRecordingEnds) {
  start("{}");
  ASSERT_EQ(loops.size(), 2u);
  EXPECT_TRUE(manager->teams_watch);
  int ticks = 0;
  on_tick = [&](int64_t t) {
    ++ticks;
    if (t == 10) {
      EXPECT_TRUE(commands::finish_recording(*manager));
    }
  };
  loops["call-end-watch"]();
  EXPECT_EQ(ticks, 10);  // looked at the published session every tick; the stop at 10 s ended it
  // The tenth look finds the recording gone before it asks for detection, so detection is asked
  // one time fewer than the loop ticks.
  EXPECT_EQ(ensures, 9);
  // Counting starts at zero again, so the stop scripted for 10 s is not reached in the second
  // loop.
  elapsed = {};
  ticks = 0;
  loops["silence-watch"]();  // the recording it was started for is gone
  EXPECT_EQ(ticks, 1);
  EXPECT_EQ(capture->stops(), 1);
}

// A watcher of recording A whose last look overtakes A's stop and B's start
// stops nothing: only the session it watches.
TEST_F(AutoStopTest, AWatcherOfAStoppedRecordingNeverStopsTheNextOne) {
  for (const std::string watcher : {"silence-watch", "call-end-watch"}) {
    SCOPED_TRACE(watcher);
    const std::string a = start(R"({"recording":{"silence_prompt_minutes":1}})");
    // These belong to A and are fetched before the swap, after which the manager holds B's state.
    auto silence_state = manager->silence;
    auto call_state = manager->call_end;
    auto keep = manager->keep;
    std::string b;
    // A is stopped by hand and B started just after the watcher's last look at A.
    auto swap = [&] {
      // The hook calling this can fire again after the swap, so only the first call may stop A and
      // start B.
      if (!b.empty()) return;
      ASSERT_TRUE(commands::finish_recording(*manager));
      // Both auto-stops are off for B, so it gets no watcher of its own and a stop of B could only
      // come from the one still holding A's id.
      b = start(R"({"recording":{"auto_stop_on_call_end":false,"silence_prompt_minutes":0}})");
    };
    // The fake capture counts stops across both rounds of the loop, so only the difference counts.
    const int stops_before = capture->stops();
    if (watcher == "silence-watch") {
      silence::watch(manager, a, {}, silence_state, 60s, manager->hooks.pause,
                     [&](std::vector<transcribe::LiveWavReader> readers) {
                       // The 60 s threshold and the 120 s countdown end at 180 s. Swapping inside
                       // the scan puts A's end and B's start between the watcher's last look and
                       // its stop.
                       if (elapsed >= 180s) swap();  // the scan that decides to stop
                       return silence::Scan{std::move(readers), silence::Heard::Silence};
                     });
    } else {
      window = true;
      // The watcher calls this function during its tick, which gives the test a place to act
      // between the look at the session and the decision.
      detect::Sources detection{&window, &mic, [&] {
                                  if (elapsed >= 60s) window = false;
                                  // The tick whose countdown has run out.
                                  bool due = false;
                                  {
                                    // The deadline is read under its mutex, and the lock is
                                    // released before swap calls into the manager.
                                    std::lock_guard lock(call_state->mutex);
                                    due = call_state->deadline && clock->steady_now() >= *call_state->deadline;
                                  }
                                  if (due) swap();
                                }};
      call_end::watch(manager, a, call_state, keep, detection, manager->hooks.pause);
    }
    ASSERT_FALSE(b.empty());
    EXPECT_TRUE(recording());
    EXPECT_EQ(manager->active->id, b);
    EXPECT_EQ(capture->stops(), stops_before + 1);  // the hand stop only
    // Ends B and resets the flag and the counter, so the second watcher starts from the same
    // conditions.
    ASSERT_TRUE(commands::finish_recording(*manager));
    window = false;
    elapsed = {};
  }
}

// ---- call end ----

TEST_F(AutoStopTest, ACallThatEndsAtOneMinuteCountsDownOnlyFromThreeMinutes) {
  start(R"({"recording":{"silence_prompt_minutes":0}})");
  // A prompt time of 0 switches the silence watcher off, leaving the call-end loop alone.
  ASSERT_EQ(loops.size(), 1u);
  std::map<int64_t, std::optional<uint64_t>> seen;
  on_tick = [&](int64_t t) {
    window = t < 60;
    // Read before the tick does its own work. The tick at 183 s sets the deadline to 193 s, so the
    // countdown first shows at 184 s, with 9 s left.
    seen[t] = status().call_end_stop_in;
    EXPECT_FALSE(status().call_active);  // recording: never offered
  };
  loops["call-end-watch"]();
  EXPECT_FALSE(recording());
  // Nothing counts during the first 180 s. Three seconds of inactivity and a countdown of ten then
  // give 193.
  EXPECT_EQ(seen.rbegin()->first, 193);
  for (const auto& [t, left] : seen) {
    SCOPED_TRACE(t);
    if (t <= 183) {
      EXPECT_FALSE(left);
    } else {
      EXPECT_EQ(left, static_cast<uint64_t>(193 - t));
    }
  }
}

TEST_F(AutoStopTest, KeepDuringTheCountdownClearsItUntilTheCallIsSeenAgain) {
  start(R"({"recording":{"silence_prompt_minutes":0}})");
  int64_t last = 0;
  on_tick = [&](int64_t t) {
    last = t;
    // The call is gone from 10 s, so the first countdown runs towards 193 s and has 3 s left at
    // 190 s. After keeping, the closed window alone starts nothing; the two seconds at 400 s make
    // it a call again.
    window = t < 10 || (t >= 400 && t < 402);
    if (t == 190) {
      EXPECT_EQ(status().call_end_stop_in, 3u);
      commands::keep_recording(*manager);
      EXPECT_FALSE(status().call_end_stop_in);
    }
    // At 405 s the status is still read before that tick sets the new deadline, but the stop
    // script no longer checks it from there.
    if (t > 190 && t < 405) {
      EXPECT_FALSE(status().call_end_stop_in) << t;
    }
  };
  loops["call-end-watch"]();
  EXPECT_EQ(last, 415);  // seen again at 400–401, inactive from 402: countdown at 405
}

TEST_F(AutoStopTest, ARecordingWithoutACallIsNeverStoppedByTheCallEndWatcher) {
  start(R"({"recording":{"silence_prompt_minutes":0}})");
  on_tick = [&](int64_t t) {
    EXPECT_FALSE(status().call_end_stop_in);
    // An hour without a call brings no countdown; the discard is needed to end the loop.
    if (t == 3600) commands::discard_recording(*manager);
  };
  loops["call-end-watch"]();
  EXPECT_EQ(capture->stops(), 1);
}

TEST(CallEndTracker, OnceTheMicrophoneIsSeenOnlyTheMicrophoneDecides) {
  const Steady::time_point t0{};
  struct Step {
    int t;
    bool mic;
    bool window;
    bool kept;
    bool countdown;  // a deadline is set after the tick
    bool stop;
  };
  // Each tick is given its time, so the gaps between rows need no ticks. Inactivity from 206 sets
  // a deadline at 209, which keeping removes. After the microphone returns at 301, inactivity from
  // 302 sets one at 305 for 315: the tick at 314 does not stop yet, the one at 315 does.
  const Step steps[] = {
      {1, true, true, false, false, false},     // in call, the microphone seen
      {200, true, false, false, false, false},  // window closed, microphone on: still in call
      {201, false, true, false, false, false},  // microphone released, window open: ended
      {203, false, true, false, false, false},
      {204, false, true, false, true, false},   // 3 whole seconds: countdown to 214
      {205, true, false, false, false, false},  // active again: cleared
      {206, false, false, false, false, false},
      {209, false, false, false, true, false},
      {210, false, false, true, false, false},  // kept: the call is forgotten
      {300, false, false, false, false, false},
      {301, true, false, false, false, false},
      {302, false, false, false, false, false},
      {305, false, false, false, true, false},
      {314, false, false, false, true, false},
      {315, false, false, false, true, true},
  };
  CallEndState state;
  call_end::Tracker tracker(t0);
  for (const Step& s : steps) {
    SCOPED_TRACE(s.t);
    const auto now = t0 + std::chrono::seconds(s.t);
    if (s.kept) {
      // The lock ends with this block, before tick is handed the same state.
      std::lock_guard lock(state.mutex);
      state.deadline.reset();  // as keep_recording does
    }
    EXPECT_EQ(tracker.tick(now, s.kept, s.mic, s.window, state), s.stop);
    std::lock_guard lock(state.mutex);
    EXPECT_EQ(state.deadline.has_value(), s.countdown);
  }
}

// ---- status and keep ----

TEST_F(AutoStopTest, StatusOffersACallOnlyWhileNothingRecords) {
  EXPECT_FALSE(status().call_active);
  EXPECT_EQ(ensures, 1);
  // Either signal is enough for an offer: first the microphone alone, then the window alone.
  mic = true;
  auto idle = status();
  EXPECT_TRUE(idle.call_active);
  EXPECT_EQ(idle.state, session::SessionState::Idle);
  EXPECT_FALSE(idle.silence_stop_in);
  EXPECT_FALSE(idle.call_end_stop_in);
  mic = false;
  window = true;
  EXPECT_TRUE(status().call_active);
  commands::keep_recording(*manager);  // nothing records: changes nothing

  ensures = 0;
  // The window flag is still set from above, so the recording itself is what suppresses the offer.
  start("{}");
  auto busy = status();
  EXPECT_FALSE(busy.call_active);
  EXPECT_EQ(ensures, 0);  // a snapshot while recording does not start detection
  EXPECT_EQ(busy.state, session::SessionState::Recording);
  // The three fields come last in the JSON, and an absent countdown is written as null, not left
  // out.
  EXPECT_TRUE(busy.to_json().dump().ends_with(R"("call_active":false,"silence_stop_in":null,"call_end_stop_in":null})"))
      << busy.to_json().dump();
}

// ---- detection ----

TEST(DetectDecision, OwnersTitlesAndPaths) {
  struct Case {
    const char* owner;
    std::optional<std::string> title;
    const char* exe;
    bool call;
  };
  // A title must begin with a known phrase including its space, in the exact case: "Meeting
  // inStandup" and "meeting in standup" fail. The owner "Microsoft Teams" needs no path, while
  // electron counts through its path. A browser also needs the "| Microsoft Teams" ending, which
  // does not help gedit.
  const Case cases[] = {
      {"Microsoft Teams", "Reunião em Planejamento", "", true},
      {"Microsoft Teams", "Meeting in Standup", "", true},
      {"Microsoft Teams", "Chamada com Ana", "", true},
      {"Microsoft Teams", "Call with Bob", "", true},
      {"Microsoft Teams", "Microsoft Teams", "", false},
      {"Microsoft Teams", "Chat | Meeting in Standup", "", false},
      {"Microsoft Teams", "meeting in standup", "", false},
      {"Microsoft Teams", "Meeting inStandup", "", false},
      {"Microsoft Teams", std::nullopt, "", false},
      {"Microsoft Teams (work)", "Meeting in Standup", "", false},
      {"teams", "Meeting in Standup", "/usr/share/teams/teams", true},
      {"teams-for-linux", "Call with Bob", "/opt/teams-for-linux/teams-for-linux", true},
      {"electron", "Meeting in Standup", "/snap/teams-for-linux/55/teams-for-linux", true},
      {"gedit", "Meeting in Standup", "/usr/bin/gedit", false},
      {"firefox-esr", "Meeting in Standup | Microsoft Teams", "/usr/lib/firefox-esr/firefox-esr", true},
      {"chrome", "Call with Bob | Microsoft Teams", "/opt/google/chrome/chrome", true},
      {"firefox-esr", "Chat | Microsoft Teams", "/usr/lib/firefox-esr/firefox-esr", false},
      {"firefox-esr", "Meeting in Standup", "/usr/lib/firefox-esr/firefox-esr", false},
      {"gedit", "Meeting in Standup | Microsoft Teams", "/usr/bin/gedit", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.owner) + " / " + c.title.value_or("<none>") + " / " + c.exe);
    EXPECT_EQ(detect::is_call_window(c.owner, c.title, c.exe), c.call);
  }
  struct Proc {
    std::optional<std::string> binary;
    std::optional<std::string> exe;
    bool teams;
  };
  // Either the binary name or the path is enough, and both may be absent. The teamspeak row shows
  // that merely starting with "teams" does not count.
  const Proc procs[] = {
      {std::nullopt, "/Applications/Microsoft Teams.app/Contents/MacOS/Teams", true},
      {"teams", std::nullopt, true},
      {std::nullopt, "/usr/share/teams/teams", true},
      {"electron", "/opt/teams-for-linux/teams-for-linux", true},
      {"firefox-esr", "/usr/lib/firefox-esr/firefox-esr", false},
      {std::nullopt, std::nullopt, false},
      {"teamspeak", "/usr/bin/teamspeak", false},
  };
  for (const Proc& p : procs) {
    SCOPED_TRACE(p.binary.value_or("-") + " " + p.exe.value_or("-"));
    EXPECT_EQ(detect::is_teams_process(p.binary, p.exe), p.teams);
  }
}

TEST(DetectScanner, FlagChangesAndAFailingProbeAreWrittenOncePerRun) {
  DiagLines lines;
  std::atomic<bool> window{false}, mic{false};
  detect::Scanner scanner({&window, &mic});
  // The first window has a call title but the wrong owner, so the scan must go on to the second.
  const std::vector<platform::WindowInfo> call = {{"gedit", "Meeting in X", "/usr/bin/gedit"},
                                                  {"Microsoft Teams", "Meeting in X", ""}};
  scanner.scan_windows(call);
  // The same list again changes no flag and must therefore write no second line.
  scanner.scan_windows(call);
  EXPECT_TRUE(window);
  scanner.scan_windows(std::nullopt);  // no list: no call window
  scanner.scan_windows(std::vector<platform::WindowInfo>{});
  EXPECT_FALSE(window);

  const std::vector<platform::InputProcess> teams = {{7, "teams", std::nullopt}};
  scanner.scan_audio(teams);
  // The repeated failure is written once. The successful scan that follows ends the run, so the
  // later timeout is written as a new failure, which makes two lines.
  for (int i = 0; i < 3; ++i) scanner.scan_audio(fail("lista de processos de áudio: Connection refused"));
  EXPECT_TRUE(mic) << "a failed scan keeps the flag";
  scanner.scan_audio(std::vector<platform::InputProcess>{});
  scanner.scan_audio(fail("lista de processos de áudio: Timeout"));
  EXPECT_FALSE(mic);

  EXPECT_EQ(lines.starting("[detect] janela de chamada do Teams: ").size(), 2u);
  EXPECT_EQ(lines.starting("[detect] microfone do Teams: ativo").size(), 1u);
  EXPECT_EQ(lines.starting("[detect] microfone do Teams: inativo").size(), 1u);
  const auto failures = lines.starting("[detect] sessões de áudio: ");
  // Asserted, not just expected, because the next line reads the first element.
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0], "[detect] sessões de áudio: lista de processos de áudio: Connection refused");
}

TEST(DetectStarter, ConcurrentFirstCallsStartOneThread) {
  detect::Starter starter;
  std::atomic<int> bodies{0};
  // Tells the test when the body has run. A second run would make set_value throw, so the promise
  // also guards against two bodies.
  std::promise<void> ran;
  std::vector<std::thread> callers;
  for (int i = 0; i < 16; ++i) {
    callers.emplace_back([&] {
      starter.ensure_started([&] {
        ++bodies;
        ran.set_value();
      });
    });
  }
  for (auto& t : callers) t.join();
  // The callers having returned does not show that the body has run, so the count is read only
  // after this wait.
  ran.get_future().wait();
  starter.ensure_started([&] { ++bodies; });
  EXPECT_TRUE(starter.started());
  EXPECT_EQ(bodies.load(), 1);
}

// ---- participant watcher ----

TEST(TeamsWatch, StopsWithinAQuarterSecondWithNothingCollected) {
  auto watcher = teams_watch::Watcher::start();
  ASSERT_TRUE(watcher);
  // Measured on the real clock, as no manual clock is installed here. The limit of 300 ms leaves
  // 50 ms above the quarter second for scheduling.
  const auto asked = Steady::now();
  const session::Participants seen = (*watcher)->stop_and_wait();
  EXPECT_LT(Steady::now() - asked, 300ms);
  EXPECT_TRUE(seen.roster.empty());
  EXPECT_TRUE(seen.speaking.empty());
}

TEST_F(AutoStopTest, AStoppedRecordingHasNoParticipantsFile) {
  const std::string id = start("{}");
  ASSERT_TRUE(manager->teams_watch);
  ASSERT_TRUE(commands::finish_recording(*manager));
  // Stopping the recording also releases the participant watcher. It had collected nothing, and no
  // file is left to say so.
  EXPECT_FALSE(manager->teams_watch);
  EXPECT_FALSE(std::filesystem::exists(session::participants_path(id)));
}

}  // namespace
}  // namespace sorvalen::recording
