// The capture side's WAV header reader and sample walk (peaks, level checks)
// over any file found in the recordings folder.
#include "capture/wav_reader.h"
#include "fuzz_support.h"

using namespace sorvalen;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::filesystem::path file = fuzz::scratch_home() / "input.wav";
  fuzz::put_bytes(file, data, size);
  auto reader = audio::WavReader::open(file);
  if (!reader) return 0;
  (void)reader->format().total_samples();
  // The file is at most a few KiB, so its samples run out long before this.
  for (int i = 0; i < (1 << 20) && reader->next_i16(); ++i) {
  }
  return 0;
}
