/*
 * Follows a WAV file that is still being written, turns its audio into 16 kHz samples and feeds
 * them through a chunker into chunk tasks until a stop signal ends the loop. A pass of
 * `run_channel` reads, pushes the samples into the chunker and spawns a task for each chunk that
 * comes out; the pass that sees the stop drains the tail before the chunker is finished and the
 * results are collected. Between calls the reader keeps a byte offset, unconsumed samples and a
 * fractional position, so consecutive reads join without a seam.
 */
#include "transcribe/live.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <thread>

#include "base/diag.h"
#include "transcribe/chunker.h"

namespace sorvalen::transcribe {
namespace {

// Bytes go through unsigned char because a signed char of 0x80 or more would smear its sign over
// the higher bits. The bytes 80 BB 00 00 give 48000.
uint32_t le32(const std::string& b, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}
uint16_t le16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) |
                               static_cast<unsigned char>(b[at + 1]) << 8);
}

int16_t round_sample(double v) {
  const double r = std::round(v);  // halves away from zero
  return static_cast<int16_t>(std::clamp(r, -32768.0, 32767.0));
}

}  // namespace

void StopSignal::stop() {
  {
    // Setting the flag under the mutex keeps a waiter from missing the change between its test and
    // its sleep.
    std::lock_guard lock(m_mutex);
    m_stopped = true;
  }
  m_changed.notify_all();
}

void StopSignal::cancel() {
  // Stored before the stop, so a thread that sees the signal stopped and then asks `cancelled()`
  // cannot take a cancel for a plain stop.
  m_cancelled->store(true);
  stop();
}

bool StopSignal::stopped() const {
  std::lock_guard lock(m_mutex);
  return m_stopped;
}

bool StopSignal::wait_for(std::chrono::steady_clock::duration timeout) const {
  std::unique_lock lock(m_mutex);
  return m_changed.wait_for(lock, timeout, [&] { return m_stopped; });
}

Result<std::vector<int16_t>> LiveWavReader::read_new() {
  std::ifstream in(m_path, std::ios::binary);
  if (!in) {
    // Saved before `exists`, which may overwrite errno.
    const int err = errno;
    std::error_code ec;
    if (!std::filesystem::exists(m_path, ec) && !ec) return std::vector<int16_t>{};
    return fail("abrir " + m_path.string() + ": " + std::strerror(err ? err : EIO));
  }
  // Until the "data" chunk is found, each call parses the file again from its first byte, so a
  // half-written header only gives an empty result.
  if (!m_header_read) {
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 12) return std::vector<int16_t>{};
    if (bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) return fail("arquivo não é WAV");
    size_t at = 12;
    std::optional<uint32_t> rate;
    for (;;) {
      if (at + 8 > bytes.size()) return std::vector<int16_t>{};
      const std::string id = bytes.substr(at, 4);
      const uint64_t size = le32(bytes, at + 4);
      const size_t body = at + 8;
      if (id == "fmt ") {
        if (body + 16 > bytes.size()) return std::vector<int16_t>{};
        const uint16_t channels = le16(bytes, body + 2);
        const uint16_t bits = le16(bytes, body + 14);
        if (channels != 1 || bits != 16) {
          return fail("WAV com " + std::to_string(channels) + " canais / " + std::to_string(bits) +
                      " bits não suportado ao vivo");
        }
        rate = le32(bytes, body + 4);
      } else if (id == "data") {
        if (!rate) return std::vector<int16_t>{};
        // Refused before the header counts as read: every later call fails
        // the same way instead of stepping through the samples by zero.
        if (*rate == 0) return fail("WAV com taxa de amostragem 0");
        m_header_read = true;
        m_data_offset = m_read_offset = body;
        m_pending.clear();
        // Source samples per output sample: 48000 Hz gives 3.0, 44100 Hz gives 2.75625.
        m_ratio = static_cast<double>(*rate) / 16000.0;
        m_position = 0.0;
        break;
      }
      // RIFF bodies are padded to an even length: a size of 5 advances by 6.
      at = body + size + (size & 1);
    }
    in.clear();
  }

  in.seekg(static_cast<std::streamoff>(m_read_offset));
  std::string fresh((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // An odd last byte is half a sample. It stays outside the offset, so the next call reads it
  // again with its other half: 7 fresh bytes advance by 6.
  const size_t usable = fresh.size() & ~size_t{1};
  m_read_offset += usable;
  m_pending.reserve(m_pending.size() + usable / 2);
  for (size_t i = 0; i < usable; i += 2) m_pending.push_back(static_cast<int16_t>(le16(fresh, i)));

  std::vector<int16_t> out;
  const size_t n = m_pending.size();
  // Linear interpolation needs the right-hand neighbour as well, so output stops until that sample
  // has arrived.
  while (m_position + 1 < static_cast<double>(n)) {
    const size_t k = static_cast<size_t>(std::floor(m_position));
    const double t = m_position - static_cast<double>(k);
    out.push_back(round_sample((1 - t) * m_pending[k] + t * m_pending[k + 1]));
    m_position += m_ratio;
  }
  // The position may lie beyond the pending samples. At ratio 3 with 5 pending, outputs fall at 0
  // and 3 and the position becomes 6; all 5 are dropped and position 1 carries over.
  const size_t drop = std::min(static_cast<size_t>(std::floor(m_position)), n);
  m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(drop));
  m_position -= static_cast<double>(drop);
  return out;
}

namespace live {

Result<std::vector<int16_t>> read_tail(LiveWavReader& reader, const std::function<void()>& pause, int max_reads) {
  std::vector<int16_t> out;
  for (int i = 0; i < max_reads; ++i) {
    if (i > 0) pause();
    auto got = SV_TRY(reader.read_new());
    // An empty first read does not end the loop, so a late writer gets at least one pause to
    // append.
    if (got.empty() && i > 0) break;
    out.insert(out.end(), got.begin(), got.end());
  }
  return out;
}

Result<Transcript> run_channel(std::shared_ptr<const transcriber::Transcriber> run, const std::string& channel,
                               const std::filesystem::path& wav, const std::filesystem::path& chunk_folder,
                               std::shared_ptr<const StopSignal> stop) {
  SpeechChunker chunker(kLiveTargetSamples);
  LiveWavReader reader(wav);
  ChunkSpawner spawner(chunk_folder, std::move(run), channel);
  spawner.cancelled = stop->cancel_flag();

  for (;;) {
    // Taken before the read: a stop that arrives during the read leads to one more pass, which
    // drains the tail.
    const bool stopping = stop->stopped();
    if (stop->cancelled()) break;
    auto samples = stopping ? read_tail(reader, [] { std::this_thread::sleep_for(kTailSettle); })
                            : reader.read_new();
    if (!samples) {
      if (stopping) {
        (void)collect_chunk_results(spawner);  // waits for the chunks in flight
        return fail(std::move(samples).error());
      }
      // While recording goes on, a failed read is only logged, since the next tick tries again.
      diag::log("live", samples.error().full());
    } else {
      for (AudioChunk& chunk : chunker.push(*samples)) spawn_chunk_tasks(spawner, std::move(chunk));
    }
    if (stopping) break;
    stop->wait_for(kTick);
  }
  // Checked again because a cancel may arrive during the tail reads; the chunker's remainder is
  // then not spawned.
  if (stop->cancelled()) {
    (void)collect_chunk_results(spawner);
    return fail("cancelado");
  }
  if (auto last = std::move(chunker).finish()) spawn_chunk_tasks(spawner, std::move(*last));
  return collect_chunk_results(spawner);
}

}  // namespace live
}  // namespace sorvalen::transcribe
