// Channel WAV files as transcription decodes them (a file left by a crash, a
// damaged or foreign one): decoded whole, and streamed block by block.
#include "fuzz_support.h"
#include "transcribe/wav_decoder.h"

using namespace sorvalen;
using namespace sorvalen::transcribe;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::filesystem::path file = fuzz::scratch_home() / "input.wav";
  fuzz::put_bytes(file, data, size);
  (void)wav_decoder::decode_wav(file);
  if (auto stream = wav_decoder::WavStream::open(file)) {
    std::vector<int16_t> out;
    for (int blocks = 0; blocks < 64; ++blocks) {
      auto more = stream->read(out);
      if (!more || !*more) break;
      out.clear();
    }
  }
  return 0;
}
