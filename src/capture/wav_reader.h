// Reads WAV files sample by sample through an 8 KiB buffer: the RIFF chunks
// are walked to find "fmt " and "data"; any sample rate and channel count.
// The data chunk's size is read as base/riff.h says, so the samples a crashed
// recording wrote after its last header refresh are read too.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/error.h"

namespace sorvalen::audio {

struct WavFormat {
  uint16_t format_code = 0;  // 1 = PCM (also for the extensible form with a PCM sub-format)
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
  uint16_t bits_per_sample = 0;
  uint64_t data_bytes = 0;   // bytes of samples to read (riff::data_chunk_bytes)

  [[nodiscard]] bool is_pcm16() const { return format_code == 1 && bits_per_sample == 16; }
  // Samples of all channels that the data chunk says it holds.
  [[nodiscard]] uint64_t total_samples() const {
    return bits_per_sample >= 8 ? data_bytes / (bits_per_sample / 8) : 0;
  }
};

class WavReader {
 public:
  [[nodiscard]] static Result<WavReader> open(const std::filesystem::path& path);

  WavReader(WavReader&& other) noexcept;
  WavReader& operator=(WavReader&&) = delete;
  WavReader(const WavReader&) = delete;
  ~WavReader();

  [[nodiscard]] const WavFormat& format() const { return m_format; }

  // The next 16-bit sample of the data chunk; none once the data (or the
  // file, when it is shorter than its header says) has run out.
  std::optional<int16_t> next_i16();

 private:
  WavReader(int fd, WavFormat format);
  bool refill();

  int m_fd = -1;
  WavFormat m_format;
  uint64_t m_left = 0;  // data bytes not yet taken from the file
  std::vector<unsigned char> m_buffer;
  size_t m_pos = 0;
  size_t m_end = 0;
};

}  // namespace sorvalen::audio
