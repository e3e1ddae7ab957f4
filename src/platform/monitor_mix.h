// The system audio's mix: the monitors of several outputs, each delivered by
// the sound server on its own schedule, summed into one stream in which each
// monitor's sound keeps its time against the others'.
//
// Every frame has a place on one time line, counted in frames of the steady
// clock. A monitor's frames follow each other there (but for the time it
// lost on a server that loses time: see `Lateness`), except that none is
// placed after the moment it arrived (on a server that loses time, none more
// than kLateHole after it): a monitor that delivers more than the time that
// passed (an output on a faster clock, a first delivery that comes late) is
// moved back, and frames that then fall on time already passed on are
// dropped. A monitor that starts or rejoins the mix is placed by its
// arrival, the end of its new frames at that moment; time before them that it
// did not cover is silence. One whose frames all belong to time already
// passed on (an output that was idle, or one the mix stopped waiting for)
// holds the mix until its next delivery shows which it is: a backlog coming
// faster than real time keeps its place, and only what is too late is
// dropped; a monitor that goes on at real time is placed by its arrival.
//
// The mix passes on what every monitor it waits for has delivered; a
// monitor that has sent nothing for `wait` is not waited for (an output
// that went quiet), and with none to wait for, everything delivered goes
// out. One whose stream holds what it read while it places a gap in its
// reading (RecordTimeline) is waited for until it hands that on, however
// long the gap (for as long as the stream holds, kLongestHold on the mix's
// clock), and while it reads the backlog ahead of the time it lost: its
// frames have their places, none of them comes for time already passed
// on, and it is not taken for one that keeps losing time. A monitor that
// has delivered only silence since it started or rejoined (an idle output)
// is waited for no longer than `behind`: its late frames would add
// nothing. These waits run on the mix's own clock, which
// moves only while something is delivered (each pause counting at most half
// of `behind`): when the sound server stalls every monitor at once (a
// loaded machine, a graph being rebuilt as an output comes or goes), each
// one's backlog comes a moment after the others' and is still waited for
// and summed in place, never taken for lost time. A monitor that keeps
// delivering but stays behind the others by more than `behind` for half
// that time (a server that skipped cycles for it alone: the time it lost
// never comes) is placed by its arrival again, so that it holds the others
// back no longer. On a server that keeps its clients' audio, gaps that
// every monitor shares are left to the recording's time keeper, which
// judges them by arrival.
//
// An output whose sound a program passes on to another is left out of the
// mix only where its sound was shown heard there (MonitorMatch): its frames
// keep their places like any monitor's, and those not yet shown heard are
// waited for (the comparison's reach: the program's delay and a few tenths
// of a second, at most `wait`). When the program stops passing it on
// (muted, killed), the frames from the first of its sound missing there go
// into the mix where they were played: nothing of it is lost while the
// comparison finds out, and nothing it already passed on is mixed twice.
// One whose sound was heard there before, at a delay now known, is held by
// the reach of a finding at that delay while it is mixed: when the program
// passes it on again, what the finding shows heard is dropped before it
// goes out.
//
// What a monitor that delivers later than its frames follow each other
// means depends on its server. One that keeps its clients' audio
// (PulseAudio) only served it late: its frames keep following each other.
// One that loses the time it does not serve a client in (PipeWire, under
// load) lost that time for this monitor alone, unless what the monitor
// delivers next catches up: its late frames open a hole before them on its
// own track, and each frame that comes early after that closes the newest
// hole first, so that only the time never caught up stays silence, where it
// was lost. The mix passes on nothing beyond a hole until `behind` on its
// clock has shown that no catch-up comes. Its other monitors, and the time
// of the mix, are not moved by it.
enum class Lateness { Delay, Loss };

// Each monitor's clock is followed against the steady clock, the
// recording's: an output on a slower clock delivers a little less than the
// time that passes, and its frames would fall further behind their arrival
// until it held the others back. Once a second, the smallest lag of its
// frames behind their arrival is measured (its timeliest delivery, which is
// at its arrival on the recording's clock); the lag it gained is made up over
// the next second by repeating one of its frames now and then (at most one
// in kMostRepeated), so that its sound keeps its time on its own track. A
// step in that lag of more than kClockStep from one second to the next (time
// the server lost for it, a stall) is not its clock: it is left to the rules
// above and to the time keeper. One on a faster clock is held back by its
// arrival already.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace sorvalen::platform {

// The growth of a monitor's lag in a second beyond which it is a step, not
// a clock (as much as the time keeper lets a channel lag before it judges
// it), and the share of frames that may be repeated to follow a clock.
inline constexpr std::chrono::milliseconds kClockStep{40};
inline constexpr uint32_t kMostRepeated = 100;
// How late a monitor's frames must come on a server that loses time before
// they open a hole, and how early before they move back: more than an
// output's clock gains on the recording's while its clock is being measured,
// and as much as a loaded server's delivery varies.
inline constexpr std::chrono::milliseconds kLateHole{2};

class MonitorMix {
 public:
  using Time = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  MonitorMix(uint32_t channels, uint32_t sample_rate, std::chrono::microseconds wait,
             std::chrono::microseconds behind, Lateness lateness = Lateness::Delay);

  // What lateness means on the server from now on (a new connection).
  void set_lateness(Lateness lateness) { m_lateness = lateness; }

  // A monitor whose stream just opened; its id.
  size_t open(bool mixed, Time now);
  // It joins (true) or leaves the mix from now on.
  void set_mixed(size_t id, bool mixed);
  // Its sound is heard in another output's, every frame of it up to
  // `until` (a program passes it on there): it is left out of the mix
  // where it is heard. Its newer frames keep their places, and the mix
  // waits for them (at most `wait` behind its newest) until they are
  // shown heard there too. Called after each judgement; `until` never
  // moves back.
  void heard_elsewhere(size_t id, Time until);
  // Its sound is no longer heard there, up to `until` (none: as far as it
  // was shown): its frames from there on are mixed where they were played,
  // so that a program that stops passing it on loses none of it.
  void heard_no_longer(size_t id, std::optional<Time> until);
  // While it is not left out: its sound may be heard in another output
  // at a delay already measured, shown within `reach` behind its newest
  // frame (none: no delay known). Its frames are held so long, so that
  // those shown heard there again are dropped before they go out, never
  // mixed twice. At most `wait`.
  void may_be_heard(size_t id, std::optional<std::chrono::microseconds> reach);
  // Its stream ended: what it delivered still goes out.
  void close(size_t id);
  // From `now` it holds what it read while a gap in its reading is placed
  // (true), or hands it on (false).
  void hold(size_t id, bool holding, Time now);
  // Interleaved values it delivered; `hole` values of time without sound
  // when `values` is empty.
  void deliver(size_t id, std::span<const float> values, size_t hole, Time now);
  // What can go out now, interleaved.
  std::vector<float> take(Time now);
  // Forgets every monitor; what they delivered is returned.
  std::vector<float> flush();
  // Where the end of what was passed on was placed, on the steady clock:
  // when its last frame was played, where each monitor's frames follow
  // each other exactly. Not the moment it was passed on, which comes later
  // by the wait for the slowest monitor and by the loop's own delays.
  Time passed_until() const;

 private:
  struct Input {
    size_t id = 0;
    bool open = true;
    bool mixed = true;
    bool placed = false;         // it has a place on the time line (it delivered since it started or rejoined)
    bool sounded = false;        // it delivered sound since it started or rejoined
    bool holding = false;        // its stream places what it reads after a gap: waited for, never behind
    // Its frames placed before this are heard in another output: they add
    // nothing. While it is left out, its later frames are waited for.
    std::optional<int64_t> heard_until;
    bool left_out = false;
    std::optional<int64_t> reach;  // in frames: how long its frames are held while not left out
    Duration held_since{};       // since when, on the mix's clock
    int64_t end = 0;             // the place after its newest frame
    std::vector<float> pending;  // values not yet passed on, ending at `end`
    // Time it lost before some of its pending frames (Lateness::Loss), oldest
    // first: `at` frames of `pending` come before it.
    struct Hole {
      int64_t at = 0;
      int64_t frames = 0;
      Duration opened{};  // on the mix's clock
    };
    std::vector<Hole> holes;
    Duration delivered{};        // its newest delivery, or its start, on the mix's clock
    std::optional<Duration> behind_since;  // on the mix's clock: since when it has held the others back
    bool judging = false;        // its newest frames came for time already passed on
    int64_t judged_lag = 0;      // how far behind their arrival they were
    // Its clock, followed since it was last placed by its arrival.
    struct Clock {
      std::optional<Time> since;           // the second being measured
      int64_t least_lag = 0;               // the smallest lag behind arrival in it
      std::optional<int64_t> last_least;   // the previous second's
      int64_t kept_lag = 0;                // the lag its steps left it with: none at first
      double repeats = 0;                  // frames to repeat per frame delivered
      double owed = 0;                     // a part of a frame to repeat
    } clock;
  };

  Input* find(size_t id);
  // The values with the frames repeated that follow its clock.
  std::vector<float> follow_clock(Input& in, std::span<const float> values);
  // Measures its lag behind the arrival at `now`, after a delivery.
  void measure_clock(Input& in, int64_t lag, Time now) const;
  bool waited_for(const Input& in, Duration clock) const;
  int64_t frames_at(Time t) const;
  int64_t frames_in(Duration d) const;
  Duration clock_at(Time now) const;
  // Where its pending frames, with the holes among and before them, begin.
  int64_t start_of(const Input& in) const;
  // The place of its oldest pending frame.
  int64_t first_place(const Input& in) const;
  // The place where its oldest hole still to be judged at `clock` begins
  // (none: `end`).
  int64_t judged_until(const Input& in, Duration clock) const;
  // The place after the newest frame delivered.
  int64_t delivered_end() const;
  // Passes on every frame placed before `limit`.
  std::vector<float> pass_on(int64_t limit);

  uint32_t m_channels;
  uint32_t m_rate;
  std::chrono::microseconds m_wait;
  std::chrono::microseconds m_behind;
  Lateness m_lateness;
  std::vector<Input> m_inputs;
  size_t m_next_id = 1;
  bool m_started = false;  // `m_passed` holds a place
  int64_t m_passed = 0;    // the place of the next frame to pass on
  // The mix's clock: the steady time, each pause between deliveries
  // counting at most half of `behind`.
  Duration m_clock{};
  Time m_clock_wall{};
  bool m_clock_running = false;
};

}  // namespace sorvalen::platform
