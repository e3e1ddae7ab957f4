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

  // Appends samples. After the first I/O error no more samples are written;
  // the error is kept (first_error) and reported again by finalize.
  void write(int16_t sample);
  void write_zeros(uint64_t count);

  // Flushes, writes the sizes and closes. Fails with the first I/O error of
  // the file's life, if any; after such an error the sizes written are those
  // of the samples that reached the file (a try: a full disk still takes the
  // header's bytes in place).
  [[nodiscard]] Status finalize();

  [[nodiscard]] const std::optional<Error>& first_error() const { return m_error; }
  [[nodiscard]] uint64_t samples_written() const { return m_samples; }
  // The largest |sample| among those that reached the file (the sound that a
  // write error leaves on disk); −32,768 counts as 32,768.
  [[nodiscard]] uint32_t peak_on_disk() const { return m_peak_on_disk; }
  [[nodiscard]] uint32_t sample_rate() const { return m_rate; }

  // The 44-byte header of a file holding `data_bytes` bytes of samples.
  static std::string header(uint32_t sample_rate, uint64_t data_bytes);

 private:
  WavWriter(int fd, uint32_t sample_rate);
  void flush_buffer();
  void write_sizes();
  Status write_sizes_on_disk();
  void keep_error(Error error);

  int m_fd = -1;
  uint32_t m_rate = 0;
  uint64_t m_samples = 0;       // samples accepted (written or buffered)
  uint64_t m_bytes_on_disk = 0; // sample bytes the file received
  uint32_t m_buffer_peak = 0;   // largest |sample| in m_buffer
  uint32_t m_peak_on_disk = 0;
  uint64_t m_next_refresh = 0;  // sample count at which the sizes are rewritten
  std::vector<char> m_buffer;
  std::optional<Error> m_error;
};

}  // namespace sorvalen::audio
