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
// the reading resumed). The lost time is handed on as silence right there;
// where no answer shows that frame, the clock tells it only to within what
// the answers agree on, and the silence also stands for the frames read
// within that much of it, which could belong on either side.
// The answers come behind the backlog the server had queued for the client,
// so what is read after a gap is held until the gap is judged: the silence
// then goes where it belongs even when the reading has passed the end of
// what was kept by the time the answers came. The lost time is placed so
// whatever its length. A gap is judged once, here or by arrival: one whose
// answers do not come within kLongestHold, or that is still being judged
// when the stream ends, is handed on as it was read, and left to arrival.
//
// The server's figures are taken only while they hold together: two of the
// latest answers before the gap must agree on its clock (a server busy
// elsewhere takes its figures late now and then, which shows a later clock
// for that answer alone), and a server that skips audio it had counted
// cancels the silence, and what is placed is left to arrival as before. A
// gap after which the server kept nothing (an output that was suspended, a
// server that stalled) is left to arrival too: the silence then belongs
// right where the reading resumed, as arrival places it.
//
// PipeWire's server gives up what it could not keep the other way round:
// it sends what was already on its way to the client when the client
// stopped reading (the oldest moment of the gap), then, once the client has
// read that, throws away all it holds but its newest fragment, counting
// what it threw away as read. Its read index then runs ahead of the frames
// read by exactly what was lost, and the answers tell where: after what was
// read by the last answer since the gap that counted nothing skipped (it
// came behind all that was on its way), before the newest fragment. It does
// not count the time it wrote nothing at all (cycles it skipped while busy):
// the time the reading stood still, less what came of it, tells that part.
//
// On either server, an answer to a question asked before the gap tells
// nothing of it: the server may have taken its figures before the gap and
// the client read them after, beside frames read since.
//
// One per record stream, used on the sound server loop's thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace sorvalen::platform {

// A pause in the reading after which the server's figures are asked for.
inline constexpr std::chrono::milliseconds kReadGap{1000};
// Lost time shorter than this is left to arrival, which judges it as well.
inline constexpr std::chrono::milliseconds kLeastLoss{20};
// The longest what is read after a gap is held while the gap is judged (a
// server that does not answer); after that it goes on, and the gap is left
// to arrival.
inline constexpr std::chrono::seconds kLongestHold{10};

class RecordTimeline {
 public:
  using Time = std::chrono::steady_clock::time_point;

  // What the server keeps of a stream whose client does not read.
  enum class Keeping {
    Oldest,  // until its buffer is full; its write index counts only that (PulseAudio)
    Newest,  // what was on its way, then its newest fragment; it counts the rest as read (PipeWire)
  };

  // The server's figures for the stream at one moment.
  struct ServerTiming {
    int64_t write_index = 0;  // frames the server put in the stream's buffer
    int64_t read_index = 0;   // frames it handed over (and skipped)
    Time at{};                // when it took them, on the steady clock
    int64_t fragment = 0;     // frames it sends at a time
  };
  // Hands on, in order, what was read: `sound` (whole frames), or, with
  // `sound` empty, `lost` frames of time the server could not keep.
  using HandOn = std::function<void(std::span<const std::byte> sound, uint64_t lost)>;

  RecordTimeline(uint32_t sample_rate, size_t frame_bytes, Keeping keeping = Keeping::Oldest)
      : m_rate(sample_rate), m_frame(frame_bytes), m_keeping(keeping) {}

  // Whole frames read at `now`; handed on now, or once the gap before them
  // is judged.
  void read(std::span<const std::byte> sound, Time now, const HandOn& hand_on);
  // Whether to ask the server for its figures now; asked() once asked.
  [[nodiscard]] bool wants_timing(Time now) const;
  void asked(Time now);
  // The server's answer to the oldest question still open; none when it
  // could not answer. What was held for it is handed on once it judges
  // the gap.
  void answered(const std::optional<ServerTiming>& timing, const HandOn& hand_on);
  // Whether the frames read have a place that is not handed on yet: what
  // is read is held while a gap is judged, or the backlog is still being
  // read ahead of the lost time placed after it.
  [[nodiscard]] bool holding() const { return m_check || m_loss.has_value(); }
  // The stream is about to end: from `now` on the server is asked for its
  // figures until an answer to a question asked since then has come, the
  // frames it had recorded by then have been read, and no gap is left to
  // judge (finished()): what it recorded up to the end is placed.
  void finish(Time now);
  [[nodiscard]] bool finished() const { return m_finish_answered && !m_check && m_read >= m_finish_target; }
  // Hands on what is held (the stream ends); a gap still being judged is
  // left to arrival.
  void flush(const HandOn& hand_on);

 private:
  int64_t frames_in(std::chrono::steady_clock::duration d) const;
  // The stream's frame 0 on the server's clock, in frames of that clock.
  int64_t origin_of(const ServerTiming& t) const;
  // Places the loss of the latest gap once the answers since it show the
  // server's clock again.
  void judge();
  // The same for a server that keeps the newest: each answer since the gap.
  void judge_skip(const ServerTiming& timing);
  // The gap is judged.
  void judged();
  // An answer's clock, outside a gap being judged.
  void note_origin(int64_t origin);
  // The server's clock as the latest answers show it, when they agree.
  std::optional<int64_t> steady_origin() const;
  // Hands on frames after those handed on so far, the lost time among them.
  void pass(std::span<const std::byte> sound, const HandOn& hand_on);

  struct Loss {
    int64_t at = 0;        // frames of the stream before it
    uint64_t frames = 0;   // its length
    int64_t covers = 0;    // frames read after it that it stands for (not handed on)
  };

  uint32_t m_rate;
  size_t m_frame;
  Keeping m_keeping;
  int64_t m_read = 0;     // frames read
  int64_t m_handed = 0;   // frames handed on
  std::vector<std::byte> m_held;  // frames read and not handed on yet, while a gap is judged
  std::optional<Time> m_last_read;
  std::optional<Time> m_resumed;      // the first read after the latest gap
  std::chrono::steady_clock::duration m_gap{};  // how long that gap was
  int64_t m_read_at_resume = 0;                 // frames read before it
  bool m_check = false;               // a gap not judged yet
  std::deque<int64_t> m_origins;      // the clocks of the latest answers before it, newest last
  std::vector<ServerTiming> m_since_resume;  // the answers since, while it is judged
  int64_t m_skipped = 0;              // frames the server counted as read that never came (Newest)
  std::optional<int64_t> m_sent_before_skip;  // frames read by the last answer since the gap that counted none
  std::optional<Loss> m_loss;         // silence still to hand on
  int64_t m_covered = 0;              // frames still to leave out, that the silence handed on stands for
  std::deque<Time> m_asked;           // questions not answered yet, oldest first
  std::optional<Time> m_last_asked;
  std::optional<Time> m_finish_from;  // finish(): since when
  bool m_finish_answered = false;     // a question asked since then was answered
  int64_t m_finish_target = 0;        // the frames to read by then, as that answer tells
};

}  // namespace sorvalen::platform
