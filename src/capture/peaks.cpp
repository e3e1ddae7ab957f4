/*
 * Reduces a 16-bit PCM WAV to at most the requested number of peak values and keeps the result in
 * a small binary file beside it. A request first takes the WAV's size and modification time as a
 * key and accepts the cache only if it matches; otherwise the samples are decoded and a new cache
 * is written under the key taken before decoding. A WAV that changes during decoding therefore
 * leaves a cache the next request refuses.
 */
#include "capture/peaks.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "base/paths.h"
#include "capture/wav_reader.h"
#include "store/recordings.h"
#include "store/session_lock.h"

namespace sorvalen::commands {
namespace {

// "PEAK", version 1, count (u32), duration (f64), count × f32, then the key
// of the WAV it was made from: size (u64) and modification time in
// nanoseconds (i64). All little-endian.
constexpr size_t kHeaderBytes = 17;
constexpr size_t kKeyBytes = 16;
// read_cache refuses any other value, so a change of the layout needs a new number here.
constexpr unsigned char kVersion = 1;

struct WavKey {
  uint64_t size = 0;
  int64_t mtime_ns = 0;
};

// None when stat fails; the cache is then neither read nor written. 2 s and 5 ns give an mtime_ns
// of 2,000,000,005.
std::optional<WavKey> key_of(const std::filesystem::path& wav) {
  struct stat st {};
  if (::stat(wav.c_str(), &st) != 0) return std::nullopt;
  return WavKey{static_cast<uint64_t>(st.st_size),
                int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
}

template <class T>
void put(std::string& out, T v) {
  unsigned char b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));  // the machine is little-endian (x86-64, arm64)
  out.append(reinterpret_cast<const char*>(b), sizeof(T));
}
// Copies byte by byte because fields sit unaligned (the duration starts at byte 9). It checks no
// bounds: the caller must have verified the length.
template <class T>
T get(const std::string& in, size_t at) {
  T v;
  std::memcpy(&v, in.data() + at, sizeof(T));
  return v;
}

std::optional<AudioPeaks> read_cache(const std::filesystem::path& cache, uint32_t bins,
                                     const std::optional<WavKey>& key) {
  if (!key) return std::nullopt;
  auto bytes = paths::read_file(cache);
  if (!bytes) return std::nullopt;
  const std::string& b = *bytes;
  // The exact length is checked before any field is read, which keeps every later offset inside
  // the string. For 100 bins it is 17 + 400 + 16 = 433 bytes.
  if (b.size() != kHeaderBytes + size_t{bins} * 4 + kKeyBytes) return std::nullopt;
  if (b.compare(0, 4, "PEAK") != 0 || static_cast<unsigned char>(b[4]) != kVersion) return std::nullopt;
  if (get<uint32_t>(b, 5) != bins) return std::nullopt;
  const size_t key_at = kHeaderBytes + size_t{bins} * 4;
  if (get<uint64_t>(b, key_at) != key->size || get<int64_t>(b, key_at + 8) != key->mtime_ns)
    return std::nullopt;
  AudioPeaks out;
  out.duration_s = get<double>(b, 9);
  out.peaks.resize(bins);
  std::memcpy(out.peaks.data(), b.data() + kHeaderBytes, size_t{bins} * 4);
  return out;
}

void write_cache(const std::filesystem::path& wav, const std::filesystem::path& cache, const AudioPeaks& peaks,
                 const std::optional<WavKey>& key) {
  if (!key) return;
  std::string b;
  b.reserve(kHeaderBytes + peaks.peaks.size() * 4 + kKeyBytes);
  b += "PEAK";
  b += static_cast<char>(kVersion);
  put<uint32_t>(b, static_cast<uint32_t>(peaks.peaks.size()));
  put<double>(b, peaks.duration_s);
  for (float v : peaks.peaks) put<float>(b, v);
  put<uint64_t>(b, key->size);
  put<int64_t>(b, key->mtime_ns);
  // Written under the session's store lock and only while its audio is
  // there: a meeting deleted meanwhile gets no cache file afterwards.
  store::SessionLock lock = store::lock_session(session::recording_session_id(wav));
  if (!key_of(wav)) return;
  (void)paths::write_atomic(cache, b);  // a cache that cannot be written is only a cache
}

}  // namespace

std::filesystem::path peaks_cache_path(const std::filesystem::path& wav_path) {
  std::filesystem::path p = wav_path;
  p.replace_extension("peaks");
  return p;
}

Result<AudioPeaks> compute_audio_peaks(const std::filesystem::path& wav_path, uint32_t bins) {
  if (bins == 0) bins = 1;
  const std::filesystem::path cache = peaks_cache_path(wav_path);
  const std::optional<WavKey> key = key_of(wav_path);
  if (auto cached = read_cache(cache, bins, key)) return *cached;

  audio::WavReader reader = SV_TRY(audio::WavReader::open(wav_path));
  const audio::WavFormat& format = reader.format();
  // Zero channels or a zero rate in the header count as 1, so the divisions below are defined.
  const uint64_t c = format.channels == 0 ? 1 : format.channels;
  const uint64_t r = format.sample_rate == 0 ? 1 : format.sample_rate;
  const uint64_t s = format.total_samples();
  const uint64_t frames = s / c;
  AudioPeaks out;
  out.duration_s = static_cast<double>(frames) / static_cast<double>(r);
  if (!format.is_pcm16() || s < c) return out;

  // 1,000 frames in 300 bins give 3 frames per bin and 300 bins; the last 100 frames enter no
  // peak. With 10 frames, each is its own bin and only 10 peaks come out.
  const uint64_t per_bin = std::max<uint64_t>(frames / bins, 1);
  const uint64_t count = std::min<uint64_t>(frames / per_bin, bins);
  out.peaks.reserve(count);
  for (uint64_t bin = 0; bin < count; ++bin) {
    // 32 bits wide because the magnitude of -32,768 does not fit in int16_t; it yields exactly
    // 1.0.
    int32_t peak = 0;
    bool ran_out = false;
    for (uint64_t i = 0; i < per_bin * c; ++i) {
      std::optional<int16_t> sample = reader.next_i16();
      if (!sample) {
        ran_out = true;
        break;
      }
      peak = std::max(peak, std::abs(static_cast<int32_t>(*sample)));
    }
    // The samples ended before the header's count: a partly read bin is kept only if it holds
    // sound.
    if (ran_out) {
      if (peak > 0) out.peaks.push_back(static_cast<float>(peak) / 32768.0f);
      break;
    }
    out.peaks.push_back(static_cast<float>(peak) / 32768.0f);
  }
  write_cache(wav_path, cache, out, key);
  return out;
}

}  // namespace sorvalen::commands
