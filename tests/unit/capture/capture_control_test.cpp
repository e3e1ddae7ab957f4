#include "capture/capture.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/clock.h"
#include "support/manual_clock.h"
#include "base/texts.h"
#include "capture_test_support.h"
#include "platform/fake/fake_audio_system.h"
#include "support/temp_home.h"

namespace sorvalen::audio {
namespace {

namespace fs = std::filesystem;
using platform::AudioBufferList;
using platform::AudioPlane;
using platform::FakeAudioSystem;
using sorvalen::testing::bytes_of;
using sorvalen::testing::read_wav;

constexpr const char* kSession = "20260314-093005-042";

FakeAudioSystem::Setup usual_setup() {
  FakeAudioSystem::Setup s;
  s.snapshot.devices = {platform::AudioDevice{"mic", "Built-in Microphone", true, false},
                        platform::AudioDevice{"spk", "Speakers", false, true}};
  s.snapshot.default_input_id = "mic";
  s.snapshot.default_output_id = "spk";
  s.configs["mic"] = platform::InputConfig{2, 44100, platform::SampleFormat::I16, "i16"};
  return s;
}

// Scaled-down waits. A start or a stop the test lets happen ends as soon as
// the thread reports, so its limit is generous: a busy machine never cuts it
// short.
CaptureTimings fast_timings() {
  CaptureTimings t;
  t.start_timeout = std::chrono::seconds(10);
  t.stop_timeout = std::chrono::seconds(10);
  t.level_log_interval = std::chrono::milliseconds(20);
  t.sample_poll = std::chrono::milliseconds(2);
  t.max_lag = std::chrono::hours(24);  // exact sample counts; the time keeping has its own test
  t.lasting_lag = t.max_lag;
  return t;
}

// The time keeping of a real recording, for the tests that judge it.
CaptureTimings keeping_time() {
  CaptureTimings t = fast_timings();
  t.max_lag = std::chrono::milliseconds(250);
  t.lasting_lag = std::chrono::milliseconds(40);
  t.gap_judge = std::chrono::milliseconds(1000);
  return t;
}

// For the tests of a start or a stop that times out. The limit is the
// same for both channels, and the one the test lets start or stop must
// never be cut short: a thread on a loaded machine under the sanitizers has
// been seen to take more than 100 ms to report, so a timed-out channel costs
// a second.
CaptureTimings expiring_timings() {
  CaptureTimings t = fast_timings();
  t.start_timeout = std::chrono::seconds(1);
  t.stop_timeout = std::chrono::seconds(1);
  return t;
}

using sorvalen::testing::ManualClock;

class CaptureControlTest : public sorvalen::testing::HomeTest {
 protected:
  CaptureControlTest() { base::set_clock(clock); }
  ~CaptureControlTest() override {
    UI_ENGLISH = false;
    base::set_clock(nullptr);
  }

  void make(FakeAudioSystem::Setup setup, CaptureTimings timings = fast_timings()) {
    fake = std::make_shared<FakeAudioSystem>(std::move(setup));
    control = std::make_unique<CaptureControl>(fake, timings);
  }
  Result<CaptureStart> start(bool mic = true, bool system = true) {
    return control->start(kSession, recordings, CaptureOptions{std::nullopt, "Speakers", mic, system});
  }
  fs::path voce() const { return recordings / (std::string(kSession) + "_voce.wav"); }
  fs::path outros() const { return recordings / (std::string(kSession) + "_outros.wav"); }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  testing::LogCapture logs;
  fs::path recordings = home.data() / "recordings";
  std::shared_ptr<FakeAudioSystem> fake;
  std::unique_ptr<CaptureControl> control;
};

TEST_F(CaptureControlTest, RecordsBothChannelsAndReportsThem) {
  make(usual_setup());
  auto started = start();
  ASSERT_TRUE(started) << started.error().full();
  EXPECT_TRUE(started->mic_started);
  EXPECT_TRUE(started->system_started);
  EXPECT_FALSE(started->mic_error || started->system_error);
  EXPECT_TRUE(logs.has("[mic] device=Built-in Microphone sr=44100Hz ch=2 fmt=i16")) << logs.dump();

  // Stereo 16-bit microphone frames: 300 frames in three buffers.
  std::vector<int16_t> frames(200, 0);
  frames[10] = 32767;
  frames[11] = 32767;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(fake->feed_input(bytes_of(frames)));
  // Then 100 frames the stream held (the backlog of a stall just before the
  // stop), handed on as it is drained at the stop.
  const std::vector<int16_t> held(200, -16384);
  const auto held_bytes = bytes_of(held);
  fake->deliver_on_drain({held_bytes.begin(), held_bytes.end()});
  // System audio: 1,024 interleaved stereo floats, then a buffer delivered while stopping.
  ASSERT_TRUE(fake->feed_system(AudioBufferList{{AudioPlane{2, std::vector<float>(1024, 0.25f)}}}));
  fake->deliver_on_stop(AudioBufferList{{AudioPlane{2, std::vector<float>(20, -0.5f)}}});

  auto channels = control->stop();
  ASSERT_TRUE(channels) << channels.error().full();
  EXPECT_EQ(channels->channels, (std::vector<ChannelResult>{{"voce", ChannelState::Captured, {}},
                                                            {"outros", ChannelState::Captured, {}}}));
  EXPECT_EQ(channels->with_audio(), (std::vector<std::string>{"voce", "outros"}));
  EXPECT_EQ(channels->error(), std::nullopt);
  EXPECT_TRUE(logs.has("[audio] stop() retornando channels=[\"voce\", \"outros\"]")) << logs.dump();
  EXPECT_TRUE(logs.has("[audio] sessão 20260314-093005-042 tirada do STATE (mic=true, sck=true)"));
  EXPECT_TRUE(logs.has("[audio:mic] capturou sinal"));

  auto mic = read_wav(voce());
  EXPECT_EQ(mic.sample_rate, 44100u);
  ASSERT_EQ(mic.samples.size(), 400u);  // what the stream held at the stop is kept
  EXPECT_EQ(mic.data_size, 800u);
  EXPECT_EQ(mic.samples[5], 32417);
  EXPECT_EQ(mic.samples.back(), -31272);
  auto sys = read_wav(outros());
  EXPECT_EQ(sys.sample_rate, 48000u);
  ASSERT_EQ(sys.samples.size(), 512u + 10u);  // the buffer delivered during the stop is kept
  EXPECT_EQ(sys.samples[0], 8191);
  EXPECT_EQ(sys.samples.back(), -16383);

  EXPECT_TRUE(fake->wait_inputs_released(1));
  EXPECT_TRUE(fake->wait_systems_released(1));
  // Stop twice: nothing is running any more.
  auto again = control->stop();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().full(), "Nenhuma captura em andamento.");
}

// Both files start at the recording's start: a channel whose source
// delivers later begins with the silence of the time in between, less the
// frames of its first buffer (the sound since that source started).
TEST_F(CaptureControlTest, ALaterSourceBeginsWithTheSilenceBeforeIt) {
  make(usual_setup());
  ASSERT_TRUE(start());
  clock->advance(std::chrono::milliseconds(100));
  ASSERT_TRUE(fake->feed_input(bytes_of(std::vector<int16_t>(2 * 441, 8000))));  // 10 ms, stereo
  clock->advance(std::chrono::milliseconds(1900));
  ASSERT_TRUE(fake->feed_system(AudioBufferList{{AudioPlane{2, std::vector<float>(2 * 960, 0.5f)}}}));  // 20 ms
  ASSERT_TRUE(fake->feed_input(bytes_of(std::vector<int16_t>(2 * 441, 8000))));

  ASSERT_TRUE(control->stop());
  auto mic = read_wav(voce());
  ASSERT_EQ(mic.samples.size(), 4410u - 441u + 2 * 441u);  // 100 ms from the start, the first 10 ms its own
  EXPECT_EQ(mic.samples[4410 - 441 - 1], 0);
  EXPECT_NE(mic.samples[4410 - 441], 0);
  auto sys = read_wav(outros());
  ASSERT_EQ(sys.samples.size(), 96000u);  // 2 s from the start, the last 20 ms its own
  EXPECT_EQ(sys.samples[96000 - 960 - 1], 0);
  EXPECT_EQ(sys.samples[96000 - 960], 16383);
}

TEST_F(CaptureControlTest, SilentChannelsAreLeftOut) {
  make(usual_setup());
  ASSERT_TRUE(start());
  ASSERT_TRUE(fake->feed_input(bytes_of(std::vector<int16_t>(64, 0))));
  ASSERT_TRUE(fake->feed_system(AudioBufferList{{AudioPlane{2, std::vector<float>(64, 0.0f)}}}));
  auto channels = control->stop();
  ASSERT_TRUE(channels);
  EXPECT_EQ(channels->channels, (std::vector<ChannelResult>{{"voce", ChannelState::Silent, {}},
                                                            {"outros", ChannelState::Silent, {}}}));
  EXPECT_TRUE(channels->with_audio().empty());
  EXPECT_TRUE(logs.has("[audio:mic] sem sinal (peak=0)"));
  EXPECT_TRUE(logs.has("[audio:sck] sem sinal (peak=0)"));
  EXPECT_TRUE(logs.has("[audio] stop() retornando channels=[]"));
  EXPECT_EQ(read_wav(voce()).samples.size(), 32u);  // silence is still recorded
  EXPECT_TRUE(fake->wait_inputs_released(1));
  EXPECT_TRUE(fake->wait_systems_released(1));
}

TEST_F(CaptureControlTest, AWriteErrorAfterSoundKeepsTheChannelWithItsError) {
  make(usual_setup());
  ASSERT_TRUE(start());
  // The disk fills up after 100,000 bytes: the first 64 KiB of loud
  // microphone samples reach the file, the rest does not.
  std::vector<int16_t> loud(2 * 16384, 8000);
  {
    sorvalen::testing::FileSizeLimit limit(100'000);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(fake->feed_input(bytes_of(loud)));
    ASSERT_TRUE(fake->feed_system(AudioBufferList{{AudioPlane{1, {0.5f}}}}));
    auto channels = control->stop();
    ASSERT_TRUE(channels) << channels.error().full();
    EXPECT_EQ(channels->channels,
              (std::vector<ChannelResult>{{"voce", ChannelState::FailedWithAudio, "File too large (os error 27)"},
                                          {"outros", ChannelState::Captured, {}}}));
    EXPECT_EQ(channels->with_audio(), (std::vector<std::string>{"voce", "outros"}));
    EXPECT_EQ(channels->error(), "canal 'voce': File too large (os error 27)");
  }
  EXPECT_TRUE(logs.has("[audio:mic] falhou com áudio gravado: File too large (os error 27)")) << logs.dump();
  EXPECT_FALSE(logs.has("[audio:mic] sem sinal")) << logs.dump();
  auto mic = read_wav(voce());
  EXPECT_EQ(mic.data_size, 100'000u - 44u);
  EXPECT_EQ(mic.samples.size(), 49'978u);
  EXPECT_TRUE(fake->wait_all_released());
}

// A stream that ends for good while it runs (the sound server gone and not
// back within the tries): the file keeps what arrived before, the channel
// fails with the stream's text, and the session's error says so, after the
// microphone's absence that came first. A channel that ended before any
// sound fails without audio.
TEST_F(CaptureControlTest, AStreamThatEndsForGoodFailsItsChannelAndKeepsTheSound) {
  make(usual_setup());
  ASSERT_TRUE(start());
  ASSERT_TRUE(fake->feed_input(bytes_of(std::vector<int16_t>(200, 8000))));
  clock->advance(std::chrono::milliseconds(1500));
  fake->input_presence(platform::InputPresence::Lost);
  clock->advance(std::chrono::seconds(10));
  fake->input_error("servidor de som perdido; 20 tentativas de reconexão falharam");
  ASSERT_TRUE(fake->system_error("servidor de som perdido"));
  auto channels = control->stop();
  ASSERT_TRUE(channels) << channels.error().full();
  const std::string lost = "servidor de som perdido; 20 tentativas de reconexão falharam";
  EXPECT_EQ(channels->channels,
            (std::vector<ChannelResult>{{"voce", ChannelState::FailedWithAudio, lost,
                                         "microfone ausente de 00:00:01 a 00:00:12"},
                                        {"outros", ChannelState::Failed, "servidor de som perdido"}}));
  EXPECT_EQ(channels->with_audio(), (std::vector<std::string>{"voce"}));
  EXPECT_EQ(channels->error(), "canal 'voce': microfone ausente de 00:00:01 a 00:00:12; canal 'voce': " + lost);
  EXPECT_TRUE(logs.has("[mic] stream err: " + lost)) << logs.dump();
  EXPECT_TRUE(logs.has("[sck] stream err: servidor de som perdido")) << logs.dump();
  EXPECT_EQ(read_wav(voce()).samples.size(), 100u);
  EXPECT_TRUE(fake->wait_all_released());
}

// The only microphone goes away (a wireless headset) and comes back, then
// goes again until the end: the channel records on and the session names
// each absence by its place in the recording, in the form of the channel
// errors.
TEST_F(CaptureControlTest, AMicrophoneAwayForAWhileIsNamedOnTheSession) {
  make(usual_setup());
  ASSERT_TRUE(start());
  ASSERT_TRUE(fake->feed_input(bytes_of(std::vector<int16_t>(200, 8000))));
  clock->advance(std::chrono::milliseconds(2400));
  fake->input_presence(platform::InputPresence::Lost);
  clock->advance(std::chrono::milliseconds(3300));
  fake->input_presence(platform::InputPresence::Back);
  ASSERT_TRUE(fake->feed_input(bytes_of(std::vector<int16_t>(200, 8000))));
  clock->advance(std::chrono::seconds(60));
  fake->input_presence(platform::InputPresence::Lost);
  clock->advance(std::chrono::milliseconds(1200));
  ASSERT_TRUE(fake->feed_system(AudioBufferList{{AudioPlane{1, {0.5f}}}}));
  auto channels = control->stop();
  ASSERT_TRUE(channels) << channels.error().full();
  const std::string absent = "microfone ausente de 00:00:02 a 00:00:06 e de 00:01:05 a 00:01:07";
  EXPECT_EQ(channels->channels, (std::vector<ChannelResult>{{"voce", ChannelState::Captured, std::nullopt, absent},
                                                            {"outros", ChannelState::Captured, {}}}));
  EXPECT_EQ(channels->with_audio(), (std::vector<std::string>{"voce", "outros"}));
  EXPECT_EQ(channels->error(), "canal 'voce': " + absent);
  EXPECT_TRUE(logs.has("[mic] " + absent)) << logs.dump();
  EXPECT_TRUE(fake->wait_all_released());
}

// The server sends nothing for an idle output or while the stream moves or
// reopens: the system file keeps the recording's time with silence, up to
// the stop, so that both channels stay aligned.
TEST_F(CaptureControlTest, SystemAudioTheServerDidNotSendIsWrittenAsSilence) {
  CaptureTimings timings = fast_timings();
  timings.max_lag = std::chrono::milliseconds(250);
  timings.lasting_lag = std::chrono::milliseconds(40);
  make(usual_setup(), timings);
  ASSERT_TRUE(start(false, true));
  ASSERT_TRUE(fake->feed_system(AudioBufferList{{AudioPlane{1, std::vector<float>(4800, 0.5f)}}}));
  clock->advance(std::chrono::milliseconds(2000));  // nothing more from the server

  // The stream takes its time to stop: the recording ended with the stop.
  fake->system_stop_gate.close();
  auto stopping = std::async(std::launch::async, [this] { return control->stop(); });
  ASSERT_TRUE(fake->system_stop_gate.wait_for_waiter());
  clock->advance(std::chrono::milliseconds(3000));
  fake->system_stop_gate.open();
  auto channels = stopping.get();
  ASSERT_TRUE(channels);
  auto sys = read_wav(outros());
  ASSERT_EQ(sys.samples.size(), 96'000u);
  EXPECT_EQ(sys.samples[4'799], 16383);
  EXPECT_EQ(sys.samples[4'800], 0);
  EXPECT_EQ(sys.samples.back(), 0);
}

// A gap in the middle: the blocks after it are held while the arrivals show
// whether the source only came late (a backlog delivered at once after a
// stall: no silence) or sent nothing (silence before them).
TEST_F(CaptureControlTest, AStallShiftsNothingAndARealGapBecomesSilence) {
  make(usual_setup(), keeping_time());
  ASSERT_TRUE(start(false, true));
  auto feed = [this](int blocks, float value) {
    for (int i = 0; i < blocks; ++i) {
      clock->advance(std::chrono::milliseconds(20));
      ASSERT_TRUE(fake->feed_system(AudioBufferList{{AudioPlane{1, std::vector<float>(960, value)}}}));
    }
  };
  auto feed_at_once = [this](int blocks, float value) {
    for (int i = 0; i < blocks; ++i)
      ASSERT_TRUE(fake->feed_system(AudioBufferList{{AudioPlane{1, std::vector<float>(960, value)}}}));
  };
  feed(50, 0.5f);                                    // 0 → 1 s
  clock->advance(std::chrono::milliseconds(2000));   // held: nothing arrives
  feed_at_once(100, 0.25f);                          // the two seconds kept by the server
  feed(50, 0.5f);                                    // 3 → 4 s
  clock->advance(std::chrono::milliseconds(2000));   // the output is moved: nothing ever comes
  feed(60, 0.25f);                                   // 6 → 7.2 s: the gap is judged

  auto channels = control->stop();
  ASSERT_TRUE(channels);
  auto sys = read_wav(outros());
  ASSERT_EQ(sys.samples.size(), 48'000u * 72 / 10);
  EXPECT_EQ(sys.samples[48'000 - 1], 16383);
  EXPECT_EQ(sys.samples[48'000], 8191);       // the backlog right after, no silence
  EXPECT_EQ(sys.samples[3 * 48'000 - 1], 8191);
  EXPECT_EQ(sys.samples[4 * 48'000 - 1], 16383);
  EXPECT_EQ(sys.samples[4 * 48'000], 0);      // the gap
  EXPECT_EQ(sys.samples[6 * 48'000 - 1], 0);
  EXPECT_EQ(sys.samples[6 * 48'000], 8191);   // in its place again
}

// A stream that tells when each buffer's last frame was played (a sound
// server that counts its frames exactly) is placed by that, not by its
// arrival: a loop served late for seconds on a busy machine, whose buffers
// all come a tenth of a second after they were played and then catch up,
// gets neither silence nor a drop.
TEST_F(CaptureControlTest, AudioServedLateIsPlacedWhereItWasPlayed) {
  make(usual_setup(), keeping_time());
  const auto origin = clock->steady_now();
  ASSERT_TRUE(start(false, true));
  int fed = 0;  // 20-ms blocks so far
  auto feed = [&](int blocks, float value) {
    for (int i = 0; i < blocks; ++i) {
      AudioBufferList buffer{{AudioPlane{1, std::vector<float>(960, value)}}};
      buffer.played_until = origin + std::chrono::milliseconds(20) * ++fed;
      ASSERT_TRUE(fake->feed_system(std::move(buffer)));
    }
  };
  auto served = [&](int blocks, float value) {
    for (int i = 0; i < blocks; ++i) {
      clock->advance(std::chrono::milliseconds(20));
      feed(1, value);
    }
  };
  served(50, 0.5f);                                 // 0 → 1 s, on time
  clock->advance(std::chrono::milliseconds(100));   // the loop falls behind
  served(100, 0.25f);                               // 1 → 3 s, each block 0.1 s late
  feed(5, 0.25f);                                   // it catches up
  served(45, 0.5f);                                 // 3.1 → 4 s, on time

  auto channels = control->stop();
  ASSERT_TRUE(channels);
  auto sys = read_wav(outros());
  ASSERT_EQ(sys.samples.size(), 48'000u * 4);
  EXPECT_EQ(sys.samples[48'000 - 1], 16383);
  EXPECT_EQ(sys.samples[48'000], 8191);  // no silence where the loop was late
  EXPECT_EQ(sys.samples[48'000 * 31 / 10 - 1], 8191);
  EXPECT_EQ(sys.samples[48'000 * 31 / 10], 16383);  // nothing dropped after it
  EXPECT_FALSE(logs.has("sem áudio da fonte")) << logs.dump();
  EXPECT_FALSE(logs.has("descartados")) << logs.dump();
}

TEST_F(CaptureControlTest, OneFailedChannelIsReportedAndTheOtherRecords) {
  struct Case {
    const char* name;
    std::function<void(FakeAudioSystem::Setup&)> edit;
    bool english;
    std::optional<std::string> mic_error;
    std::optional<std::string> system_error;
  };
  const std::vector<Case> cases = {
      {"stream cannot open", [](auto& s) { s.open_input_error = "device busy"; }, false,
       "open_input_stream: device busy", std::nullopt},
      {"stream cannot play", [](auto& s) { s.play_error = "suspended"; }, false, "play: suspended",
       std::nullopt},
      {"unsupported format",
       [](auto& s) { s.configs["mic"] = {1, 48000, platform::SampleFormat::Other, "s24le"}; }, false,
       "sample format s24le não suportado", std::nullopt},
      {"unsupported format in English",
       [](auto& s) { s.configs["mic"] = {1, 48000, platform::SampleFormat::Other, "s24le"}; }, true,
       "sample format s24le not supported", std::nullopt},
      {"no configuration", [](auto& s) { s.configs.clear(); }, false,
       "default_input_config: fake: no configuration for mic", std::nullopt},
      {"no microphone",
       [](auto& s) {
         s.snapshot.devices.erase(s.snapshot.devices.begin());
         s.snapshot.default_input_id.reset();
       },
       false, "Nenhum dispositivo de entrada (microfone) encontrado.", std::nullopt},
      {"no sound server for the system audio", [](auto& s) { s.server_fail = true; }, false,
       std::nullopt, "Não foi possível conectar ao servidor de som: fake: connection refused"},
      {"no sound server, English", [](auto& s) { s.server_fail = true; }, true, std::nullopt,
       "Could not connect to the sound server: fake: connection refused"},
      {"no output to monitor", [](auto& s) { s.snapshot.default_output_id.reset(); }, false,
       std::nullopt, "Nenhuma saída de áudio (monitor) no servidor de som."},
      {"monitor stream refused", [](auto& s) { s.open_system_error = "no such source"; }, true,
       std::nullopt, "Could not prepare the system audio capture: no such source"},
      {"monitor does not start", [](auto& s) { s.system_start_error = "access denied"; }, false,
       std::nullopt, "start_capture: access denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UI_ENGLISH = c.english;
    auto setup = usual_setup();
    c.edit(setup);
    make(setup);
    fs::remove_all(recordings);
    auto started = start();
    ASSERT_TRUE(started) << started.error().full();
    EXPECT_EQ(started->mic_error, c.mic_error);
    EXPECT_EQ(started->system_error, c.system_error);
    EXPECT_EQ(started->mic_started, !c.mic_error);
    EXPECT_EQ(started->system_started, !c.system_error);
    const std::string logged = c.mic_error ? "[audio] falha ao iniciar mic: " + *c.mic_error
                                           : "[audio] falha ao iniciar SCK: " + *c.system_error;
    EXPECT_TRUE(logs.has(logged)) << logs.dump();
    // A channel that failed leaves no file behind.
    EXPECT_EQ(fs::exists(voce()), !c.mic_error);
    EXPECT_EQ(fs::exists(outros()), !c.system_error);
    ASSERT_TRUE(control->stop());
    EXPECT_TRUE(fake->wait_all_released());
  }
}

TEST_F(CaptureControlTest, NoChannelStartedFailsTheStart) {
  make(usual_setup());
  auto none = start(false, false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().full(), "Nenhum canal foi iniciado (microfone e áudio do sistema falharam).");
  EXPECT_TRUE(fs::is_directory(recordings));

  auto setup = usual_setup();
  setup.open_input_error = "busy";
  setup.server_fail = true;
  make(setup);
  UI_ENGLISH = true;
  auto both = start();
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().full(), "No channel started (microphone and system audio both failed).");
  // Nothing is stored: a stop finds no capture.
  EXPECT_EQ(control->stop().error().full(), "Nenhuma captura em andamento.");
}

TEST_F(CaptureControlTest, OneCaptureAtATime) {
  make(usual_setup());
  ASSERT_TRUE(start(true, false));
  auto second = start();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().full(), "Já existe uma captura em andamento.");
  UI_ENGLISH = true;
  EXPECT_EQ(start().error().full(), "A capture session is already in progress.");
  ASSERT_TRUE(control->stop());
  EXPECT_TRUE(fake->wait_inputs_released(1));
}

TEST_F(CaptureControlTest, RecordingsFolderThatCannotBeMadeFailsTheStart) {
  make(usual_setup());
  ASSERT_TRUE(paths::write_atomic(home.path() / "file", "x"));
  auto r = control->start(kSession, home.path() / "file" / "recordings", CaptureOptions{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "Not a directory (os error 20)");
}

TEST_F(CaptureControlTest, ALateMicrophoneGivesUpAndRemovesItsFile) {
  make(usual_setup(), expiring_timings());
  fake->play_gate.close();
  auto started = start();
  ASSERT_TRUE(started);
  EXPECT_FALSE(started->mic_started);
  EXPECT_EQ(started->mic_error, "Timeout aguardando inicialização do microfone.");
  EXPECT_TRUE(started->system_started);

  fake->play_gate.open();  // the stream starts after all
  ASSERT_TRUE(fake->wait_inputs_released(1));
  EXPECT_FALSE(fs::exists(voce()));
  EXPECT_TRUE(logs.has("[mic] WAV órfão removido: " + voce().string())) << logs.dump();

  ASSERT_TRUE(fake->feed_system(AudioBufferList{{AudioPlane{1, {0.5f}}}}));
  auto channels = control->stop();
  ASSERT_TRUE(channels);
  EXPECT_EQ(channels->with_audio(), std::vector<std::string>{"outros"});
  EXPECT_TRUE(logs.has("[audio] sessão 20260314-093005-042 tirada do STATE (mic=false, sck=true)"));
  EXPECT_TRUE(fake->wait_systems_released(1));
}

TEST_F(CaptureControlTest, ALateSystemAudioGivesUpAndRemovesItsFile) {
  make(usual_setup(), expiring_timings());
  fake->system_start_gate.close();
  UI_ENGLISH = true;
  auto started = start();
  ASSERT_TRUE(started);
  EXPECT_EQ(started->system_error, "Timeout waiting for system audio initialization.");
  fake->system_start_gate.open();
  ASSERT_TRUE(fake->wait_systems_released(1));
  EXPECT_FALSE(fs::exists(outros()));
  EXPECT_TRUE(logs.has("[sck] WAV órfão removido: " + outros().string())) << logs.dump();
  ASSERT_TRUE(control->stop());
  EXPECT_TRUE(fake->wait_inputs_released(1));
}

TEST_F(CaptureControlTest, AChannelThatNeverStopsFailsWithoutAudioAndTheStopReturns) {
  make(usual_setup(), expiring_timings());
  ASSERT_TRUE(start());
  ASSERT_TRUE(fake->feed_input(bytes_of(std::vector<int16_t>{1000, 1000})));
  ASSERT_TRUE(fake->feed_system(AudioBufferList{{AudioPlane{1, {0.5f}}}}));
  fake->system_stop_gate.close();  // the system stream hangs while stopping

  auto channels = control->stop();
  ASSERT_TRUE(channels);
  EXPECT_EQ(channels->with_audio(), std::vector<std::string>{"voce"});
  ASSERT_EQ(channels->channels.size(), 2u);
  EXPECT_EQ(channels->channels[1], (ChannelResult{"outros", ChannelState::Failed, "sem resultado após 1s"}));
  EXPECT_TRUE(logs.has("[audio:sck] TIMEOUT após 1s aguardando resultado — thread possivelmente "
                       "morta antes de reportar"))
      << logs.dump();

  // The abandoned thread still finishes its file once the stream lets go.
  fake->system_stop_gate.open();
  ASSERT_TRUE(fake->wait_systems_released(1));
  EXPECT_EQ(read_wav(outros()).samples, std::vector<int16_t>{16383});
  EXPECT_TRUE(fake->wait_inputs_released(1));
}

TEST_F(CaptureControlTest, ALateChannelWithSoundOnDiskIsTranscribedWithItsError) {
  make(usual_setup(), expiring_timings());
  ASSERT_TRUE(start());
  ASSERT_TRUE(fake->feed_input(bytes_of(std::vector<int16_t>{1000, 1000})));
  // More than the writer's 64 KiB buffer: the meeting reaches the file.
  ASSERT_TRUE(fake->feed_system(AudioBufferList{{AudioPlane{1, std::vector<float>(40000, 0.5f)}}}));
  for (std::error_code ec; fs::file_size(outros(), ec) < 44 + 65536;) std::this_thread::yield();
  fake->system_stop_gate.close();  // the system stream hangs while stopping

  auto channels = control->stop();
  ASSERT_TRUE(channels);
  EXPECT_EQ(channels->with_audio(), (std::vector<std::string>{"voce", "outros"}));
  EXPECT_EQ(channels->channels[1],
            (ChannelResult{"outros", ChannelState::FailedWithAudio, "sem resultado após 1s"}));
  EXPECT_EQ(channels->error(), "canal 'outros': sem resultado após 1s");
  EXPECT_TRUE(logs.has("[audio:sck] áudio já gravado em disco; o canal será transcrito")) << logs.dump();

  fake->system_stop_gate.open();
  ASSERT_TRUE(fake->wait_systems_released(1));
  EXPECT_TRUE(fake->wait_inputs_released(1));
}

TEST_F(CaptureControlTest, BothChannelsAreToldToStopBeforeEitherIsAwaited) {
  // The microphone's writer blocks on a FIFO nobody drains, so the microphone
  // cannot answer; the system audio must be stopped without waiting for it.
  fs::create_directories(recordings);
  ASSERT_EQ(::mkfifo(voce().c_str(), 0600), 0);
  int reader = -1;
  std::thread opener([&] { reader = ::open(voce().c_str(), O_RDONLY); });
  auto timings = fast_timings();
  timings.stop_timeout = std::chrono::milliseconds(500);
  make(usual_setup(), timings);
  ASSERT_TRUE(start());
  opener.join();
  ASSERT_GE(reader, 0);
  // More than the writer's buffer and the pipe can hold.
  std::vector<int16_t> loud(64 * 1024, 1000);
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(fake->feed_input(bytes_of(loud)));
  ASSERT_TRUE(fake->feed_system(AudioBufferList{{AudioPlane{1, {0.5f}}}}));

  auto channels = control->stop();
  ASSERT_TRUE(channels);
  EXPECT_EQ(channels->with_audio(), std::vector<std::string>{"outros"});
  const long sck_stopped = logs.find("[sck] loop saiu");
  const long mic_timeout = logs.find("[audio:mic] TIMEOUT");
  ASSERT_GE(sck_stopped, 0) << logs.dump();
  ASSERT_GE(mic_timeout, 0) << logs.dump();
  EXPECT_LT(sck_stopped, mic_timeout) << logs.dump();

  // Drain the FIFO so the microphone thread can end.
  std::thread drain([reader] {
    char buf[65536];
    while (::read(reader, buf, sizeof buf) > 0) {
    }
    ::close(reader);
  });
  EXPECT_TRUE(fake->wait_inputs_released(1));
  drain.join();
  EXPECT_TRUE(fake->wait_systems_released(1));
}

}  // namespace
}  // namespace sorvalen::audio
