// Fakes for the recording tests: a capture that writes WAV files and can hold
// its start, a fixed clock, and an event recorder.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <ctime>
#include <fstream>
#include <mutex>

#include "base/clock.h"
#include "base/events.h"
#include "base/http.h"
#include "base/paths.h"
#include "base/texts.h"
#include "recording/control.h"
#include "support/temp_home.h"
#include "support/wav_fixture.h"

namespace sorvalen::testing {

// A wall clock fixed at a local time (steady time is real).
class FixedClock final : public base::Clock {
 public:
  explicit FixedClock(std::chrono::system_clock::time_point t) : m_now(t) {}
  std::chrono::system_clock::time_point wall_now() const override { return m_now; }
  std::chrono::steady_clock::time_point steady_now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point m_now;
};

// Local 2026-03-14 09:30:05.042.
inline std::chrono::system_clock::time_point march_14_0930() {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 14;
  tm.tm_hour = 9;
  tm.tm_min = 30;
  tm.tm_sec = 5;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(42);
}

// A channel WAV of `samples` 16 kHz samples of a tone.
inline void write_channel_wav(const std::filesystem::path& path, size_t samples) {
  std::vector<int16_t> pcm(samples);
  for (size_t i = 0; i < samples; ++i) pcm[i] = static_cast<int16_t>(8000 * ((i / 20) % 2 ? 1 : -1));
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << wav_bytes(WavSpec{}, pcm16_bytes(pcm));
}

class FakeCapture final : public recording::CaptureBackend {
 public:
  // What the next start does.
  bool mic_ok = true;
  bool system_ok = true;
  size_t samples = 16000;  // written to each started channel's WAV
  std::vector<std::string> stop_channels = {"voce", "outros"};
  std::optional<std::string> stop_error;  // a channel that failed with sound on disk

  // While held, start waits (after writing its files) until released.
  void hold_start() {
    std::lock_guard lock(m_mutex);
    m_hold = true;
  }
  void release_start() {
    {
      std::lock_guard lock(m_mutex);
      m_hold = false;
    }
    m_changed.notify_all();
  }
  void wait_start_entered() {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] { return m_in_start; });
  }
  // The capture ends on its own (a crash of its threads): stop finds none.
  void lose_capture() {
    std::lock_guard lock(m_mutex);
    m_running = false;
  }
  int stops() const {
    std::lock_guard lock(m_mutex);
    return m_stops;
  }

  Result<audio::CaptureStart> start(const std::string& id, const std::filesystem::path& recordings,
                                    const audio::CaptureOptions& options) override {
    audio::CaptureStart out;
    {
      std::lock_guard lock(m_mutex);
      if (m_running) return fail("Já existe uma captura em andamento.");
    }
    if (options.capture_mic && mic_ok) {
      write_channel_wav(recordings / (id + "_voce.wav"), samples);
      out.mic_started = true;
    } else if (options.capture_mic) {
      out.mic_error = "sem microfone";
    }
    if (options.capture_system && system_ok) {
      write_channel_wav(recordings / (id + "_outros.wav"), samples);
      out.system_started = true;
    } else if (options.capture_system) {
      out.system_error = "sem saída";
    }
    if (!out.mic_started && !out.system_started) return fail("Nenhum canal foi iniciado.");
    std::unique_lock lock(m_mutex);
    m_in_start = true;
    m_changed.notify_all();
    m_changed.wait(lock, [&] { return !m_hold; });
    m_in_start = false;
    m_running = true;
    m_started = {out.mic_started, out.system_started};
    return out;
  }

  Result<recording::CaptureStop> stop() override {
    std::lock_guard lock(m_mutex);
    ++m_stops;
    if (!m_running) return fail(std::string(recording::kNoCaptureText));
    m_running = false;
    recording::CaptureStop result;
    result.error = stop_error;
    for (const std::string& c : stop_channels)
      if ((c == "voce" && m_started.first) || (c == "outros" && m_started.second)) result.channels.push_back(c);
    return result;
  }

 private:
  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_hold = false;
  bool m_in_start = false;
  bool m_running = false;
  int m_stops = 0;
  std::pair<bool, bool> m_started;
};

// Holds the work that enters it until released; counts who entered.
class Gate {
 public:
  void enter() {
    std::unique_lock lock(m_mutex);
    ++m_entered;
    m_changed.notify_all();
    m_changed.wait(lock, [&] { return m_released; });
  }
  void wait_entered(int count = 1) {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] { return m_entered >= count; });
  }
  void release() {
    std::lock_guard lock(m_mutex);
    m_released = true;
    m_changed.notify_all();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  int m_entered = 0;
  bool m_released = false;
};

// A chat service that answers, once the gate opens, with the title
// "Planejamento" and the note "Decidimos o plano.".
class HeldChat final : public base::http::Transport {
 public:
  explicit HeldChat(Gate& gate) : m_gate(gate) {}
  Result<base::http::Response> send(const base::http::Request&) override {
    m_gate.enter();
    base::http::Response r;
    r.status = 200;
    r.body = R"({"choices":[{"message":{"content":"TITULO: Planejamento\nDecidimos o plano."}}]})";
    return r;
  }

 private:
  Gate& m_gate;
};

struct Emitted {
  std::string name;
  nlohmann::json payload;
};

// A temporary HOME, a fixed clock, a fake capture, a session manager over a
// fresh queue and the events sent.
class RecordingTest : public HomeTest {
 protected:
  RecordingTest() {
    base::set_clock(std::make_shared<FixedClock>(march_14_0930()));
    events::set_emitter([this](std::string_view name, const nlohmann::json& payload, events::Target) {
      std::lock_guard lock(events_mutex);
      emitted.push_back({std::string(name), payload});
    });
    UI_ENGLISH = false;
    (void)paths::create_dirs(paths::notes_dir());
  }
  ~RecordingTest() override {
    events::set_emitter(nullptr);
    base::set_clock(nullptr);
    UI_ENGLISH = false;
  }

  std::vector<Emitted> events_named(std::string_view name) {
    std::lock_guard lock(events_mutex);
    std::vector<Emitted> out;
    for (const auto& e : emitted)
      if (e.name == name) out.push_back(e);
    return out;
  }

  config::Config config;
  std::shared_ptr<worker::WorkerQueue> queue = std::make_shared<worker::WorkerQueue>();
  std::shared_ptr<FakeCapture> capture = std::make_shared<FakeCapture>();
  recording::SessionManager manager{queue, capture};
  std::mutex events_mutex;
  std::vector<Emitted> emitted;
};

}  // namespace sorvalen::testing
