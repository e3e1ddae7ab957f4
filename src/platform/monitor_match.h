// Whether one output's sound is heard in another's, judged from the sound
// itself. A program that records one output's monitor and plays on another
// may pass that sound on (an effects program) or play something else there
// (a screen recorder, a browser sharing the screen with its sound while the
// call plays on a headset); the server cannot tell which. The system audio
// leaves the first output out of its mix only while this says its sound is
// heard in the second.
//
// Each monitor's loudness is kept in 10 ms blocks on the steady clock for
// the last five seconds. A monitor's frames follow each other there from its
// first delivery, which is placed by its arrival; none is placed after its
// arrival, and one that falls more than half a second behind it (time the
// server lost) is placed by its arrival again.
//
// One output's sound is heard in another's when, at one delay that a
// program passing it on may add (up to 1 s, or the other up to 0.1 s
// ahead), over the last 3 s holding at least 0.3 s of its sound, the
// other's loudness follows it closely (a correlation of at least 0.9) and is
// at least half of it in nine in ten of its loud blocks. Sounds played apart
// do not follow each other so; a sound passed on with a small change of
// level or colour still does. From then on each judgement looks at its
// newest 0.3 s, at delays within 50 ms of the one found (which it follows
// where the sound shows it plainly): where its sound is missing in the
// other (less than half of it in at least four blocks, three in ten of its
// loud ones), the sound is no longer heard there. (Where it has stopped,
// nothing of it is missing, whatever the other plays.) A new finding then
// needs sound from that moment on, or from the blocks that showed it
// missing (a program that ran dry on a busy machine plays the sound that
// starts next later than before). So a mistake goes one way only while it lasts: a sound
// counted twice until it is shown passed on, never one lost for long.
// Where the sound was heard there before (a program muted and un-muted, or
// started again), the delay is known: its newest 0.3 s at that delay
// (within 50 ms) shows it again, with every new block, as soon as it holds
// a sound's start and stop, at least 50 ms of sound and as much of quiet,
// and the other follows it closely, holds every block of it but an edge at
// half its level or more, and is quiet where it is quiet but at an edge,
// as it was (with one block in twenty) over the last 3 s. A sound played
// apart is loud where this one is quiet, or starts or stops elsewhere: it
// shows nothing so; where the other plays a sound of its own as well, only
// a search finds it.
// It also says up to where the sound was shown heard: the blocks that left
// the newest 0.3 s with every judgement of them saying so, and once it is
// missing, up to its first block missing at the delay followed. The mix
// keeps the newer frames, and mixes them again from there.
//
// Cheap: frames are summed into their blocks as they come; a judgement
// compares blocks, runs only when new blocks came (a search for the delay
// once per 50 ms at most, while the sound is not heard), and never holds
// anything back: it judges what has been delivered.
//
// Not thread-safe: the system audio calls it on its sound server's loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace sorvalen::platform {

class MonitorMatch {
 public:
  using Time = std::chrono::steady_clock::time_point;

  MonitorMatch(uint32_t channels, uint32_t sample_rate);

  // Interleaved values a monitor delivered at `now`; `hole` values of time
  // without sound when `values` is empty.
  void deliver(size_t id, std::span<const float> values, size_t hole, Time now);
  // Its stream ended, or it is no longer compared: its blocks and
  // judgements go; the delays its sound was heard at stay.
  void forget(size_t id);
  // Whether what `from` plays is heard in what `in` plays, judged on what
  // both have delivered so far; false until it is shown.
  bool heard(size_t from, size_t in);
  // The moment up to which every frame of `from` was shown heard in `in`
  // (none: it never was). While it is heard, by judgements that will not
  // look at those frames again: its later frames are still being judged,
  // and where one of them turns out missing there, the judgement that says
  // so comes later, with this moment before it. Once it is found missing,
  // up to the first of its sound missing there.
  std::optional<Time> heard_until(size_t from, size_t in) const;
  // Once its sound was heard there (at a delay now known, kept when a
  // monitor is forgotten and compared again): how far behind its newest
  // frame a new finding at that delay reaches back. A mix that holds its
  // frames so long drops those found heard before they go out. None: no
  // delay known.
  std::optional<std::chrono::microseconds> reach(size_t from, size_t in) const;

 private:
  struct Block {
    int64_t index = -1;  // the block it holds, on the time line; -1 none
    double sum = 0;      // of its frames' mean squares
    uint32_t frames = 0;
  };
  struct Monitor {
    bool placed = false;
    int64_t end = 0;  // the place after its newest frame, in frames
    std::vector<Block> blocks;  // a ring, by block index
  };
  struct Pair {
    bool heard = false;
    int lag = 0;  // in blocks: where `in` plays a sound of `from`
    std::optional<int64_t> judged;  // the newest block both had at the last judgement
    int64_t since = std::numeric_limits<int64_t>::min();  // the first of `from`'s blocks that count
    int64_t until = std::numeric_limits<int64_t>::min();  // `from`'s blocks before it were shown heard for good
    std::optional<int64_t> looked_again;  // the newest block both had when it was last looked for at the known lag
  };

  int64_t frames_at(Time t) const;
  int64_t complete(const Monitor& m) const;  // the block after its newest complete one
  // The loudness (RMS) of blocks [from, to); NaN where unknown.
  std::vector<double> levels(const Monitor& m, int64_t from, int64_t to) const;
  // The lag at which `in` plainly holds the sound of `from` over the newest
  // `window` blocks of `from` since `since`, if there is one.
  std::optional<int> find_lag(const Monitor& from, const Monitor& in, int64_t window, int64_t since) const;
  bool still_heard(const Monitor& from, const Monitor& in, Pair& pair) const;
  // The lag near `lag` at which `in` plainly holds the sound of `from` over
  // the newest blocks a check compares since `since`, if there is one.
  std::optional<int> heard_again(const Monitor& from, const Monitor& in, int lag, int64_t since) const;
  // The block of `from` after the newest one a check of a heard sound
  // compares, given what both delivered.
  int64_t checked_to(const Monitor& from, const Monitor& in, const Pair& pair) const;

  uint32_t m_channels;
  uint32_t m_rate;
  int64_t m_block_frames;
  std::map<size_t, Monitor> m_monitors;
  std::map<std::pair<size_t, size_t>, Pair> m_pairs;
  std::map<std::pair<size_t, size_t>, int> m_lags;  // the lag each pair was last heard at
};

}  // namespace sorvalen::platform
