/*
 * Records the microphone into a WAV file with two threads and a bounded queue between them. The
 * stream's callback mixes each buffer to mono and offers it to MicSenderSlot, which never waits
 * for the writer: it holds samples back when the queue is full and counts those it must drop. The
 * writer thread asks TimeKeeper where each block belongs and writes it. run_mic sets this up,
 * reports the start, waits for the stop, and then closes in a fixed order: stop time, drain, slot,
 * writer's result, report, stream.
 */
#include "capture/mic.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/clock.h"
#include "base/diag.h"
#include "base/texts.h"
#include "store/transcript.h"

namespace sorvalen::audio {
namespace {

constexpr std::string_view kTag = "mic";

// Mixes groups of `channels` values to their mean (the last group may be
// shorter), limits each mean and offers the block.
template <class T, class Convert>
void mix_and_offer(std::span<const std::byte> data, uint16_t channels, MicSenderSlot& slot,
                   Convert convert) {
  // Zero channels are taken as one; otherwise the division fails and the loop never moves on.
  const size_t c = channels == 0 ? 1 : channels;
  const size_t n = data.size() / sizeof(T);
  if (n == 0) return;
  std::vector<int16_t> block;
  block.reserve(n / c + 1);
  // Seven values in two channels give four samples, the last from one value alone.
  for (size_t i = 0; i < n; i += c) {
    const size_t group = std::min(c, n - i);
    float sum = 0.0f;
    for (size_t k = 0; k < group; ++k) {
      T x;
      // Copied because the byte buffer need not be aligned for T.
      std::memcpy(&x, data.data() + (i + k) * sizeof(T), sizeof(T));
      sum += convert(x);
    }
    block.push_back(soft_limit(sum / static_cast<float>(group)));
  }
  slot.offer(std::move(block));
}

std::string wav_create_error(const std::filesystem::path& path, const Error& error) {
  return "não foi possível criar o arquivo WAV \"" + path.string() + "\": " + error.full();
}

}  // namespace

// Nearly straight for quiet sound and flattening towards full scale: a mean of 0.25 gives 24705,
// and even the loudest input stays at 32439.
int16_t soft_limit(float mean) {
  float t = std::tanh(4.0f * mean);
  t = t * 0.99f;
  t = t * 32767.0f;
  t = std::trunc(t);
  // Tested before the cast, since turning NaN into an integer is undefined.
  if (std::isnan(t)) return 0;
  if (t < -32768.0f) return -32768;
  if (t > 32767.0f) return 32767;
  return static_cast<int16_t>(t);
}

MicSenderSlot::MicSenderSlot(Sender<MicBlock> sender) : m_sender(std::move(sender)) {}

void MicSenderSlot::offer(std::vector<int16_t> samples) {
  // Taken before the lock, so a wait for the mutex does not make the audio look later than it was.
  const auto arrived = base::clock()->steady_now();
  std::lock_guard lock(m_mutex);
  if (!m_sender) return;
  MicBlock block{0, std::move(samples), arrived};
  // Held samples are older and must go first; while they cannot, this block is not tried.
  if (send_held()) {
    // Samples dropped earlier travel with the first block that gets through, so the writer can put
    // zeros in their place.
    block.gap_before = m_dropped;
    switch (m_sender->send_or_keep(block)) {
      case SendResult::Sent: m_dropped = 0; return;
      case SendResult::Full: break;
      case SendResult::Closed: return;
    }
  }
  if (!m_held) {
    m_held = std::move(block);
  } else if (m_held->samples.size() + block.samples.size() <= kMicHeldBackSamples) {
    // The held samples end with this block's: their end arrived now.
    m_held->samples.insert(m_held->samples.end(), block.samples.begin(), block.samples.end());
    m_held->arrived = arrived;
  } else {
    // The writer is stuck: what cannot be held back becomes a gap before
    // the next block that gets through.
    m_dropped += m_held->samples.size() + block.samples.size();
    m_held.reset();
  }
}

// True means nothing is held any more, either sent or given up because the queue is closed, so a
// newer block may follow. False means the queue is still full.
bool MicSenderSlot::send_held() {
  if (!m_held) return true;
  m_held->gap_before = m_dropped;
  switch (m_sender->send_or_keep(*m_held)) {
    case SendResult::Full: return false;
    case SendResult::Sent: m_dropped = 0; break;
    case SendResult::Closed: break;
  }
  m_held.reset();
  return true;
}

// Held samples get a last try before the sender goes. Dropping the sender lets the writer loop
// end, and later offers return at once.
void MicSenderSlot::close() {
  std::lock_guard lock(m_mutex);
  if (m_sender) (void)send_held();
  m_sender.reset();
}

void mic_data_callback_f32(std::span<const std::byte> data, uint16_t channels, MicSenderSlot& slot) {
  mix_and_offer<float>(data, channels, slot, [](float x) { return x; });
}

// Unsigned samples rest at 32768, which becomes 0; 65535 becomes 1, and 0 falls just below -1,
// which the limiter takes in.
void mic_data_callback_u16(std::span<const std::byte> data, uint16_t channels, MicSenderSlot& slot) {
  mix_and_offer<uint16_t>(data, channels, slot, [](uint16_t x) {
    return static_cast<float>(static_cast<int32_t>(x) - 32768) / 32767.0f;
  });
}

void mic_data_callback_i16(std::span<const std::byte> data, uint16_t channels, MicSenderSlot& slot) {
  mix_and_offer<int16_t>(data, channels, slot,
                         [](int16_t x) { return static_cast<float>(x) / 32767.0f; });
}

void MicAbsences::note(platform::InputPresence presence) {
  const auto now = base::clock()->steady_now();
  std::lock_guard lock(m_mutex);
  // Only the last absence can be open. A second Lost while away, or a Back without a Lost, changes
  // nothing.
  const bool away = !m_absences.empty() && !m_absences.back().to;
  if (presence == platform::InputPresence::Lost && !away) m_absences.push_back(Absence{now, std::nullopt});
  if (presence == platform::InputPresence::Back && away) m_absences.back().to = now;
}

std::optional<std::string> MicAbsences::notice(std::chrono::steady_clock::time_point end) const {
  std::lock_guard lock(m_mutex);
  if (m_absences.empty()) return std::nullopt;
  auto at = [this](std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(t - m_origin).count();
  };
  std::string text = "microfone ausente";
  for (size_t i = 0; i < m_absences.size(); ++i) {
    const Absence& a = m_absences[i];
    // Two absences are joined by " e "; with three, the first two are parted by a comma and the
    // last follows " e ".
    text += i == 0 ? " " : i + 1 == m_absences.size() ? " e " : ", ";
    const double from_s = std::floor(at(a.from));
    // Rounded outwards and at least one second long: 12.2 to 12.6 s is shown as 12 to 13, and so
    // is an absence that began and ended at 12.0. One still open runs to `end`.
    const double to_s = std::max(std::ceil(at(a.to.value_or(end))), from_s + 1);
    text += "de " + session::line_time(from_s) + " a " + session::line_time(to_s);
  }
  return text;
}

void mic_error_callback(std::string_view text) {
  diag::log(kTag, "stream err: " + std::string(text));
}

// The log reads the rate from the member because the parameter has been moved from by then. `time`
// may be null: blocks are then written as they come.
MicWriter::MicWriter(WavWriter wav, std::atomic<uint32_t>& shared_peak, TimeKeeper* time)
    : m_wav(std::move(wav)), m_shared_peak(shared_peak), m_time(time), m_log(kTag, m_wav.sample_rate()) {}

// The block's dropped samples as zeros, then its samples, less the first
// `skip` and the last `cut`.
void MicWriter::write(const MicBlock& block, uint64_t skip, uint64_t cut) {
  if (block.gap_before > 0) {
    diag::log(kTag, std::to_string(block.gap_before) + " amostras descartadas (fila cheia); gravadas como silêncio");
  }
  const uint64_t samples = block.samples.size();
  // The gap and the samples count as one run: a skip eats the gap first, a cut eats the samples
  // first. With a gap of 100 and 480 samples, a skip of 130 writes no zeros and starts at sample
  // 30; a cut of 500 leaves 80 zeros and no samples.
  const uint64_t gap_cut = cut > samples ? cut - samples : 0;
  const uint64_t gap_skipped = std::min(skip, block.gap_before);
  m_wav.write_zeros(block.gap_before - std::min(block.gap_before, gap_skipped + gap_cut));
  const uint64_t end = samples - std::min(cut, samples);
  for (size_t i = static_cast<size_t>(skip - gap_skipped); i < end; ++i) {
    const int16_t s = block.samples[i];
    const auto magnitude = static_cast<uint32_t>(std::abs(static_cast<int32_t>(s)));
    if (magnitude > m_peak) {
      m_peak = magnitude;
      // Relaxed order is enough, as the value is only read for the level log. It only ever rises,
      // so the log shows the peak since the start.
      m_shared_peak.store(m_peak, std::memory_order_relaxed);
    }
    m_wav.write(s);
  }
  if (!m_error_logged && m_wav.first_error()) {
    diag::log(kTag, "falha de escrita no WAV: " + m_wav.first_error()->full());
    // Also keeps finish() from logging a second error for the same file.
    m_error_logged = true;
  }
}

void MicWriter::take(MicBlock block) {
  if (!m_time) {
    write(block, 0);
    return;
  }
  // The gap counts as part of the block's length, because its zeros take up time in the file.
  // Blocks are mono, so samples and frames are the same. The stamp and the block are queued
  // together, which keeps both queues in step.
  m_time->queued(block.arrived, block.gap_before + block.samples.size());
  m_held.push_back(std::move(block));
}

void MicWriter::place(std::chrono::steady_clock::time_point now, bool flush) {
  if (!m_time) return;
  // Each placement belongs to the front of m_held, so exactly one block is taken off for each. The
  // loop ends when all are placed or a gap is still being judged.
  while (auto p = m_time->place(now, flush)) {
    m_log.note(*p);
    m_wav.write_zeros(p->silence);
    write(m_held.front(), p->skip, p->cut);
    m_held.pop_front();
  }
}

ChannelResult MicWriter::finish() {
  if (m_time) {
    // Flushing forces a verdict on a gap still open, so no block is left over; the tail is only
    // right once all are placed.
    place(base::clock()->steady_now(), true);
    m_wav.write_zeros(m_time->tail(base::clock()->steady_now()));
  }
  m_log.end();
  auto finished = m_wav.finalize();
  if (!finished && !m_error_logged) diag::log(kTag, "finalize: " + finished.error().full());
  return finished_channel(m_wav, finished);
}

ChannelResult mic_writer_loop(Receiver<MicBlock> blocks, WavWriter wav, std::atomic<uint32_t>& shared_peak,
                              TimeKeeper* time, std::chrono::milliseconds poll) {
  MicWriter writer(std::move(wav), shared_peak, time);
  for (;;) {
    // With a TimeKeeper the wait must end even when no block comes, since passing time alone can
    // settle a gap. Without one there is nothing to do until the next block.
    Received<MicBlock> got = time ? blocks.recv_until(std::chrono::steady_clock::now() + poll) : blocks.recv();
    if (got.status == RecvStatus::Closed) break;
    // The time before taking what is queued: every block that arrived by
    // then is seen, so a catch-up is judged whole.
    const auto now = base::clock()->steady_now();
    if (got.status == RecvStatus::Received) {
      writer.take(std::move(*got.value));
      // Empties the queue before placing, so a backlog is judged together and not block by block.
      for (auto more = blocks.try_recv(); more.status == RecvStatus::Received; more = blocks.try_recv())
        writer.take(std::move(*more.value));
    }
    writer.place(now);
  }
  return writer.finish();
}

void run_mic(MicArgs a) {
  // The file comes first: if it cannot be created, no thread or stream has to be undone.
  auto created = WavWriter::create(a.wav_path, a.config.sample_rate);
  if (!created) {
    std::string text = wav_create_error(a.wav_path, created.error());
    diag::log(kTag, text);
    a.ends.start.send(fail(text));
    return;
  }

  auto [block_tx, block_rx] = make_queue<MicBlock>(kMicQueueBlocks);
  auto slot = std::make_shared<MicSenderSlot>(std::move(block_tx));
  auto shared_peak = std::make_shared<std::atomic<uint32_t>>(0);
  auto time = std::make_shared<TimeKeeper>(a.config.sample_rate, a.origin, a.timings.max_lag, a.timings.gap_judge,
                                           a.timings.lasting_lag);
  // Plain variables rather than a structured binding: the lambdas below
  // capture the receiver, which clang before version 16 refuses for a binding.
  auto done_queue = make_queue<ChannelResult>(1);
  auto done_tx = std::move(done_queue.first);
  auto done_rx = std::move(done_queue.second);
  // The writer thread is detached, so it holds its own shares of the peak and the TimeKeeper, not
  // references to this function's variables.
  auto spawned = spawn_named(
      "sorvalen-mic-wr", kTag,
      [blocks = std::move(block_rx), wav = std::move(*created), shared_peak, time, poll = a.timings.sample_poll,
       done = done_tx]() mutable {
        done.send(mic_writer_loop(std::move(blocks), std::move(wav), *shared_peak, time.get(), poll));
      });
  // Leaves the writer with the only sender. If it ends by an exception, the queue closes and the
  // wait for its result returns instead of lasting for ever.
  done_tx.reset();
  if (!spawned) {
    std::string text = "thread spawn mic writer: " + spawned.error().full();
    diag::log(kTag, text);
    remove_orphan_wav(a.wav_path, kTag);
    a.ends.start.send(fail(text));
    return;
  }

  // Closes the queue, lets the writer finish the (header-only) file and
  // removes it.
  auto abandon_file = [&] {
    slot->close();
    (void)done_rx.recv();
    remove_orphan_wav(a.wav_path, kTag);
  };
  // The file is gone before the report goes out, so the caller never sees it.
  auto fail_start = [&](const std::string& text) {
    diag::log(kTag, text);
    abandon_file();
    a.ends.start.send(fail(text));
  };

  const uint16_t channels = a.config.channels;
  platform::InputDataCallback on_data;
  switch (a.config.format) {
    case platform::SampleFormat::F32:
      on_data = [slot, channels](std::span<const std::byte> d) { mic_data_callback_f32(d, channels, *slot); };
      break;
    case platform::SampleFormat::U16:
      on_data = [slot, channels](std::span<const std::byte> d) { mic_data_callback_u16(d, channels, *slot); };
      break;
    case platform::SampleFormat::I16:
      on_data = [slot, channels](std::span<const std::byte> d) { mic_data_callback_i16(d, channels, *slot); };
      break;
    case platform::SampleFormat::Other:
      fail_start(std::string(texts::pick("sample format " + a.config.format_name + " não suportado",
                                         "sample format " + a.config.format_name + " not supported")));
      return;
  }

  // Shared with the stream's handler, which may report on another thread while this one waits for
  // the stop.
  auto fault = std::make_shared<StreamFault>();
  auto on_error = [fault](std::string_view text) {
    mic_error_callback(text);
    fault->set(text);
  };
  auto absences = std::make_shared<MicAbsences>(a.origin);
  auto on_presence = [absences](platform::InputPresence presence) { absences->note(presence); };
  auto opened =
      a.system->open_input(a.device, a.config, std::move(on_data), std::move(on_error), std::move(on_presence));
  if (!opened) {
    fail_start("open_input_stream: " + opened.error().full());
    return;
  }
  std::unique_ptr<platform::InputStream> stream = std::move(*opened);
  // The start is reported only after this succeeds, so a good report means that the source was
  // started.
  if (auto played = stream->play(); !played) {
    fail_start("play: " + played.error().full());
    return;
  }

  if (a.ends.start.send({}) != SendResult::Sent) {
    // Capture control gave up waiting: nobody will stop or read this channel.
    diag::log(kTag, "início chegou após o tempo limite; captura descartada");
    (void)stream->pause();
    abandon_file();
    return;
  }

  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    // The wait for the stop is also the timer of the level log. Any outcome but a time-out ends
    // the loop, so capture control letting go of its end stops the recording as a message does.
    auto got = a.ends.stop.recv_until(std::chrono::steady_clock::now() + a.timings.level_log_interval);
    if (got.status != RecvStatus::TimedOut) break;
    const double elapsed_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    char line[96];
    std::snprintf(line, sizeof line, "t=%.1fs peak=%u (0..32767)", elapsed_s,
                  static_cast<unsigned>(shared_peak->load(std::memory_order_relaxed)));
    diag::log(kTag, line);
  }

  diag::log(kTag, "loop saiu — soltando Sender");
  const auto stopped = base::clock()->steady_now();  // an absence still going on ends here
  // Set before the drain, so that blocks handed over by the drain are cut at the stop's time.
  time->stop(stopped);
  // What the stream still holds of what was recorded up to the stop (the
  // backlog of a stall just before it) reaches the file before it closes.
  stream->drain();
  // Closed only after the drain; earlier, the drained blocks would find no sender and be lost.
  slot->close();
  diag::log(kTag, "esperando writer thread finalizar WAV");
  // Returns once the writer has finalized the file, so the result sent below describes a closed
  // WAV.
  Received<ChannelResult> written = done_rx.recv();
  ChannelResult result;
  if (written.status == RecvStatus::Received) {
    // Without a result from the writer the state keeps its default, Failed, and only the error
    // text is set.
    result = std::move(*written.value);
  } else {
    result.error = "o writer do WAV terminou sem resultado";
  }
  // Read after the drain and the writer's end, so a fault raised during either is still counted.
  result = with_stream_fault(std::move(result), fault->get());
  result.notice = absences->notice(stopped);
  if (result.notice) diag::log(kTag, *result.notice);
  diag::log(kTag, std::string("writer ok (peak_ok=") + (result.has_audio() ? "true" : "false") +
                      "); reportando resultado");
  // Sent before the stream is paused and released: a release that hangs then holds up only this
  // thread, not capture control.
  a.ends.result.send(std::move(result));

  diag::log(kTag, "pausando stream");
  (void)stream->pause();
  diag::log(kTag,
            "soltando o stream (pode travar no servidor de som; nesse caso esta thread fica perdida)");
  stream.reset();
  diag::log(kTag, "stream dropado limpo — run_mic encerrando");
}

}  // namespace sorvalen::audio
