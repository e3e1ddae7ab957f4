/*
 * Encodes 16 kHz samples to MP3 and checks the result from the outside: by parsing frame headers,
 * by decoding with the lame tool and by comparing files byte for byte. Most tests use the one-call
 * encode_mp3; others drive Mp3Writer through create, write and finish. The target file is replaced
 * only at finish, so a failed or abandoned encoding leaves neither a partial file nor a temporary
 * one.
 */
#include "transcribe/mp3.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>

#include "base/paths.h"
#include "support/temp_home.h"
#include "transcribe/wav_decoder.h"
#include "support/wav_fixture.h"

namespace sorvalen::transcribe {
namespace {

namespace fs = std::filesystem;
using namespace sorvalen::testing;

std::vector<int16_t> tone(size_t n, double hz = 440.0) {
  std::vector<int16_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<int16_t>(std::lround(8000.0 * std::sin(2 * M_PI * hz * i / 16000.0)));
  return out;
}

// The bit rates (kbit/s) of every MPEG-2 layer III frame of a file.
std::vector<int> frame_kbps(const std::string& mp3) {
  static const int table[16] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, -1};
  std::vector<int> out;
  size_t pos = 0;
  while (pos + 4 <= mp3.size()) {
    // Goes through unsigned char, since a negative char would break the comparisons and shifts
    // below.
    auto b = [&](size_t i) { return static_cast<unsigned char>(mp3[pos + i]); };
    // A frame starts with eleven set bits. Stopping here leaves pos short of the file size, which
    // the check after the loop reports.
    if (b(0) != 0xFF || (b(1) & 0xE0) != 0xE0) break;
    EXPECT_EQ((b(1) >> 3) & 3, 2) << "MPEG-2 expected for 16 kHz";
    EXPECT_EQ((b(2) >> 2) & 3, 2) << "16 kHz expected";
    int kbps = table[b(2) >> 4];
    int padding = (b(2) >> 1) & 1;
    out.push_back(kbps);
    // A frame holds 576 samples, hence 72 bytes per bit of rate and sample: at 32 kbit/s that is
    // 72 * 32000 / 16000 = 144 bytes, plus one if padded.
    size_t length = static_cast<size_t>(72 * kbps * 1000 / 16000 + padding);
    // Without this the position would not move and the loop would not end.
    if (length == 0) break;
    pos += length;
  }
  EXPECT_EQ(pos, mp3.size()) << "the file is a sequence of whole frames";
  return out;
}

class Mp3Test : public HomeTest {};

TEST_F(Mp3Test, BitRateTable) {
  struct Case {
    uint32_t requested;
    int kbps;
  };
  auto samples = tone(16000);
  // A request is rounded up to the next of 32, 40, 48 and 64, so 32001 gives 40; anything above
  // 64000 stays at 64.
  for (Case c : {Case{32000, 32}, Case{32001, 40}, Case{40000, 40}, Case{48000, 48}, Case{48001, 64},
                 Case{64000, 64}, Case{128000, 64}, Case{0, 32}}) {
    EXPECT_EQ(mp3_kbps_for(c.requested), c.kbps) << c.requested;
    fs::path out = home.path() / ("rate_" + std::to_string(c.requested) + ".mp3");
    ASSERT_TRUE(encode_mp3(samples, out, c.requested)) << c.requested;
    auto bytes = paths::read_file(out);
    ASSERT_TRUE(bytes);
    auto rates = frame_kbps(*bytes);
    // One second is about 28 frames, so this keeps the loop below from passing on a nearly empty
    // list.
    ASSERT_GT(rates.size(), 10u);
    for (int r : rates) ASSERT_EQ(r, c.kbps) << c.requested;
  }
}

TEST_F(Mp3Test, RoundTripThroughTheLameDecoder) {
  const size_t n = 32000;
  auto samples = tone(n);
  fs::path mp3 = home.path() / "tone.mp3";
  fs::path wav = home.path() / "tone.wav";
  ASSERT_TRUE(encode_mp3(samples, mp3, kChunkBitrate));
  std::string cmd = std::string(SORVALEN_LAME_TOOL) + " --quiet --decode '" + mp3.string() + "' '" + wav.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  auto decoded = wav_decoder::decode_wav(wav);
  ASSERT_TRUE(decoded) << decoded.error().full();
  // The decoder's output is shifted by the codec's delay and the no-gap flush
  // leaves out the encoder's last look-ahead: allow 0.1 s each way.
  const long slack = 1600;
  ASSERT_LE(std::labs(static_cast<long>(decoded->size()) - static_cast<long>(n)), slack + 1152);
  double best = 0;
  for (long lag = -slack; lag <= slack; ++lag) {
    double dot = 0, a2 = 0, b2 = 0;
    // The margins keep i + lag inside both signals: it runs from 400 to 28847, and the size check
    // above guarantees at least 29248 decoded samples.
    for (long i = 2000; i < static_cast<long>(n) - 2000 - slack - 1152; ++i) {
      double a = samples[static_cast<size_t>(i)], b = (*decoded)[static_cast<size_t>(i + lag)];
      dot += a * b;
      a2 += a * a;
      b2 += b * b;
    }
    // Dividing by both energies takes the volume out, so 1 would be a perfect match at that lag.
    best = std::max(best, dot / std::sqrt(a2 * b2));
  }
  EXPECT_GT(best, 0.95);
}

TEST_F(Mp3Test, FilesAreWholeAndRepeatable) {
  auto samples = tone(50000, 300);
  fs::path nested = home.path() / "a" / "b" / "c.mp3";
  ASSERT_TRUE(encode_mp3(samples, nested, kPlaybackBitrate));
  auto first = paths::read_file(nested);
  ASSERT_TRUE(first);
  ASSERT_TRUE(encode_mp3(samples, nested, kPlaybackBitrate));
  EXPECT_EQ(paths::read_file(nested).value(), *first);
  // Only the file itself is left: no temporary files beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(nested.parent_path()), fs::directory_iterator()), 1);

  // Written in pieces of any size, the bytes are the same.
  fs::path pieces = home.path() / "pieces.mp3";
  auto writer = Mp3Writer::create(pieces, kPlaybackBitrate);
  ASSERT_TRUE(writer);
  // Piece sizes run 1, 8, 57, 400, 2801 and so on, never above 5003, so they do not line up with
  // the frames. at moves on by the old step before step changes.
  for (size_t at = 0, step = 1; at < samples.size(); at += step, step = step * 7 % 5003 + 1)
    ASSERT_TRUE(writer->write(std::span<const int16_t>(samples).subspan(at, std::min(step, samples.size() - at))));
  ASSERT_TRUE(writer->finish());
  EXPECT_EQ(paths::read_file(pieces).value(), *first);
}

TEST_F(Mp3Test, FailuresLeaveNoFile) {
  fs::path out = home.path() / "empty.mp3";
  auto empty = encode_mp3({}, out, kChunkBitrate);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().full(), "PCM vazio — nada pra encodar");
  EXPECT_FALSE(fs::exists(out));

  auto chunk = encode_chunk_mp3({}, home.path() / "chunks" / "part_0000.mp3");
  ASSERT_FALSE(chunk);
  EXPECT_EQ(chunk.error().full(), "encodar pedaço: PCM vazio — nada pra encodar");

  // An unfinished writer removes its temporary file and leaves the old file alone.
  write_file(out, "old");
  {
    // The block ends without finish, so the destructor has to drop the unfinished output.
    auto writer = Mp3Writer::create(out, kChunkBitrate);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->write(tone(5000)));
  }
  EXPECT_EQ(paths::read_file(out).value(), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(home.path()), fs::directory_iterator()), 2);  // chunks/, empty.mp3

  // A folder that cannot be made: the creation error names the file.
  write_file(home.path() / "plain", "x");
  // The parent is a regular file, so no folder can be created there.
  fs::path blocked = home.path() / "plain" / "x.mp3";
  auto refused = encode_mp3(tone(100), blocked, kChunkBitrate);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "criar " + blocked.string());
}

}  // namespace
}  // namespace sorvalen::transcribe
