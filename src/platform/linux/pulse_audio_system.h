// The sound server on Linux: PulseAudio's client library (PipeWire serves the
// same protocol through pipewire-pulse). Inputs are the sources that are not
// monitors, outputs the sinks; the system audio is the default sink's monitor.
#pragma once

#include <memory>

#include "platform/audio_system.h"

namespace sorvalen::platform {

// Each query opens its own short connection; each stream owns one for its
// life. Never auto-spawns a server.
std::shared_ptr<AudioSystem> make_pulse_audio_system();

}  // namespace sorvalen::platform
