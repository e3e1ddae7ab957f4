// Benchmarks of the transcription hot paths (built by the test command, not run by it):
//  - one hour of 48 kHz mono speech-like audio through decode → resample →
//    chunker → MP3 at 32 kbit/s, as seconds of audio per second, as a ratio
//    against LAME alone encoding the same 16 kHz PCM, and with peak memory;
//  - the peak memory of a whole batch run of two 48 kHz channels of 15 min
//    and of 3 h (decode, chunk, encode and upload to a local fake answer),
//    each measured in a child process of its own; the 3 h peak is expected
//    to stay within 1.5 × the 15 min one;
//  - word corrections with 200 keys over 3,000 segments.
#include <benchmark/benchmark.h>
#include <lame/lame.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/http.h"
#include "transcribe/batch.h"
#include "transcribe/chunker.h"
#include "transcribe/corrections.h"
#include "transcribe/mp3.h"
#include "transcribe/transcriber.h"
#include "transcribe/wav_decoder.h"

namespace {

namespace fs = std::filesystem;
using namespace sorvalen::transcribe;

constexpr uint32_t kRate = 48000;
constexpr uint64_t kSeconds = 3600;

// Speech-like sample i: a voiced buzz in syllables, phrases with pauses, noise.
int16_t speech_sample(uint64_t i, uint32_t& noise_state) {
  double t = static_cast<double>(i) / kRate;
  double syllable = std::sin(t * 2 * M_PI * 3.0);
  double phrase = std::fmod(t, 7.0) < 5.5 ? 1.0 : 0.0;
  double env = syllable > 0 ? syllable * phrase : 0.0;
  noise_state = noise_state * 1664525u + 1013904223u;
  double noise = (static_cast<double>(noise_state >> 16) / 65535.0 - 0.5) * 60.0;
  double voice = std::sin(t * 2 * M_PI * 140.0) + 0.5 * std::sin(t * 2 * M_PI * 280.0) +
                 0.25 * std::sin(t * 2 * M_PI * 1100.0);
  return static_cast<int16_t>(std::lround(voice * env * 6000.0 + noise));
}

void put(std::ofstream& out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Writes `seconds` of audio as a 16-bit mono WAV a block at a time.
fs::path speech_wav(const fs::path& path, uint64_t seconds) {
  std::ofstream out(path, std::ios::binary);
  const uint32_t data_bytes = static_cast<uint32_t>(kRate * seconds * 2);
  out.write("RIFF", 4);
  put(out, 36 + data_bytes, 4);
  out.write("WAVEfmt ", 8);
  put(out, 16, 4);
  put(out, 1, 2);
  put(out, 1, 2);
  put(out, kRate, 4);
  put(out, kRate * 2, 4);
  put(out, 2, 2);
  put(out, 16, 2);
  out.write("data", 4);
  put(out, data_bytes, 4);
  uint32_t noise = 1;
  std::vector<char> block;
  for (uint64_t i = 0; i < kRate * seconds;) {
    block.clear();
    for (uint64_t n = 0; n < 65536 && i < kRate * seconds; ++n, ++i) {
      auto s = static_cast<uint16_t>(speech_sample(i, noise));
      block.push_back(static_cast<char>(s & 0xFF));
      block.push_back(static_cast<char>(s >> 8));
    }
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  return path;
}

struct Workdir {
  fs::path dir;
  Workdir() {
    std::string tmpl = (fs::temp_directory_path() / "sorvalen-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
  }
  // The hour of audio, written on first use.
  const fs::path& hour() {
    if (m_hour.empty()) m_hour = speech_wav(dir / "hour48k.wav", kSeconds);
    return m_hour;
  }
  ~Workdir() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

 private:
  fs::path m_hour;
};

Workdir& workdir() {
  static Workdir w;
  return w;
}

double peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

double g_pipeline_s = 0;

// Answers every upload at once with one segment.
class InstantService : public sorvalen::base::http::Transport {
 public:
  sorvalen::Result<sorvalen::base::http::Response> send(const sorvalen::base::http::Request&) override {
    sorvalen::base::http::Response r;
    r.status = 200;
    r.body = R"({"segments":[{"text":"Oi.","start":0,"end":1}]})";
    return r;
  }
};

// A batch run of two channels of `minutes` of 48 kHz audio in a child
// process; reports the child's peak resident memory.
void BM_BatchPeakMemoryTwoChannels(benchmark::State& state) {
  const auto minutes = static_cast<uint64_t>(state.range(0));
  Workdir& w = workdir();
  const fs::path wav = w.dir / ("speech_" + std::to_string(minutes) + "min.wav");
  if (!fs::exists(wav)) speech_wav(wav, minutes * 60);
  ::setenv("HOME", w.dir.c_str(), 1);  // no corrections or settings of the user's
  double peak_mb = 0;
  size_t segments = 0;
  for (auto _ : state) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) std::abort();
    const pid_t child = ::fork();
    if (child < 0) std::abort();
    if (child == 0) {
      auto run = sorvalen::transcribe::transcriber::Transcriber::create("tok", "pt");
      run->set_transport(std::make_shared<InstantService>());
      const std::vector<sorvalen::session::ChannelAudio> channels = {{"voce", wav}, {"outros", wav}};
      auto result = transcribe_channels(run, channels);
      const uint64_t count = result ? result->segments.size() : 0;
      (void)!::write(pipe_fds[1], &count, sizeof count);
      ::_exit(result ? 0 : 1);
    }
    ::close(pipe_fds[1]);
    uint64_t count = 0;
    (void)!::read(pipe_fds[0], &count, sizeof count);
    ::close(pipe_fds[0]);
    int status = 0;
    rusage usage{};
    if (::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("the batch run failed");
      return;
    }
    peak_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
    segments = count;
  }
  state.counters["peak_rss_MB"] = peak_mb;
  state.counters["segments"] = static_cast<double>(segments);
  state.SetLabel("reports the child's peak memory; timed: the child's whole run");
}

// Times decode → resample → chunker → MP3 of the hour only: the hour's WAV
// is written before the timed region (its synthesis is not the pipeline's).
void BM_DecodeChunkEncodeHour(benchmark::State& state) {
  Workdir& w = workdir();
  const fs::path hour = w.hour();
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    size_t index = 0;
    uint64_t chunk_samples = 0;
    auto status = for_each_channel_chunk(hour, kBatchTargetSamples, [&](AudioChunk chunk) {
      chunk_samples += chunk.pcm.size();
      fs::path mp3 = w.dir / ("part_" + std::to_string(index++) + ".mp3");
      if (!encode_chunk_mp3(chunk.pcm, mp3)) std::abort();
      fs::remove(mp3);
    });
    if (!status) state.SkipWithError(status.error().full().c_str());
    g_pipeline_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(g_pipeline_s);
    state.counters["chunks"] = static_cast<double>(index);
    state.counters["chunk_audio_s"] = static_cast<double>(chunk_samples) / 16000.0;
  }
  state.counters["audio_s_per_s"] = kSeconds / g_pipeline_s;
  state.counters["peak_rss_MB"] = peak_rss_mb();
  state.SetLabel("timed: decode+chunk+encode of a ready 1 h WAV");
}

// LAME alone on the same hour as 16 kHz PCM held in memory, one encode call.
void BM_LameAloneHour(benchmark::State& state) {
  auto pcm = wav_decoder::decode_wav(workdir().hour());
  if (!pcm) {
    state.SkipWithError(pcm.error().full().c_str());
    return;
  }
  double seconds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    lame_global_flags* gf = lame_init();
    lame_set_num_channels(gf, 1);
    lame_set_in_samplerate(gf, 16000);
    lame_set_brate(gf, 32);
    lame_set_quality(gf, 6);
    lame_init_params(gf);
    std::vector<unsigned char> out(pcm->size() + pcm->size() / 4 + 7200);
    int n = lame_encode_buffer(gf, pcm->data(), nullptr, static_cast<int>(pcm->size()), out.data(),
                               static_cast<int>(out.size()));
    unsigned char flush[7200];
    int f = lame_encode_flush_nogap(gf, flush, sizeof flush);
    lame_close(gf);
    benchmark::DoNotOptimize(n + f);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
  }
  state.SetLabel("timed: LAME encoding the decoded hour held in memory");
  state.counters["audio_s_per_s"] = kSeconds / seconds;
  if (g_pipeline_s > 0) state.counters["pipeline_time_ratio"] = g_pipeline_s / seconds;
}

void BM_Corrections200Keys3000Segments(benchmark::State& state) {
  std::mt19937 rng(42);
  const std::vector<std::string> words = {"reunião", "deploy", "cliente", "prazo", "servidor", "Você",
                                          "projeto", "entrega", "C++",     "ação",   "módulo",   "teste"};
  CorrectionsDictionary dictionary;
  for (int i = 0; i < 200; ++i) dictionary["erro" + std::to_string(i) + (i % 3 ? "x" : ".net")] = "certo" + std::to_string(i);
  std::vector<std::string> texts;
  for (int s = 0; s < 3000; ++s) {
    std::string t;
    for (int k = 0; k < 18; ++k) {
      if (k) t += ' ';
      t += rng() % 10 == 0 ? "erro" + std::to_string(rng() % 200) + "x" : words[rng() % words.size()];
    }
    texts.push_back(t);
  }
  for (auto _ : state) {
    CompiledCorrections corrections(dictionary);
    size_t bytes = 0;
    for (const auto& t : texts) bytes += corrections.apply(t).size();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetLabel("timed: compiling the 200 keys and applying them to 3,000 texts");
}

}  // namespace

BENCHMARK(BM_BatchPeakMemoryTwoChannels)->Arg(15)->Arg(180)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_DecodeChunkEncodeHour)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_LameAloneHour)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_Corrections200Keys3000Segments)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
