// Waveform peaks of a recorded channel, cached next to its WAV file
// ("{}_{}.peaks") so that the next request of the same size needs no
// decoding. The cache is used only while the WAV keeps the size and the
// modification time it had when the cache was made.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "base/error.h"

namespace sorvalen::commands {

struct AudioPeaks {
  std::vector<float> peaks;  // each the largest |sample| of its stretch / 32,768
  double duration_s = 0.0;
};

// The cache file of a WAV: same name, extension "peaks".
std::filesystem::path peaks_cache_path(const std::filesystem::path& wav_path);

// `bins` ≥ 1. Fails with the WAV reader's text when the WAV cannot be read.
// A WAV that is not 16-bit PCM, or shorter than one frame, gives no peaks and
// its duration. Blocking: run on the pool for blocking work.
[[nodiscard]] Result<AudioPeaks> compute_audio_peaks(const std::filesystem::path& wav_path,
                                                     uint32_t bins);

}  // namespace sorvalen::commands
