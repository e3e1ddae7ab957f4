// The hand-shake between capture control and one capture thread: the thread
// sends one start report, runs until a stop message arrives, then sends one
// result (whether its WAV file received sound, and its write error). Capture threads are detached;
// the three queues are all that links them to capture control.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/error.h"
#include "capture/queue.h"
#include "capture/wav_writer.h"

namespace sorvalen::audio {

struct StopMessage {};
// Success once the audio source runs, or the text of why it could not start.
using StartReport = Status;

// How a channel's capture ended. Only a channel with sound on disk is
// transcribed; a write error (a full disk) does not take away the sound that
// reached the file before it.
enum class ChannelState {
  Captured,         // sound written, the file complete
  Silent,           // the file holds no sound (peak 0): nothing to transcribe
  FailedWithAudio,  // sound reached the file before `error`: transcribe it, keep `error` on the session
  Failed,           // `error` and no sound on disk, or no result before the stop's deadline
};

// A stopped channel's result: sent by its thread once its file is closed,
// then named by capture control.
struct ChannelResult {
  std::string channel;  // "voce" or "outros" (empty while it travels from the thread)
  ChannelState state = ChannelState::Failed;
  std::optional<std::string> error;  // set for FailedWithAudio and Failed
  // What the channel lived through without ending, for the session (the
  // microphone away for a while: "microfone ausente de 00:12:05 a 00:13:40").
  std::optional<std::string> notice{};

  // Whether the channel's WAV is to be transcribed.
  [[nodiscard]] bool has_audio() const {
    return state == ChannelState::Captured || state == ChannelState::FailedWithAudio;
  }
  friend bool operator==(const ChannelResult&, const ChannelResult&) = default;
};

// How long capture control and the threads wait. Tests scale these down.
struct CaptureTimings {
  std::chrono::milliseconds start_timeout{60'000};   // per channel, for its start report
  std::chrono::milliseconds stop_timeout{5'000};     // for the results after the stop messages
  std::chrono::milliseconds level_log_interval{2'000};
  std::chrono::milliseconds sample_poll{100};        // system-audio thread's wait for a buffer
  // How far a channel's audio may arrive behind the recording's time before
  // the arrivals after it are watched for `gap_judge` for a catch-up, the
  // missing time written as silence when none comes; and how far its file
  // may run ahead, or short at the stop, before it is mended at once
  // (TimeKeeper).
  std::chrono::milliseconds lasting_lag{40};
  std::chrono::milliseconds gap_judge{1000};
  std::chrono::milliseconds max_lag{250};
};

// Keeps a channel's file at the recording's time, so that both channels stay
// aligned, judging only by when the audio arrived from the sound server (or
// when it was played, where the stream tells that exactly), never by when it
// is written: a writer that falls behind (a slow disk) or a
// process that was held shifts nothing, since the audio of that time comes
// late but whole.
//
// The recording's time begins at `origin`, shared by both channels. The
// arrival side stamps each block (base::clock's steady time); the writer
// queues the stamps in arrival order and places each block:
// - the first block gets the silence between the origin and its own start
//   (the source started later than the recording);
// - a block that starts more than `lasting_lag` after the file's end would
//   (the source sent nothing for a while: an output being moved, a
//   reconnection, an idle or suspended monitor; or it lost time while
//   running: a sound server that skipped cycles under load and went on
//   without catching up) is held while the blocks arriving within `judge`
//   after it show whether the source is only late: a source that catches up
//   (the backlog of a held process or of a sound server that was frozen,
//   delivered at once) gets no silence; one that stays behind gets the
//   smallest lag seen as silence before the block, where the lag began. A
//   source whose lag is still falling by more than `lasting_lag` a `judge`
//   (its backlog arrives faster than real time, however slowly) is watched
//   for another `judge`, for as long as it falls, whatever the gap's length;
// - audio that arrives for time already written as silence (a catch-up that
//   came after the judgement) is dropped, up to the silence written: at once
//   when the file runs more than `max_lag` ahead, and when it stays more than
//   `lasting_lag` ahead for a whole `judge`.
// A source that runs a little fast is otherwise left as it is.
// Once the recording is stopped, nothing recorded after the stop goes into
// the file past the stop's time: what a stream hands on at the stop (the
// backlog of a stall) comes with what the server recorded while it was read.

class TimeKeeper {
 public:
  struct Placement {
    uint64_t silence = 0;  // frames of silence to write before the block
    uint64_t skip = 0;     // leading frames of the block not to write
    uint64_t cut = 0;      // trailing frames of the block not to write: past the stop
  };

  TimeKeeper(uint32_t sample_rate, std::chrono::steady_clock::time_point origin, std::chrono::milliseconds max_lag,
             std::chrono::milliseconds judge, std::chrono::milliseconds lasting_lag);

  // A block of `frames` frames that arrived at `arrived`, behind the blocks
  // not yet placed. The writer's thread.
  void queued(std::chrono::steady_clock::time_point arrived, uint64_t frames);
  // How to write the oldest block not yet placed: none while there is no
  // block or a gap before it is still being judged (until `judge` after it
  // arrived, by `now`, or a later block arrived after that); `flush` decides
  // at once. The writer's thread; the block counts as written.
  std::optional<Placement> place(std::chrono::steady_clock::time_point now, bool flush = false);
  // The recording ends at `at` (base::clock's steady time): the thread that
  // takes the stop message. Any thread.
  void stop(std::chrono::steady_clock::time_point at);
  // Silence to write after the last block so that the file reaches the
  // stop's time (or `now` without a stop), when it is more than `max_lag`
  // short of it. The writer's thread, once every block is placed.
  [[nodiscard]] uint64_t tail(std::chrono::steady_clock::time_point now) const;

 private:
  struct Arrival {
    std::chrono::steady_clock::time_point at;
    uint64_t frames;
  };
  // Where the recording's time stands at `at`, in frames since the origin.
  int64_t frames_at(std::chrono::steady_clock::time_point at) const;
  std::chrono::steady_clock::time_point stopped_at() const;
  // The silence before the oldest block, which arrived more than
  // `lasting_lag` behind the file's end; none while the arrivals after it
  // still have to show whether it is a catch-up.
  struct Judged {
    uint64_t silence = 0;
    size_t caught_up = 0;  // the blocks, from the oldest, that catch up with no silence
  };
  std::optional<Judged> judge_gap(std::chrono::steady_clock::time_point now, bool flush) const;
  // The frames to drop of a block of `frames` arriving at `at`, `lag` behind
  // (negative: the file is ahead), when the file has stayed more than
  // `lasting_lag` ahead for the last `judge` and silence written earlier
  // can be taken back.
  Placement lasting_lead(std::chrono::steady_clock::time_point at, int64_t lag, uint64_t frames);

  uint32_t m_rate;
  std::chrono::steady_clock::time_point m_origin;
  int64_t m_max_lag_frames;
  int64_t m_lasting_lag_frames;
  std::chrono::milliseconds m_judge;
  // The lags of the blocks placed within the last `judge`, since the last
  // correction (`m_steady_since`), oldest first.
  std::deque<std::pair<std::chrono::steady_clock::time_point, int64_t>> m_recent;
  std::chrono::steady_clock::time_point m_steady_since{};
  std::deque<Arrival> m_queued;
  uint64_t m_position = 0;  // frames placed in the file
  uint64_t m_silence = 0;   // frames of silence written after the first block
  uint64_t m_skipped = 0;   // frames dropped as arriving for time already written
  uint64_t m_skip_owed = 0;  // frames of a lasting lead still to drop
  size_t m_caught_up = 0;    // queued blocks judged as a catch-up: placed with no silence
  bool m_first = true;
  std::atomic<bool> m_stopped{false};
  std::atomic<std::chrono::steady_clock::rep> m_end{0};
};

// Logs, under the channel's tag and in seconds, the silence placements add
// and the audio they drop, each gap and each drop once with its total: a
// drop goes on over consecutive placements and is logged when a placement
// drops nothing, or at the end.
class PlacementLog {
 public:
  PlacementLog(std::string_view tag, uint32_t sample_rate) : m_tag(tag), m_rate(sample_rate) {}
  PlacementLog(const PlacementLog&) = delete;
  PlacementLog& operator=(const PlacementLog&) = delete;
  ~PlacementLog() { end(); }
  void note(const TimeKeeper::Placement& placed);
  // Logs a drop still being counted.
  void end();

 private:
  std::string m_tag;
  uint32_t m_rate;
  uint64_t m_dropping = 0;  // frames dropped by the placements since the last that kept its block
};

// The thread's ends of its three queues.
struct ThreadEnds {
  Receiver<StopMessage> stop;
  Sender<StartReport> start;
  Sender<ChannelResult> result;
};

// Capture control's ends while the thread starts.
struct ControlEnds {
  Sender<StopMessage> stop;
  Receiver<StartReport> start;
  Receiver<ChannelResult> result;
};

// The control of one running capture thread.
struct CaptureChannel {
  Sender<StopMessage> stop;
  Receiver<ChannelResult> result;
};

// Makes the three queues: stop unbounded, start and result of capacity one.
std::pair<ControlEnds, ThreadEnds> make_channel_queues();

// Names the calling thread (Linux keeps at most 15 characters) and runs the
// body; an exception it throws is logged under `tag` and ends the thread.
void run_named(const std::string& name, std::string_view tag, const std::function<void()>& body);

// Starts a detached thread running `body` (which may be move-only) under the
// given name.
template <class F>
[[nodiscard]] Status spawn_named(std::string name, std::string_view tag, F body) {
  try {
    std::thread t([name = std::move(name), tag = std::string(tag), body = std::move(body)]() mutable {
      run_named(name, tag, [&body] { body(); });
    });
    t.detach();
  } catch (const std::system_error& e) {
    return fail(Error::from_error_code(e.code()));
  }
  return {};
}

enum class StartWait { Reported, TimedOut, Ended };
struct StartOutcome {
  StartWait wait = StartWait::Ended;
  StartReport report;  // meaningful when wait is Reported
};

// Waits for the start report until the time-out. Closes the start queue
// before returning, so a thread that reports later learns that it is late; a
// report that arrived while giving up still counts.
StartOutcome recv_start_result(Receiver<StartReport>& start, std::chrono::milliseconds timeout);

// A closed WAV's result: `finished` is the writer's finalize status.
ChannelResult finished_channel(const WavWriter& wav, const Status& finished);

// The text of a stream that ended for good while it ran
// (platform::StreamErrorCallback), kept for the channel's result. Written on
// the sound server's side, read by the capture thread; any thread.
class StreamFault {
 public:
  void set(std::string_view text);  // the first text stays
  [[nodiscard]] std::optional<std::string> get() const;

 private:
  mutable std::mutex m_mutex;
  std::optional<std::string> m_text;
};

// A channel whose stream ended for good: what reached the file before stays
// (FailedWithAudio when it holds sound, else Failed) and the stream's text
// becomes the channel's error. A write error that came first keeps its text.
ChannelResult with_stream_fault(ChannelResult result, const std::optional<std::string>& fault);

// Waits for a stopped channel's result until the deadline, logs the outcome
// under "[audio:{name}]" and drops both queue ends. The stop message has been
// sent before. No result in time gives FailedWithAudio when the channel's
// WAV (`wav`) already holds sound, else Failed; the late thread goes on
// finishing its file. The result's `channel` is left for the caller to fill.
ChannelResult await_channel_result(std::string_view name, CaptureChannel channel,
                                   std::chrono::steady_clock::time_point deadline,
                                   std::chrono::milliseconds waited, const std::filesystem::path& wav);

// Whether a 16-bit WAV written by this capture holds a sample other than 0
// after its 44-byte header (read as it is on disk now). Blocking.
bool wav_has_sound(const std::filesystem::path& wav);

// Deletes the WAV file a failed or abandoned start left behind.
void remove_orphan_wav(const std::filesystem::path& path, std::string_view tag);

// ["a", "b"]: names quoted, comma-separated, in brackets (for log lines).
std::string quoted_list(const std::vector<std::string>& items);

}  // namespace sorvalen::audio
