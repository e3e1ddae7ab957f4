#include "capture/channel.h"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <fstream>
#include <vector>

#include "base/clock.h"
#include "base/diag.h"

namespace sorvalen::audio {

std::pair<ControlEnds, ThreadEnds> make_channel_queues() {
  auto [stop_tx, stop_rx] = make_queue<StopMessage>(0);
  auto [start_tx, start_rx] = make_queue<StartReport>(1);
  auto [result_tx, result_rx] = make_queue<ChannelResult>(1);
  return {ControlEnds{std::move(stop_tx), std::move(start_rx), std::move(result_rx)},
          ThreadEnds{std::move(stop_rx), std::move(start_tx), std::move(result_tx)}};
}

void run_named(const std::string& name, std::string_view tag, const std::function<void()>& body) {
  ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
  try {
    body();
  } catch (const std::exception& e) {
    diag::log(tag, std::string("thread falhou: ") + e.what());
  } catch (...) {
    diag::log(tag, "thread falhou");
  }
}

uint64_t lead_in_frames(std::chrono::steady_clock::time_point origin,
                        std::chrono::steady_clock::time_point first_arrival, uint64_t first_frames,
                        uint32_t sample_rate) {
  if (first_arrival <= origin) return 0;
  const auto late_us = std::chrono::duration_cast<std::chrono::microseconds>(first_arrival - origin).count();
  const uint64_t late_frames = static_cast<uint64_t>(late_us) * sample_rate / 1'000'000;
  return late_frames > first_frames ? late_frames - first_frames : 0;
}

void write_lead_in(WavWriter& wav, uint64_t lead_in) {
  const uint64_t have = wav.samples_written();
  if (lead_in > have) wav.write_zeros(lead_in - have);
}

StartOutcome recv_start_result(Receiver<StartReport>& start, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Received<StartReport> got = start.recv_until(deadline);
  StartOutcome out;
  if (got.status == RecvStatus::Received) {
    out.wait = StartWait::Reported;
    out.report = std::move(*got.value);
    start.close();
    return out;
  }
  out.wait = got.status == RecvStatus::TimedOut ? StartWait::TimedOut : StartWait::Ended;
  // A report sent between the time-out and the close is still taken.
  if (auto late = start.close()) {
    out.wait = StartWait::Reported;
    out.report = std::move(*late);
  }
  return out;
}

ChannelResult finished_channel(const WavWriter& wav, const Status& finished) {
  ChannelResult result;
  const bool sound = wav.peak_on_disk() > 0;
  if (finished) {
    result.state = sound ? ChannelState::Captured : ChannelState::Silent;
  } else {
    result.state = sound ? ChannelState::FailedWithAudio : ChannelState::Failed;
    result.error = finished.error().full();
  }
  return result;
}

bool wav_has_sound(const std::filesystem::path& wav) {
  std::ifstream in(wav, std::ios::binary);
  if (!in.seekg(44)) return false;
  std::vector<char> block(64 * 1024);
  while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
    const size_t n = static_cast<size_t>(in.gcount()) & ~size_t{1};
    for (size_t i = 0; i < n; i += 2)
      if (block[i] != 0 || block[i + 1] != 0) return true;
  }
  return false;
}

void TimeKeeper::start() {
  m_began = base::clock()->steady_now().time_since_epoch().count();
  m_started = true;
}

void TimeKeeper::keep(WavWriter& wav) const {
  if (!m_started) return;
  const std::chrono::steady_clock::time_point began{std::chrono::steady_clock::duration(m_began.load())};
  const double elapsed_s = std::chrono::duration<double>(base::clock()->steady_now() - began).count();
  const auto expected = static_cast<uint64_t>(std::max(0.0, elapsed_s) * m_rate);
  const auto allowed = static_cast<uint64_t>(std::chrono::duration<double>(m_max_lag).count() * m_rate);
  const uint64_t have = wav.samples_written();
  if (expected > have + allowed) wav.write_zeros(expected - have);
}

void StreamFault::set(std::string_view text) {
  std::lock_guard lock(m_mutex);
  if (!m_text) m_text = std::string(text);
}

std::optional<std::string> StreamFault::get() const {
  std::lock_guard lock(m_mutex);
  return m_text;
}

ChannelResult with_stream_fault(ChannelResult result, const std::optional<std::string>& fault) {
  if (!fault) return result;
  switch (result.state) {
    case ChannelState::Captured: result.state = ChannelState::FailedWithAudio; break;
    case ChannelState::Silent: result.state = ChannelState::Failed; break;
    case ChannelState::FailedWithAudio:
    case ChannelState::Failed: return result;
  }
  result.error = *fault;
  return result;
}

ChannelResult await_channel_result(std::string_view name, CaptureChannel channel,
                                   std::chrono::steady_clock::time_point deadline,
                                   std::chrono::milliseconds waited, const std::filesystem::path& wav) {
  const std::string tag = "audio:" + std::string(name);
  Received<ChannelResult> got = channel.result.recv_until(deadline);
  if (got.status == RecvStatus::Received) {
    ChannelResult& result = *got.value;
    switch (result.state) {
      case ChannelState::Captured: diag::log(tag, "capturou sinal"); break;
      case ChannelState::Silent: diag::log(tag, "sem sinal (peak=0)"); break;
      case ChannelState::FailedWithAudio:
        diag::log(tag, "falhou com áudio gravado: " + result.error.value_or(""));
        break;
      case ChannelState::Failed: diag::log(tag, "falhou sem áudio: " + result.error.value_or("")); break;
    }
    return std::move(result);
  }
  const std::string wait_text = waited.count() % 1000 == 0 ? std::to_string(waited.count() / 1000) + "s"
                                                           : std::to_string(waited.count()) + "ms";
  diag::log(tag, "TIMEOUT após " + wait_text + " aguardando resultado — thread possivelmente morta antes de reportar");
  ChannelResult timed_out;
  timed_out.error = "sem resultado após " + wait_text;
  // The meeting it recorded is on disk: transcribe it, keep the error.
  if (wav_has_sound(wav)) {
    timed_out.state = ChannelState::FailedWithAudio;
    diag::log(tag, "áudio já gravado em disco; o canal será transcrito");
  }
  return timed_out;
}

void remove_orphan_wav(const std::filesystem::path& path, std::string_view tag) {
  std::error_code ec;
  if (std::filesystem::remove(path, ec)) {
    diag::log(tag, "WAV órfão removido: " + path.string());
  } else if (ec) {
    diag::log(tag, "falha ao remover WAV órfão " + path.string() + ": " + Error::from_error_code(ec).full());
  }
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += ']';
  return out;
}

}  // namespace sorvalen::audio
