// Live transcription's tick: two channel WAVs growing at the real-time rate
// (the microphone at 44.1 kHz, the system audio at 48 kHz), each tick reading
// what 2 s of recording appended, resampling it, chunking it and encoding each
// finished chunk to MP3 (the chunk task's local work; the upload is the
// service's). Reported as the tick's cost per 2 s of audio and as a share of
// one core (`core_share`: 0.01 is 1 % of a core). Built by the test command,
// not run by it.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "transcribe/chunker.h"
#include "transcribe/live.h"
#include "transcribe/mp3.h"

namespace {

namespace fs = std::filesystem;
using namespace sorvalen::transcribe;

constexpr int kTickSeconds = 2;

// Speech-like sample at time t: a voiced buzz in syllables, phrases with pauses.
int16_t speech(double t, uint32_t& noise) {
  const double syllable = std::sin(t * 2 * M_PI * 3.0);
  const double phrase = std::fmod(t, 7.0) < 5.5 ? 1.0 : 0.0;
  const double env = syllable > 0 ? syllable * phrase : 0.0;
  noise = noise * 1664525u + 1013904223u;
  const double hiss = (static_cast<double>(noise >> 16) / 65535.0 - 0.5) * 60.0;
  const double voice = std::sin(t * 2 * M_PI * 140.0) + 0.5 * std::sin(t * 2 * M_PI * 280.0);
  return static_cast<int16_t>(std::lround(voice * env * 6000.0 + hiss));
}

std::string header(uint32_t rate) {
  std::string h = "RIFF";
  auto put = [&](uint32_t v, int n) {
    for (int i = 0; i < n; ++i) h += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  put(0, 4);
  h += "WAVEfmt ";
  put(16, 4);
  put(1, 2);
  put(1, 2);
  put(rate, 4);
  put(rate * 2, 4);
  put(2, 2);
  put(16, 2);
  h += "data";
  put(0, 4);  // sizes not written yet, as while recording
  return h;
}

struct Channel {
  fs::path wav;
  uint32_t rate;
  uint64_t written = 0;
  uint32_t noise = 1;
  LiveWavReader reader;
  SpeechChunker chunker{live::kLiveTargetSamples};

  Channel(fs::path path, uint32_t sample_rate) : wav(std::move(path)), rate(sample_rate), reader(wav) {
    std::ofstream(wav, std::ios::binary) << header(rate);
  }
  // What the capture thread appends in one tick.
  void append_tick() {
    std::string bytes;
    const uint64_t n = uint64_t{rate} * kTickSeconds;
    bytes.reserve(n * 2);
    for (uint64_t i = 0; i < n; ++i) {
      const auto s = static_cast<uint16_t>(speech(static_cast<double>(written + i) / rate, noise));
      bytes += static_cast<char>(s & 0xFF);
      bytes += static_cast<char>(s >> 8);
    }
    written += n;
    std::ofstream(wav, std::ios::binary | std::ios::app) << bytes;
  }
};

void BM_LiveTickTwoChannels(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("sorvalen-live-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  Channel mic(dir / "voce.wav", 44100);
  Channel system(dir / "outros.wav", 48000);
  uint64_t chunks = 0;
  std::chrono::steady_clock::duration ticking{};
  for (auto _ : state) {
    mic.append_tick();
    system.append_tick();
    const auto tick_start = std::chrono::steady_clock::now();
    for (Channel* c : {&mic, &system}) {
      auto samples = c->reader.read_new();
      if (!samples) state.SkipWithError(samples.error().full().c_str());
      for (AudioChunk& chunk : c->chunker.push(*samples)) {
        if (!encode_chunk_mp3(chunk.pcm, dir / "chunk.mp3")) state.SkipWithError("encode");
        ++chunks;
      }
    }
    const auto tick = std::chrono::steady_clock::now() - tick_start;
    ticking += tick;
    state.SetIterationTime(std::chrono::duration<double>(tick).count());
  }
  state.SetLabel("timed: one tick's read+resample+chunk+encode of both channels (not the appends)");
  state.counters["chunks"] = static_cast<double>(chunks);
  // Seconds of work per second of recording, both channels together.
  state.counters["core_share"] = std::chrono::duration<double>(ticking).count() /
                                 (static_cast<double>(state.iterations()) * kTickSeconds);
  fs::remove_all(dir);
}

}  // namespace

// 450 ticks: 15 minutes of a two-channel recording.
BENCHMARK(BM_LiveTickTwoChannels)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(450);

BENCHMARK_MAIN();
