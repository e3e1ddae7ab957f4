// The sound server on Linux: PulseAudio's client library (PipeWire serves the
// same protocol through pipewire-pulse). Inputs are the sources that are not
// monitors, outputs the sinks.
//
// The system audio is what every output plays: one record stream on the
// monitor of each output for the whole recording, on one connection, mixed
// into one stream of frames, each sound once (platform/played_outputs.h);
// the set follows outputs that come or go and modules that start or stop
// passing sound on. The microphone stays a microphone: a move of
// its stream to another real microphone goes on (logged); when it goes away
// and the server would record a monitor instead, the stream records nothing
// until a microphone is back (the chosen one, or a default input that is a
// microphone), for as long as the recording runs, and says so through its
// presence callback. When the server goes away, both reconnect and reopen
// with a bounded number of tries; what cannot be recovered ends the stream
// through its error callback.
#pragma once

#include <chrono>
#include <memory>

#include "platform/audio_system.h"

namespace sorvalen::platform {

struct PulseOptions {
  // How long the server may take to answer one request.
  std::chrono::milliseconds answer_timeout{5000};
  // After the server went away: tries to reconnect, each after this pause.
  int reconnect_tries = 20;
  std::chrono::milliseconds reconnect_pause{500};
};

// Each query opens its own short connection; each stream owns one for its
// life. Never auto-spawns a server.
std::shared_ptr<AudioSystem> make_pulse_audio_system(PulseOptions options = {});

}  // namespace sorvalen::platform
