// A record stream whose client stops reading for longer than the server
// keeps its audio: the frames handed on keep the time they were recorded at,
// with the lost time as silence where it was lost, whichever way the server
// gives up what it could not keep.
#include "platform/record_timeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sorvalen::platform {
namespace {

using std::chrono::milliseconds;
using Time = RecordTimeline::Time;

constexpr uint32_t kRate = 1000;  // one frame a millisecond: a frame's number is the millisecond it was recorded at
constexpr int64_t kSilence = -1;

Time at(int64_t ms) { return Time{} + milliseconds(ms); }

// How a server treats a client that does not read.
enum class Server {
  KeepsTheOldest,  // once its buffer is full it drops what comes, and counts only what it kept (PulseAudio)
  // When the client reads again, it first sends what it had sent toward the
  // client before the client stopped, then throws away all it holds but its
  // newest piece, counting that as read (PipeWire).
  SkipsToTheNewest,
};

struct Stall {
  int64_t from_ms = 0;   // the client stops reading
  int64_t until_ms = 0;  // it reads again
};

struct Recording {
  Server server = Server::KeepsTheOldest;
  int64_t buffer_ms = 10'000;       // what the server keeps for a client that does not read
  std::vector<Stall> stalls;        // the client held
  std::vector<Stall> suspended{};   // the source records nothing
  int64_t length_ms = 30'000;
  int64_t answer_ms = 3;            // how long the server takes to answer
  bool answers = true;
  int64_t block_ms = 10;            // the source writes in blocks, each dropped whole when it does not fit
  int64_t slow_start_ms = 0;        // after a stall, the client reads one piece, then nothing for this long
  int64_t wander_ms = 0;            // before the first stall, every other answer puts its figures this much later
  int64_t on_its_way_ms = 0;        // what the server had sent when the client stopped: read first after a
                                    // stall, and every answer comes behind it
  RecordTimeline::Keeping keeping = RecordTimeline::Keeping::Oldest;  // what the timeline is told of the server
  // The stream ends: finish() then, and flush() once it has finished (or
  // at the end of the run).
  std::optional<int64_t> stop_ms{};
  // How long the server takes to answer questions asked once the first
  // stall has begun (a loaded machine): answer_ms when none.
  std::optional<int64_t> answer_after_stall_ms{};
};

// What the client hands on: the millisecond each frame was recorded at, or
// kSilence, in order. It reads pieces of 20 ms as they come, and a backlog
// at 40 times real time; `taken`, when given, counts the frames it read.
std::vector<int64_t> record(const Recording& run, int64_t* taken = nullptr) {
  constexpr size_t kPiece = 20;
  RecordTimeline timeline(kRate, sizeof(int64_t), run.keeping);
  std::deque<int64_t> buffer;  // frames the server holds, by when they were recorded
  int64_t written = 0;         // frames put in the buffer
  int64_t read = 0;            // frames handed over or skipped
  // Each open question: when the server answers it, and the figures it
  // took then. The client takes an answer only while it runs, behind what
  // was on its way to it: one the server gave just before the client was
  // held is taken after it reads again, with the figures of before.
  struct Question {
    int64_t due = 0;
    std::optional<RecordTimeline::ServerTiming> figures{};
  };
  std::deque<Question> questions;
  std::vector<int64_t> out;
  const RecordTimeline::HandOn hand_on = [&out](std::span<const std::byte> sound, uint64_t lost) {
    const auto* frames = reinterpret_cast<const int64_t*>(sound.data());
    out.insert(out.end(), frames, frames + sound.size() / sizeof(int64_t));
    out.insert(out.end(), lost, kSilence);
  };
  bool stalled = false;
  int64_t answers = 0;
  int64_t reading_from = 0;  // a slow start: nothing more read before then
  int64_t on_its_way = 0;    // frames at the buffer's front sent before the stall and not read yet
  auto in = [](const std::vector<Stall>& stalls, int64_t t) {
    for (const Stall& s : stalls)
      if (t >= s.from_ms && t < s.until_ms) return true;
    return false;
  };
  for (int64_t t = 0; t < run.length_ms; ++t) {
    if (run.stop_ms && t == *run.stop_ms) timeline.finish(at(t));
    if (run.stop_ms && t > *run.stop_ms && timeline.finished()) break;
    for (Question& q : questions) {
      if (q.due > t || q.figures || !run.answers) continue;
      const int64_t wander = run.stalls.empty() || t < run.stalls[0].from_ms ? (answers++ % 2) * run.wander_ms : 0;
      q.figures = RecordTimeline::ServerTiming{written, read, at(t + wander), static_cast<int64_t>(kPiece)};
    }
    while (!questions.empty() && questions.front().due <= t && on_its_way == 0 && !in(run.stalls, t)) {
      const std::optional<RecordTimeline::ServerTiming> figures = questions.front().figures;
      questions.pop_front();
      timeline.answered(figures, hand_on);
    }
    if (!in(run.suspended, t) && t % run.block_ms == run.block_ms - 1 &&
        (run.server == Server::SkipsToTheNewest ||
         static_cast<int64_t>(buffer.size()) + run.block_ms <= run.buffer_ms)) {
      for (int64_t f = t - run.block_ms + 1; f <= t; ++f) buffer.push_back(f);
      written += run.block_ms;
    }
    if (in(run.stalls, t)) {
      if (!stalled && run.server == Server::SkipsToTheNewest) on_its_way = run.on_its_way_ms;
      stalled = true;
      continue;
    }
    if (t < reading_from) continue;
    if (static_cast<int64_t>(buffer.size()) > run.buffer_ms && on_its_way == 0) {
      read += static_cast<int64_t>(buffer.size() - kPiece);
      buffer.erase(buffer.begin(), buffer.end() - kPiece);
    }
    if (stalled && buffer.size() >= kPiece) {
      stalled = false;
      reading_from = t + 1 + run.slow_start_ms;
    }
    bool reading = false;  // the app asks for the figures as it reads, or while it ends the stream
    for (int pieces = 0; pieces < (t < reading_from ? 1 : 2) && buffer.size() >= kPiece; ++pieces) {
      reading = true;
      std::vector<int64_t> piece(buffer.begin(), buffer.begin() + kPiece);
      buffer.erase(buffer.begin(), buffer.begin() + kPiece);
      read += kPiece;
      on_its_way = std::max<int64_t>(on_its_way - static_cast<int64_t>(kPiece), 0);
      if (taken) *taken += kPiece;
      timeline.read(std::as_bytes(std::span<const int64_t>(piece)), at(t), hand_on);
    }
    if ((reading || (run.stop_ms && t >= *run.stop_ms)) && timeline.wants_timing(at(t))) {
      timeline.asked(at(t));
      const bool after_stall = !run.stalls.empty() && t >= run.stalls[0].from_ms;
      questions.push_back(Question{t + (after_stall ? run.answer_after_stall_ms.value_or(run.answer_ms) : run.answer_ms)});
    }
  }
  timeline.flush(hand_on);
  return out;
}

// The frames handed on more than 25 ms from where they were recorded (the
// first frame handed on sets the place of its time), beyond `allowed` of
// them, as text.
std::string misplaced(const std::vector<int64_t>& out, int64_t allowed = 0) {
  std::string text;
  int64_t count = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] == kSilence || std::abs(out[i] - out[0] - static_cast<int64_t>(i)) <= 25) continue;
    if (count++ < 3) text += "the frame of " + std::to_string(out[i]) + " ms at " + std::to_string(i) + " ms; ";
  }
  return count <= allowed ? "" : std::to_string(count) + " frames misplaced: " + text;
}

// A run on a server that keeps the newest, which had 120 ms on its way to
// the client when it stopped reading, with the timeline told so.
Recording keeping_the_newest(Recording run) {
  run.server = Server::SkipsToTheNewest;
  run.keeping = RecordTimeline::Keeping::Newest;
  run.on_its_way_ms = 120;
  return run;
}

size_t silence_in(const std::vector<int64_t>& out) { return static_cast<size_t>(std::count(out.begin(), out.end(), kSilence)); }

TEST(RecordTimeline, TheTimeAServerCouldNotKeepIsSilenceAfterWhatItKept) {
  // Held 14 s from 2 s: the server kept 10 s, what came after it until the
  // client read again at 16 s is lost. Not one frame lands away from where
  // it was recorded: those of the moment the server found room again, which
  // could belong on either side of the silence, are silence too.
  // Answers come behind what the server had queued for the client: after
  // 400 ms, the backlog read long before.
  for (const int64_t answer_ms : {1, 3, 15, 400}) {
    Recording run;
    run.stalls = {{2000, 16000}};
    run.answer_ms = answer_ms;
    const auto out = record(run);
    EXPECT_EQ(misplaced(out), "") << "answered in " << answer_ms << " ms";
    EXPECT_NEAR(static_cast<double>(silence_in(out)), 4000, 25) << "answered in " << answer_ms << " ms";
    EXPECT_NEAR(static_cast<double>(out.size()), static_cast<double>(out.back() - out.front() + 1), 25);
  }
  // A client that reads slowly at first leaves the server without room a
  // while longer: it drops on, and the loss ends later. What it wrote in
  // the room the first piece read made (20 ms) goes with what follows.
  Recording slow;
  slow.stalls = {{2000, 16000}};
  slow.slow_start_ms = 200;
  const auto slowly = record(slow);
  EXPECT_EQ(misplaced(slowly, 20), "") << "a slow start";
  EXPECT_NEAR(static_cast<double>(silence_in(slowly)), 4200, 25) << "a slow start";
  // A server busy elsewhere took its figures 15 ms late for every other
  // answer: the answers it took on time agree on its clock, whether the
  // late one is the last before the hold or the one before that.
  for (const int64_t hold_from : {3000, 4000}) {
    Recording late;
    late.stalls = {{hold_from, hold_from + 14000}};
    late.wander_ms = 15;
    const auto out = record(late);
    EXPECT_EQ(misplaced(out), "") << "late answers, held from " << hold_from << " ms";
    EXPECT_NEAR(static_cast<double>(silence_in(out)), 4000, 25) << "late answers, held from " << hold_from << " ms";
  }
  // However long the hold: the server kept 11 s of a hold of 45 s, and the
  // 34 s after them are silence where they were lost.
  Recording longest;
  longest.buffer_ms = 11'000;
  longest.stalls = {{2000, 47000}};
  longest.length_ms = 52'000;
  const auto long_out = record(longest);
  EXPECT_EQ(misplaced(long_out), "") << "a hold of 45 s";
  EXPECT_NEAR(static_cast<double>(silence_in(long_out)), 34000, 25) << "a hold of 45 s";
  // A loaded machine: the answers after the hold come 2.5 s after each
  // question; what is read meanwhile waits for them.
  Recording slow_answers;
  slow_answers.stalls = {{4000, 18000}};
  slow_answers.answer_after_stall_ms = 2500;
  const auto slow_out = record(slow_answers);
  EXPECT_EQ(misplaced(slow_out), "") << "answers 2.5 s late";
  EXPECT_NEAR(static_cast<double>(silence_in(slow_out)), 4000, 35) << "answers 2.5 s late";
  // Twice, a while apart: each loss in its own place.
  Recording twice;
  twice.stalls = {{2000, 14000}, {18000, 31000}};
  twice.length_ms = 36'000;
  const auto out = record(twice);
  EXPECT_EQ(misplaced(out), "");
  EXPECT_NEAR(static_cast<double>(silence_in(out)), 2000 + 3000, 50);
}

TEST(RecordTimeline, TheTimeAServerThrewAwayIsSilenceBetweenWhatWasOnItsWayAndItsNewest) {
  // Held 14 s from 2 s: what the server had sent by then (120 ms) comes
  // first, then its newest piece and what follows; the rest is lost.
  for (const int64_t answer_ms : {1, 3, 15}) {
    Recording run = keeping_the_newest(Recording{Server::SkipsToTheNewest, 10'000, {{2000, 16000}}});
    run.answer_ms = answer_ms;
    const auto out = record(run);
    EXPECT_EQ(misplaced(out, 20), "") << "answered in " << answer_ms << " ms";
    EXPECT_NEAR(static_cast<double>(silence_in(out)), 14000 - 120 - 20, 25) << "answered in " << answer_ms << " ms";
  }
  // Held right after it asked (at 2019 ms, a second after its first
  // question): the server answered while it was held, with the figures of
  // before, and the answer is read after what was on its way.
  for (const int64_t answer_ms : {1, 3, 15}) {
    Recording run = keeping_the_newest(Recording{Server::SkipsToTheNewest, 10'000, {{2020, 16000}}});
    run.answer_ms = answer_ms;
    const auto out = record(run);
    EXPECT_EQ(misplaced(out, 20), "") << "held with a question open, answered in " << answer_ms << " ms";
    EXPECT_NEAR(static_cast<double>(silence_in(out)), 16000 - 2020 - 120 - 20, 25)
        << "held with a question open, answered in " << answer_ms << " ms";
  }
  // Held 45 s, and on a loaded machine, answered 2.5 s after each question
  // once the hold began: the same.
  for (const auto& [hold_ms, answer_ms] : {std::pair<int64_t, int64_t>{45'000, 3}, {14'000, 2500}}) {
    Recording run = keeping_the_newest(Recording{Server::SkipsToTheNewest, 10'000, {{4000, 4000 + hold_ms}}});
    run.length_ms = 4000 + hold_ms + 8000;
    run.answer_after_stall_ms = answer_ms;
    const auto out = record(run);
    EXPECT_EQ(misplaced(out, 20), "") << "held " << hold_ms << " ms, answered in " << answer_ms << " ms";
    EXPECT_NEAR(static_cast<double>(silence_in(out)), static_cast<double>(hold_ms - 120 - 20), 25)
        << "held " << hold_ms << " ms, answered in " << answer_ms << " ms";
  }
  // A busy server that wrote nothing for a second meanwhile counts only what
  // it wrote and threw away: the second is lost in the same place.
  Recording busy = keeping_the_newest(Recording{Server::SkipsToTheNewest, 10'000, {{2000, 16000}}, {{8000, 9000}}});
  const auto out = record(busy);
  EXPECT_EQ(misplaced(out, 20), "") << "a busy server";
  EXPECT_NEAR(static_cast<double>(silence_in(out)), 14000 - 120 - 20, 25) << "a busy server";
}

TEST(RecordTimeline, NothingIsAddedWhereTheServerKeptEverythingOrNothing) {
  struct Case {
    const char* name;
    Recording run;
  };
  std::vector<Case> cases = {
      {"held for less than the server keeps", Recording{Server::KeepsTheOldest, 10'000, {{2000, 9000}}}},
      {"a server that throws its full buffer away", Recording{Server::SkipsToTheNewest, 10'000, {{2000, 16000}}}},
      {"held for less than a server that keeps the newest keeps",
       keeping_the_newest(Recording{Server::SkipsToTheNewest, 10'000, {{2000, 9000}}})},
      {"a source that recorded nothing while a server that keeps the newest waited",
       keeping_the_newest(Recording{Server::SkipsToTheNewest, 10'000, {}, {{2000, 16000}}})},
      // An output that was suspended records nothing: nothing was kept to
      // place the silence after, and arrival places it the same.
      {"a source that recorded nothing meanwhile", Recording{Server::KeepsTheOldest, 10'000, {}, {{2000, 16000}}}},
      {"a server that does not answer", Recording{Server::KeepsTheOldest, 10'000, {{2000, 16000}}, {}, 30'000, 3, false}},
      // Its figures before the gap do not agree on its clock: what it lost
      // cannot be told from them.
      {"a server whose clock wanders",
       Recording{Server::KeepsTheOldest, 10'000, {{2000, 16000}}, {}, 30'000, 3, true, 10, 0, 50}},
  };
  // The answers after a hold come only after what was read is no longer
  // held: the gap is left to arrival, and no silence comes later.
  for (const Server server : {Server::KeepsTheOldest, Server::SkipsToTheNewest}) {
    Recording late{server, 10'000, {{4000, 18000}}, {}, 45'000};
    if (server == Server::SkipsToTheNewest) late = keeping_the_newest(late);
    late.answer_after_stall_ms = std::chrono::duration_cast<milliseconds>(kLongestHold).count() + 1000;
    cases.push_back({server == Server::KeepsTheOldest ? "answers after the longest hold"
                                                      : "answers after the longest hold, a server that keeps the newest",
                     late});
  }
  for (const Case& c : cases) {
    int64_t taken = 0;
    const auto out = record(c.run, &taken);
    EXPECT_EQ(silence_in(out), 0u) << c.name;
    // What was held while the gap was judged (for nothing, where the server
    // does not answer) all went on.
    EXPECT_EQ(static_cast<int64_t>(out.size()), taken) << c.name;
  }
}

// The stream ends (the recording stops) during a hold or just after it:
// what the server kept up to then is all handed on, each frame where it was
// recorded, and the time it lost is silence where it was lost.
TEST(RecordTimeline, AStreamThatEndsRightAfterAHoldHandsOnWhatTheServerKept) {
  struct Case {
    const char* name;
    Recording run;
    int64_t lost_ms;
  };
  std::vector<Case> cases;
  for (const int64_t after_ms : {0, 300}) {
    Recording brief{Server::KeepsTheOldest, 10'000, {{2000, 3500}}};
    brief.stop_ms = 3500 + after_ms;
    cases.push_back({after_ms == 0 ? "held 1.5 s, stopped as it resumes" : "held 1.5 s, stopped 0.3 s after", brief, 0});
    Recording held{Server::KeepsTheOldest, 10'000, {{2000, 16000}}};
    held.stop_ms = 16000 + after_ms;
    cases.push_back({after_ms == 0 ? "held 14 s, stopped as it resumes" : "held 14 s, stopped 0.3 s after", held, 4000});
    Recording newest = keeping_the_newest(Recording{Server::SkipsToTheNewest, 10'000, {{2000, 16000}}});
    newest.stop_ms = 16000 + after_ms;
    cases.push_back({after_ms == 0 ? "held 14 s by a server that keeps the newest, stopped as it resumes"
                                   : "held 14 s by a server that keeps the newest, stopped 0.3 s after",
                     newest, 14000 - 120 - 20});
  }
  for (const Case& c : cases) {
    const auto out = record(c.run);
    ASSERT_FALSE(out.empty()) << c.name;
    EXPECT_EQ(misplaced(out, 20), "") << c.name;
    EXPECT_NEAR(static_cast<double>(silence_in(out)), static_cast<double>(c.lost_ms), 25) << c.name;
    // Handed on up to the stop (less what the source had not written yet).
    const auto last = std::find_if(out.rbegin(), out.rend(), [](int64_t f) { return f != kSilence; });
    EXPECT_GE(*last, *c.run.stop_ms - 30) << c.name;
  }
}

// A question goes out at most once a second while nothing is lost, and
// never while one is open.
TEST(RecordTimeline, TheServerIsAskedSparingly) {
  RecordTimeline timeline(kRate, 1);
  const RecordTimeline::HandOn ignore = [](std::span<const std::byte>, uint64_t) {};
  EXPECT_FALSE(timeline.wants_timing(at(0))) << "before anything was read";
  timeline.read(std::vector<std::byte>(20), at(20), ignore);
  ASSERT_TRUE(timeline.wants_timing(at(20)));
  timeline.asked(at(20));
  EXPECT_FALSE(timeline.wants_timing(at(40))) << "one open";
  timeline.answered(RecordTimeline::ServerTiming{20, 20, at(41)}, ignore);
  EXPECT_FALSE(timeline.wants_timing(at(60)));
  EXPECT_TRUE(timeline.wants_timing(at(1020)));
  timeline.asked(at(1020));
  EXPECT_TRUE(timeline.wants_timing(at(3100))) << "an answer that never came is asked for again";
}

}  // namespace
}  // namespace sorvalen::platform
