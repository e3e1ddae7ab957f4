// Live transcription of one growing channel WAV: a follower of the file that
// the capture thread appends to, and the channel task that feeds what it
// reads into a speech chunker and starts a chunk task for each chunk.
//
// Threads: `LiveWavReader` belongs to one user and is not thread-safe.
// `run_channel` is a long loop: run it on a thread of its own (the live
// session does). `StopSignal` is shared by a recording's channel tasks and
// may be set from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "transcribe/chunk_tasks.h"
#include "transcribe/transcriber.h"

namespace sorvalen::transcribe {

// A recording's stop signal: false at first, set once to true by the stop.
// A cancelled signal also tells the tasks to drop their work (the recording
// was discarded). Thread-safe.
class StopSignal {
 public:
  void stop();
  void cancel();  // also stops
  bool stopped() const;
  bool cancelled() const { return m_cancelled->load(); }
  // The flag the chunk tasks look at before each upload.
  std::shared_ptr<const std::atomic<bool>> cancel_flag() const { return m_cancelled; }
  // Waits until the signal is stopped or `timeout` has passed; true when stopped.
  bool wait_for(std::chrono::steady_clock::duration timeout) const;

 private:
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_changed;
  bool m_stopped = false;
  std::shared_ptr<std::atomic<bool>> m_cancelled = std::make_shared<std::atomic<bool>>(false);
};

// Follows a mono 16-bit WAV file that another thread appends to, turning
// what was appended since the last call into 16 kHz samples. The header's
// sizes are never used: the file is read up to its current end.
class LiveWavReader {
 public:
  explicit LiveWavReader(std::filesystem::path path) : m_path(std::move(path)) {}

  // The working-format samples of the audio appended since the previous call
  // (possibly none: the file or its header is not there yet). Errors:
  // "abrir {}: {}", "arquivo não é WAV", "WAV com {} canais / {} bits não
  // suportado ao vivo". Blocking file reads.
  [[nodiscard]] Result<std::vector<int16_t>> read_new();

  // The speech-test floor kept between the silence watcher's scans.
  float noise_floor = 250.0f;

 private:
  std::filesystem::path m_path;
  bool m_header_read = false;
  uint64_t m_data_offset = 0;
  uint64_t m_read_offset = 0;
  std::vector<int16_t> m_pending;
  double m_ratio = 1.0;
  double m_position = 0.0;
};

namespace live {

// Seconds between two reads of the growing file.
inline constexpr std::chrono::seconds kTick{2};
// A live chunk's target: 30 s of speech (hard cut at twice that).
inline constexpr uint64_t kLiveTargetSamples = 480'000;

// A pause between two reads of a stopped channel's tail, and how many such
// reads at most: a capture thread that reported late (its stop timed out)
// may still be appending.
inline constexpr std::chrono::milliseconds kTailSettle{250};
inline constexpr int kTailMaxReads = 40;

// The audio still appended once the recording stopped: reads until a read
// brings nothing new (calling `pause` between reads), at most `max_reads`
// reads. The first error ends it.
[[nodiscard]] Result<std::vector<int16_t>> read_tail(LiveWavReader& reader, const std::function<void()>& pause,
                                                     int max_reads = kTailMaxReads);

// One channel's live transcription: every tick reads the new audio, chunks
// it and starts the chunk tasks; once `stop` is set, reads once more,
// (until the file stops growing), flushes the chunker and returns the channel's segments (completion order)
// or its failure. A cancelled signal ends at once with "cancelado" after the
// chunk tasks already started have ended (they skip their uploads).
[[nodiscard]] Result<Transcript> run_channel(std::shared_ptr<const transcriber::Transcriber> run,
                                             const std::string& channel, const std::filesystem::path& wav,
                                             const std::filesystem::path& chunk_folder,
                                             std::shared_ptr<const StopSignal> stop);

}  // namespace live
}  // namespace sorvalen::transcribe
