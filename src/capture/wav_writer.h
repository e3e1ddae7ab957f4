// The recording's WAV file: 44-byte header, PCM, one channel, signed 16-bit,
// little-endian. The RIFF and data sizes are rewritten every few seconds of
// audio while recording, so a file left by a crash says how much it holds.
// One owner thread; not thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace sorvalen::audio {

class WavWriter {
 public:
  // Seconds of audio between two header rewrites.
  static constexpr uint32_t kHeaderRefreshSeconds = 2;

  // Creates (or replaces) the file and writes the header of an empty file.
  [[nodiscard]] static Result<WavWriter> create(const std::filesystem::path& path,
                                                uint32_t sample_rate);

  WavWriter(WavWriter&& other) noexcept;
  WavWriter& operator=(WavWriter&&) = delete;
  WavWriter(const WavWriter&) = delete;
  ~WavWriter();  // closes without finalising

  // Appends samples. After the first I/O error nothing more is written; the
  // error is kept (first_error) and reported again by finalize.
  void write(int16_t sample);
  void write_zeros(uint64_t count);

  // Writes the sizes, flushes and closes. Fails with the first I/O error of
  // the file's life, if any.
  [[nodiscard]] Status finalize();

  [[nodiscard]] const std::optional<Error>& first_error() const { return m_error; }
  [[nodiscard]] uint64_t samples_written() const { return m_samples; }
  [[nodiscard]] uint32_t sample_rate() const { return m_rate; }

  // The 44-byte header of a file holding `data_bytes` bytes of samples.
  static std::string header(uint32_t sample_rate, uint64_t data_bytes);

 private:
  WavWriter(int fd, uint32_t sample_rate);
  void flush_buffer();
  void write_sizes();
  void keep_error(Error error);

  int m_fd = -1;
  uint32_t m_rate = 0;
  uint64_t m_samples = 0;       // samples accepted (written or buffered)
  uint64_t m_next_refresh = 0;  // sample count at which the sizes are rewritten
  std::vector<char> m_buffer;
  std::optional<Error> m_error;
};

}  // namespace sorvalen::audio
