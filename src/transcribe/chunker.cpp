/*
 * Turns a stream of samples into chunks that hold speech with a little silence around it. Samples
 * fill a fixed frame, and each full frame is judged as speech or not, then extends the current
 * chunk or goes to a short pre-roll. A chunk is cut at a pause once it has reached the target, or
 * at a hard limit if no pause comes. Samples must be fed in recording order, since positions are
 * counted from what was fed.
 */
#include "transcribe/chunker.h"

#include <algorithm>
#include <cmath>

#include "transcribe/wav_decoder.h"

namespace sorvalen::transcribe {

// For the batch target this is 9,600,000 + 480,000 = 10,080,000 samples, about 20 MB a buffer.
ChunkBuffers::ChunkBuffers(uint64_t target_samples)
    : m_capacity(static_cast<size_t>(target_samples + kHardCutExtraSamples)) {}

std::vector<int16_t> ChunkBuffers::take() {
  {
    std::lock_guard lock(m_mutex);
    if (!m_free.empty()) {
      std::vector<int16_t> buffer = std::move(m_free.back());
      m_free.pop_back();
      return buffer;
    }
  }
  std::vector<int16_t> buffer;
  buffer.reserve(m_capacity);
  return buffer;
}

void ChunkBuffers::give_back(std::vector<int16_t> buffer) {
  if (buffer.capacity() < m_capacity) return;  // not one of ours: freed
  buffer.clear();
  std::lock_guard lock(m_mutex);
  if (m_free.size() < kKeptBuffers) m_free.push_back(std::move(buffer));
}

SpeechChunker::SpeechChunker(uint64_t target_samples, std::shared_ptr<ChunkBuffers> buffers)
    : m_target(target_samples),
      m_buffers(buffers ? std::move(buffers) : std::make_shared<ChunkBuffers>(target_samples)) {}

// Divides by 480 whatever the span's size, so the caller must pass a full frame.
float SpeechTest::frame_rms(std::span<const int16_t> frame) {
  double sum = 0.0;
  for (int16_t s : frame) {
    double d = s;
    sum += d * d;
  }
  return static_cast<float>(std::sqrt(sum / static_cast<double>(kFrameSamples)));
}

bool SpeechTest::is_speech(float rms) {
  const float f = m_floor;
  const bool speech = std::max(3.0f * f, kInitialNoiseFloor) < rms;
  // The floor drops quickly towards quieter frames and creeps up 0.1% on others, speech included,
  // so it can adapt to louder background noise. From 250, a frame of RMS 100 gives 235, and the
  // threshold falls from 750 to 705.
  m_floor = f > rms ? 0.9f * f + 0.1f * rms : f * 1.001f;
  return speech;
}

std::vector<AudioChunk> SpeechChunker::push(std::span<const int16_t> samples) {
  std::vector<AudioChunk> out;
  while (!samples.empty()) {
    size_t take = std::min(kFrameSamples - m_frame_fill, samples.size());
    std::copy_n(samples.begin(), take, m_frame.begin() + static_cast<std::ptrdiff_t>(m_frame_fill));
    m_frame_fill += take;
    samples = samples.subspan(take);
    if (m_frame_fill == kFrameSamples) {
      on_frame(out);
      m_frame_fill = 0;
    }
  }
  return out;
}

void SpeechChunker::on_frame(std::vector<AudioChunk>& out) {
  const uint64_t position = m_position;
  m_position += kFrameSamples;
  const bool speech = m_speech.is_speech(SpeechTest::frame_rms(m_frame));
  if (speech) {
    if (!m_in_speech) {
      m_in_speech = true;
      // The held frames go in before the speech frame, which keeps up to 300 ms of lead-in. If
      // they directly follow the last region in the same chunk, append continues its span.
      for (const PreRollFrame& f : m_pre_roll) append(f.position, f.samples);
      m_pre_roll.clear();
    }
    append(position, m_frame);
    m_silence_run = 0;
    ++m_speech_frames;
    // A hard cut leaves m_in_speech set, so the next frame goes straight into a new chunk and no
    // audio is lost between the two.
    if (past_hard_cut()) cut(out);
    return;
  }
  if (!m_in_speech) {
    m_pre_roll.push_back({position, m_frame});
    if (m_pre_roll.size() > kPreRollFrames) m_pre_roll.pop_front();
    return;
  }
  append(position, m_frame);
  ++m_silence_run;
  // Up to 16 silent frames (480 ms) stay inside the region. The 17th is kept too, then ends it,
  // and only there is reaching the target enough for a cut.
  if (m_silence_run <= kPauseFrames) {
    if (past_hard_cut()) cut(out);
  } else {
    m_in_speech = false;
    if (m_chunk.pcm.size() >= m_target) cut(out);
  }
}

void SpeechChunker::append(uint64_t position, std::span<const int16_t> samples) {
  // A chunk never passes target + 30 s (it is cut at the frame that reaches
  // it), so the buffer reserved once is never outgrown.
  if (m_chunk.pcm.capacity() == 0) m_chunk.pcm = m_buffers->take();
  if (m_chunk.pcm.empty() || position != m_next_expected) {
    m_chunk.spans.push_back({m_chunk.pcm.size(), position});
  }
  m_chunk.pcm.insert(m_chunk.pcm.end(), samples.begin(), samples.end());
  m_next_expected = position + samples.size();
}

void SpeechChunker::cut(std::vector<AudioChunk>& out) {
  // Pre-roll and pauses do not count: 20 speech frames give 20 × 480 / 16000 = 0.6 s and pass, 19
  // give 0.57 s and the chunk is dropped.
  const double speech_s = static_cast<double>(m_speech_frames) * kFrameSamples / 16000.0;
  m_speech_frames = 0;
  AudioChunk chunk = std::move(m_chunk);
  m_chunk = AudioChunk{};
  if (speech_s >= kMinSpeechSeconds) {
    out.push_back(std::move(chunk));
  } else {
    chunk.pcm.clear();
    m_chunk.pcm = std::move(chunk.pcm);  // too little speech: the buffer serves the next chunk
  }
}

std::optional<AudioChunk> SpeechChunker::finish() && {
  // The partial frame is too short for the speech test, so it is kept only inside an open region.
  // m_position is already its first sample.
  if (m_frame_fill > 0 && m_in_speech) {
    append(m_position, std::span<const int16_t>(m_frame.data(), m_frame_fill));
  }
  std::vector<AudioChunk> out;
  cut(out);
  if (out.empty()) return std::nullopt;
  return std::move(out.front());
}

Status for_each_channel_chunk(const std::filesystem::path& wav, uint64_t target_samples,
                              const std::function<void(AudioChunk)>& on_chunk,
                              std::shared_ptr<ChunkBuffers> buffers) {
  auto stream = wav_decoder::WavStream::open(wav);
  if (!stream) return fail(std::move(stream).error().context("decodificar WAV"));
  SpeechChunker chunker(target_samples, std::move(buffers));
  std::vector<int16_t> block;
  for (;;) {
    block.clear();
    auto more = stream->read(block);
    if (!more) return fail(std::move(more).error().context("decodificar WAV"));
    // A frame at a time, so each chunk is handed over (and its consumer may
    // hold the producer back) before the next chunk takes a buffer.
    for (size_t at = 0; at < block.size(); at += kFrameSamples) {
      const size_t n = std::min(kFrameSamples, block.size() - at);
      for (AudioChunk& chunk : chunker.push(std::span<const int16_t>(block).subspan(at, n))) on_chunk(std::move(chunk));
    }
    // Checked after the block is chunked, so samples that come with the final read still count.
    if (!*more) break;
  }
  if (auto last = std::move(chunker).finish()) on_chunk(std::move(*last));
  return {};
}

Result<std::vector<AudioChunk>> prepare_channel_audio(const std::filesystem::path& wav) {
  std::vector<AudioChunk> chunks;
  SV_CHECK(for_each_channel_chunk(wav, kBatchTargetSamples, [&](AudioChunk c) { chunks.push_back(std::move(c)); }));
  return chunks;
}

}  // namespace sorvalen::transcribe
