// The hand-shake between capture control and one capture thread: the thread
// sends one start report, runs until a stop message arrives, then sends one
// result (whether its WAV file received sound, and its write error). Capture threads are detached;
// the three queues are all that links them to capture control.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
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
  // How far a channel's file may fall behind the recording's time before the
  // missing time is written as silence (TimeKeeper).
  std::chrono::milliseconds max_lag{250};
};

// Keeps a channel's file at the recording's time (base::clock), so that both
// channels stay aligned: a source that sends nothing for a while (an output
// that is idle, a stream that is being moved, or reopened after the sound
// server restarted) leaves its file behind, and once the file is more than
// `max_lag` behind, the missing time is written as silence. Only ever adds:
// a source that runs a little fast is left as it is.
class TimeKeeper {
 public:
  TimeKeeper(uint32_t sample_rate, std::chrono::milliseconds max_lag)
      : m_rate(sample_rate), m_max_lag(max_lag) {}
  // The channel's time begins now (its source runs). Any thread.
  void start();
  // Adds the silence the file lacks; nothing before start(). The file's writer thread.
  void keep(WavWriter& wav) const;

 private:
  uint32_t m_rate;
  std::chrono::milliseconds m_max_lag;
  std::atomic<bool> m_started{false};
  std::atomic<std::chrono::steady_clock::rep> m_began{0};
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

// Both channels of a recording share one timeline that starts when capture
// control starts the first channel (`origin`, on the steady clock). A channel
// whose source starts later (the second one is opened after the first, and a
// sound server can take seconds to answer on a busy machine) writes silence
// for the difference before its first samples: the frames of its first
// buffer are the sound since its source started, which it received at
// `first_arrival`. Without it, speech on the later channel would seem to come
// earlier than speech said before it on the other.
uint64_t lead_in_frames(std::chrono::steady_clock::time_point origin,
                        std::chrono::steady_clock::time_point first_arrival, uint64_t first_frames,
                        uint32_t sample_rate);

// Writes the lead-in before a channel's first samples: `lead_in` frames in
// all, less the silence the time keeper already wrote while the source sent
// nothing (that time is part of the lead-in's), so none is written twice.
void write_lead_in(WavWriter& wav, uint64_t lead_in);

// Deletes the WAV file a failed or abandoned start left behind.
void remove_orphan_wav(const std::filesystem::path& path, std::string_view tag);

// ["a", "b"]: names quoted, comma-separated, in brackets (for log lines).
std::string quoted_list(const std::vector<std::string>& items);

}  // namespace sorvalen::audio
