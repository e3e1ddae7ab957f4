#include "capture/peaks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "base/paths.h"
#include "capture/wav_writer.h"
#include "support/temp_home.h"

namespace sorvalen::commands {
namespace {

namespace fs = std::filesystem;

class PeaksTest : public sorvalen::testing::HomeTest {
 protected:
  fs::path wav = home.path() / "20260314-093005_voce.wav";
  fs::path cache = home.path() / "20260314-093005_voce.peaks";

  // A mono WAV of `frames` zeros with the given samples set.
  void make_wav(uint64_t frames, uint32_t rate, const std::vector<std::pair<uint64_t, int16_t>>& marks) {
    std::vector<int16_t> samples(frames, 0);
    for (auto [at, v] : marks) samples[at] = v;
    auto w = audio::WavWriter::create(wav, rate);
    ASSERT_TRUE(w);
    for (int16_t s : samples) w->write(s);
    ASSERT_TRUE(w->finalize());
  }
  std::string cache_bytes() { return paths::read_file(cache).value_or(""); }
};

TEST_F(PeaksTest, BinsFollowFramesPerBinAndCount) {
  struct Case {
    uint64_t frames;
    uint32_t bins;
    uint32_t rate;
    uint64_t per_bin;  // B
    size_t count;      // K
    double duration_s;
    bool last_frame_seen;
  };
  const Case cases[] = {
      {2'880'000, 1500, 48000, 1920, 1500, 60.0, true},
      {1000, 300, 1000, 3, 300, 1.0, false},  // the last 100 frames are not represented
      {100, 1500, 16000, 1, 100, 100.0 / 16000, true},
  };
  for (const auto& c : cases) {
    // Marks at the end of the first bin and the start of the second reveal B;
    // a full-scale −32,768 in the last frame reads as 1.0 when it is looked at.
    make_wav(c.frames, c.rate, {{c.per_bin - 1, 16384}, {c.per_bin, 8192}, {c.frames - 1, -32768}});
    fs::remove(cache);
    auto peaks = compute_audio_peaks(wav, c.bins);
    ASSERT_TRUE(peaks) << peaks.error().full();
    ASSERT_EQ(peaks->peaks.size(), c.count) << c.frames;
    EXPECT_DOUBLE_EQ(peaks->duration_s, c.duration_s);
    EXPECT_FLOAT_EQ(peaks->peaks[0], 0.5f);
    EXPECT_FLOAT_EQ(peaks->peaks[1], 0.25f);
    EXPECT_EQ(peaks->peaks.back() == 1.0f, c.last_frame_seen) << c.frames;
    // The cache holds the values actually produced.
    auto bytes = cache_bytes();
    ASSERT_EQ(bytes.size(), 17 + 4 * c.count + 16);
    EXPECT_EQ(bytes.substr(0, 5), std::string("PEAK\x01", 5));
    uint32_t stored;
    std::memcpy(&stored, bytes.data() + 5, 4);
    EXPECT_EQ(stored, c.count);
  }
}

TEST_F(PeaksTest, AMatchingCacheAnswersWithoutDecoding) {
  make_wav(1000, 1000, {{0, 32767}});
  ASSERT_TRUE(compute_audio_peaks(wav, 10));
  // Change a value in the cache only: the answer must come from the cache.
  std::string bytes = cache_bytes();
  const float marker = 0.125f;
  std::memcpy(bytes.data() + 17, &marker, 4);
  ASSERT_TRUE(paths::write_atomic(cache, bytes));
  auto again = compute_audio_peaks(wav, 10);
  ASSERT_TRUE(again);
  EXPECT_FLOAT_EQ(again->peaks[0], 0.125f);
  EXPECT_DOUBLE_EQ(again->duration_s, 1.0);
}

TEST_F(PeaksTest, BadOrStaleCachesAreRecomputedAndRewritten) {
  make_wav(1000, 1000, {{0, 32767}});
  ASSERT_TRUE(compute_audio_peaks(wav, 10));
  const std::string good = cache_bytes();
  const float wrong = 0.125f;
  auto tampered = [&](auto edit) {
    std::string b = good;
    std::memcpy(b.data() + 17, &wrong, 4);  // would show if the cache were used
    edit(b);
    return b;
  };
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"version 2", tampered([](std::string& b) { b[4] = 2; })},
      {"other magic", tampered([](std::string& b) { b[0] = 'X'; })},
      {"other count", tampered([](std::string& b) { b[5] = 9; })},
      {"short", tampered([](std::string& b) { b.resize(30); })},
      {"no key", tampered([](std::string& b) { b.resize(b.size() - 16); })},
      {"other WAV size", tampered([](std::string& b) { b[b.size() - 16] ^= 1; })},
      {"other WAV time", tampered([](std::string& b) { b[b.size() - 1] ^= 1; })},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(paths::write_atomic(cache, c.bytes));
    auto peaks = compute_audio_peaks(wav, 10);
    ASSERT_TRUE(peaks) << c.name;
    EXPECT_FLOAT_EQ(peaks->peaks[0], 32767.0f / 32768.0f) << c.name;
    EXPECT_EQ(cache_bytes(), good) << c.name;
  }
}

TEST_F(PeaksTest, AReplacedWavIsNotAnsweredFromTheOldCache) {
  make_wav(1000, 1000, {{0, 32767}});
  ASSERT_TRUE(compute_audio_peaks(wav, 10));
  make_wav(2000, 1000, {{0, 100}});  // a longer recording under the same name
  auto peaks = compute_audio_peaks(wav, 10);
  ASSERT_TRUE(peaks);
  EXPECT_DOUBLE_EQ(peaks->duration_s, 2.0);
  EXPECT_FLOAT_EQ(peaks->peaks[0], 100.0f / 32768.0f);
}

TEST_F(PeaksTest, SilenceAndOtherFormatsAndMissingFiles) {
  make_wav(100, 100, {});
  auto silent = compute_audio_peaks(wav, 4);
  ASSERT_TRUE(silent);
  EXPECT_EQ(silent->peaks, (std::vector<float>{0, 0, 0, 0}));

  // An 8-bit WAV: no peaks, the duration still given, nothing cached.
  fs::remove(cache);
  std::string h = audio::WavWriter::header(8000, 8000);
  h[34] = 8;  // bits per sample
  h[32] = 1;  // block align
  ASSERT_TRUE(paths::write_atomic(wav, h + std::string(8000, '\x80')));
  auto eight = compute_audio_peaks(wav, 10);
  ASSERT_TRUE(eight);
  EXPECT_TRUE(eight->peaks.empty());
  EXPECT_DOUBLE_EQ(eight->duration_s, 1.0);
  EXPECT_FALSE(fs::exists(cache));

  auto missing = compute_audio_peaks(home.path() / "none.wav", 10);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().full().find("No such file"), std::string::npos) << missing.error().full();
}

TEST_F(PeaksTest, ATruncatedFileEndsWithTheLastBinThatHeardSomething) {
  // The header says 1,000 frames; only 250 are there.
  std::string samples(500, '\0');
  samples[2 * 240] = 0x10;  // sample 240 = 16
  ASSERT_TRUE(paths::write_atomic(wav, audio::WavWriter::header(1000, 2000) + samples));
  auto peaks = compute_audio_peaks(wav, 10);  // B = 100
  ASSERT_TRUE(peaks);
  EXPECT_DOUBLE_EQ(peaks->duration_s, 1.0);
  ASSERT_EQ(peaks->peaks.size(), 3u);
  EXPECT_FLOAT_EQ(peaks->peaks[2], 16.0f / 32768.0f);
}

TEST_F(PeaksTest, ACrashedRecordingShowsEverySampleOnDisk) {
  // The header holds the size of its last refresh; the samples written after
  // it follow on disk. 3.9 s at 1,000 Hz, refreshed at 2.0 s, the last
  // sample loud.
  std::string samples(2 * 3900, '\0');
  samples[2 * 3899 + 1] = 0x10;  // 4,096
  struct Case {
    const char* name;
    uint64_t declared_bytes;
    std::string trailer;
    double duration_s;
    size_t bins;
  };
  const std::vector<Case> cases = {
      {"refreshed at 2.0 s", 4000, "", 3.9, 39},
      {"cut before the first refresh", 0, "", 3.9, 39},
      {"another chunk after the declared data keeps the declared size", 2 * 3900, "LIST" + std::string(4, '\0'),
       3.9, 39},
  };
  for (const auto& c : cases) {
    fs::remove(cache);
    ASSERT_TRUE(paths::write_atomic(wav, audio::WavWriter::header(1000, c.declared_bytes) + samples + c.trailer));
    auto peaks = compute_audio_peaks(wav, 39);  // B = 100 frames
    ASSERT_TRUE(peaks) << c.name;
    EXPECT_DOUBLE_EQ(peaks->duration_s, c.duration_s) << c.name;
    ASSERT_EQ(peaks->peaks.size(), c.bins) << c.name;
    EXPECT_FLOAT_EQ(peaks->peaks.back(), 4096.0f / 32768.0f) << c.name;
  }
}

}  // namespace
}  // namespace sorvalen::commands
