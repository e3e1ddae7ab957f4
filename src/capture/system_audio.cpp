/*
 * Records the system's sound into a mono 16-bit WAV, from opening the file to reporting how it
 * ended. run_system reports the start only once the stream runs, then moves blocks from the queue
 * into a holding list until the time keeper says where they belong, and mixes them down as it
 * writes them. On a stop message or a closed queue it stops the stream, takes what is still
 * queued, places everything left and fills the end with silence before finalising.
 */
#include "capture/system_audio.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <string>

#include "base/clock.h"
#include "base/diag.h"

namespace sorvalen::audio {
namespace {

constexpr std::string_view kTag = "sck";

// The peak is taken from the converted value, so it describes what the file holds.
void put(float s, WavWriter& wav, int32_t& peak) {
  const int16_t v = float_to_i16(s);
  const int32_t magnitude = std::abs(static_cast<int32_t>(v));
  if (magnitude > peak) peak = magnitude;
  wav.write(v);
}

}  // namespace

// NaN and infinities become silence; NaN would pass both clamps, and casting it to an integer is
// undefined. The rest is clamped and truncated toward zero: 0.5 gives 16,383 and -1 gives -32,767.
int16_t float_to_i16(float s) {
  if (!std::isfinite(s)) return 0;
  if (s < -1.0f) s = -1.0f;
  if (s > 1.0f) s = 1.0f;
  const float scaled = std::trunc(s * 32767.0f);
  if (scaled < -32768.0f) return -32768;
  if (scaled > 32767.0f) return 32767;
  return static_cast<int16_t>(scaled);
}

// A single plane is interleaved, so 960 values of 2 channels are 480 frames. With several planes
// the first one's length decides.
uint64_t frames_of(const platform::AudioBufferList& buffer) {
  const auto& planes = buffer.planes;
  if (planes.empty()) return 0;
  if (planes.size() == 1) return planes[0].samples.size() / (planes[0].channels == 0 ? 1 : planes[0].channels);
  return planes[0].samples.size();
}

// Leaves out `skip` frames at the start and `cut` at the end: of 480 frames, skip 100 and cut 50
// write frames 100 to 429. If the two overlap, nothing is written.
void write_sample_buffer(const platform::AudioBufferList& buffer, WavWriter& wav, int32_t& peak, uint64_t skip,
                         uint64_t cut) {
  const auto& planes = buffer.planes;
  const uint64_t all = frames_of(buffer);
  // Limiting `cut` to the length keeps the unsigned subtraction from wrapping round.
  const uint64_t frames = all - std::min(cut, all);
  if (planes.size() == 1) {
    // Interleaved: frames of c values.
    const size_t c = planes[0].channels == 0 ? 1 : planes[0].channels;
    const auto& v = planes[0].samples;
    for (size_t f = skip; f < frames; ++f) {
      float sum = 0.0f;
      for (size_t k = 0; k < c; ++k) sum += v[f * c + k];
      put(sum / static_cast<float>(c), wav, peak);
    }
    return;
  }
  // Planar: one channel per plane. Every plane counts (the centre channel of
  // 5.1 carries the speech); a plane shorter than the first repeats the first
  // plane's value.
  const float count = static_cast<float>(planes.size());
  // `i` stays below the first plane's length, so the fallback to planes[0] is within bounds.
  // Without planes there are no frames and the division by `count` is not reached.
  for (size_t i = skip; i < frames; ++i) {
    float sum = 0.0f;
    for (const auto& plane : planes) sum += i < plane.samples.size() ? plane.samples[i] : planes[0].samples[i];
    put(sum / count, wav, peak);
  }
}

// The callback shares ownership of `fault`, so it can outlive the caller's pointer; run_system
// adds the stored text to its result at the end.
platform::StreamErrorCallback system_error_callback(std::shared_ptr<StreamFault> fault) {
  return [fault = std::move(fault)](std::string_view text) {
    diag::log(kTag, "stream err: " + std::string(text));
    fault->set(text);
  };
}

void run_system(SystemArgs a) {
  // The file comes before the stream, so a failure here has no running stream to undo.
  auto created = WavWriter::create(a.wav_path, kSystemSampleRate);
  if (!created) {
    std::string text = "não foi possível criar o arquivo WAV \"" + a.wav_path.string() +
                       "\": " + created.error().full();
    diag::log(kTag, text);
    a.ends.start.send(fail(text));
    return;
  }
  WavWriter wav = std::move(*created);

  if (auto st = a.stream->start(); !st) {
    std::string text = "start_capture: " + st.error().full();
    diag::log(kTag, text);
    (void)wav.finalize();
    remove_orphan_wav(a.wav_path, kTag);
    a.ends.start.send(fail(text));
    return;
  }

  if (a.ends.start.send({}) != SendResult::Sent) {
    // Capture control gave up waiting: nobody will stop or read this channel.
    diag::log(kTag, "início chegou após o tempo limite; captura descartada");
    (void)a.stream->stop();
    (void)wav.finalize();
    remove_orphan_wav(a.wav_path, kTag);
    return;
  }

  int32_t peak = 0;
  bool error_logged = false;
  TimeKeeper time(kSystemSampleRate, a.origin, a.timings.max_lag, a.timings.gap_judge, a.timings.lasting_lag);
  std::deque<platform::AudioBufferList> held;  // arrived, not yet placed on the recording's time
  PlacementLog placements(kTag, kSystemSampleRate);
  // The keeper and `held` must grow together and in the same order, since each placement is
  // applied to the front of `held`.
  auto hold = [&](SystemBlock block) {
    time.queued(block.arrived, frames_of(block.buffer));
    held.push_back(std::move(block.buffer));
  };
  auto place = [&](std::chrono::steady_clock::time_point now, bool flush) {
    while (auto p = time.place(now, flush)) {
      placements.note(*p);
      wav.write_zeros(p->silence);
      write_sample_buffer(held.front(), wav, peak, p->skip, p->cut);
      held.pop_front();
    }
    // A write error is logged once and does not end the capture; the flag also silences the
    // finalize message later.
    if (!error_logged && wav.first_error()) {
      diag::log(kTag, "falha de escrita no WAV: " + wav.first_error()->full());
      error_logged = true;
    }
  };
  // Takes every buffer already queued; false once the queue is closed.
  auto take_queued = [&] {
    for (;;) {
      auto got = a.samples.try_recv();
      if (got.status != RecvStatus::Received) return got.status != RecvStatus::Closed;
      hold(std::move(*got.value));
    }
  };

  for (;;) {
    // Waking at least every `sample_poll` lets a held buffer be placed and a stop be noticed even
    // when no sound arrives.
    auto got = a.samples.recv_until(std::chrono::steady_clock::now() + a.timings.sample_poll);
    if (got.status == RecvStatus::Closed) break;
    // The time before taking what is queued: every buffer that arrived by
    // then is seen, so a catch-up is judged whole.
    const auto now = base::clock()->steady_now();
    if (got.status == RecvStatus::Received) {
      hold(std::move(*got.value));
      // A closed queue ends the loop with buffers possibly still in `held`; the flush below writes
      // them.
      if (!take_queued()) break;
    }
    place(now, false);
    if (a.ends.stop.try_recv().status == RecvStatus::Received) break;
  }
  // The stop time is set before the stream is stopped, which may itself take a while.
  time.stop(base::clock()->steady_now());

  diag::log(kTag, "loop saiu — chamando stream.stop_capture()");
  (void)a.stream->stop();
  diag::log(kTag, "stop_capture retornou — drenando samples residuais");
  (void)take_queued();
  // Flushing places every held buffer, and must come before the tail, which fills only what
  // remains up to the stop.
  place(base::clock()->steady_now(), true);
  wav.write_zeros(time.tail(base::clock()->steady_now()));
  placements.end();

  diag::log(kTag, "finalizando WAV (peak=" + std::to_string(peak) + ")");
  auto finished = wav.finalize();
  if (!finished && !error_logged) diag::log(kTag, "finalize: " + finished.error().full());
  ChannelResult result = finished_channel(wav, finished);
  if (a.fault) result = with_stream_fault(std::move(result), a.fault->get());
  diag::log(kTag, std::string("reportando resultado (peak_ok=") + (result.has_audio() ? "true" : "false") + ")");
  a.ends.result.send(std::move(result));

  diag::log(kTag, "dropando stream — run_system encerrando");
  // Released only after the result is sent. Dropping the receiver closes the sample queue, so a
  // late send gets Closed, and the stream goes last.
  a.ends = ThreadEnds{};
  a.samples = Receiver<SystemBlock>{};
  a.stream.reset();
}

}  // namespace sorvalen::audio
