// The commands of the player and the device settings: a channel's audio
// address, its waveform peaks and the audio device lists.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/command.h"

namespace sorvalen::commands {

// Answered at once: the address of a channel's audio (its MP3 copy or WAV must exist).
Outcome audio_url(app::AppState& state, const Args& args);
// Asynchronous: the device lists (blocking pool), the configured choices and
// whether playback follows the output choice (`output_routed`).
Outcome audio_devices(app::AppState& state, const Args& args);
// Asynchronous: a channel's waveform from its WAV file (blocking pool).
Outcome audio_peaks(app::AppState& state, const Args& args);

// The device chosen in the `audio` section under `key` ("input_device",
// "output_device"); none when no non-empty name is stored.
std::optional<std::string> configured_device(const config::Config& config, std::string_view key);

// {"peaks":[…],"duration":…}: each peak the shortest decimal that reads back
// as the same 32-bit float, the duration as a 64-bit float; null for a value
// that is not finite.
std::string peaks_json(const std::vector<float>& peaks, double duration_s);

}  // namespace sorvalen::commands
