/*
 * Exercises decode_wav from end to end, expecting either mono 16-bit samples at 16 kHz or a
 * chained error. Small helpers pack numbers into raw sample bytes, a fixture or a hand-built
 * header wraps them as a WAV, and put() writes the result under the temporary home for the decoder
 * to open by path. Successful output is compared sample for sample, for resampling against a
 * separate reference that sees the whole input at once. Failures are compared by message text, so
 * rewording an error in the decoder breaks these tests.
 */
#include "transcribe/wav_decoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/temp_home.h"
#include "support/wav_fixture.h"

namespace sorvalen::transcribe {
namespace {

namespace fs = std::filesystem;
using namespace sorvalen::testing;

// Whole-input linear resampling, written straight from its definition.
std::vector<int16_t> reference_resample(const std::vector<int16_t>& s, uint32_t rate) {
  if (rate == 16000) return s;
  if (s.empty()) return {};
  double r = rate / 16000.0;
  auto n = s.size();
  // Rounds down, so a partial output step is dropped: 3 samples at 44100 Hz give 3 / 2.75625 =
  // 1.09, hence 1.
  auto length = static_cast<size_t>(static_cast<double>(n) / r);
  std::vector<int16_t> out;
  for (size_t i = 0; i < length; ++i) {
    double x = r * static_cast<double>(i);
    auto k = static_cast<size_t>(std::floor(x));
    // When upsampling, the last positions lie beyond the final sample and have no right neighbour.
    // At 8000 Hz r is 0.5, so the last i, 2n - 1, gives x = n - 0.5 and k = n - 1; k + 1 would
    // read past the end, so the last sample is repeated.
    size_t k2 = std::min(k + 1, n - 1);
    double t = x - std::floor(x);
    double v = std::round((1 - t) * s[k] + t * s[k2]);
    out.push_back(static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0)));
  }
  return out;
}

std::string float_bytes(const std::vector<float>& v) {
  std::string s;
  for (float f : v) {
    uint32_t raw;
    // Copies the bit pattern instead of converting the value, so NaN and infinity reach the file
    // intact.
    std::memcpy(&raw, &f, 4);
    put32(s, raw);
  }
  return s;
}

std::string int24_bytes(const std::vector<int32_t>& v) {
  std::string s;
  for (int32_t x : v) {
    // Going through unsigned keeps the two's complement bits. -0x800000 becomes 0xFF800000 and is
    // written as 00 00 80; the dropped top byte only repeats the sign, which bit 23 still carries.
    auto u = static_cast<uint32_t>(x);
    s += static_cast<char>(u & 0xFF);
    s += static_cast<char>((u >> 8) & 0xFF);
    s += static_cast<char>((u >> 16) & 0xFF);
  }
  return s;
}

std::string le32_bytes(uint32_t v) {
  std::string s;
  put32(s, v);
  return s;
}

std::string int32_bytes(const std::vector<int32_t>& v) {
  std::string s;
  for (int32_t x : v) put32(s, static_cast<uint32_t>(x));
  return s;
}

struct DecodeCase {
  const char* name;
  std::string file;
  std::vector<int16_t> expected;
};

class WavDecoderTest : public HomeTest {
 protected:
  // Calls that leave out the name share in.wav, so decode one file before putting the next.
  fs::path put(const std::string& bytes, const char* name = "in.wav") {
    fs::path p = home.path() / name;
    write_file(p, bytes);
    return p;
  }
};

TEST_F(WavDecoderTest, DecodesEachLayoutToWorkingFormat) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Integer cases shift each sample to 16 bits, sum the frame, then divide towards zero: 10 + 20 +
  // 31 = 61, and 61 / 3 gives 20. Float cases scale by 32767 after clamping to ±1, so 0.5 is
  // 16383.5 and truncates to 16383, while -3.0 ends at -32767, not -32768. A declared data size is
  // trusted only if a chunk that fits in the file follows it. In the last case "LIST" claims 400
  // bytes that aren't there, so its eight header bytes come out as four little-endian samples,
  // "LI" being 0x494C.
  std::vector<DecodeCase> cases = {
      {"16k mono 16-bit as it is", wav_bytes({}, pcm16_bytes({1, -2, 32767, -32768})), {1, -2, 32767, -32768}},
      {"stereo: truncated mean of each pair",
       wav_bytes({.channels = 2}, pcm16_bytes({3, -4, -3, -4, 32767, 32767, -32768, -32767, 7})),
       {0, -3, 32767, -32767}},  // (-1)/2 → 0, (-7)/2 → -3; the lone trailing sample gives nothing
      {"three channels", wav_bytes({.channels = 3}, pcm16_bytes({10, 20, 31})), {20}},
      {"24-bit shifted right by 8 before averaging",
       wav_bytes({.channels = 2, .bits = 24}, int24_bytes({0x123456, 0x000100, -0x800000, -1})),
       {(0x1234 + 0x0001) / 2, (-0x8000 + -1) / 2}},
      {"32-bit shifted right by 16", wav_bytes({.bits = 32}, int32_bytes({0x7FFFFFFF, std::numeric_limits<int32_t>::min(), 0x00018000})),
       {32767, -32768, 1}},
      {"float: NaN and infinity give 0, values clamped and truncated",
       wav_bytes({.format_tag = 3, .bits = 32}, float_bytes({0.5f, -0.5f, nan, inf, 2.0f, -3.0f, 1e-6f})),
       {16383, -16383, 0, 0, 32767, -32767, 0}},
      {"float stereo sums then divides", wav_bytes({.format_tag = 3, .channels = 2, .bits = 32},
                                                   float_bytes({1.0f, -1.0f, 1.0f, 0.0f, nan, 0.0f})),
       {0, 16383, 0}},
      {"size 0 in the header: read to the end", wav_bytes({.data_size = 0}, pcm16_bytes({5, 6, 7})), {5, 6, 7}},
      {"size 0xFFFFFFFF: read to the end", wav_bytes({.data_size = 0xFFFFFFFFu}, pcm16_bytes({5, 6})), {5, 6}},
      {"size past the end (truncated): whole samples up to the end",
       wav_bytes({.data_size = 1000}, pcm16_bytes({8, 9}) + std::string("\x01", 1)), {8, 9}},
      {"truncated stereo keeps whole frames only",
       wav_bytes({.channels = 2, .data_size = 0}, pcm16_bytes({2, 4, 6})), {3}},
      {"no samples", wav_bytes({}, ""), {}},
      {"other chunks before data are skipped", wav_bytes({}, pcm16_bytes({4}), true), {4}},
      // A crash leaves the size of the last header refresh; the samples after it follow.
      {"declared size shorter, then samples (a crash): read to the end",
       wav_bytes({.data_size = 2}, pcm16_bytes({11, 12, 13})), {11, 12, 13}},
      {"declared size shorter, then a partial frame: whole frames to the end",
       wav_bytes({.channels = 2, .data_size = 4}, pcm16_bytes({2, 4, 6, 8, 10})), {3, 7}},
      {"declared size followed by a chunk is kept",
       wav_bytes({.data_size = 2}, pcm16_bytes({11}) + "LIST" + le32_bytes(4) + "abcd"), {11}},
      {"odd declared size, pad byte, then a chunk",
       wav_bytes({.bits = 24, .data_size = 3}, int24_bytes({0x010203}) + std::string(1, '\0') + "id3 " +
                                                  le32_bytes(0)),
       {0x0102}},
      {"bytes that look like a chunk id but claim more than the file: samples",
       wav_bytes({.data_size = 2}, pcm16_bytes({11}) + "LIST" + le32_bytes(400)), {11, 0x494C, 0x5453, 400, 0}},
  };
  for (const auto& c : cases) {
    auto got = wav_decoder::decode_wav(put(c.file));
    // ASSERT leaves the test here on failure, which keeps the dereference below from touching a
    // result that holds an error.
    ASSERT_TRUE(got) << c.name << ": " << got.error().full();
    EXPECT_EQ(*got, c.expected) << c.name;
  }
}

TEST_F(WavDecoderTest, ResamplesFromAnyRate) {
  std::vector<int16_t> second(48000);
  // The subtraction wraps in size_t when the remainder is under 10000, and the cast brings it back
  // to a negative value, giving a range of -10000 to 9999.
  for (size_t i = 0; i < second.size(); ++i) second[i] = static_cast<int16_t>((i * 7) % 20000 - 10000);
  auto got = wav_decoder::decode_wav(put(wav_bytes({.rate = 48000}, pcm16_bytes(second))));
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 16000u);
  // The ratio is exactly 3, so each output position lands on an input sample and no interpolation
  // can blur the comparison.
  for (size_t i = 0; i < got->size(); ++i) ASSERT_EQ((*got)[i], second[3 * i]) << i;

  // Lengths around the rounding edge: 0 and 1 give nothing, 3 gives 1, and both 44100 and 44101
  // give 16000.
  for (size_t n : {size_t{0}, size_t{1}, size_t{3}, size_t{44100}, size_t{44101}}) {
    std::vector<int16_t> in(n, 100);
    auto r = wav_decoder::decode_wav(put(wav_bytes({.rate = 44100}, pcm16_bytes(in))));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), static_cast<size_t>(std::floor(n / 2.75625))) << n;
  }
}

TEST_F(WavDecoderTest, BlockwiseDecodingEqualsWholeFileResampling) {
  // Longer than several decoding blocks, at rates with fractional ratios.
  for (uint32_t rate : {44100u, 48000u, 22050u, 8000u, 16000u}) {
    // The extra 17 samples keep the input from ending on a whole second. Equality is exact, so a
    // decoder that lost its fractional position or the neighbouring sample at a block edge would
    // fail here.
    auto samples = speech_like(rate * 5 + 17, rate, rate);
    auto got = wav_decoder::decode_wav(put(wav_bytes({.rate = rate}, pcm16_bytes(samples))));
    ASSERT_TRUE(got) << rate;
    EXPECT_EQ(*got, reference_resample(samples, rate)) << rate;
  }
}

TEST_F(WavDecoderTest, ACrashedRecordingDecodesToItsLastWrittenSample) {
  // 3.9 s written, the header refreshed at 2.0 s, then the process died.
  std::vector<int16_t> samples = speech_like(62400, 16000);
  // 64000 bytes are 32000 samples, or 2.0 s, while 62400 samples are really present. The decoder
  // has to go beyond the declared size to return them all.
  std::string file = wav_bytes({.data_size = 64000}, pcm16_bytes(samples));
  auto got = wav_decoder::decode_wav(put(file));
  ASSERT_TRUE(got) << got.error().full();
  EXPECT_EQ(got->size(), 62400u);
  EXPECT_EQ(*got, samples);
}

TEST_F(WavDecoderTest, HeadersAreBoundedAndNeverThrow) {
  // Builds a complete header with four data bytes, so that only the field under test is out of
  // range. The RIFF size is left at 0, yet the errors expected below concern later fields, so that
  // size must not be what gets a file refused.
  auto fmt_with = [](uint16_t tag, uint16_t channels, uint32_t rate, uint16_t block_align, uint16_t bits) {
    std::string s = "RIFF";
    put32(s, 0);
    s += "WAVEfmt ";
    put32(s, 16);
    put16(s, tag);
    put16(s, channels);
    put32(s, rate);
    put32(s, rate * block_align);
    put16(s, block_align);
    put16(s, bits);
    s += "data";
    put32(s, 4);
    s += std::string(4, '\x01');
    return s;
  };
  // The 2000 bytes really are in the file, so the check against the end of the file passes and
  // only the limit on the fmt chunk's own size can refuse it.
  std::string huge_fmt = "RIFF" + le32_bytes(0) + "WAVEfmt " + le32_bytes(2000) + std::string(2000, '\0');
  struct Case {
    const char* name;
    std::string file;
    std::string error;  // innermost message
  };
  std::vector<Case> cases = {
      // RIFF, 12, WAVE, "fmt " claiming 4 GiB: refused before anything is allocated.
      {"fmt chunk of 0xFFFFFFFF bytes in a 20-byte file", "RIFF" + le32_bytes(12) + "WAVEfmt " + le32_bytes(0xFFFFFFFFu),
       "bloco \"fmt \" do WAV passa do fim do arquivo"},
      {"fmt chunk larger than any format needs", huge_fmt, "bloco fmt do WAV grande demais (2000 bytes)"},
      {"other chunk past the end", "RIFF" + le32_bytes(0) + "WAVELIST" + le32_bytes(1u << 30) + "ab",
       "bloco \"LIST\" do WAV passa do fim do arquivo"},
      {"1 Hz", fmt_with(1, 1, 1, 2, 16), "WAV com taxa de amostragem 1 Hz não suportada"},
      {"a billion Hz", fmt_with(1, 1, 1'000'000'000, 2, 16),
       "WAV com taxa de amostragem 1000000000 Hz não suportada"},
      {"65,535 channels", fmt_with(1, 65535, 16000, 2, 16), "WAV com 65535 canais não suportado"},
      {"block align of 64 KiB for one channel", fmt_with(1, 1, 16000, 65535, 16),
       "WAV com 65535 bytes por amostra não suportado"},
  };
  for (const auto& c : cases) {
    auto got = wav_decoder::decode_wav(put(c.file));
    ASSERT_FALSE(got) << c.name;
    // Compares the last link of the chain, which is the specific reason, whether or not an outer
    // message wraps it.
    EXPECT_EQ(got.error().chain().back(), c.error) << c.name << ": " << got.error().full();
  }
  // The same bytes as the 20-byte file above, as they were found.
  EXPECT_EQ(cases[0].file, std::string("RIFF\x0c\0\0\0WAVEfmt \xff\xff\xff\xff", 20));
}

TEST_F(WavDecoderTest, RefusesWhatItCannotRead) {
  auto eight = wav_decoder::decode_wav(put(wav_bytes({.bits = 8}, "\x80\x81")));
  ASSERT_FALSE(eight);
  // An unsupported sample width is reported bare: full() equals the reason alone, without the
  // "abrir" message and path that the failures below carry.
  EXPECT_EQ(eight.error().full(), "WAV PCM com 8 bits/sample não suportado");

  auto float64 = wav_decoder::decode_wav(put(wav_bytes({.format_tag = 3, .bits = 64}, std::string(16, '\0'))));
  ASSERT_FALSE(float64);
  EXPECT_EQ(float64.error().full(), "WAV float com 64 bits/sample não suportado");

  fs::path text = put("not a wav file at all", "text.wav");
  auto bad = wav_decoder::decode_wav(text);
  ASSERT_FALSE(bad);
  // message() gives the outermost text, so this pins the path shown to the user and leaves the
  // inner reason open.
  EXPECT_EQ(bad.error().message(), "abrir " + text.string());

  fs::path missing = home.path() / "missing.wav";
  auto none = wav_decoder::decode_wav(missing);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().chain().front(), "abrir " + missing.string());
  // Two links: the "abrir" context and a single cause beneath it.
  EXPECT_EQ(none.error().chain().size(), 2u);

  // A header cut before its data chunk.
  std::string whole = wav_bytes({}, pcm16_bytes({1, 2}));
  // Thirty bytes can't hold the RIFF header (12), a fmt chunk (at least 24) and a data chunk
  // header (8), so the decoder runs out of input while still looking for samples.
  auto cut = wav_decoder::decode_wav(put(whole.substr(0, 30), "cut.wav"));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "abrir " + (home.path() / "cut.wav").string());
}

}  // namespace
}  // namespace sorvalen::transcribe
