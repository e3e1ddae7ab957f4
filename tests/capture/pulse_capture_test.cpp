// One real capture through a private PulseAudio server (pulse_rig.sh): speech
// played to the rig's microphone feed and to its speaker must come back as
// two non-silent WAV files at the right rates.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include "base/diag.h"
#include "base/paths.h"
#include "capture/capture.h"
#include "capture/devices.h"
#include "capture/peaks.h"
#include "capture/wav_reader.h"
#include "platform/linux/pulse_audio_system.h"
#include "support/temp_home.h"

namespace sorvalen {
namespace {

namespace fs = std::filesystem;

const std::string kRig = std::string(SORVALEN_SOURCE_DIR) + "/tests/capture/pulse_rig.sh";

int run(const std::string& command) { return std::system(command.c_str()); }

struct Level {
  uint32_t rate = 0;
  uint64_t samples = 0;
  double rms = 0;
};

Level level_of(const fs::path& wav) {
  Level l;
  auto reader = audio::WavReader::open(wav);
  EXPECT_TRUE(reader) << wav;
  if (!reader) return l;
  l.rate = reader->format().sample_rate;
  double sum = 0;
  while (auto s = reader->next_i16()) {
    const double v = *s;
    sum += v * v;
    ++l.samples;
  }
  l.rms = l.samples ? std::sqrt(sum / static_cast<double>(l.samples)) : 0;
  return l;
}

class PulseCaptureTest : public testing::HomeTest {
 protected:
  void SetUp() override {
    rig = home.path() / "rig";
    ASSERT_EQ(run(kRig + " start " + rig.string()), 0);
    ::setenv("XDG_RUNTIME_DIR", (rig / "run").c_str(), 1);
    ::setenv("PULSE_SERVER", ("unix:" + (rig / "run" / "pulse" / "native").string()).c_str(), 1);
  }
  void TearDown() override { run(kRig + " stop " + rig.string()); }

  fs::path rig;
};

TEST_F(PulseCaptureTest, RecordsSpeechOnBothChannels) {
  auto system = platform::make_pulse_audio_system();

  auto lists = commands::list_audio_devices(*system);
  ASSERT_EQ(lists.inputs.size(), 1u) << "monitors are not microphones";
  EXPECT_EQ(lists.inputs[0].name, "Built-in Microphone");
  EXPECT_TRUE(lists.inputs[0].is_default);
  ASSERT_EQ(lists.outputs.size(), 2u);
  EXPECT_EQ(lists.outputs[0].name, "Speaker");
  EXPECT_TRUE(lists.outputs[0].is_default);
  EXPECT_FALSE(lists.outputs[1].is_default);

  const fs::path speech = home.path() / "speech.wav";
  ASSERT_EQ(run("espeak-ng -w '" + speech.string() +
                "' 'This is the microphone and system audio capture test.'"),
            0);
  const Level spoken = level_of(speech);
  const double spoken_s = static_cast<double>(spoken.samples) / spoken.rate;
  ASSERT_GT(spoken_s, 1.0);

  audio::CaptureControl control(system);
  const fs::path recordings = home.data() / "recordings";
  auto started = control.start("20260314-093005", recordings, audio::CaptureOptions{});
  ASSERT_TRUE(started) << started.error().full();
  EXPECT_TRUE(started->mic_started) << started->mic_error.value_or("");
  EXPECT_TRUE(started->system_started) << started->system_error.value_or("");

  // paplay returns once the sound has been played.
  ASSERT_EQ(run("paplay -d micfeed '" + speech.string() + "' & paplay -d speaker '" +
                speech.string() + "' & wait"),
            0);

  auto channels = control.stop();
  ASSERT_TRUE(channels) << channels.error().full();
  EXPECT_EQ(channels->with_audio(), (std::vector<std::string>{"voce", "outros"}));
  EXPECT_EQ(channels->error(), std::nullopt);

  const Level voce = level_of(recordings / "20260314-093005_voce.wav");
  EXPECT_EQ(voce.rate, 44100u);  // the rig's microphone rate
  EXPECT_GE(voce.samples, static_cast<uint64_t>(0.8 * spoken_s * voce.rate));
  EXPECT_GT(voce.rms, 300.0);

  const Level outros = level_of(recordings / "20260314-093005_outros.wav");
  EXPECT_EQ(outros.rate, 48000u);
  EXPECT_GE(outros.samples, static_cast<uint64_t>(0.8 * spoken_s * outros.rate));
  EXPECT_GT(outros.rms, 300.0);

  auto peaks = commands::compute_audio_peaks(recordings / "20260314-093005_voce.wav", 100);
  ASSERT_TRUE(peaks);
  ASSERT_EQ(peaks->peaks.size(), 100u);
  EXPECT_GT(*std::max_element(peaks->peaks.begin(), peaks->peaks.end()), 0.1f);
}

TEST_F(PulseCaptureTest, WithoutAServerListsAreEmptyAndTheChannelFails) {
  run(kRig + " stop " + rig.string());
  auto system = platform::make_pulse_audio_system();
  auto lists = commands::list_audio_devices(*system);
  EXPECT_TRUE(lists.inputs.empty());
  EXPECT_TRUE(lists.outputs.empty());

  std::vector<std::string> logged;
  diag::set_sink([&logged](std::string_view line) { logged.emplace_back(line); });
  audio::CaptureControl control(system);
  auto started = control.start("20260314-093005", home.data() / "recordings",
                               audio::CaptureOptions{std::nullopt, std::nullopt, true, true});
  diag::set_sink(nullptr);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().full(), "Nenhum canal foi iniciado (microfone e áudio do sistema falharam).");
  bool server_error = false;
  for (const auto& l : logged)
    server_error |= l.starts_with("[audio] falha ao iniciar SCK: Não foi possível conectar ao servidor de som: ");
  EXPECT_TRUE(server_error);
}

}  // namespace
}  // namespace sorvalen
