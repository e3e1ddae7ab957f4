// Where a record stream's audio was lost while its client did not read it.
//
// A sound server keeps what it records for a client that stops reading (a
// process that was held, a machine that stopped scheduling it) only up to
// its buffer. PulseAudio keeps the oldest part and drops what comes once the
// buffer is full, until the client has read enough to make room again: the
// kept backlog then comes at once, followed by what was recorded from that
// moment. Arrival alone cannot tell where in that burst the backlog ends and
// the live audio begins, so it cannot tell where the lost time belongs; the
// server's own figures can. Its write index counts the frames it put in the
// stream's buffer: against its clock, that count falls behind by exactly
// what it dropped. After a gap in the reading (at least kReadGap), it is
// asked again at every read until two answers agree on its clock: the
// difference from the clock before the gap is the lost time, and it began
// where the writing stopped (the write index of an answer given while the
// server still had no room, or the frame the agreed clock puts at the moment
// the reading resumed). The lost time is handed on as silence right there.
//
// The server's figures are taken only while they hold together: its clock
// must have held steady over the two answers before the gap, and a server
// that skips audio it had counted (as PipeWire does when its buffer
// overflows, counting what it dropped as read) cancels the silence, and what
// is placed is left to arrival as before. (PipeWire's figures are not
// followed at all: see platform/linux/pulse_audio_system.cpp.) A gap after
// which the server kept nothing (an output that was suspended, a server that stalled) is left
// to arrival too: the silence then belongs right where the reading resumed,
// as arrival places it.
//
// One per record stream, used on the sound server loop's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace sorvalen::platform {

// A pause in the reading after which the server's figures are asked for.
inline constexpr std::chrono::milliseconds kReadGap{1000};
// Lost time shorter than this is left to arrival, which judges it as well.
inline constexpr std::chrono::milliseconds kLeastLoss{20};
// Lost time longer than this is left to arrival: its silence is not made
// here (it would be held in memory while the backlog is read).
inline constexpr std::chrono::seconds kLongestLoss{30};

class RecordTimeline {
 public:
  using Time = std::chrono::steady_clock::time_point;

  // The server's figures for the stream at one moment.
  struct ServerTiming {
    int64_t write_index = 0;  // frames the server put in the stream's buffer
    int64_t read_index = 0;   // frames it handed over (and skipped)
    Time at{};                // when it took them, on the steady clock
  };
  // How to hand on a piece just read: its first `before` frames, then
  // `silence` frames of lost time, then the rest.
  struct Piece {
    uint64_t before = 0;
    uint64_t silence = 0;
  };

  explicit RecordTimeline(uint32_t sample_rate) : m_rate(sample_rate) {}

  // `frames` frames read at `now`.
  Piece read(uint64_t frames, Time now);
  // Whether to ask the server for its figures now; asked() once asked.
  [[nodiscard]] bool wants_timing(Time now) const;
  void asked(Time now);
  // The server's answer to the oldest question still open; none when it
  // could not answer.
  void answered(const std::optional<ServerTiming>& timing);

 private:
  int64_t frames_in(std::chrono::steady_clock::duration d) const;
  // The stream's frame 0 on the server's clock, in frames of that clock.
  int64_t origin_of(const ServerTiming& t) const;
  // Places the loss of the latest gap once the answers since it show the
  // server's clock again.
  void judge();
  // An answer's clock, outside a gap being judged.
  void note_origin(int64_t origin);

  struct Loss {
    int64_t at = 0;        // frames of the stream before it
    uint64_t frames = 0;   // its length
  };

  uint32_t m_rate;
  int64_t m_read = 0;  // frames read
  std::optional<Time> m_last_read;
  std::optional<Time> m_resumed;      // the first read after the latest gap
  std::chrono::steady_clock::duration m_gap{};  // how long that gap was
  int64_t m_read_at_resume = 0;                 // frames read before it
  bool m_check = false;               // a gap not judged yet
  std::optional<int64_t> m_origin;    // from the latest answer before it
  bool m_steady_origin = false;       // and the answer before that agreed with it
  std::vector<ServerTiming> m_since_resume;  // the answers since, while it is judged
  std::optional<Loss> m_loss;         // silence still to hand on
  std::deque<Time> m_asked;           // questions not answered yet, oldest first
  std::optional<Time> m_last_asked;
};

}  // namespace sorvalen::platform
