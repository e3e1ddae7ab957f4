// MP3 encoding of working-format audio (16 kHz, mono, 16-bit) with LAME: the
// chunk uploads at 32 kbit/s and the playback copies at 64 kbit/s.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace sorvalen::transcribe {

inline constexpr uint32_t kChunkBitrate = 32'000;
inline constexpr uint32_t kPlaybackBitrate = 64'000;

// The constant bit rate (kbit/s) LAME is given for a requested rate in bit/s:
// 32 up to 32,000, 40 up to 40,000, 48 up to 48,000, else 64.
int mp3_kbps_for(uint32_t bits_per_second);

// Encodes audio given a block at a time into one MP3 file. The stream goes to
// a temporary file beside the target, which replaces the target only when
// `finish` succeeds; a writer dropped unfinished removes its temporary file.
// The bytes equal those of encoding all samples in one call.
class Mp3Writer {
 public:
  // Sets the encoder up (mono, 16 kHz, constant bit rate, quality 6) and
  // creates the temporary file (the target's folder must exist).
  [[nodiscard]] static Result<Mp3Writer> create(const std::filesystem::path& path, uint32_t bits_per_second);
  Mp3Writer(Mp3Writer&& other) noexcept;
  Mp3Writer& operator=(Mp3Writer&&) = delete;
  ~Mp3Writer();

  [[nodiscard]] Status write(std::span<const int16_t> samples);
  // Flushes the encoder (no tag is added) and renames the file into place.
  // Fails with "PCM vazio — nada pra encodar" when no sample was written.
  // `before_rename`, when given, runs right before the rename (it may take a
  // lock that its caller keeps across the rename); its failure discards the
  // file and is returned.
  [[nodiscard]] Status finish(const std::function<Status()>& before_rename = nullptr);

 private:
  Mp3Writer() = default;
  Status write_bytes(const unsigned char* bytes, size_t n);
  void discard();

  void* m_lame = nullptr;  // lame_global_flags*
  std::FILE* m_file = nullptr;
  std::filesystem::path m_path;
  std::filesystem::path m_temp;
  uint64_t m_samples = 0;
  std::vector<unsigned char> m_buffer;
};

// Writes one complete MP3 file of the samples at the requested bit rate;
// missing folders of the path are created. Blocking.
[[nodiscard]] Status encode_mp3(std::span<const int16_t> samples, const std::filesystem::path& path,
                                uint32_t bits_per_second);

// The encoding of a chunk upload: creates the chunk's folder, then encodes at
// 32 kbit/s; a failure gets the context "encodar pedaço".
[[nodiscard]] Status encode_chunk_mp3(std::span<const int16_t> samples, const std::filesystem::path& path);

}  // namespace sorvalen::transcribe
