// The speech chunker: cuts a channel's working-format audio into chunks that
// hold only its speech regions, each with the spans that map chunk positions
// back to the recording; and the batch preparation of one channel.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"

namespace sorvalen::transcribe {

inline constexpr size_t kFrameSamples = 480;                 // 30 ms at 16 kHz
inline constexpr float kInitialNoiseFloor = 250.0f;          // also the absolute speech threshold
inline constexpr uint64_t kHardCutExtraSamples = 480'000;    // a chunk is cut at target + 30 s
inline constexpr uint64_t kBatchTargetSamples = 9'600'000;   // 600 s
inline constexpr uint64_t kLiveTargetSamples = 480'000;      // 30 s
inline constexpr size_t kPreRollFrames = 10;
inline constexpr uint64_t kPauseFrames = 16;                 // the 17th silent frame ends a region
inline constexpr double kMinSpeechSeconds = 0.6;

// Where a run of a chunk's samples lies in the recording.
struct Span {
  uint64_t chunk_offset = 0;      // index into the chunk's pcm
  uint64_t recording_offset = 0;  // sample index into the channel's working-format audio
  friend bool operator==(const Span&, const Span&) = default;
};

// One piece of audio sent to the service: speech regions of one channel in
// recording order, removed gaps closed up. spans[0].chunk_offset is 0 and
// chunk offsets increase; a new span starts wherever the audio jumps.
struct AudioChunk {
  std::vector<int16_t> pcm;
  std::vector<Span> spans;
  friend bool operator==(const AudioChunk&, const AudioChunk&) = default;
};

// Sample buffers for one channel's chunks. Each is reserved once at the
// largest chunk a chunker of the target can cut (target + 30 s), so a chunk
// never grows by copying, and handed back once its chunk is encoded, so a
// long recording reuses the same few buffers instead of scattering new ones
// over the heap. Thread-safe: the chunker takes, the encoding tasks give back.
class ChunkBuffers {
 public:
  // Buffers handed back beyond this many are freed.
  static constexpr size_t kKeptBuffers = 2;

  explicit ChunkBuffers(uint64_t target_samples);
  // An empty buffer of the full capacity: one handed back, else a new one.
  std::vector<int16_t> take();
  // Keeps the buffer (emptied) for a later chunk.
  void give_back(std::vector<int16_t> buffer);

 private:
  size_t m_capacity;
  std::mutex m_mutex;
  std::vector<std::vector<int16_t>> m_free;
};

// The frame speech test shared with the silence watcher: 480-sample frames,
// frame RMS, an adaptive noise floor.
class SpeechTest {
 public:
  SpeechTest() = default;
  // A test that goes on from a floor kept elsewhere.
  explicit SpeechTest(float floor) : m_floor(floor) {}
  // RMS of one frame in double precision, rounded to single precision.
  static float frame_rms(std::span<const int16_t> frame);
  // Whether the frame is speech (RMS > max(3 × floor, 250) with the floor
  // before this frame); updates the floor.
  bool is_speech(float rms);
  float floor() const { return m_floor; }

 private:
  float m_floor = kInitialNoiseFloor;
};

// Frame-level speech detector and chunk cutter. One per channel and pass,
// owned by the task that feeds it; not thread-safe.
class SpeechChunker {
 public:
  // `buffers`: where chunk buffers come from (and, after encoding, go back
  // to); none: a pool of this chunker's own.
  explicit SpeechChunker(uint64_t target_samples, std::shared_ptr<ChunkBuffers> buffers = nullptr);

  // Takes any number of samples (a frame may straddle calls) and returns the
  // chunks completed during this call, in order.
  std::vector<AudioChunk> push(std::span<const int16_t> samples);
  // Ends the audio: returns the last chunk when it holds enough speech.
  std::optional<AudioChunk> finish() &&;

 private:
  struct PreRollFrame {
    uint64_t position;
    std::array<int16_t, kFrameSamples> samples;
  };
  void on_frame(std::vector<AudioChunk>& out);
  void append(uint64_t position, std::span<const int16_t> samples);
  void cut(std::vector<AudioChunk>& out);
  bool past_hard_cut() const { return m_chunk.pcm.size() >= m_target + kHardCutExtraSamples; }

  std::array<int16_t, kFrameSamples> m_frame{};
  size_t m_frame_fill = 0;
  std::deque<PreRollFrame> m_pre_roll;
  AudioChunk m_chunk;
  uint64_t m_target;
  std::shared_ptr<ChunkBuffers> m_buffers;
  uint64_t m_position = 0;
  uint64_t m_silence_run = 0;
  uint64_t m_next_expected = 0;
  uint64_t m_speech_frames = 0;
  SpeechTest m_speech;
  bool m_in_speech = false;
};

// Decodes a channel WAV a block at a time into a chunker with the given target
// and hands each chunk over as soon as it is complete, so memory stays bounded
// by the chunks in flight, not by the recording's length. Chunk buffers come
// from `buffers` (none: the chunker's own). Errors of the decoder get the
// context "decodificar WAV".
[[nodiscard]] Status for_each_channel_chunk(const std::filesystem::path& wav, uint64_t target_samples,
                                            const std::function<void(AudioChunk)>& on_chunk,
                                            std::shared_ptr<ChunkBuffers> buffers = nullptr);

// The batch preparation of one channel: every chunk with the batch target.
// Blocking; callers run it on the pool for blocking work.
[[nodiscard]] Result<std::vector<AudioChunk>> prepare_channel_audio(const std::filesystem::path& wav);

}  // namespace sorvalen::transcribe
