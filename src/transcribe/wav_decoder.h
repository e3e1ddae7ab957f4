// Reading channel WAV files into the working format of transcription:
// 16,000 samples a second, mono, signed 16 bits.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include "base/error.h"

namespace sorvalen::transcribe::wav_decoder {

inline constexpr uint32_t kWorkingRate = 16000;

// What a header may claim. A "fmt " chunk holds a few dozen bytes; rates
// outside this range (a 1 Hz file would be stretched 16,000-fold) and more
// channels are refused.
inline constexpr uint32_t kMaxFmtBytes = 1024;
inline constexpr uint32_t kMinSampleRate = 4000;
inline constexpr uint32_t kMaxSampleRate = 768000;
inline constexpr uint16_t kMaxChannels = 64;

struct WavFormat {
  uint16_t channels = 1;  // a count of 0 in the file is taken as 1
  uint32_t sample_rate = 0;
  uint16_t bits = 0;
  bool is_float = false;
  uint16_t bytes_per_sample = 0;  // container size of one sample
  uint64_t data_offset = 0;       // byte offset of the first sample
  uint64_t data_bytes = 0;        // bytes of samples that will be read
};

// Linear resampling to 16,000 Hz, fed in pieces: the output equals resampling
// the whole input at once (output i interpolates input r × i, r = rate / 16,000).
class Resampler {
 public:
  explicit Resampler(uint32_t rate);
  // Appends the output that the input so far determines.
  void push(const int16_t* samples, size_t count, std::vector<int16_t>& out);
  // Appends the rest; the input has ended.
  void finish(std::vector<int16_t>& out);

 private:
  int16_t interpolate(uint64_t i, uint64_t last_index) const;

  double m_ratio;
  bool m_passthrough;
  std::vector<int16_t> m_window;  // input from global index m_base on
  uint64_t m_base = 0;
  uint64_t m_input_count = 0;
  uint64_t m_next_out = 0;
};

// A WAV file decoded a block at a time, so memory stays bounded whatever the
// file's length. Not thread-safe; one user at a time.
class WavStream {
 public:
  // Opens the file and reads its header: errors get the context "abrir {}"
  // (path); an integer width other than 16, 24 or 32 bits, a float layout
  // other than 32 bits, a chunk that passes the end of the file and a format
  // outside the bounds above are refused. Never throws.
  [[nodiscard]] static Result<WavStream> open(const std::filesystem::path& path);

  // Appends the working-format samples of the next block of the file to `out`.
  // Returns false once the whole file has been delivered. Never throws (an
  // allocation that fails is an error).
  [[nodiscard]] Result<bool> read(std::vector<int16_t>& out);

  const WavFormat& format() const { return m_format; }

 private:
  struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  WavStream(std::filesystem::path path, std::unique_ptr<std::FILE, FileCloser> file, WavFormat format);
  static Result<WavStream> open_file(const std::filesystem::path& path);
  Result<bool> read_block(std::vector<int16_t>& out);
  void to_mono(const unsigned char* bytes, size_t frames, std::vector<int16_t>& mono) const;

  std::filesystem::path m_path;
  std::unique_ptr<std::FILE, FileCloser> m_file;
  WavFormat m_format;
  uint64_t m_left_bytes = 0;
  Resampler m_resampler;
  bool m_done = false;
};

// Reads the whole file into working-format samples. The header's data size is
// trusted only when it fits in the file and another chunk follows it: a size
// of 0 or 0xFFFFFFFF (a recording that was never finished), one past the end
// of the file, or one followed by bytes that start no chunk (the samples a
// crashed recording wrote after its last header refresh) reads every whole
// frame up to the end (see base/riff.h). Never throws.
[[nodiscard]] Result<std::vector<int16_t>> decode_wav(const std::filesystem::path& path);

}  // namespace sorvalen::transcribe::wav_decoder
