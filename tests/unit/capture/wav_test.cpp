/*
 * These tests write samples through WavWriter, or through write_sample_buffer on top of it, and
 * check the resulting file. Some compare raw bytes, others parse the file with the read_wav helper
 * or with WavReader. Files are also read while the writer is still open, because the sizes in the
 * header must be usable before finalize() brings them fully up to date.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>

#include "capture/system_audio.h"
#include "capture/wav_reader.h"
#include "capture/wav_writer.h"
#include "capture_test_support.h"
#include "support/temp_home.h"

namespace sorvalen::audio {
namespace {

using sorvalen::testing::read_wav;

TEST(WavHeader, IsTheGolden44Bytes) {
  // The length is passed explicitly because the header contains zero bytes; built from the bare
  // literal, the string would end at the first of them.
  const std::string expected(
      "RIFF\x2a\x00\x00\x00WAVEfmt \x10\x00\x00\x00\x01\x00\x01\x00"
      "\x80\xbb\x00\x00\x00\x77\x01\x00\x02\x00\x10\x00"
      "data\x06\x00\x00\x00",
      44);
  EXPECT_EQ(WavWriter::header(48000, 6), expected);
}

class WavWriterTest : public sorvalen::testing::HomeTest {};

TEST_F(WavWriterTest, FinalisedFileHoldsHeaderAndLittleEndianSamples) {
  const auto path = home.path() / "a.wav";
  auto wav = WavWriter::create(path, 48000);
  ASSERT_TRUE(wav);
  wav->write(1);
  wav->write(-2);
  wav->write(0x1234);
  ASSERT_TRUE(wav->finalize());
  auto bytes = paths::read_file(path);
  ASSERT_TRUE(bytes);
  // 0x1234 is stored as 34 12 and -2 as fe ff, low byte first. The explicit 6 keeps the zero byte
  // of the first sample from ending the string.
  EXPECT_EQ(*bytes, WavWriter::header(48000, 6) + std::string("\x01\x00\xfe\xff\x34\x12", 6));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner,
  // nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(WavWriterTest, ReplacesAnExistingFile) {
  const auto path = home.path() / "a.wav";
  ASSERT_TRUE(paths::write_atomic(path, std::string(1000, 'x')));
  auto wav = WavWriter::create(path, 8000);
  ASSERT_TRUE(wav);
  ASSERT_TRUE(wav->finalize());
  // With no samples only the header remains. A create() that did not truncate would leave 1000
  // bytes here.
  EXPECT_EQ(paths::read_file(path)->size(), 44u);
}

TEST_F(WavWriterTest, SizesAreRewrittenWhileRecording) {
  // At 8 Hz the sizes are rewritten after every 16 samples.
  const auto path = home.path() / "a.wav";
  auto wav = WavWriter::create(path, 8);
  ASSERT_TRUE(wav);
  for (int i = 0; i < 15; ++i) wav->write(1);
  // Fifteen samples are below the rewrite interval, so the header still declares no data.
  EXPECT_EQ(read_wav(path).data_size, 0u);
  wav->write(1);
  auto mid = read_wav(path);  // not finalised: as a crash would leave it
  EXPECT_EQ(mid.data_size, 32u);
  // The RIFF size counts the 32 data bytes plus the 36 header bytes that follow the size field
  // itself.
  EXPECT_EQ(mid.riff_size, 68u);
  EXPECT_EQ(mid.samples.size(), 16u);
  // Seventeen more make 33 samples. The rewrite at 32 declares 64 bytes; the last sample is
  // counted only once finalize() runs, giving 66.
  for (int i = 0; i < 17; ++i) wav->write(2);
  EXPECT_EQ(read_wav(path).data_size, 64u);
  ASSERT_TRUE(wav->finalize());
  EXPECT_EQ(read_wav(path).data_size, 66u);
}

TEST_F(WavWriterTest, CreateFailsWithTheSystemsText) {
  auto wav = WavWriter::create(home.path() / "missing" / "a.wav", 8000);
  ASSERT_FALSE(wav);
  EXPECT_EQ(wav.error().full(), "No such file or directory (os error 2)");
}

TEST_F(WavWriterTest, ReaderReadsWhatTheWriterWrote) {
  const auto path = home.path() / "a.wav";
  auto wav = WavWriter::create(path, 22050);
  ASSERT_TRUE(wav);
  for (int16_t s : {5, -32768, 32767}) wav->write(s);
  ASSERT_TRUE(wav->finalize());
  auto reader = WavReader::open(path);
  ASSERT_TRUE(reader);
  EXPECT_TRUE(reader->format().is_pcm16());
  EXPECT_EQ(reader->format().sample_rate, 22050u);
  EXPECT_EQ(reader->format().channels, 1u);
  EXPECT_EQ(reader->format().total_samples(), 3u);
  EXPECT_EQ(reader->next_i16(), 5);
  EXPECT_EQ(reader->next_i16(), -32768);
  EXPECT_EQ(reader->next_i16(), 32767);
  // The end of the data is an empty optional, so a sample of 0 cannot be mistaken for it.
  EXPECT_EQ(reader->next_i16(), std::nullopt);

  ASSERT_TRUE(paths::write_atomic(home.path() / "b.wav", "RIFX...."));
  auto bad = WavReader::open(home.path() / "b.wav");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().full().find("WAV inválido"), std::string::npos);
}

// write_sample_buffer: planes in, 16-bit mono samples out.
TEST_F(WavWriterTest, SampleBuffersBecomeMonoSixteenBitSamples) {
  using platform::AudioBufferList;
  using platform::AudioPlane;
  struct Case {
    const char* name;
    AudioBufferList buffer;
    std::vector<int16_t> expected;
  };
  const float nan = std::nanf("");
  const float inf = INFINITY;
  // Channels are averaged, scaled by 32767 and truncated: (0.8 + 0.6) / 2 = 0.7 gives 22936.
  // Values beyond ±1 are clamped, while NaN and infinities become 0. An incomplete interleaved
  // frame is dropped, such as the fifth value of the stereo case. In the six-plane case 0.6 / 6 =
  // 0.1 gives 3276.
  std::vector<Case> cases = {
      {"two planes average", {{{1, {0.8f, 0.5f}}, {1, {0.6f, -0.5f}}}}, {22936, 0}},
      {"short second plane repeats the first", {{{1, {0.4f, 0.2f}}, {1, {0.4f}}}}, {13106, 6553}},
      {"out of range and not numbers", {{{1, {1.5f, -1.5f, nan, inf, -inf}}}}, {32767, -32767, 0, 0, 0}},
      {"interleaved stereo", {{{2, {0.8f, 0.6f, 1.0f, -1.0f, 0.25f}}}}, {22936, 0}},
      {"fewer values than channels", {{{4, {0.5f, 0.5f}}}}, {}},
      {"no channel count means mono", {{{0, {0.5f}}}}, {16383}},
      {"5.1 keeps the centre channel",
       {{{1, {0.0f}}, {1, {0.0f}}, {1, {0.6f}}, {1, {0.0f}}, {1, {0.0f}}, {1, {0.0f}}}},
       {3276}},
      {"no planes", {}, {}},
  };
  for (const auto& c : cases) {
    const auto path = home.path() / "outros.wav";
    auto wav = WavWriter::create(path, kSystemSampleRate);
    ASSERT_TRUE(wav);
    int32_t peak = 0;
    write_sample_buffer(c.buffer, *wav, peak);
    ASSERT_TRUE(wav->finalize());
    auto file = read_wav(path);
    EXPECT_EQ(file.samples, c.expected) << c.name;
    // The peak is the largest magnitude among the converted samples, so it stays 0 when nothing is
    // written.
    int32_t expected_peak = 0;
    for (int16_t s : c.expected) expected_peak = std::max(expected_peak, std::abs(int32_t{s}));
    EXPECT_EQ(peak, expected_peak) << c.name;
  }

  // 1,024 interleaved stereo floats are 512 samples.
  auto wav = WavWriter::create(home.path() / "long.wav", kSystemSampleRate);
  ASSERT_TRUE(wav);
  int32_t peak = 0;
  write_sample_buffer(AudioBufferList{{AudioPlane{2, std::vector<float>(1024, 0.1f)}}}, *wav, peak);
  EXPECT_EQ(wav->samples_written(), 512u);
}

}  // namespace
}  // namespace sorvalen::audio
