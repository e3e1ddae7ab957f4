// The player's and the device settings' commands through the dispatcher.
#include "app/commands/audio_commands.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <fstream>

#include "app/commands/dispatcher.h"
#include "base/paths.h"
#include "base/texts.h"
#include "capture/peaks.h"
#include "platform/audio_system.h"
#include "platform/fake/fake_playback_server.h"
#include "platform/playback_route.h"
#include "support/temp_home.h"
#include "support/wav_fixture.h"

namespace sorvalen::commands {
namespace {

namespace fs = std::filesystem;
using platform::CommandReply;

// A channel's file is named id, "_", channel and extension, so this id gives
// 20260314-093005_voce.wav.
constexpr const char* kId = "20260314-093005";

// Sends commands through command_dispatcher with spawned tasks run inline, so that a reply is
// there when call() returns. HomeTest is the base class and is built first: HOME already points at
// the temporary folder when the state is set up.
class AudioCommandsTest : public sorvalen::testing::HomeTest {
 protected:
  AudioCommandsTest() {
    state.config = std::make_shared<config::Config>();
    state.mcp_status = std::make_shared<mcp::McpStatusCell>(true, 47823);
    // Runs the task before returning and counts it, which lets a test tell whether a command went
    // through state.spawn.
    state.spawn = [this](std::function<void()> task) {
      ++spawned;
      task();
    };
    // The language is a global that outlives the fixture, so it is set back both here and in the
    // destructor; otherwise a test that switches to English would change the texts the next one
    // sees.
    UI_ENGLISH = false;
  }
  ~AudioCommandsTest() override { UI_ENGLISH = false; }

  // The callback writes to a local by reference, so this works only for replies that arrive before
  // the dispatcher returns. Without a reply the result is the error "<no answer>".
  CommandReply call(std::string_view name, const std::string& args) {
    std::optional<CommandReply> got;
    EXPECT_TRUE(command_dispatcher(state, name, args, [&](CommandReply r) { got = std::move(r); }));
    return got.value_or(tl::unexpected<std::string>("<no answer>"));
  }
  // When the command succeeds, the test is marked as failed, with the answer in the message, and
  // an empty string is returned.
  std::string error_of(std::string_view name, const std::string& args) {
    auto r = call(name, args);
    EXPECT_FALSE(r.has_value()) << args << " answered " << r.value_or("");
    return r ? std::string() : r.error();
  }
  fs::path recording(const std::string& name, const std::string& bytes) {
    fs::create_directories(paths::recordings_dir());
    const fs::path path = paths::recordings_dir() / name;
    // The temporary stream is closed at the end of this statement, so the bytes are written before
    // the path is returned. An older file of the same name is replaced.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // Every file under HOME, to show that a call created none.
  std::vector<fs::path> files() {
    std::vector<fs::path> out;
    for (auto& e : fs::recursive_directory_iterator(home.path())) out.push_back(e.path());
    // Directory iteration has no fixed order; sorting lets two listings be compared with ==.
    std::sort(out.begin(), out.end());
    return out;
  }

  app::AppState state;
  int spawned = 0;
};

std::string url_args(const std::string& id, const std::string& channel) {
  return json::compact(json::Value{{"id", id}, {"channel", channel}});
}

// std::nullopt leaves "bins" out, while a JSON null sends "bins":null. Both forms are tested.
std::string peaks_args(const std::string& id, const std::string& channel, std::optional<json::Value> bins) {
  json::Value v{{"id", id}, {"channel", channel}};
  if (bins) v["bins"] = *bins;
  return json::compact(v);
}

TEST_F(AudioCommandsTest, AudioUrl) {
  EXPECT_EQ(error_of("audio_url", url_args(kId, "voce")), "Áudio 'voce' da sessão '20260314-093005' não encontrado.");
  // Four bytes are enough here: the address is expected for a file that is not a complete WAV.
  recording(std::string(kId) + "_voce.wav", "RIFF");
  // The WAV while the playback copy is being made; the address names the
  // file it found, and a new address (the page asks again when it opens the
  // meeting) names the copy once it exists.
  EXPECT_EQ(call("audio_url", url_args(kId, "voce")), R"("sorvalen-audio://localhost/20260314-093005/voce?file=wav")");
  recording(std::string(kId) + "_voce.mp3", "ID3");
  EXPECT_EQ(call("audio_url", url_args(kId, "voce")), R"("sorvalen-audio://localhost/20260314-093005/voce?file=mp3")");
  // An unknown channel is simply not found here, whereas audio_peaks calls it invalid.
  EXPECT_EQ(error_of("audio_url", url_args(kId, "mix")), "Áudio 'mix' da sessão '20260314-093005' não encontrado.");
  const std::string no_string = "invalid type: null, expected a string";
  EXPECT_EQ(error_of("audio_url", R"({"channel":"mic"})"), "invalid args `id` for command `audio_url`: " + no_string);
  EXPECT_EQ(error_of("audio_url", R"({"id":"x"})"), "invalid args `channel` for command `audio_url`: " + no_string);
  UI_ENGLISH = true;
  // '#', '?' and '%' have a meaning in URLs, but the message has to show the id unescaped.
  EXPECT_EQ(error_of("audio_url", url_args("a#b?c%d", "outros")), "Audio 'outros' for session 'a#b?c%d' not found.");
  EXPECT_EQ(spawned, 0);
}

TEST_F(AudioCommandsTest, PeaksOfGeneratedWavsByBins) {
  using sorvalen::testing::WavSpec;
  constexpr std::uint32_t kRate = 48000;
  constexpr size_t kFrames = kRate * 10;
  std::vector<int16_t> sine(kFrames), silence(kFrames, 0);
  // The amplitude 16384 is half of 32768, hence the expected peak of 0.5. A period is about 109
  // samples and the narrowest bin, 480000 / 5000, has 96, more than half a period, so each bin
  // holds a crest or a trough. Samples are 0.0576 rad apart, so one lies within 0.0288 rad of it
  // and reads at least 0.4998, inside the 0.001 tolerance.
  for (size_t i = 0; i < kFrames; ++i) sine[i] = static_cast<int16_t>(std::lround(16384 * std::sin(i * 0.0576)));
  const std::string sine_pcm = sorvalen::testing::pcm16_bytes(sine);
  struct Wav {
    std::string name;
    std::string bytes;
    // A negative value means that the duration is not checked.
    double duration_s;
    float peak;        // every bin's value
    // False for the 8-bit file: the command still succeeds and gives the duration, but with an
    // empty list of peaks.
    bool has_peaks;
  };
  const Wav wavs[] = {
      {"sine", sorvalen::testing::wav_bytes(WavSpec{1, 1, kRate, 16}, sine_pcm), 10.0, 0.5f, true},
      {"silence", sorvalen::testing::wav_bytes(WavSpec{1, 1, kRate, 16}, sorvalen::testing::pcm16_bytes(silence)),
       10.0, 0.0f, true},
      {"8-bit", sorvalen::testing::wav_bytes(WavSpec{1, 1, kRate, 8}, std::string(kFrames, '\x80')), 10.0, 0.0f,
       false},
      // The header promises 10 s, the file holds 5 s of them.
      {"truncated",
       sorvalen::testing::wav_bytes(WavSpec{1, 1, kRate, 16, static_cast<uint32_t>(sine_pcm.size())},
                                    sine_pcm.substr(0, sine_pcm.size() / 2)),
       -1.0, 0.5f, true},
  };
  struct Bins {
    std::optional<json::Value> given;
    size_t count;
  };
  // The bin count is held between 50 and 5000: 10 becomes 50, 100000 becomes 5000 and 777 stays.
  // Absent and null both give the default of 1500.
  const Bins bins[] = {{json::Value(10), 50}, {json::Value(100000), 5000}, {std::nullopt, 1500},
                       {json::Value(nullptr), 1500}, {json::Value(777), 777}};
  for (const Wav& w : wavs) {
    for (const Bins& b : bins) {
      SCOPED_TRACE(w.name + " bins " + (b.given ? b.given->dump() : "absent"));
      const fs::path wav = recording(std::string(kId) + "_outros.wav", w.bytes);
      // Each round reuses the same file name, so the cache of the round before has to go;
      // otherwise these peaks could come from another WAV or bin count, and the existence check
      // below would prove nothing.
      fs::remove(peaks_cache_path(wav));
      auto reply = call("audio_peaks", peaks_args(kId, "outros", b.given));
      ASSERT_TRUE(reply.has_value()) << reply.error();
      const json::Value v = json::Value::parse(*reply);
      ASSERT_TRUE(v.is_object());
      // Parsing would accept the keys in either order, so the raw text is checked to begin with
      // "peaks".
      EXPECT_EQ(reply->rfind(R"({"peaks":[)", 0), 0u);
      const auto& peaks = v["peaks"];
      if (!w.has_peaks) {
        EXPECT_TRUE(peaks.empty());
        EXPECT_EQ(v["duration"].get<double>(), w.duration_s);
        continue;
      }
      if (w.duration_s > 0) {
        EXPECT_EQ(v["duration"].get<double>(), w.duration_s);
      }
      if (w.name == "truncated") {
        // Only the frames present are looked at: about half of the bins.
        EXPECT_GE(peaks.size(), b.count / 2 - 1);
        // The bins are spread over the length the header promises, 480000 frames, of which 240000
        // exist. For 777 bins the integer half is 388, so 387 to 389 are accepted.
        EXPECT_LE(peaks.size(), b.count / 2 + 1);
      } else {
        EXPECT_EQ(peaks.size(), b.count);
      }
      for (const auto& p : peaks) EXPECT_NEAR(p.get<double>(), w.peak, 0.001);
      EXPECT_TRUE(fs::exists(peaks_cache_path(wav)));
    }
  }
  EXPECT_GT(spawned, 0);
}

TEST_F(AudioCommandsTest, PeaksJsonIsTheShortestFloat) {
  // 3277 / 32768 is 0.100006103515625, but 0.1000061 is already enough to give the same float
  // back. Whole numbers keep their ".0", and NaN and infinity, which JSON cannot express, become
  // null.
  EXPECT_EQ(peaks_json({3277.0f / 32768.0f, 1.0f, 0.0f, 0.5f, NAN}, 60.0),
            R"({"peaks":[0.1000061,1.0,0.0,0.5,null],"duration":60.0})");
  EXPECT_EQ(peaks_json({}, 0.125), R"({"peaks":[],"duration":0.125})");
  EXPECT_EQ(peaks_json({}, INFINITY), R"({"peaks":[],"duration":null})");
}

TEST_F(AudioCommandsTest, PeaksErrors) {
  // Channel names are case-sensitive: "Voce" is invalid, while "voce" below passes this check and
  // fails only for want of a file.
  EXPECT_EQ(error_of("audio_peaks", peaks_args(kId, "Voce", std::nullopt)), "Canal inválido: 'Voce'.");
  EXPECT_EQ(error_of("audio_peaks", peaks_args(kId, "voce", std::nullopt)),
            "Áudio 'voce' da sessão '20260314-093005' não encontrado.");
  // The waveform comes from the WAV only, also when a playback copy exists.
  recording(std::string(kId) + "_voce.mp3", "ID3");
  EXPECT_EQ(error_of("audio_peaks", peaks_args(kId, "voce", std::nullopt)),
            "Áudio 'voce' da sessão '20260314-093005' não encontrado.");
  recording(std::string(kId) + "_voce.wav", "not a wav");
  // Only the presence of an error is required here, not its wording.
  EXPECT_FALSE(error_of("audio_peaks", peaks_args(kId, "voce", std::nullopt)).empty());
  EXPECT_EQ(error_of("audio_peaks", peaks_args(kId, "voce", json::Value(5'000'000'000))),
            "invalid args `bins` for command `audio_peaks`: invalid value: integer `5000000000`, expected u32");
  EXPECT_EQ(error_of("audio_peaks", R"({"id":"x"})"),
            "invalid args `channel` for command `audio_peaks`: invalid type: null, expected a string");
  // Arguments are read before the channel is checked.
  EXPECT_EQ(error_of("audio_peaks", peaks_args(kId, "mix", json::Value(-1))),
            "invalid args `bins` for command `audio_peaks`: invalid value: integer `-1`, expected u64");
  // This is 2^33, which cut to 32 bits would turn into 0, so the range has to be checked before
  // narrowing. The value fits u64 and is refused as u32, whereas -1 above already fails as u64.
  EXPECT_EQ(error_of("audio_peaks", peaks_args(kId, "x", json::Value(8589934592))),
            "invalid args `bins` for command `audio_peaks`: invalid value: integer `8589934592`, expected u32");
  UI_ENGLISH = true;
  EXPECT_EQ(error_of("audio_peaks", peaks_args(kId, "mix", std::nullopt)), "Invalid channel: 'mix'.");
  EXPECT_EQ(error_of("audio_peaks", peaks_args("20260314-093006", "voce", std::nullopt)),
            "Audio 'voce' for session '20260314-093006' not found.");
}

TEST_F(AudioCommandsTest, HostileIdsTouchNoFile) {
  // A WAV one folder up from the recordings: "../x" would reach it and write its cache there.
  using sorvalen::testing::WavSpec;
  fs::create_directories(paths::recordings_dir());
  // A valid mono WAV of one second (16000 bytes, two per sample, 8000 Hz), so bad audio cannot be
  // the reason for the errors below.
  const std::string wav = sorvalen::testing::wav_bytes(WavSpec{1, 1, 8000, 16}, std::string(16000, '\x10'));
  std::ofstream(home.data() / "x_voce.wav", std::ios::binary) << wav;
  // This file does exist under the id "a#b", so the "not found" answer for it shows that the id
  // itself is refused.
  std::ofstream(paths::recordings_dir() / "a#b_voce.wav", std::ios::binary) << wav;
  const auto before = files();
  // The last id needs its explicit length: built from the plain literal, it would end at the NUL
  // and be just "x".
  for (const std::string& id : std::vector<std::string>{"../x", "..", ".", "", "a/b", "recordings/../../x", "a#b", "%2E%2E%2Fx",
                               "20260314-093005/../../x", std::string("x\0y", 3)}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(error_of("audio_peaks", peaks_args(id, "voce", json::Value(60))),
              "Áudio 'voce' da sessão '" + id + "' não encontrado.");
    EXPECT_EQ(error_of("audio_url", url_args(id, "voce")), "Áudio 'voce' da sessão '" + id + "' não encontrado.");
  }
  // The listing includes folders too, so a cache file or a directory made by any of these calls
  // would show up.
  EXPECT_EQ(files(), before);
}

TEST_F(AudioCommandsTest, DevicesWithTheConfiguredChoices) {
  platform::set_audio_system(nullptr);
  // Without an audio system the lists are empty, yet the command still succeeds; the choices below
  // come from the config alone.
  EXPECT_EQ(call("audio_devices", "{}"), R"({"inputs":[],"outputs":[],"input":null,"output":null,"output_routed":false})");
  state.config = std::make_shared<config::Config>(
      json::Value{{"audio", {{"input_device", "USB Mic"}, {"output_device", "Speaker"}}}});
  EXPECT_EQ(call("audio_devices", "{}"), R"({"inputs":[],"outputs":[],"input":"USB Mic","output":"Speaker","output_routed":false})");
  // A choice that is not a string and an empty one both read as no choice, so both are answered as
  // null.
  state.config = std::make_shared<config::Config>(json::Value{{"audio", {{"input_device", 5}, {"output_device", ""}}}});
  EXPECT_EQ(call("audio_devices", "{}"), R"({"inputs":[],"outputs":[],"input":null,"output":null,"output_routed":false})");
  EXPECT_EQ(spawned, 3);
}

// The output choice moves the app's playback at once, and the device list
// tells the page whether playback follows the choice.
TEST_F(AudioCommandsTest, TheOutputChoiceRoutesPlayback) {
  platform::set_audio_system(nullptr);
  auto server = std::make_shared<platform::fake::FakePlaybackServer>();
  server->state_now.sinks = {{0, "speaker", "Speaker"}, {1, "headset", "Headset"}};
  server->state_now.default_sink = "speaker";
  // Stream 5 plays on sink 0 and carries this process's id, the same id that the router is given
  // below.
  server->state_now.streams = {{5, 0, static_cast<int64_t>(getpid())}};
  server->away = true;
  state.playback_route = std::make_shared<platform::PlaybackRouter>(server, std::nullopt, getpid(),
                                                                    platform::system_process_info);
  state.playback_route->pass();
  // The pass above ran while the server was away, so playback does not count as routed yet.
  EXPECT_EQ(call("audio_devices", "{}"), R"({"inputs":[],"outputs":[],"input":null,"output":null,"output_routed":false})");
  server->with([](platform::fake::FakePlaybackServer& s) { s.away = false; });
  state.playback_route->start();

  EXPECT_EQ(call("set_audio_device", R"({"kind":"output","name":"Headset"})"), "null");
  // Waits for the move to reach the fake server before the stream's sink is read.
  ASSERT_TRUE(server->wait_moves(1));
  EXPECT_EQ(server->sink_of(5), 1u);
  EXPECT_EQ(call("audio_devices", "{}"),
            R"({"inputs":[],"outputs":[],"input":null,"output":"Headset","output_routed":true})");
  EXPECT_EQ(call("set_audio_device", R"({"kind":"output","name":"Speaker"})"), "null");
  ASSERT_TRUE(server->wait_moves(2));
  // Each pair is a stream and its new sink: {5, 1} to Headset, then {5, 0} back to Speaker.
  // Comparing the whole list also catches an extra or repeated move.
  EXPECT_EQ(server->moves_done(), (std::vector<std::pair<uint32_t, uint32_t>>{{5, 1}, {5, 0}}));
  // Gives up the fixture's hold on the router within the test body instead of at teardown.
  state.playback_route.reset();
}

}  // namespace
}  // namespace sorvalen::commands
