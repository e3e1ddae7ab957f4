// The system-audio channel ("outros"): what the computer plays, taken from
// the monitor of the default output. The thread "sorvalen-sck" starts the
// stream, mixes each buffer to mono 16-bit samples and writes them at
// 48,000 Hz until it is told to stop.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "capture/channel.h"
#include "capture/queue.h"
#include "capture/wav_writer.h"
#include "platform/audio_system.h"

namespace sorvalen::audio {

inline constexpr uint32_t kSystemSampleRate = 48000;

// A float sample as 16 bits: NaN and infinities give 0; others are clamped to
// −1 … 1, scaled by 32,767 and truncated toward zero.
int16_t float_to_i16(float s);

// Writes one buffer's frames as mono samples (the mean of every channel of a
// frame, interleaved or planar) and raises `peak`.
void write_sample_buffer(const platform::AudioBufferList& buffer, WavWriter& wav, int32_t& peak);

struct SystemArgs {
  std::shared_ptr<platform::AudioSystem> system;  // kept alive while the stream lives
  std::unique_ptr<platform::SystemAudioStream> stream;
  Receiver<platform::AudioBufferList> samples;
  std::shared_ptr<StreamFault> fault;  // set when the stream ended for good
  std::filesystem::path wav_path;
  ThreadEnds ends;
  CaptureTimings timings;
  // Frames of silence the file holds before the first buffer (lead_in_frames),
  // set by the stream's callback when that buffer arrives; counted together
  // with what the time keeper already wrote while nothing came.
  std::shared_ptr<std::atomic<uint64_t>> lead_in;
};

// The system stream's error callback: logs "[sck] stream err: {}" and keeps
// the text for the channel's result.
platform::StreamErrorCallback system_error_callback(std::shared_ptr<StreamFault> fault);

// The body of "sorvalen-sck".
void run_system(SystemArgs args);

}  // namespace sorvalen::audio
