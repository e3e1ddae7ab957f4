// Real captures through a private sound server (pulse_rig.sh): speech played
// to the rig's microphone feed and to its speaker comes back as two non-silent
// WAV files at the right rates, and the capture lives through what a desktop
// does to it while a call records: a new default output, a call client on
// another output, a microphone that goes away, a server that restarts, one
// that does not come back, and one that never answers.
//
// SORVALEN_SOUND_SERVER=pipewire runs the same tests on a private PipeWire
// with its PulseAudio server.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "base/diag.h"
#include "base/paths.h"
#include "capture/capture.h"
#include "capture/devices.h"
#include "capture/peaks.h"
#include "capture/wav_reader.h"
#include "capture/wav_writer.h"
#include "platform/linux/pulse_audio_system.h"
#include "support/temp_home.h"

namespace sorvalen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kRig = std::string(SORVALEN_SOURCE_DIR) + "/tests/capture/pulse_rig.sh";
constexpr const char* kSession = "20260314-093005";

int run(const std::string& command) { return std::system(command.c_str()); }

bool pipewire() {
  const char* server = std::getenv("SORVALEN_SOUND_SERVER");
  return server && std::string_view(server) == "pipewire";
}

std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// Polls a condition every 50 ms until it holds or the bound passes.
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

struct Level {
  uint32_t rate = 0;
  uint64_t samples = 0;
  double rms = 0;
  std::vector<double> per_second;  // RMS of each whole or partial second
  std::vector<double> per_50ms;    // RMS of each 50 ms window
  std::vector<double> per_5ms;     // RMS of each 5 ms window, to place onsets finely
  std::vector<double> per_1ms;     // RMS of each 1 ms window, to measure holes

  double seconds() const { return rate ? static_cast<double>(samples) / rate : 0; }
  // Where the 5 ms window `i` begins, in seconds: a window is a whole number
  // of samples (220 at 44.1 kHz, 4.99 ms), which adds up over a minute.
  double at_5ms(size_t i) const { return rate ? static_cast<double>(i * (rate / 200)) / rate : 0; }
  // Starts (in seconds, to 5 ms) of the sounds: runs of 5 ms windows louder
  // than `threshold`, a dip shorter than half a second belonging to its run.
  std::vector<double> onsets(double threshold) const {
    std::vector<double> out;
    std::optional<size_t> last_loud;
    for (size_t i = 0; i < per_5ms.size(); ++i) {
      if (per_5ms[i] <= threshold) continue;
      if (!last_loud || i - *last_loud > 100) out.push_back(at_5ms(i));
      last_loud = i;
    }
    return out;
  }
  // The loudest second from `from_s` on (0 when the file ends before).
  double loudest_from(double from_s) const {
    double best = 0;
    for (size_t s = static_cast<size_t>(std::max(0.0, std::ceil(from_s))); s < per_second.size(); ++s)
      best = std::max(best, per_second[s]);
    return best;
  }
  // The median of the 50 ms windows between the two times louder than
  // `floor` (0 when there is none): the level of a sound played then.
  double level_between(double from_s, double to_s, double floor) const {
    std::vector<double> loud;
    for (size_t i = static_cast<size_t>(std::max(0.0, std::ceil(from_s * 20))); i < per_50ms.size() && i * 0.05 + 0.05 <= to_s; ++i)
      if (per_50ms[i] > floor) loud.push_back(per_50ms[i]);
    if (loud.empty()) return 0;
    std::nth_element(loud.begin(), loud.begin() + static_cast<std::ptrdiff_t>(loud.size() / 2), loud.end());
    return loud[loud.size() / 2];
  }
  // The 5 ms windows quieter than `threshold` between the two times: holes
  // in a sound that went on all the while.
  size_t quiet_between(double from_s, double to_s, double threshold) const {
    size_t n = 0;
    for (size_t i = static_cast<size_t>(std::max(0.0, std::ceil(from_s * 200))); i < per_5ms.size() && i * 0.005 + 0.005 <= to_s; ++i)
      if (per_5ms[i] <= threshold) ++n;
    return n;
  }
  // How long it is louder than `threshold` between the two times, to 5 ms.
  double sounding_between(double from_s, double to_s, double threshold) const {
    size_t n = 0;
    for (size_t i = static_cast<size_t>(std::max(0.0, std::ceil(from_s * 200))); i < per_5ms.size() && i * 0.005 + 0.005 <= to_s; ++i)
      if (per_5ms[i] > threshold) ++n;
    return 0.005 * static_cast<double>(n);
  }
  // The longest run of 1 ms windows quieter than `threshold` between the
  // two times, in milliseconds: a hole measured whatever its phase.
  size_t longest_quiet_between(double from_s, double to_s, double threshold) const {
    size_t longest = 0, run = 0;
    for (size_t i = static_cast<size_t>(std::max(0.0, std::ceil(from_s * 1000))); i < per_1ms.size() && i * 0.001 + 0.001 <= to_s; ++i) {
      run = per_1ms[i] <= threshold ? run + 1 : 0;
      longest = std::max(longest, run);
    }
    return longest;
  }
  // The loudest 50 ms window between the two times (0 when there is none).
  double loudest_between(double from_s, double to_s) const {
    double best = 0;
    for (size_t i = static_cast<size_t>(std::max(0.0, std::ceil(from_s * 20))); i < per_50ms.size() && i * 0.05 + 0.05 <= to_s; ++i)
      best = std::max(best, per_50ms[i]);
    return best;
  }
};

Level level_of(const fs::path& wav) {
  Level l;
  auto reader = audio::WavReader::open(wav);
  EXPECT_TRUE(reader) << wav;
  if (!reader) return l;
  l.rate = reader->format().sample_rate;
  // The RMS of consecutive windows of `size` samples, the last one partial.
  struct Windows {
    uint64_t size;
    std::vector<double>& out;
    double acc = 0;
    uint64_t n = 0;
    void add(double square) {
      acc += square;
      if (++n == size) close();
    }
    void close() {
      if (n) out.push_back(std::sqrt(acc / static_cast<double>(n)));
      acc = 0;
      n = 0;
    }
  };
  Windows windows[] = {{l.rate, l.per_second}, {l.rate / 20, l.per_50ms}, {l.rate / 200, l.per_5ms},
                       {l.rate / 1000, l.per_1ms}};
  double sum = 0;
  while (auto s = reader->next_i16()) {
    const double square = static_cast<double>(*s) * *s;
    sum += square;
    ++l.samples;
    for (Windows& w : windows) w.add(square);
  }
  for (Windows& w : windows) w.close();
  l.rms = l.samples ? std::sqrt(sum / static_cast<double>(l.samples)) : 0;
  return l;
}

// A figure of this process's memory from /proc (VmRSS, VmHWM), in kB.
long kilobytes_of(const std::string& field) {
  const std::string status = output_of("cat /proc/" + std::to_string(::getpid()) + "/status");
  const size_t at = status.find(field + ":");
  return at == std::string::npos ? 0 : std::strtol(status.c_str() + at + field.size() + 1, nullptr, 10);
}

// What the server says of one of our recording streams.
struct OurStream {
  std::string source;  // the name of the source it records
  std::string spec;    // "float32le 2ch 48000Hz" is the system audio
};

std::vector<OurStream> our_streams() {
  std::vector<OurStream> out;
  auto sources = nlohmann::json::parse(output_of("pactl -f json list sources 2>/dev/null"), nullptr, false);
  auto outputs = nlohmann::json::parse(output_of("pactl -f json list source-outputs 2>/dev/null"), nullptr, false);
  if (!sources.is_array() || !outputs.is_array()) return out;
  for (const auto& o : outputs) {
    const auto& props = o.value("properties", nlohmann::json::object());
    if (props.value("application.name", "") != "Sorvalen") continue;
    OurStream s;
    s.spec = o.value("sample_specification", "");
    for (const auto& src : sources)
      if (src.value("index", -1) == o.value("source", -2)) s.source = src.value("name", "");
    out.push_back(s);
  }
  return out;
}

// The monitors the system audio records, sorted.
std::vector<std::string> recorded_monitors() {
  std::vector<std::string> out;
  for (const auto& s : our_streams())
    if (s.source.ends_with(".monitor")) out.push_back(s.source);
  std::sort(out.begin(), out.end());
  return out;
}

// Whether the microphone's stream is on the rig's microphone.
bool microphone_recorded() {
  const auto streams = our_streams();
  return std::any_of(streams.begin(), streams.end(), [](const OurStream& s) { return s.source == "mic"; });
}

// Log lines, from any thread.
class Logs {
 public:
  Logs() {
    diag::set_sink([this](std::string_view line) {
      std::lock_guard lock(m_mutex);
      m_lines.emplace_back(line);
    });
  }
  ~Logs() { diag::set_sink(nullptr); }
  bool has_prefix(std::string_view prefix) const {
    std::lock_guard lock(m_mutex);
    return std::any_of(m_lines.begin(), m_lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  }
  // The last line that begins so (empty when there is none).
  std::string last_with(std::string_view prefix) const {
    std::lock_guard lock(m_mutex);
    for (auto it = m_lines.rbegin(); it != m_lines.rend(); ++it)
      if (it->starts_with(prefix)) return *it;
    return {};
  }
  size_t count_text(std::string_view text) const {
    std::lock_guard lock(m_mutex);
    return static_cast<size_t>(std::count_if(m_lines.begin(), m_lines.end(),
                                             [&](const std::string& l) { return l.find(text) != std::string::npos; }));
  }
  bool has_text(std::string_view text) const {
    std::lock_guard lock(m_mutex);
    return std::any_of(m_lines.begin(), m_lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
  std::string dump() const {
    std::lock_guard lock(m_mutex);
    std::string out;
    for (const auto& l : m_lines) out += l + "\n";
    return out;
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<std::string> m_lines;
};

// What a recording holds when the whole app is held (a machine under load,
// a debugger) while a tone plays to the microphone and the speaker.
struct HeldApp {
  Level voce;
  Level outros;
  double recorded_s = 0;
  double hold_s = 0;       // how long the app was held, as measured
  long rss_before_kb = 0;  // just before the hold
};

// What a source played and when, as a client that is never held heard it
// (tests/capture/rig_reference.cpp), each frame placed on the steady clock
// at the time it arrived (the earliest its arrival or a later one's allows):
// time the server lost for every client, at a loaded moment or as its graph
// is rebuilt, is silence there, as the output played it; a frame that merely
// came late is in its place.
class Witness {
 public:
  Witness(const fs::path& dir, const std::string& source)
      : m_raw(dir / (source + ".raw")), m_times(dir / (source + ".times")), m_wav(dir / (source + ".wav")) {
    const fs::path pid = dir / (source + ".pid");
    EXPECT_EQ(run(std::string(SORVALEN_RIG_REFERENCE) + " " + source + " '" + m_raw.string() + "' '" +
                  m_times.string() + "' > /dev/null 2>&1 & echo $! > '" + pid.string() + "'"),
              0);
    m_pid = output_of("cat '" + pid.string() + "'");
    while (!m_pid.empty() && std::isspace(static_cast<unsigned char>(m_pid.back()))) m_pid.pop_back();
  }
  ~Witness() { halt(); }
  Witness(const Witness&) = delete;
  Witness& operator=(const Witness&) = delete;

  // Stops it; what it heard, mono at 48 kHz, on the steady clock from the
  // first frame on.
  Level stop() {
    halt();
    std::vector<std::pair<double, uint64_t>> reads;  // arrival, frames read by then
    if (FILE* f = std::fopen(m_times.c_str(), "r")) {
      double at = 0;
      unsigned long long frames = 0;
      while (std::fscanf(f, "%lf %llu", &at, &frames) == 2) reads.emplace_back(at, frames);
      std::fclose(f);
    }
    std::vector<int16_t> heard(static_cast<size_t>(fs::exists(m_raw) ? fs::file_size(m_raw) / 2 : 0));
    if (FILE* f = std::fopen(m_raw.c_str(), "rb")) {
      heard.resize(std::fread(heard.data(), sizeof(int16_t), heard.size(), f));
      std::fclose(f);
    }
    // Where frame 0 would have been played, after each read: the smallest
    // such origin among that read and the later ones.
    std::vector<double> origin(reads.size());
    for (size_t k = reads.size(); k-- > 0;) {
      origin[k] = reads[k].first - static_cast<double>(reads[k].second) / 48000;
      if (k + 1 < reads.size()) origin[k] = std::min(origin[k], origin[k + 1]);
    }
    std::vector<int16_t> placed;
    size_t k = 0;
    for (size_t p = 0; p < heard.size() && !reads.empty(); ++p) {
      while (k + 1 < reads.size() && reads[k].second <= p) ++k;
      const auto at = static_cast<size_t>(std::llround((origin[k] - origin[0]) * 48000)) + p;
      if (placed.size() <= at) placed.resize(at + 1, 0);
      placed[at] = heard[p];
    }
    auto wav = audio::WavWriter::create(m_wav, 48000);
    EXPECT_TRUE(wav);
    if (!wav) return {};
    for (int16_t v : placed) wav->write(v);
    EXPECT_TRUE(wav->finalize());
    return level_of(m_wav);
  }

 private:
  void halt() {
    if (m_pid.empty()) return;
    run("kill " + m_pid + " 2> /dev/null; while kill -0 " + m_pid + " 2> /dev/null; do sleep 0.05; done");
    m_pid.clear();
  }

  fs::path m_raw;
  fs::path m_times;
  fs::path m_wav;
  std::string m_pid;
};

class PulseCaptureTest : public testing::HomeTest {
 protected:
  void SetUp() override {
    rig = home.path() / "rig";
    ASSERT_EQ(run(kRig + " start " + rig.string()), 0);
    ::setenv("XDG_RUNTIME_DIR", (rig / "run").c_str(), 1);
    ::setenv("PULSE_SERVER", ("unix:" + (rig / "run" / "pulse" / "native").string()).c_str(), 1);
    tone = home.path() / "tone.wav";
    ASSERT_EQ(run("sox -n -r 48000 -c 2 -b 16 '" + tone.string() + "' synth 1.5 sine 440 vol 0.5"), 0);
  }
  void TearDown() override { run(kRig + " stop " + rig.string()); }

  // Plays the tone to the named outputs and returns when it has played. One
  // player feeds them all, through an output that combines them for the
  // time it plays, so the sound reaches each at the same moment (players
  // of their own start apart on a busy machine).
  void play_tone(std::initializer_list<const char*> sinks, const std::string& extra = "") { play(tone, sinks, extra); }
  // The same for any sound file.
  void play(const fs::path& sound, std::initializer_list<const char*> sinks, const std::string& extra = "") {
    std::string sink = *sinks.begin();
    std::string module;
    if (sinks.size() > 1) {
      std::string slaves;
      for (const char* s : sinks) slaves += (slaves.empty() ? "" : ",") + std::string(s);
      module = output_of("pactl load-module module-combine-sink sink_name=tone_out slaves=" + slaves);
      while (!module.empty() && std::isspace(static_cast<unsigned char>(module.back()))) module.pop_back();
      ASSERT_FALSE(module.empty()) << "the combined output was refused";
      sink = "tone_out";
      // The server knows the new output only once it is listed; a player
      // that came sooner would be sent to the default output.
      ASSERT_TRUE(wait_until([] { return run("pactl list short sinks | grep -q '\\stone_out\\s'") == 0; }, 10s));
    }
    const int played = run("paplay -d " + sink + " " + extra + " '" + sound.string() + "'");
    if (!module.empty()) run("pactl unload-module " + module);
    ASSERT_EQ(played, 0);
  }
  // Records both channels while a tone of `tone_s` seconds plays to the
  // microphone and the speaker, the whole process held (SIGSTOP) for
  // `held_s` seconds from two seconds into it. Both files keep the
  // recording's length.
  HeldApp record_held_app(int tone_s, int held_s);
  fs::path voce() const { return recordings / (std::string(kSession) + "_voce.wav"); }
  struct Recorded {
    Level voce;
    Level outros;
  };
  // Stops a recording of both channels begun at `before`: both hold sound,
  // each as long as the recording ran. Their levels.
  Recorded stop_both(audio::CaptureControl& control, std::chrono::steady_clock::time_point before);
  fs::path outros() const { return recordings / (std::string(kSession) + "_outros.wav"); }
  double since_start() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_at).count();
  }
  void start(audio::CaptureControl& control, bool mic, bool system) {
    auto started = control.start(kSession, recordings, audio::CaptureOptions{std::nullopt, std::nullopt, mic, system});
    ASSERT_TRUE(started) << started.error().full();
    started_at = std::chrono::steady_clock::now();
    if (mic) {
      ASSERT_TRUE(started->mic_started) << started->mic_error.value_or("");
    }
    if (system) {
      ASSERT_TRUE(started->system_started) << started->system_error.value_or("");
    }
  }

  fs::path rig;
  fs::path tone;
  fs::path recordings = home.data() / "recordings";
  std::chrono::steady_clock::time_point started_at;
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
  start(control, true, true);

  // paplay returns once the sound has been played.
  ASSERT_EQ(run("paplay -d micfeed '" + speech.string() + "' & paplay -d speaker '" +
                speech.string() + "' & wait"),
            0);

  auto channels = control.stop();
  ASSERT_TRUE(channels) << channels.error().full();
  EXPECT_EQ(channels->with_audio(), (std::vector<std::string>{"voce", "outros"}));
  EXPECT_EQ(channels->error(), std::nullopt);

  const Level voce_level = level_of(voce());
  EXPECT_EQ(voce_level.rate, pipewire() ? 48000u : 44100u);  // the rig's microphone rate
  EXPECT_GE(voce_level.samples, static_cast<uint64_t>(0.8 * spoken_s * voce_level.rate));
  EXPECT_GT(voce_level.rms, 300.0);

  const Level outros_level = level_of(outros());
  EXPECT_EQ(outros_level.rate, 48000u);
  EXPECT_GE(outros_level.samples, static_cast<uint64_t>(0.8 * spoken_s * outros_level.rate));
  EXPECT_GT(outros_level.rms, 300.0);

  auto peaks = commands::compute_audio_peaks(voce(), 100);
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

  Logs logs;
  audio::CaptureControl control(system);
  auto started = control.start(kSession, recordings, audio::CaptureOptions{std::nullopt, std::nullopt, true, true});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().full(), "Nenhum canal foi iniciado (microfone e áudio do sistema falharam).");
  EXPECT_TRUE(logs.has_prefix("[audio] falha ao iniciar SCK: Não foi possível conectar ao servidor de som: "))
      << logs.dump();
}

// ---- device events while a call records ----

// A headset plugged in during a call becomes the default output: the other
// side of the call now plays there, and the system channel has it.
TEST_F(PulseCaptureTest, SystemAudioFollowsTheDefaultOutput) {
  Logs logs;
  audio::CaptureControl control(platform::make_pulse_audio_system());
  start(control, false, true);
  ASSERT_EQ(recorded_monitors(), std::vector<std::string>{"speaker.monitor"});

  ASSERT_EQ(run("pactl load-module module-null-sink sink_name=headset sink_properties=device.description=Headset"
                " > /dev/null"),
            0);
  // PipeWire's session manager takes a new default only once it knows the
  // new output, and meanwhile reports the old one: asked again until the
  // server reports it, as the rig's start does.
  EXPECT_TRUE(wait_until(
      [] {
        return run("pactl set-default-sink headset") == 0 &&
               output_of("pactl get-default-sink 2>/dev/null") == "headset\n";
      },
      10s))
      << output_of("pactl info");
  EXPECT_TRUE(wait_until(
      [&] {
        return logs.has_text("[sck] gravando as saídas Speaker, Headset") &&
               recorded_monitors() == std::vector<std::string>{"headset.monitor", "speaker.monitor"};
      },
      10s))
      << logs.dump();
  const double switched_s = since_start();
  ASSERT_EQ(run("paplay '" + tone.string() + "'"), 0);  // on the default output

  auto channels = control.stop();
  ASSERT_TRUE(channels) << channels.error().full();
  EXPECT_EQ(channels->channels,
            (std::vector<audio::ChannelResult>{{"outros", audio::ChannelState::Captured, std::nullopt}}));
  const Level outros_level = level_of(outros());
  EXPECT_GT(outros_level.loudest_from(switched_s), 3000.0) << "the tone played on the new default is missing\n"
                                                           << logs.dump();
  EXPECT_NEAR(outros_level.seconds(), since_start(), 1.0);
}

// A web call whose browser plays on an output that is not the default (a
// speaker picked in the call's settings) is recorded. Two outputs playing at
// once are both in the channel, and a sound passed on from one output to
// others (a combined output) is in it once.
TEST_F(PulseCaptureTest, SystemAudioRecordsEveryOutputThatPlays) {
  ASSERT_EQ(run("pactl load-module module-null-sink sink_name=headset sink_properties=device.description=Headset"
                " > /dev/null"),
            0);
  const fs::path low = home.path() / "low.wav";
  const fs::path high = home.path() / "high.wav";
  ASSERT_EQ(run("sox -n -r 48000 -c 2 -b 16 '" + low.string() + "' synth 1 sine 440 vol 0.3"), 0);
  ASSERT_EQ(run("sox -n -r 48000 -c 2 -b 16 '" + high.string() + "' synth 1 sine 660 vol 0.3"), 0);
  const std::string browser = " --client-name=firefox-esr --property=application.process.binary=firefox-esr '";
  Logs logs;
  audio::CaptureControl control(platform::make_pulse_audio_system());
  start(control, false, true);
  EXPECT_EQ(recorded_monitors(), (std::vector<std::string>{"headset.monitor", "speaker.monitor"}));

  const double alone_s = since_start();
  ASSERT_EQ(run("paplay -d headset" + browser + low.string() + "'"), 0);
  const double both_s = since_start();
  ASSERT_EQ(run("paplay -d headset" + browser + high.string() + "' & paplay -d speaker '" + low.string() + "' & wait"),
            0);
  // Noise through an output that passes it on to the headset: heard once.
  // Two copies would add up to at least √2 of one, however they lined up.
  const std::string module =
      output_of("pactl load-module module-combine-sink sink_name=passing slaves=headset | tr -d '\\n'");
  ASSERT_FALSE(module.empty());
  ASSERT_TRUE(wait_until([] { return run("pactl list short sinks | grep -q '\\spassing\\s'") == 0; }, 10s));
  const fs::path noise = home.path() / "noise.wav";
  ASSERT_EQ(run("sox -n -r 48000 -c 2 -b 16 '" + noise.string() + "' synth 1 whitenoise vol 0.3"), 0);
  const double passed_s = since_start();
  ASSERT_EQ(run("paplay -d passing '" + noise.string() + "'"), 0);
  const double end_s = since_start();
  run("pactl unload-module " + module);

  auto channels = control.stop();
  ASSERT_TRUE(channels) << channels.error().full();
  EXPECT_EQ(channels->with_audio(), (std::vector<std::string>{"outros"}));
  EXPECT_EQ(channels->error(), std::nullopt);
  const Level level = level_of(outros());
  // One tone of 0.3 full scale has an RMS of 0.3 × 32,767 / √2 = 6,951; two
  // tones of other pitches add up to √2 of that. Noise of 0.3 full scale
  // has an RMS of 0.3 × 32,767 / √3 = 5,675.
  EXPECT_NEAR(level.loudest_between(alone_s, both_s), 6951, 700)
      << "the browser's output is missing or counted twice\n" << logs.dump();
  EXPECT_NEAR(level.loudest_between(both_s, passed_s), 9830, 1000) << "one of the two outputs is missing\n"
                                                                     << logs.dump();
  EXPECT_NEAR(level.loudest_between(passed_s, end_s), 5675, 700)
      << "the sound passed on is missing or counted twice\n" << logs.dump();
  EXPECT_TRUE(logs.has_text("[sck] gravando as saídas Speaker, Headset")) << logs.dump();
}

// Files within a quarter of a second of the recording's length and of each
// other.
void expect_lengths(const Level& voce, const Level& outros, double recorded_s) {
  EXPECT_NEAR(voce.seconds(), recorded_s, 0.25);
  EXPECT_NEAR(outros.seconds(), recorded_s, 0.25);
  EXPECT_NEAR(voce.seconds(), outros.seconds(), 0.25);
}

PulseCaptureTest::Recorded PulseCaptureTest::stop_both(audio::CaptureControl& control,
                                                       std::chrono::steady_clock::time_point before) {
  const auto stopping = std::chrono::steady_clock::now();
  auto channels = control.stop();
  EXPECT_TRUE(channels) << (channels ? std::string() : channels.error().full());
  if (channels) {
    EXPECT_EQ(channels->with_audio(), (std::vector<std::string>{"voce", "outros"}));
  }
  Recorded recorded{level_of(voce()), level_of(outros())};
  expect_lengths(recorded.voce, recorded.outros, std::chrono::duration<double>(stopping - before).count());
  return recorded;
}

// A sound passed on from one output to another is in the channel once,
// however the two are tied: an echo canceller loaded through the server's
// command (on PipeWire its output and its stream on the speaker are tied
// only by their link group), a loopback output of PipeWire's own tools, or
// one program that records an output's monitor and plays what it hears on
// the speaker (an effects program). Each is set up while the call records.
// The server shows the first two; the program shows only one client that
// records one output and plays on another, which a program playing
// something else does too: there the first sound through it, heard at the
// speaker, shows it, and that sound is in the channel once or twice, never
// lost. Once shown, its delay is known: after the program was muted and
// un-muted, nothing through it is in the channel twice.
TEST_F(PulseCaptureTest, ASoundPassedOnToAnotherOutputIsRecordedOnce) {
  const fs::path noise = home.path() / "noise.wav";
  // Below 4 kHz, so that a path working at a lower rate passes all of it.
  ASSERT_EQ(run("sox -n -r 48000 -c 2 -b 16 '" + noise.string() + "' synth 1.5 whitenoise lowpass 4000 vol 0.5"), 0);
  const double once = level_of(noise).rms;
  // Four beeps of 0.15 s (shorter than the effects program's delay), every
  // 1.5 s, at 0.5 of full scale (an RMS of 11,585).
  const fs::path beeps = home.path() / "beeps.wav";
  ASSERT_EQ(run("sox -n -r 48000 -c 2 -b 16 '" + beeps.string() + "' synth 0.15 sine 660 vol 0.5 pad 0 1.35 repeat 3"),
            0);
  constexpr double kBeepLevel = 0.5 * 32767 / M_SQRT2;
  const std::string pid_file = (home.path() / "path.pid").string();
  const std::string ready_file = (home.path() / "path.ready").string();
  struct Case {
    const char* name;
    bool pipewire_only;
    std::string set_up;     // makes the output `sink`, which passes its sound on to the speaker
    std::string tear_down;
    std::string sink;
    bool shown_by_sound = false;
  };
  const std::vector<Case> cases = {
      {"an echo canceller", false,
       "pactl load-module module-echo-cancel sink_name=ec_sink source_name=ec_source sink_master=speaker "
       "source_master=mic > /dev/null",
       // Left loaded until the rig stops: the private PipeWire's PulseAudio
       // server once went away right after it was unloaded.
       "true", "ec_sink"},
      {"a loopback output", true,
       "(pw-loopback --capture-props='media.class=Audio/Sink node.name=loop node.description=Loop' "
       "--playback-props='target.object=speaker' > /dev/null 2>&1 & echo $! > '" + pid_file + "')",
       "kill $(cat '" + pid_file + "')", "loop"},
      {"an effects program", false,
       kRig + " add-output " + rig.string() + " effects Effects && (" + SORVALEN_RIG_BRIDGE +
           " effects.monitor speaker > '" + ready_file + "' 2>&1 & echo $! > '" + pid_file + "') && "
           "for _ in $(seq 1 100); do grep -q ready '" + ready_file + "' && exit 0; sleep 0.1; done; exit 1",
       "kill $(cat '" + pid_file + "')", "effects", true},
  };
  for (const Case& c : cases) {
    if (c.pipewire_only && !pipewire()) continue;
    SCOPED_TRACE(c.name);
    Logs logs;
    audio::CaptureControl control(platform::make_pulse_audio_system());
    start(control, false, true);
    ASSERT_EQ(run(c.set_up), 0);
    const std::string monitor = c.sink + ".monitor";
    double first_s = 0, first_end_s = 0;
    if (c.shown_by_sound) {
      EXPECT_TRUE(wait_until(
          [&] {
            const auto monitors = recorded_monitors();
            return std::find(monitors.begin(), monitors.end(), monitor) != monitors.end() &&
                   logs.last_with("[sck] gravando") == "[sck] gravando as saídas Speaker, Effects";
          },
          10s))
          << logs.dump();
      first_s = since_start();
      ASSERT_EQ(run("paplay -d " + c.sink + " '" + noise.string() + "'"), 0);
      first_end_s = since_start();
    }
    // The system audio listens to the new output and mixes the speaker alone.
    EXPECT_TRUE(wait_until(
        [&] {
          const auto monitors = recorded_monitors();
          return std::find(monitors.begin(), monitors.end(), monitor) != monitors.end() &&
                 logs.last_with("[sck] gravando") == "[sck] gravando a saída Speaker";
        },
        10s))
        << logs.dump();
    const double played_s = since_start();
    ASSERT_EQ(run("paplay -d " + c.sink + " '" + noise.string() + "'"), 0);
    const double end_s = since_start();
    // The program's stream on the speaker is muted as the third of four
    // beeps plays: what it had not yet played there, and the beep after it,
    // are mixed where they were played (their sound is found missing on the
    // speaker only moments later), none cut.
    // Then it is un-muted and four more beeps play: the delay measured
    // before shows each of them passed on, the first too, before it goes
    // into the channel.
    double beeps_s = 0, again_s = 0;
    if (c.shown_by_sound) {
      const std::string bridge_input =
          "$(pactl list sink-inputs | awk '/^Sink Input #/ { n = substr($3, 2) } "
          "/application.name = \"rig-bridge\"/ { print n; exit }')";
      beeps_s = since_start();
      ASSERT_EQ(run("(paplay -d " + c.sink + " '" + beeps.string() + "' &) && sleep 3.05 && "
                    "pactl set-sink-input-mute " + bridge_input + " 1"),
                0);
      std::this_thread::sleep_for(3500ms);
      ASSERT_EQ(run("pactl set-sink-input-mute " + bridge_input + " 0"), 0);
      std::this_thread::sleep_for(500ms);
      again_s = since_start();
      ASSERT_EQ(run("paplay -d " + c.sink + " '" + beeps.string() + "'"), 0);
      std::this_thread::sleep_for(1500ms);
    }
    auto channels = control.stop();
    run(c.tear_down);
    ASSERT_TRUE(channels) << channels.error().full();
    // Two copies add up to √2 of one or more, however they line up. (A
    // loopback process on a loaded machine may pass on less than all.)
    const Level outros_level = level_of(outros());
    const double level = outros_level.level_between(played_s, end_s, once / 4);
    EXPECT_LT(level, 1.2 * once) << "the sound passed on is counted twice\n" << logs.dump();
    EXPECT_GT(level, 0.6 * once) << "the sound passed on is missing\n" << logs.dump();
    if (c.shown_by_sound) {
      const double first = outros_level.level_between(first_s, first_end_s, once / 4);
      EXPECT_LT(first, 2.1 * once) << "the first sound through it\n" << logs.dump();
      EXPECT_GT(first, 0.6 * once) << "the first sound through it is missing\n" << logs.dump();
      // Each beep once and whole: 0.15 s of sound (a beep doubled 0.355 s
      // apart sounds longer; one cut, shorter). Where the program's stream
      // is muted, the beep's head sounds where the speaker played it, the
      // program's delay late, and the rest where it was played: the two
      // overlap by up to that delay when it is shorter than the beep (tens
      // of milliseconds on PipeWire), so the beep sounds shorter by as
      // much, and no more. The delay is the file's own: the second beep,
      // heard through the program, and the fourth, mixed where it was
      // played, lie 3 s apart less that delay.
      std::ifstream said(ready_file);
      const std::string program =
          "the recording started at " +
          std::to_string(std::chrono::duration<double>(started_at.time_since_epoch()).count()) +
          " s on the steady clock; the program said:\n" +
          std::string((std::istreambuf_iterator<char>(said)), std::istreambuf_iterator<char>());
      std::vector<double> onsets, again;
      for (const double onset : outros_level.onsets(kBeepLevel / 2)) {
        if (onset >= again_s) again.push_back(onset);
        else if (onset >= beeps_s) onsets.push_back(onset);
      }
      ASSERT_EQ(onsets.size(), 4u) << program << logs.dump();
      const double delay_s = 3.0 - (onsets[3] - onsets[1]);
      const double overlap_s = std::max(0.0, std::min(delay_s, 0.15 - delay_s));
      for (size_t i = 0; i < onsets.size(); ++i) {
        const double sounding_s = outros_level.sounding_between(onsets[i], onsets[i] + 1, kBeepLevel / 2);
        EXPECT_GE(sounding_s, 0.15 - overlap_s - 0.03)
            << "beep " << i << " cut; the program's delay " << delay_s << " s\n" << program << logs.dump();
        // Where the mute cut it, the two pieces may share a block or two.
        EXPECT_LE(sounding_s, 0.15 + 0.03) << "beep " << i << " doubled\n" << program << logs.dump();
      }
      // Passed on again: each once and whole, with no copy of it the
      // program's delay later, which would make it sound that much longer
      // (as long again, where the delay is longer than the beep).
      const double doubled_s = 0.15 + std::clamp(delay_s / 2, 0.01, 0.03);
      EXPECT_EQ(again.size(), 4u) << program << logs.dump();
      for (size_t i = 0; i < again.size(); ++i) {
        const double sounding_s = outros_level.sounding_between(again[i], again[i] + 1, kBeepLevel / 2);
        EXPECT_GE(sounding_s, 0.15 - 0.03) << "beep " << i << " after the un-mute cut\n" << program << logs.dump();
        EXPECT_LT(sounding_s, doubled_s) << "beep " << i << " after the un-mute doubled\n" << program << logs.dump();
      }
    }
  }
}

// ---- stalls ----

HeldApp PulseCaptureTest::record_held_app(int tone_s, int held_s) {
  HeldApp held;
  const fs::path long_tone = home.path() / "long.wav";
  EXPECT_EQ(run("sox -n -r 48000 -c 2 -b 16 '" + long_tone.string() + "' synth " + std::to_string(tone_s) +
                " sine 440 vol 0.5"),
            0);
  audio::CaptureControl control(platform::make_pulse_audio_system());
  const auto before = std::chrono::steady_clock::now();
  start(control, true, true);
  auto playing = std::async(std::launch::async, [&] {
    return run("paplay -d micfeed '" + long_tone.string() + "' & paplay -d speaker '" + long_tone.string() +
               "' & wait");
  });
  std::this_thread::sleep_for(2s);  // into the tone
  held.rss_before_kb = kilobytes_of("VmRSS");
  const std::string pid = std::to_string(::getpid());
  const auto holding = std::chrono::steady_clock::now();
  EXPECT_EQ(run("(sleep " + std::to_string(held_s) + "; kill -CONT " + pid + ") > /dev/null 2>&1 & kill -STOP " + pid),
            0);
  held.hold_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - holding).count();
  EXPECT_EQ(playing.get(), 0);

  const auto stopping = std::chrono::steady_clock::now();
  auto channels = control.stop();
  EXPECT_TRUE(channels) << channels.error().full();
  if (channels) {
    EXPECT_EQ(channels->with_audio(), (std::vector<std::string>{"voce", "outros"}));
  }
  held.voce = level_of(voce());
  held.outros = level_of(outros());
  held.recorded_s = std::chrono::duration<double>(stopping - before).count();
  expect_lengths(held.voce, held.outros, held.recorded_s);
  return held;
}

// The whole app is held for two seconds: the server kept what it recorded
// meanwhile and hands it over at once. A tone that went on all the while is
// still one continuous tone, and nothing after it moved.
TEST_F(PulseCaptureTest, AHeldAppShiftsNothing) {
  Logs logs;
  const HeldApp held = record_held_app(6, 2);
  EXPECT_EQ(held.voce.onsets(1000).size(), 1u) << "silence inside the tone\n" << logs.dump();
  EXPECT_EQ(held.outros.onsets(1000).size(), 1u) << "silence inside the tone\n" << logs.dump();
}

// The app is held for twelve seconds: the server keeps what it recorded
// meanwhile and hands it over, more slowly than at once. What it kept is
// written where it belongs, not replaced by silence and dropped; the log
// says so in a few lines, not one a block; memory stays bounded.
TEST_F(PulseCaptureTest, ALongHoldKeepsTheBacklogTheServerKept) {
  Logs logs;
  const HeldApp held = record_held_app(18, 12);
  // PulseAudio keeps what it recorded for a held client, up to its buffer
  // (about 10.9 s of the system audio's format, more of the microphone's):
  // what it kept is in the files; PipeWire keeps nothing of that time, which
  // is then silence.
  for (const Level* level : {&held.voce, &held.outros}) {
    const auto onsets = level->onsets(1000);
    ASSERT_FALSE(onsets.empty()) << logs.dump();
    const double quiet_s = 0.005 * static_cast<double>(level->quiet_between(onsets[0] + 0.05, onsets[0] + 17.9, 1000));
    if (!pipewire()) {
      EXPECT_LT(quiet_s, std::max(0.0, held.hold_s - 10.5) + 0.6)
          << "what the server kept became silence (held " << held.hold_s << " s)\n" << logs.dump();
    }
  }
  // A gap or a drop is logged once with its total, not once a block.
  EXPECT_LE(logs.count_text("descartad"), 4u) << logs.dump();
  EXPECT_LE(logs.count_text("sem áudio da fonte"), 10u) << logs.dump();
  EXPECT_LT(kilobytes_of("VmHWM") - held.rss_before_kb, 64 * 1024) << "memory grew with the backlog";
}

// The sound server is frozen for a few seconds: whether it hands over the
// time it missed afterwards (PulseAudio's null outputs do) or not
// (PipeWire), each file keeps the recording's length.
TEST_F(PulseCaptureTest, AFrozenServerShiftsNothing) {
  Logs logs;
  audio::CaptureControl control(platform::make_pulse_audio_system());
  const auto before = std::chrono::steady_clock::now();
  start(control, true, true);
  play_tone({"micfeed", "speaker"});
  ASSERT_EQ(run(kRig + " freeze " + rig.string() + " 4"), 0);
  play_tone({"micfeed", "speaker"});

  const auto stopping = std::chrono::steady_clock::now();
  auto channels = control.stop();
  ASSERT_TRUE(channels) << channels.error().full();
  EXPECT_EQ(channels->with_audio(), (std::vector<std::string>{"voce", "outros"}));
  EXPECT_EQ(channels->error(), std::nullopt);
  const Level voce_level = level_of(voce());
  const Level outros_level = level_of(outros());
  expect_lengths(voce_level, outros_level, std::chrono::duration<double>(stopping - before).count());
  // The tone after the freeze at the same time in both.
  const auto voce_onsets = voce_level.onsets(1000);
  const auto outros_onsets = outros_level.onsets(1000);
  ASSERT_EQ(voce_onsets.size(), 2u) << logs.dump();
  ASSERT_EQ(outros_onsets.size(), 2u) << logs.dump();
  EXPECT_NEAR(voce_onsets[1], outros_onsets[1], 0.25) << logs.dump();
}

// The only microphone goes away (a wireless headset) and only monitors are
// left: the sound server moves the recording to one of them. The microphone
// channel must not record the speakers: it holds silence until a microphone
// is back (the same one, or another that became the default input), records
// it again, and the session names the gap.
TEST_F(PulseCaptureTest, TheMicrophoneChannelNeverRecordsAMonitor) {
  struct Case {
    const char* name;
    std::string plug;   // brings a microphone
    std::string shown;  // its name
    const char* feed;   // what it hears
  };
  const std::vector<Case> cases = {
      {"the same microphone", kRig + " plug-mic " + rig.string(), "Built-in Microphone", "micfeed"},
      {"another microphone, the new default",
       "pactl load-module module-null-sink sink_name=feed2 > /dev/null && "
       "pactl load-module module-remap-source source_name=mic2 master=feed2.monitor "
       "source_properties=device.description=Headset-Mic > /dev/null && "
       "for _ in $(seq 1 100); do pactl set-default-source mic2 && "
       "[ \"$(pactl get-default-source)\" = mic2 ] && exit 0; sleep 0.1; done; exit 1",
       "Headset-Mic", "feed2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Logs logs;
    audio::CaptureControl control(platform::make_pulse_audio_system());
    start(control, true, false);
    play_tone({"micfeed"});

    ASSERT_EQ(run(kRig + " unplug-mic " + rig.string()), 0);
    EXPECT_TRUE(wait_until([&] { return logs.has_text("[mic] microfone ausente"); }, 10s)) << logs.dump();
    const double removed_s = since_start();
    play_tone({"speaker", "micfeed"});

    ASSERT_EQ(run(c.plug), 0);
    EXPECT_TRUE(wait_until([&] { return logs.has_text("[mic] microfone de volta: " + c.shown); }, 10s))
        << logs.dump();
    const double back_s = since_start();
    play_tone({c.feed});  // the user speaks again

    auto channels = control.stop();
    const double stopped_s = since_start();
    ASSERT_TRUE(channels) << channels.error().full();
    ASSERT_EQ(channels->channels.size(), 1u);
    EXPECT_EQ(channels->channels[0].state, audio::ChannelState::Captured) << logs.dump();
    EXPECT_FALSE(logs.has_prefix("[mic] stream err")) << logs.dump();

    // The session names the gap by its place in the recording.
    const std::string error = channels->error().value_or("");
    int h1 = 0, m1 = 0, s1 = 0, h2 = 0, m2 = 0, s2 = 0;
    char rest = 0;
    ASSERT_EQ(std::sscanf(error.c_str(), "canal 'voce': microfone ausente de %d:%d:%d a %d:%d:%d%c", &h1, &m1,
                          &s1, &h2, &m2, &s2, &rest),
              6)
        << error;
    // The recording's time begins a little before start() returns.
    EXPECT_NEAR(h1 * 3600 + m1 * 60 + s1, removed_s, 2.5) << error;
    EXPECT_NEAR(h2 * 3600 + m2 * 60 + s2, back_s, 2.5) << error;

    const Level voce_level = level_of(voce());
    EXPECT_EQ(voce_level.onsets(1000).size(), 2u)
        << "the two tones the microphones heard; the speakers' tone is not in it\n" << logs.dump();
    EXPECT_LT(voce_level.loudest_between(removed_s + 1.0, back_s - 1.0), 1.0) << "silence while it was away";
    EXPECT_GT(voce_level.loudest_from(back_s), 3000.0) << "the microphone is heard again\n" << logs.dump();
    EXPECT_NEAR(voce_level.seconds(), stopped_s, 1.0) << "the file keeps the recording's time";
  }
}

// The recording moved by hand to another real microphone goes on there.
TEST_F(PulseCaptureTest, AMoveToAnotherMicrophoneGoesOn) {
  Logs logs;
  audio::CaptureControl control(platform::make_pulse_audio_system());
  start(control, true, false);
  ASSERT_EQ(run("pactl load-module module-null-sink sink_name=feed2 > /dev/null && "
                "pactl load-module module-remap-source source_name=mic2 master=feed2.monitor "
                "source_properties=device.description=Headset-Mic > /dev/null"),
            0);
  auto outputs = nlohmann::json::parse(output_of("pactl -f json list source-outputs"), nullptr, false);
  std::string index;
  for (const auto& o : outputs)
    if (o["properties"].value("application.name", "") == "Sorvalen") index = std::to_string(o.value("index", -1));
  ASSERT_FALSE(index.empty());
  // A session manager (PipeWire's) that has not taken in the new source yet
  // leaves the stream where it is: the user asks again, as with any mixer.
  bool moved = false;
  for (int ask = 0; ask < 5 && !moved; ++ask) {
    ASSERT_EQ(run("pactl move-source-output " + index + " mic2"), 0);
    moved = wait_until([&] { return logs.has_text("[mic] gravação movida para o microfone Headset-Mic"); }, 3s);
  }
  EXPECT_TRUE(moved) << logs.dump();
  play_tone({"feed2"});

  auto channels = control.stop();
  ASSERT_TRUE(channels) << channels.error().full();
  EXPECT_EQ(channels->channels,
            (std::vector<audio::ChannelResult>{{"voce", audio::ChannelState::Captured, std::nullopt}}));
  EXPECT_GT(level_of(voce()).loudest_from(0), 3000.0) << "the tone heard by the other microphone";
  EXPECT_FALSE(logs.has_prefix("[mic] stream err")) << logs.dump();
}

// The server restarts in the middle of a call and finds the microphone five
// seconds after it answers. Both channels reconnect; meanwhile the
// microphone's stream is never put on what the server offers instead (a
// monitor: the sound played then is only in the system audio); the time
// they missed is silence, and a sound played after the restart lands at the
// same moment in both files.
TEST_F(PulseCaptureTest, AServerRestartReconnectsAndKeepsTheChannelsAligned) {
  Logs logs;
  platform::PulseOptions options;
  options.reconnect_tries = 120;  // a loaded test machine may take long to bring the rig's server back
  audio::CaptureControl control(platform::make_pulse_audio_system(options));
  start(control, true, true);
  play_tone({"micfeed", "speaker"});

  const fs::path started = rig / "started";
  ASSERT_EQ(run(kRig + " stop " + rig.string() + " && (RIG_MIC_LATE=5 " + kRig + " start " + rig.string() +
                "; echo $? > '" + started.string() + "') &"),
            0);
  EXPECT_TRUE(wait_until([&] { return logs.has_prefix("[sck] reconectado"); }, 60s)) << logs.dump();
  play_tone({"speaker"});  // before the microphone is back
  EXPECT_TRUE(wait_until(
      [&] {
        return fs::exists(started) && microphone_recorded() &&
               recorded_monitors() == std::vector<std::string>{"speaker.monitor"};
      },
      60s))
      << logs.dump();
  EXPECT_EQ(output_of("cat '" + started.string() + "'"), "0\n");
  const double back_s = since_start();
  play_tone({"micfeed", "speaker"});

  auto channels = control.stop();
  ASSERT_TRUE(channels) << channels.error().full();
  EXPECT_EQ(channels->with_audio(), (std::vector<std::string>{"voce", "outros"}));
  EXPECT_EQ(channels->error(), std::nullopt);
  const Level voce_level = level_of(voce());
  const Level outros_level = level_of(outros());
  EXPECT_GT(voce_level.loudest_from(back_s), 3000.0) << "nothing after the restart\n" << logs.dump();
  EXPECT_GT(outros_level.loudest_from(back_s), 3000.0) << "nothing after the restart";
  // Each file keeps the recording's time: the time between the two tones,
  // played by one player to both outputs, is the same in both.
  const auto voce_onsets = voce_level.onsets(1000);
  const auto outros_onsets = outros_level.onsets(1000);
  ASSERT_EQ(voce_onsets.size(), 2u) << "the microphone heard only its two tones\n" << logs.dump();
  ASSERT_EQ(outros_onsets.size(), 3u);
  EXPECT_NEAR(voce_onsets[1] - voce_onsets[0], outros_onsets[2] - outros_onsets[0], 0.1)
      << "the channels drifted apart at the restart: " << voce_onsets[0] << " → " << voce_onsets[1] << " and "
      << outros_onsets[0] << " → " << outros_onsets[2] << "; the last tone played at " << back_s << " s\n"
      << logs.dump();
  EXPECT_TRUE(logs.has_prefix("[mic] reconectado")) << logs.dump();
  EXPECT_TRUE(logs.has_prefix("[sck] reconectado")) << logs.dump();
}

// The server goes away for good: after its tries each channel ends with its
// error and keeps its sound, and the session's error says so.
TEST_F(PulseCaptureTest, AServerThatDoesNotComeBackFailsTheChannelsWithTheirSound) {
  Logs logs;
  platform::PulseOptions options;
  options.reconnect_tries = 3;
  options.reconnect_pause = 200ms;
  audio::CaptureControl control(platform::make_pulse_audio_system(options));
  start(control, true, true);
  play_tone({"micfeed", "speaker"});

  ASSERT_EQ(run(kRig + " stop " + rig.string()), 0);
  EXPECT_TRUE(wait_until([&] { return logs.has_prefix("[mic] stream err: ") && logs.has_prefix("[sck] stream err: "); },
                         15s))
      << logs.dump();

  auto channels = control.stop();
  ASSERT_TRUE(channels) << channels.error().full();
  ASSERT_EQ(channels->channels.size(), 2u);
  for (const auto& c : channels->channels) {
    EXPECT_EQ(c.state, audio::ChannelState::FailedWithAudio) << c.channel;
    EXPECT_TRUE(c.error.value_or("").starts_with("servidor de som perdido; 3 tentativas de reconexão falharam: "))
        << c.error.value_or("(none)");
  }
  EXPECT_EQ(channels->with_audio(), (std::vector<std::string>{"voce", "outros"}));
  const std::string error = channels->error().value_or("");
  EXPECT_TRUE(error.starts_with("canal 'voce': servidor de som perdido")) << error;
  EXPECT_NE(error.find("; canal 'outros': servidor de som perdido"), std::string::npos) << error;
  EXPECT_GT(level_of(voce()).loudest_from(0), 3000.0);
  EXPECT_GT(level_of(outros()).loudest_from(0), 3000.0);
}

// A server that accepts the connection and never answers: every start fails
// by its deadline with a clear error instead of holding the capture for ever.
TEST_F(PulseCaptureTest, AServerThatNeverAnswersFailsByTheDeadline) {
  const fs::path socket_path = home.path() / "frozen";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 16), 0);  // connections wait in the backlog, never answered
  ::setenv("PULSE_SERVER", ("unix:" + socket_path.string()).c_str(), 1);

  Logs logs;
  platform::PulseOptions options;
  options.answer_timeout = 1s;
  audio::CaptureControl control(platform::make_pulse_audio_system(options));
  auto started = std::async(std::launch::async, [&] {
    return control.start(kSession, recordings, audio::CaptureOptions{std::nullopt, std::nullopt, true, true});
  });
  if (started.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "the capture start still waits for the server";
    std::fflush(nullptr);
    std::_Exit(1);  // the start thread cannot be stopped
  }
  auto result = started.get();
  ::close(listener);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().full(), "Nenhum canal foi iniciado (microfone e áudio do sistema falharam).");
  EXPECT_TRUE(logs.has_text("[audio] falha ao iniciar SCK: Não foi possível conectar ao servidor de som: "
                            "o servidor de som não respondeu em 1 s"))
      << logs.dump();
  EXPECT_TRUE(logs.has_text("[mic] dispositivos disponíveis: []")) << logs.dump();
}

// A headset that keeps connecting and disconnecting during a call, on a
// desktop with many outputs: its monitor joins and leaves the mix again and
// again, and each time the sound server rebuilds its graph. The channels stay
// in step, the other side's channel keeps the recording's length, and a tone
// that goes on all the while has no hole that the speaker's own sound, as
// another client records it, does not have.
TEST_F(PulseCaptureTest, AnOutputThatComesAndGoesMovesNothing) {
  for (int i = 1; i <= 16; ++i)
    ASSERT_EQ(run(kRig + " add-output " + rig.string() + " extra" + std::to_string(i) + " Extra" + std::to_string(i)), 0);
  const fs::path long_tone = home.path() / "long.wav";
  ASSERT_EQ(run("sox -n -r 48000 -c 2 -b 16 '" + long_tone.string() + "' synth 10 sine 440 vol 0.5"), 0);
  Witness heard(home.path(), "speaker.monitor");
  Logs logs;
  audio::CaptureControl control(platform::make_pulse_audio_system());
  const auto before = std::chrono::steady_clock::now();
  start(control, true, true);
  auto playing = std::async(std::launch::async, [&] { play(long_tone, {"micfeed", "speaker"}); });
  auto flap_monitor_recorded = [] {
    const auto monitors = recorded_monitors();
    return std::find(monitors.begin(), monitors.end(), "flap.monitor") != monitors.end();
  };
  for (int i = 0; i < 14; ++i) {
    const std::string module = output_of(
        "pactl load-module module-null-sink sink_name=flap sink_properties=device.description=Flap | tr -d '\\n'");
    ASSERT_FALSE(module.empty());
    EXPECT_TRUE(wait_until(flap_monitor_recorded, 10s)) << logs.dump();
    ASSERT_EQ(run("pactl unload-module " + module), 0);
    EXPECT_TRUE(wait_until([&] { return !flap_monitor_recorded(); }, 10s)) << logs.dump();
  }
  playing.get();
  std::this_thread::sleep_for(1s);  // a pause, then the last words
  play_tone({"micfeed", "speaker"});

  const auto stopping = std::chrono::steady_clock::now();
  auto channels = control.stop();
  const Level heard_level = heard.stop();
  ASSERT_TRUE(channels) << channels.error().full();
  EXPECT_EQ(channels->with_audio(), (std::vector<std::string>{"voce", "outros"}));
  const Level voce_level = level_of(voce());
  const Level outros_level = level_of(outros());
  expect_lengths(voce_level, outros_level, std::chrono::duration<double>(stopping - before).count());
  const auto voce_onsets = voce_level.onsets(1000);
  const auto outros_onsets = outros_level.onsets(1000);
  ASSERT_EQ(voce_onsets.size(), 2u) << logs.dump();
  ASSERT_EQ(outros_onsets.size(), 2u) << logs.dump();
  for (size_t i = 0; i < 2; ++i)
    EXPECT_NEAR(voce_onsets[i], outros_onsets[i], 0.1) << "tone " << i << "\n" << logs.dump();

  // Every 5 ms of the long tone that is quiet in the recording is quiet, at
  // the same place give or take 10 ms, in what the speaker played (as a
  // client that is never held heard it, placed by when it heard it: time the
  // server lost for every client is quiet there too). There the hole is
  // measured in 1 ms steps: the same 5 ms hole need not fill one of that
  // file's 5 ms windows.
  const auto heard_onsets = heard_level.onsets(1000);
  ASSERT_FALSE(heard_onsets.empty());
  std::vector<double> holes;
  const auto first = static_cast<size_t>(std::ceil((outros_onsets[0] + 0.05) * 200));
  const auto last = static_cast<size_t>((outros_onsets[0] + 9.95) * 200);
  for (size_t i = first; i < last && i < outros_level.per_5ms.size(); ++i) {
    if (outros_level.per_5ms[i] > 1000) continue;
    const double there = static_cast<double>(i) * 0.005 - outros_onsets[0] + heard_onsets[0];
    if (heard_level.longest_quiet_between(there - 0.01, there + 0.015, 1000) < 4)
      holes.push_back(static_cast<double>(i) * 0.005);
  }
  EXPECT_TRUE(holes.empty()) << holes.size() << " × 5 ms quiet in the recorded tone, the first at "
                             << (holes.empty() ? 0.0 : holes[0])
                             << " s, that the speaker played\n" << logs.dump();
}

// ---- each sound where it was played ----

// A sound of short beeps at uneven distances, so that no beep moved by more
// than a tenth of a second can pass for another, as a 48 kHz stereo WAV of
// `length_s` seconds; `gap_scale` stretches the distances. Returns the
// beeps' onsets in seconds.
std::vector<double> write_beeps(const fs::path& wav, double length_s, double gap_scale, double volume) {
  constexpr double kGaps[] = {0.55, 0.8, 0.65, 0.95, 0.7, 1.1, 0.6, 0.85, 0.75, 1.0};
  constexpr double kBeep = 0.1;
  constexpr uint32_t kRate = 48000;
  std::vector<double> onsets;
  for (double t = 0.3; t + kBeep < length_s; t += kGaps[onsets.size() % std::size(kGaps)] * gap_scale) onsets.push_back(t);
  std::vector<int16_t> samples(static_cast<size_t>(length_s * kRate) * 2, 0);
  for (double onset : onsets) {
    const auto from = static_cast<size_t>(onset * kRate);
    for (size_t i = 0; i < static_cast<size_t>(kBeep * kRate); ++i) {
      const auto v = static_cast<int16_t>(volume * 32767 * std::sin(2 * M_PI * 880 * static_cast<double>(i) / kRate));
      samples[(from + i) * 2] = samples[(from + i) * 2 + 1] = v;
    }
  }
  const fs::path raw = wav.string() + ".raw";
  if (FILE* f = std::fopen(raw.c_str(), "wb")) {
    std::fwrite(samples.data(), sizeof(int16_t), samples.size(), f);
    std::fclose(f);
  }
  EXPECT_EQ(run("sox -t raw -r 48000 -c 2 -b 16 -e signed '" + raw.string() + "' '" + wav.string() + "'"), 0);
  return onsets;
}

// The onsets (in seconds, to 5 ms) of the beeps in a recording: runs of 5 ms
// windows louder than `threshold`, apart by at least 50 ms of quieter ones.
std::vector<double> beeps_in(const Level& level, double threshold) {
  std::vector<double> out;
  std::optional<size_t> last_loud;
  for (size_t i = 0; i < level.per_5ms.size(); ++i) {
    if (level.per_5ms[i] <= threshold) continue;
    if (!last_loud || i - *last_loud > 10) out.push_back(level.at_5ms(i));
    last_loud = i;
  }
  return out;
}

// The beeps heard that are not within `within_s` of a beep played (played
// onsets already on the recording's time), as text; empty when none.
std::string misplaced_beeps(const std::vector<double>& heard, const std::vector<double>& played, double within_s) {
  std::string text;
  for (double h : heard) {
    const auto nearest = std::min_element(played.begin(), played.end(),
                                          [h](double a, double b) { return std::fabs(a - h) < std::fabs(b - h); });
    if (nearest == played.end() || std::fabs(*nearest - h) > within_s)
      text += std::to_string(h) + " s (nearest played " + (nearest == played.end() ? std::string("none") : std::to_string(*nearest)) + " s); ";
  }
  return text;
}

// The beeps played between the two times that no heard beep is within
// `within_s` of, as text; empty when none.
std::string missing_beeps(const std::vector<double>& heard, const std::vector<double>& played, double from_s,
                          double to_s, double within_s) {
  std::string text;
  for (double p : played) {
    if (p < from_s || p > to_s) continue;
    if (std::none_of(heard.begin(), heard.end(), [&](double h) { return std::fabs(h - p) <= within_s; }))
      text += std::to_string(p) + " s; ";
  }
  return text;
}

// The app is held (SIGSTOP) while beeps play to the microphone and the
// speaker, beside an idle second output or alone, and the recording stops
// after the beeps, or by a stop sent during the hold (it is read as the app
// goes on), or 0.3 s after the hold. PulseAudio keeps the oldest ten seconds
// or so of each stream and drops the rest, PipeWire keeps only what was on
// its way to the app and its newest moment. Each beep either channel holds
// lands where it was played (as another client, not held, heard it),
// whatever was lost and however long the hold; what the server kept is
// there, and so is every beep played after the hold, up to the stop. The
// microphone here is a float one, of which the server keeps less than of
// the rig's own, so that it too loses some.
TEST_F(PulseCaptureTest, WhatTheServerKeptThroughAHoldLandsWhereItWasPlayed) {
  ASSERT_EQ(run("pactl load-module module-remap-source source_name=floatmic master=micfeed.monitor format=float32le "
                "source_properties=device.description=Float-Mic > /dev/null"),
            0);
  ASSERT_TRUE(wait_until([] { return run("pactl list short sources | grep -q '\\sfloatmic\\s'") == 0; }, 10s));
  enum class Stop { AfterTheBeeps, DuringTheHold, AfterTheHold };
  struct Case {
    const char* name;
    double hold_s;
    bool idle_output;  // a second output, idle, beside the speaker
    Stop stop;
  };
  const Case cases[] = {
      {"held 14 s", 14, false, Stop::AfterTheBeeps},
      {"held 1.5 s, stopped during the hold", 1.5, false, Stop::DuringTheHold},
      {"held 14 s beside an idle output, stopped during the hold", 14, true, Stop::DuringTheHold},
      {"held 46 s beside an idle output, stopped 0.3 s after the hold", 46, true, Stop::AfterTheHold},
  };
  constexpr double kInto = 3;  // the hold begins this far into the beeps
  bool idle_added = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.idle_output && !idle_added) {
      ASSERT_EQ(run(kRig + " add-output " + rig.string() + " idle Idle"), 0);
      idle_added = true;
    }
    const fs::path beeps = home.path() / "beeps.wav";
    const std::vector<double> played =
        write_beeps(beeps, kInto + c.hold_s + (c.stop == Stop::AfterTheBeeps ? 4.5 : 1.5), 1.0, 0.5);
    Witness heard_voce(home.path(), "floatmic");
    Witness heard_outros(home.path(), "speaker.monitor");
    Logs logs;
    audio::CaptureControl control(platform::make_pulse_audio_system());
    const auto before = std::chrono::steady_clock::now();
    auto started = control.start(kSession, recordings, audio::CaptureOptions{"Float-Mic", std::nullopt, true, true});
    ASSERT_TRUE(started) << started.error().full();
    ASSERT_TRUE(started->mic_started && started->system_started) << logs.dump();
    ASSERT_TRUE(logs.has_text("[mic] device=Float-Mic sr=")) << logs.dump();
    if (c.idle_output) {
      EXPECT_TRUE(wait_until([&] { return logs.has_text("[sck] gravando as saídas Speaker, Idle"); }, 10s))
          << logs.dump();
    }
    // A player for each: the speaker and the microphone's feed are apart
    // only by when each started, never by a rate.
    auto playing = std::async(std::launch::async, [&] {
      return run("paplay -d micfeed '" + beeps.string() + "' & paplay -d speaker '" + beeps.string() + "' & wait");
    });
    std::this_thread::sleep_for(std::chrono::duration<double>(kInto));
    const double hold_from = std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
    // The stop is sent on a thread of its own, by the time it is due: one
    // due during the hold is read as the app goes on, as a command that came
    // meanwhile is.
    const auto stop_due = before + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                       std::chrono::duration<double>(
                                           hold_from + (c.stop == Stop::DuringTheHold ? c.hold_s / 2 : c.hold_s + 0.3)));
    std::chrono::steady_clock::time_point stopping{};
    auto stopped = std::async(std::launch::async, [&]() -> std::optional<Result<audio::StopResult>> {
      if (c.stop == Stop::AfterTheBeeps) return std::nullopt;
      std::this_thread::sleep_until(stop_due);
      stopping = std::chrono::steady_clock::now();
      return control.stop();
    });
    const std::string pid = std::to_string(::getpid());
    char sleep_s[32];
    std::snprintf(sleep_s, sizeof sleep_s, "%.1f", c.hold_s);
    EXPECT_EQ(run(std::string("(sleep ") + sleep_s + "; kill -CONT " + pid + ") > /dev/null 2>&1 & kill -STOP " + pid),
              0);
    const double hold_to = std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
    if (c.stop == Stop::AfterTheBeeps) {
      EXPECT_EQ(playing.get(), 0);
      stopping = std::chrono::steady_clock::now();
      auto channels = control.stop();
      ASSERT_TRUE(channels) << channels.error().full();
      EXPECT_EQ(channels->with_audio(), (std::vector<std::string>{"voce", "outros"}));
    } else {
      auto channels = stopped.get();
      ASSERT_TRUE(channels && *channels) << logs.dump();
      EXPECT_EQ((*channels)->with_audio(), (std::vector<std::string>{"voce", "outros"}));
      EXPECT_EQ(playing.get(), 0);
    }
    const double stop_s = std::chrono::duration<double>(stopping - before).count();
    const Level voce_level = level_of(voce());
    const Level outros_level = level_of(outros());
    // Both files end at the stop, however much of what the server kept was
    // still to be read then.
    expect_lengths(voce_level, outros_level, stop_s);

    struct Channel {
      const char* name;
      std::vector<double> heard;      // in the recording
      std::vector<double> reference;  // as a client that is not held heard them, when it heard them
    };
    const Channel recorded[] = {{"voce", beeps_in(voce_level, 3000), beeps_in(heard_voce.stop(), 3000)},
                                {"outros", beeps_in(outros_level, 3000), beeps_in(heard_outros.stop(), 3000)}};
    for (const Channel& ch : recorded) {
      SCOPED_TRACE(ch.name);
      ASSERT_GE(ch.reference.size(), played.size()) << "the witness heard every beep";
      ASSERT_FALSE(ch.heard.empty());
      // The first beep, before the hold, sets the place of the other
      // client's time on the recording's.
      std::vector<double> on_time;
      for (double r : ch.reference) on_time.push_back(r - ch.reference[0] + ch.heard[0]);
      std::string beeps_text = "heard at";
      for (double h : ch.heard) beeps_text += " " + std::to_string(h).substr(0, 6);
      beeps_text += "; played at";
      for (double p : on_time) beeps_text += " " + std::to_string(p).substr(0, 6);
      const std::string held = "held " + std::to_string(hold_to - hold_from) + " s from " + std::to_string(hold_from) +
                               " s, stopped at " + std::to_string(stop_s) + " s; " + beeps_text + "\n" + logs.dump();
      // On PipeWire under load a stop right after the hold leaves the
      // server's figures too few to place each moment to the tenth: time
      // it lost without counting it (cycles it skipped) is placed by
      // arrival, before what came after the gap, and figures it took late
      // place the loss by the pace of the reading. Within a quarter of a
      // second there; nothing lost, nothing seconds off.
      const double within = pipewire() && c.stop != Stop::AfterTheBeeps ? 0.25 : 0.1;
      EXPECT_EQ(misplaced_beeps(ch.heard, on_time, within), "") << held;
      // Every beep played after the hold, to the last that ended before the stop.
      EXPECT_EQ(missing_beeps(ch.heard, on_time, hold_to + 0.3, stop_s - 0.2, within), "") << "after the hold; " << held;
      // PulseAudio keeps about ten seconds of either stream.
      if (!pipewire()) {
        EXPECT_EQ(missing_beeps(ch.heard, on_time, hold_from + 0.3,
                                std::min({hold_from + 9.5, hold_to - 0.3, stop_s - 0.2}), 0.1),
                  "")
            << "what the server kept; " << held;
      }
    }
  }
}

// An output on a sound card whose clock runs 0.5 % slower than the
// recording's plays a hum for a minute beside the speaker, to which beeps
// play, and their twins to the microphone: the hum is in the channel whole,
// with no silence and for as long as it played, and the speaker's beeps stay
// by their twins (one player for each, so apart only by when each started).
TEST_F(PulseCaptureTest, AnOutputOnASlowClockKeepsItsTimeAndHoldsNothing) {
  if (pipewire()) GTEST_SKIP() << "PipeWire's pipe output does not play at its reader's pace";
  constexpr double kPace = 0.995;
  ASSERT_EQ(run(kRig + " add-paced-output " + rig.string() + " slow Slow " + SORVALEN_RIG_SLOW_READER + " " +
                std::to_string(static_cast<int>(48000 * 4 * kPace))),
            0);
  constexpr double kHum = 60;
  const fs::path hum = home.path() / "hum.wav";
  ASSERT_EQ(run("sox -n -r 48000 -c 2 -b 16 '" + hum.string() + "' synth " + std::to_string(static_cast<int>(kHum)) +
                " sine 660 vol 0.1"),
            0);
  const fs::path beeps = home.path() / "beeps.wav";
  const std::vector<double> played = write_beeps(beeps, kHum - 2, 3.0, 0.5);
  Logs logs;
  audio::CaptureControl control(platform::make_pulse_audio_system());
  const auto before = std::chrono::steady_clock::now();
  start(control, true, true);
  EXPECT_TRUE(wait_until(
      [] {
        const auto monitors = recorded_monitors();
        return std::find(monitors.begin(), monitors.end(), "slow.monitor") != monitors.end();
      },
      10s));
  // Once the monitors deliver in their steady steps: the first moments of a
  // new stream on the pipe's monitor come in a rush, which the mix places by
  // arrival.
  std::this_thread::sleep_for(1500ms);
  auto humming = std::async(std::launch::async, [&] { play(hum, {"slow"}); });
  std::this_thread::sleep_for(500ms);  // the hum first
  ASSERT_EQ(run("paplay -d micfeed '" + beeps.string() + "' & paplay -d speaker '" + beeps.string() + "' & wait"), 0);
  humming.get();
  std::this_thread::sleep_for(500ms);
  const auto [voce_level, outros_level] = stop_both(control, before);

  // The hum (RMS 2,317) from its first loud 5 ms to its last.
  const auto& windows = outros_level.per_5ms;
  const auto first = std::find_if(windows.begin(), windows.end(), [](double w) { return w > 1000; });
  const auto last = std::find_if(windows.rbegin(), windows.rend(), [](double w) { return w > 1000; });
  ASSERT_NE(first, windows.end());
  const double hum_from = outros_level.at_5ms(static_cast<size_t>(first - windows.begin()));
  const double hum_to = outros_level.at_5ms(static_cast<size_t>(windows.rend() - last));
  EXPECT_EQ(outros_level.quiet_between(hum_from + 0.01, hum_to - 0.01, 1000), 0u)
      << "silence in the hum\n" << logs.dump();
  EXPECT_NEAR(hum_to - hum_from, kHum / kPace, 0.05) << "the hum is not as long as it played\n" << logs.dump();
  // The speaker's beeps (with the hum, louder than 6,000) by their twins.
  const std::vector<double> voce_beeps = beeps_in(voce_level, 3000);
  const std::vector<double> outros_beeps = beeps_in(outros_level, 6000);
  ASSERT_EQ(voce_beeps.size(), played.size()) << logs.dump();
  ASSERT_EQ(outros_beeps.size(), played.size()) << logs.dump();
  for (size_t i = 1; i < played.size(); ++i)
    EXPECT_NEAR(voce_beeps[i] - outros_beeps[i], voce_beeps[0] - outros_beeps[0], 0.05)
        << "beep " << i << " of " << played.size() << "\n" << logs.dump();
}

// ---- what a program that records one output plays on another ----

// A program that records the speakers while it plays something else on a
// headset (a screen recorder; a browser sharing the screen with its sound
// while the call plays on the headset) is one client that reads the
// speakers' monitor and plays on another recorded output, as an effects
// program does; only the sound tells them apart. Every beep the speakers
// play stays in the channel, once, at the time the microphone heard its
// twin.
TEST_F(PulseCaptureTest, SpeakersRecordedByAProgramThatPlaysElsewhereStayInTheMix) {
  ASSERT_EQ(run(kRig + " add-output " + rig.string() + " headset Headset"), 0);
  const fs::path call = home.path() / "call.raw";
  ASSERT_EQ(run("espeak-ng --stdout 'This is the call, playing on the headset while the screen is shared with its "
                "sound. The other side keeps talking for a while, and then a little longer.' | "
                "sox -q -t wav - -r 48000 -c 2 -b 32 -e floating-point -t raw '" + call.string() + "' vol 0.1"),
            0);
  const std::string pid_file = (home.path() / "recorder.pid").string();
  const std::string ready_file = (home.path() / "recorder.ready").string();
  Logs logs;
  audio::CaptureControl control(platform::make_pulse_audio_system());
  start(control, true, true);
  ASSERT_EQ(run("(" + std::string(SORVALEN_RIG_BRIDGE) + " speaker.monitor headset '" + call.string() + "' > '" +
                ready_file + "' 2>&1 & echo $! > '" + pid_file + "') && for _ in $(seq 1 100); do grep -q ready '" +
                ready_file + "' && exit 0; sleep 0.1; done; exit 1"),
            0);
  EXPECT_TRUE(wait_until(
      [&] {
        return recorded_monitors() == std::vector<std::string>{"headset.monitor", "speaker.monitor"} &&
               logs.last_with("[sck] gravando") == "[sck] gravando as saídas Speaker, Headset";
      },
      10s))
      << logs.dump();
  constexpr size_t kBeeps = 4;
  for (size_t i = 0; i < kBeeps; ++i) {
    std::this_thread::sleep_for(1s);  // a pause between them, so that each is a sound of its own
    play_tone({"micfeed", "speaker"});
  }

  auto channels = control.stop();
  run("kill $(cat '" + pid_file + "')");
  ASSERT_TRUE(channels) << channels.error().full();
  EXPECT_EQ(channels->with_audio(), (std::vector<std::string>{"voce", "outros"}));
  EXPECT_FALSE(logs.has_text("[sck] gravando a saída Headset")) << "the speakers were left out\n" << logs.dump();
  const Level voce_level = level_of(voce());
  const Level outros_level = level_of(outros());
  // The tone at 0.5 of full scale: an RMS of 11,585; the call, at 0.1, is
  // far below the onsets' threshold.
  const double once = 0.5 * 32767 / std::sqrt(2.0);
  const auto voce_onsets = voce_level.onsets(1000);
  const auto outros_onsets = outros_level.onsets(5000);
  ASSERT_EQ(voce_onsets.size(), kBeeps) << logs.dump();
  ASSERT_EQ(outros_onsets.size(), kBeeps) << "beeps of the speakers lost\n" << logs.dump();
  for (size_t i = 0; i < kBeeps; ++i) {
    // Where it was heard, as a loaded machine lets the channels keep it.
    EXPECT_NEAR(outros_onsets[i], voce_onsets[i], 0.25) << "beep " << i << "\n" << logs.dump();
    const double level = outros_level.level_between(outros_onsets[i] + 0.05, outros_onsets[i] + 1.45, once / 4);
    EXPECT_GT(level, 0.85 * once) << "beep " << i << " partly lost\n" << logs.dump();
    EXPECT_LT(level, 1.2 * once) << "beep " << i << "\n" << logs.dump();
  }
}

// A combined output plays its sound on the speaker and on a headset, both
// recorded: its sound is in the channel once, the headset, which plays
// nothing else, being left out. A program that then plays on the headset
// itself brings it back into the mix, so that its sound is not lost.
TEST_F(PulseCaptureTest, ACombinedOutputOnTwoRecordedOutputsIsRecordedOnce) {
  ASSERT_EQ(run("pactl load-module module-null-sink sink_name=headset sink_properties=device.description=Headset"
                " > /dev/null"),
            0);
  const std::string module =
      output_of("pactl load-module module-combine-sink sink_name=both slaves=speaker,headset | tr -d '\\n'");
  ASSERT_FALSE(module.empty());
  ASSERT_TRUE(wait_until([] { return run("pactl list short sinks | grep -q '\\sboth\\s'") == 0; }, 10s));
  Logs logs;
  audio::CaptureControl control(platform::make_pulse_audio_system());
  start(control, false, true);
  EXPECT_TRUE(wait_until(
      [&] {
        return recorded_monitors() ==
                   std::vector<std::string>{"both.monitor", "headset.monitor", "speaker.monitor"} &&
               logs.last_with("[sck] gravando") == "[sck] gravando a saída Speaker";
      },
      10s))
      << logs.dump();
  const double combined_s = since_start();
  ASSERT_EQ(run("paplay -d both '" + tone.string() + "'"), 0);
  const double headset_s = since_start();
  ASSERT_EQ(run("paplay -d headset '" + tone.string() + "'"), 0);
  const double end_s = since_start();

  auto channels = control.stop();
  run("pactl unload-module " + module);
  ASSERT_TRUE(channels) << channels.error().full();
  EXPECT_EQ(channels->with_audio(), (std::vector<std::string>{"outros"}));
  const Level level = level_of(outros());
  // Two copies would add up to more than √2 of one however they lined up
  // (20,974 against 11,585 were seen).
  const double once = 0.5 * 32767 / std::sqrt(2.0);
  const double combined = level.level_between(combined_s, headset_s, once / 4);
  EXPECT_LT(combined, 1.2 * once) << "the combined sound is counted twice\n" << logs.dump();
  EXPECT_GT(combined, 0.8 * once) << "the combined sound is missing\n" << logs.dump();
  const double headset = level.level_between(headset_s, end_s, once / 4);
  EXPECT_LT(headset, 1.2 * once) << "the headset's own sound is counted twice\n" << logs.dump();
  EXPECT_GT(headset, 0.8 * once) << "the headset's own sound is lost\n" << logs.dump();
  EXPECT_TRUE(logs.has_text("[sck] gravando as saídas Speaker, Headset")) << logs.dump();
}

}  // namespace
}  // namespace sorvalen
