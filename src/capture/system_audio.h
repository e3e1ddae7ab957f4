// The system-audio channel ("outros"): what the computer plays, as the sound
// server's SystemAudioStream delivers it. The thread "sorvalen-sck" starts
// the stream, mixes each buffer to mono 16-bit samples and writes them at
// 48,000 Hz, on the recording's time, until it is told to stop.
#pragma once

#include <chrono>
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
// frame, interleaved or planar), less its first `skip` and its last `cut`
// frames, and raises `peak`.
void write_sample_buffer(const platform::AudioBufferList& buffer, WavWriter& wav, int32_t& peak, uint64_t skip = 0,
                         uint64_t cut = 0);
// The frames write_sample_buffer makes of a buffer.
uint64_t frames_of(const platform::AudioBufferList& buffer);

// One buffer from the stream's handler, with when its last frame was played
// where the stream tells it, else when it arrived (base::clock's steady
// time), which places it on the recording's time (TimeKeeper).
struct SystemBlock {
  platform::AudioBufferList buffer;
  std::chrono::steady_clock::time_point arrived{};
};

struct SystemArgs {
  std::shared_ptr<platform::AudioSystem> system;  // kept alive while the stream lives
  std::unique_ptr<platform::SystemAudioStream> stream;
  Receiver<SystemBlock> samples;
  std::shared_ptr<StreamFault> fault;  // set when the stream ended for good
  std::filesystem::path wav_path;
  ThreadEnds ends;
  CaptureTimings timings;
  std::chrono::steady_clock::time_point origin;  // the recording's start (TimeKeeper)
};

// The system stream's error callback: logs "[sck] stream err: {}" and keeps
// the text for the channel's result.
platform::StreamErrorCallback system_error_callback(std::shared_ptr<StreamFault> fault);

// The body of "sorvalen-sck".
void run_system(SystemArgs args);

}  // namespace sorvalen::audio
