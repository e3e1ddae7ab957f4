// The microphone channel ("voce"). The thread "sorvalen-mic" opens the input
// stream and waits for the stop message, logging the level every two seconds;
// the stream's data callback (on the sound server's thread) mixes each buffer
// to mono, soft-limits it into 16-bit samples and hands the block to the
// writer thread "sorvalen-mic-wr" without ever waiting; the writer owns the
// WAV file.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "capture/channel.h"
#include "capture/queue.h"
#include "capture/wav_writer.h"
#include "platform/audio_system.h"

namespace sorvalen::audio {

// Blocks the writer may fall behind before the callback holds them back.
inline constexpr size_t kMicQueueBlocks = 64;
// Samples the callback holds back while the queue is full, handed on as one
// block once there is room again; beyond them it drops. A sound server
// hands over the backlog of a process that was held (seconds of audio) in
// its usual small buffers, faster than a writer on a loaded machine takes
// them.
inline constexpr size_t kMicHeldBackSamples = 10 * 48'000;

// tanh(4m) × 0.99 × 32,767, truncated toward zero, in 32-bit floats:
// ±1 gives ±32,417 and no sample ever exceeds 32,439 in magnitude.
int16_t soft_limit(float mean);

// One callback buffer made mono. `gap_before` counts the samples of blocks
// dropped (queue full) just before this one: the writer writes that many
// zeros first. `arrived` is when its last samples came (base::clock's steady
// time), which places its end on the recording's time (TimeKeeper).
struct MicBlock {
  uint64_t gap_before = 0;
  std::vector<int16_t> samples;
  std::chrono::steady_clock::time_point arrived{};
};

// The sending end of the block queue, shared by the data callback and the
// capture thread. Its lock is held only for one non-waiting send.
class MicSenderSlot {
 public:
  explicit MicSenderSlot(Sender<MicBlock> sender);
  // Stamps the block with its arrival and never waits: while the queue is
  // full the samples are held back (up to kMicHeldBackSamples, then counted
  // as dropped) and go first, as one block stamped with the arrival of
  // their last samples, once there is room; a closed queue or an emptied
  // slot discards them.
  void offer(std::vector<int16_t> samples);
  // Empties the slot: the queue closes once the writer has taken what is
  // queued and what was held back, if there is room for it.
  void close();

 private:
  // Sends what is held back; false while the queue is still full. m_mutex held.
  bool send_held();

  std::mutex m_mutex;
  std::optional<Sender<MicBlock>> m_sender;
  std::optional<MicBlock> m_held;  // held back while the queue is full
  uint64_t m_dropped = 0;          // samples dropped since the last block that got through
};

// Data callbacks, one per device sample format; `data` holds interleaved
// values of `channels` channels. Called on the sound server's thread.
void mic_data_callback_f32(std::span<const std::byte> data, uint16_t channels, MicSenderSlot& slot);
void mic_data_callback_u16(std::span<const std::byte> data, uint16_t channels, MicSenderSlot& slot);
void mic_data_callback_i16(std::span<const std::byte> data, uint16_t channels, MicSenderSlot& slot);
void mic_error_callback(std::string_view text);

// The writer's side of the microphone: writes the blocks it is given to the
// file, the dropped samples before each as zeros, keeping `shared_peak` at
// the largest absolute sample written. With a time keeper, the file is kept
// at the recording's time: a block is written once the keeper places it (a
// gap being judged holds it), and the end is filled up to the stop. The
// writer's thread only.
class MicWriter {
 public:
  MicWriter(WavWriter wav, std::atomic<uint32_t>& shared_peak, TimeKeeper* time = nullptr);
  // A block taken from the queue; written at once without a time keeper.
  void take(MicBlock block);
  // Writes the blocks the time keeper places by `now` (base::clock's steady
  // time); `flush` places every one.
  void place(std::chrono::steady_clock::time_point now, bool flush = false);
  // Places what is left, fills the end up to the stop, finalises the file
  // and says how it ended (finished_channel).
  ChannelResult finish();

 private:
  void write(const MicBlock& block, uint64_t skip, uint64_t cut = 0);

  WavWriter m_wav;
  std::atomic<uint32_t>& m_shared_peak;
  TimeKeeper* m_time;
  PlacementLog m_log;
  uint32_t m_peak = 0;
  bool m_error_logged = false;
  std::deque<MicBlock> m_held;  // arrived, not yet placed on the recording's time
};

// Writes every block until the queue is closed and drained (MicWriter),
// taking blocks as they arrive and placing them at least every `poll`.
ChannelResult mic_writer_loop(Receiver<MicBlock> blocks, WavWriter wav, std::atomic<uint32_t>& shared_peak,
                              TimeKeeper* time = nullptr,
                              std::chrono::milliseconds poll = std::chrono::milliseconds(100));

// The times the microphone was away while the channel ran
// (platform::InputPresence), as positions in the recording, whose time
// begins at `origin` (base::clock's steady time). Any thread.
class MicAbsences {
 public:
  explicit MicAbsences(std::chrono::steady_clock::time_point origin) : m_origin(origin) {}
  // The microphone went or came back now (base::clock).
  void note(platform::InputPresence presence);
  // "microfone ausente de 00:12:05 a 00:13:40" (more absences: ", de … a …"
  // and the last " e de … a …"), each from the second it began to the
  // second it ended, rounded outwards (one second at least); one still
  // going on ends at `end`.
  // None when the microphone never went away.
  [[nodiscard]] std::optional<std::string> notice(std::chrono::steady_clock::time_point end) const;

 private:
  struct Absence {
    std::chrono::steady_clock::time_point from;
    std::optional<std::chrono::steady_clock::time_point> to;
  };
  mutable std::mutex m_mutex;
  std::chrono::steady_clock::time_point m_origin;
  std::vector<Absence> m_absences;
};

struct MicArgs {
  std::shared_ptr<platform::AudioSystem> system;
  platform::AudioDevice device;
  platform::InputConfig config;
  std::filesystem::path wav_path;
  ThreadEnds ends;
  CaptureTimings timings;
  std::chrono::steady_clock::time_point origin;  // the recording's start (TimeKeeper)
};

// The body of "sorvalen-mic".
void run_mic(MicArgs args);

}  // namespace sorvalen::audio
