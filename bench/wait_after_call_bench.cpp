// The user's wait after a call: from the stop handing the session to the
// after-recording worker to its record saved `done` with the transcript
// written, for one hour of two-channel 48 kHz audio, against the fake service
// answering each upload after 1.5 s (SORVALEN_BENCH_LATENCY_MS changes it):
//  - BM_StopToDoneLiveKeptUp: live transcription followed the recording (the
//    hour is appended while the service answers at once, as if the call's
//    chunks had been answered during the call); the stop comes 15 s into an
//    unfinished chunk; timed: the worker finishing the live run (the tail read,
//    its last chunk uploaded), merging and writing the transcript;
//  - BM_StopToDoneBatch: the path of recovery and of a failed live run;
//    timed: decode, chunk, encode and upload of both channels, merge, write.
// Each case runs in a child process of its own: `peak_rss_MB` is the child's
// whole life (for the live case the hour of recording too, read at 100 s of
// audio per 2 s tick: more at once than a real recording reads),
// `stop_rss_MB` what it held at the stop and `wait_peak_rss_MB` the peak of
// the timed wait (the high-water mark reset at its start). The WAVs are
// written before the timed region. Built by the test command, not run by it.
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/paths.h"
#include "fake_service/fake_service.h"
#include "recording/live_session.h"
#include "recording/session_manager.h"
#include "recording/worker.h"
#include "store/config.h"
#include "store/session.h"
#include "store/transcript.h"
#include "transcribe/transcriber.h"

namespace {

namespace fs = std::filesystem;
using namespace sorvalen;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kRate = 48000;
constexpr uint64_t kMeetingSeconds = 3600;
constexpr uint64_t kBlockSeconds = 10;   // audio appended at a time while "recording"
constexpr uint64_t kTailSeconds = 15;    // audio after the last complete live chunk
constexpr const char* kId = "20261215-090000-000";

// Shared with the children: the service's answer latency and its traffic.
struct Shared {
  std::atomic<int> latency_ms{0};
  std::atomic<int> requests{0};
  std::atomic<int> in_flight{0};
};
Shared* shared() {
  static Shared* s = [] {
    void* p = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) std::abort();
    return new (p) Shared;
  }();
  return s;
}

int service_latency_ms() {
  const char* env = std::getenv("SORVALEN_BENCH_LATENCY_MS");
  return env ? std::atoi(env) : 1500;
}

// One minute of speech-like 48 kHz audio: a voiced buzz in syllables, phrases with pauses.
const std::string& speech_block() {
  static const std::string bytes = [] {
    std::string out;
    uint32_t noise = 1;
    for (uint64_t i = 0; i < kRate * kBlockSeconds; ++i) {
      const double t = static_cast<double>(i) / kRate;
      const double syllable = std::sin(t * 2 * M_PI * 3.0);
      const double env = syllable > 0 && std::fmod(t, 7.0) < 5.5 ? syllable : 0.0;
      noise = noise * 1664525u + 1013904223u;
      const double hiss = (static_cast<double>(noise >> 16) / 65535.0 - 0.5) * 60.0;
      const double voice = std::sin(t * 2 * M_PI * 140.0) + 0.5 * std::sin(t * 2 * M_PI * 280.0);
      const auto s = static_cast<uint16_t>(static_cast<int16_t>(std::lround(voice * env * 6000.0 + hiss)));
      out += static_cast<char>(s & 0xFF);
      out += static_cast<char>(s >> 8);
    }
    return out;
  }();
  return bytes;
}

// A 44-byte mono 16-bit header; sizes 0 as while recording, else for `seconds`.
std::string wav_header(uint64_t seconds) {
  std::string h;
  auto put = [&](const char* tag) { h.append(tag, 4); };
  auto le = [&](uint32_t v, int n) {
    for (int i = 0; i < n; ++i) h += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  const auto data = static_cast<uint32_t>(seconds * kRate * 2);
  put("RIFF");
  le(seconds ? 36 + data : 0, 4);
  put("WAVE");
  put("fmt ");
  le(16, 4);
  le(1, 2);
  le(1, 2);
  le(kRate, 4);
  le(kRate * 2, 4);
  le(2, 2);
  le(16, 2);
  put("data");
  le(data, 4);
  return h;
}

void append_audio(const fs::path& wav, uint64_t seconds) {
  std::ofstream out(wav, std::ios::binary | std::ios::app);
  const std::string& block = speech_block();
  for (uint64_t done = 0; done < seconds; done += kBlockSeconds) {
    const uint64_t n = std::min(kBlockSeconds, seconds - done) * kRate * 2;
    out.write(block.data(), static_cast<std::streamsize>(n));
  }
}

// The fake service: each upload answered after the shared latency with a
// segment every 5 s of the chunk (its length read from the 32 kbit/s MP3).
sorvalen::testing::FakeService& service() {
  static sorvalen::testing::FakeService* fake = [] {
    shared();  // mapped before any child is forked
    auto* f = new sorvalen::testing::FakeService();
    sorvalen::testing::ScriptedAnswer answer;
    answer.on_request = [](const sorvalen::testing::LoggedRequest& request, sorvalen::testing::ScriptedAnswer& a) {
      Shared& s = *shared();
      s.in_flight.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(s.latency_ms.load()));
      double seconds = 0;
      for (const auto& part : request.parts)
        if (part.name == "file") seconds = static_cast<double>(part.data.size()) / 4000.0;
      std::string body = R"({"segments":[)";
      for (double t = 0; t + 5 <= seconds || t == 0; t += 5) {
        if (t > 0) body += ",";
        body += R"({"text":"A gente precisa fechar isso até a semana que vem.","start":)" + std::to_string(t) +
                R"(,"end":)" + std::to_string(t + 4.5) + "}";
      }
      a.body = body + "]}";
      s.requests.fetch_add(1);
      s.in_flight.fetch_sub(1);
    };
    f->set_default(answer);
    ::setenv("SORVALEN_SERVICE_URL", f->url().c_str(), 1);
    return f;
  }();
  return *fake;
}

// A temporary HOME with the session's record and its two channel files' paths.
struct Meeting {
  fs::path home;
  std::vector<session::ChannelAudio> channels;
  session::SessionRecord record;
};

Meeting prepare(const std::string& name) {
  Meeting m;
  m.home = fs::temp_directory_path() / ("sorvalen-wait-bench-" + std::to_string(::getpid()) + "-" + name);
  fs::remove_all(m.home);
  fs::create_directories(m.home);
  ::setenv("HOME", m.home.c_str(), 1);
  fs::create_directories(paths::recordings_dir());
  for (const char* channel : {"voce", "outros"})
    m.channels.push_back({channel, paths::recordings_dir() / (std::string(kId) + "_" + channel + ".wav")});
  m.record.id = kId;
  m.record.title = "Reunião - 15/12/2026 09:00";
  m.record.state = session::SessionState::Processing;
  m.record.started_at = 1797325200.0;
  m.record.ended_at = m.record.started_at + kMeetingSeconds;
  m.record.duration_seconds = kMeetingSeconds;
  m.record.progress = "Na fila para transcrição…";
  return m;
}

struct ChildReport {
  double wait_s = 0;
  double life_peak_mb = 0;   // before the stop
  double stop_rss_mb = 0;    // at the stop
  double wait_peak_mb = 0;
  uint64_t segments = 0;
  int ok = 0;
};

// VmHWM (the peak) or VmRSS (now) of this process, in MB.
double status_mb(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(key, 0) == 0) return std::strtod(line.c_str() + std::strlen(key), nullptr) / 1024.0;
  return 0;
}

// CPU seconds this process has used.
double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// In the child: the worker's job, timed, with the high-water mark reset first.
ChildReport run_job(const Meeting& m, std::unique_ptr<recording::LiveSession> live) {
  auto config = std::make_shared<config::Config>(
      json::Value{{"account", {{"token", "tok"}}}, {"transcription", {{"language", "pt"}}}});
  auto manager = std::make_shared<recording::SessionManager>(std::make_shared<worker::WorkerQueue>());
  manager->transcribing.insert(kId);
  worker::Context context{config, manager.get(), nullptr, [](const fs::path&) {}};
  ChildReport report;
  report.life_peak_mb = status_mb("VmHWM:");
  report.stop_rss_mb = status_mb("VmRSS:");
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak from here on
  shared()->latency_ms.store(service_latency_ms());
  const auto t0 = Clock::now();
  worker::process_job(context, worker::WorkerJob{m.record, m.channels, std::move(live), std::nullopt});
  report.wait_s = std::chrono::duration<double>(Clock::now() - t0).count();
  report.wait_peak_mb = status_mb("VmHWM:");
  auto record = session::load_record(kId);
  report.ok = record && record->state == session::SessionState::Done;
  report.segments = session::load_segments(kId).size();
  return report;
}

// The live case in the child: the hour appended as the capture would, the
// live run kept up with an instant service, then the tail and the stop.
ChildReport live_child(const Meeting& m) {
  shared()->latency_ms.store(0);
  for (const auto& c : m.channels) std::ofstream(c.path, std::ios::binary) << wav_header(0);
  auto run = transcribe::transcriber::Transcriber::create("tok", "pt");
  auto live = recording::LiveSession::start(run, m.channels);
  if (!live) return {};
  for (uint64_t at = 0; at + kTailSeconds < kMeetingSeconds; at += kBlockSeconds) {
    for (const auto& c : m.channels) append_audio(c.path, std::min(kBlockSeconds, kMeetingSeconds - kTailSeconds - at));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // Kept up: over two ticks in a row no upload was answered or in flight and
  // the process was idle (its channel tasks only looked at their files).
  for (int last = -1, quiet = 0; quiet < 2;) {
    const double cpu_before = cpu_seconds();
    std::this_thread::sleep_for(transcribe::live::kTick);
    const int now = shared()->requests.load();
    const bool idle = cpu_seconds() - cpu_before < 0.05;
    quiet = (now == last && shared()->in_flight.load() == 0 && idle) ? quiet + 1 : 0;
    last = now;
  }
  for (const auto& c : m.channels) append_audio(c.path, kTailSeconds);
  return run_job(m, std::move(*live));
}

ChildReport batch_child(const Meeting& m) { return run_job(m, nullptr); }

template <class F>
void in_child(benchmark::State& state, const std::string& name, bool write_wavs, F child_body) {
  service();
  Meeting m = prepare(name);
  if (!session::save_record(m.record)) {
    state.SkipWithError("record");
    return;
  }
  if (write_wavs) {
    for (const auto& c : m.channels) {
      std::ofstream(c.path, std::ios::binary) << wav_header(kMeetingSeconds);
      append_audio(c.path, kMeetingSeconds);
    }
  }
  ChildReport report;
  double peak_mb = 0;
  for (auto _ : state) {
    if (!session::save_record(m.record)) std::abort();
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    const pid_t child = ::fork();
    if (child < 0) std::abort();
    if (child == 0) {
      const ChildReport r = child_body(m);
      (void)!::write(fds[1], &r, sizeof r);
      ::_exit(r.ok ? 0 : 1);
    }
    ::close(fds[1]);
    if (::read(fds[0], &report, sizeof report) != static_cast<ssize_t>(sizeof report)) report = {};
    ::close(fds[0]);
    int status = 0;
    rusage usage{};
    ::wait4(child, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !report.ok) {
      state.SkipWithError("the session did not end done");
      break;
    }
    peak_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
    state.SetIterationTime(report.wait_s);
  }
  state.counters["wait_s"] = report.wait_s;
  state.counters["wait_peak_rss_MB"] = report.wait_peak_mb;
  state.counters["stop_rss_MB"] = report.stop_rss_mb;
  state.counters["peak_rss_MB"] = std::max(peak_mb, report.life_peak_mb);
  state.counters["segments"] = static_cast<double>(report.segments);
  state.counters["latency_ms"] = service_latency_ms();
  std::error_code ec;
  fs::remove_all(m.home, ec);
}

void BM_StopToDoneLiveKeptUp(benchmark::State& state) {
  in_child(state, "live", false, live_child);
  state.SetLabel("timed: worker job from hand-over to done (live finish); goal <= 10 s");
}

void BM_StopToDoneBatch(benchmark::State& state) {
  in_child(state, "batch", true, batch_child);
  state.SetLabel("timed: worker job from hand-over to done (batch); goal <= 60 s");
}

}  // namespace

BENCHMARK(BM_StopToDoneLiveKeptUp)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_StopToDoneBatch)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

BENCHMARK_MAIN();
