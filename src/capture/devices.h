// The computer's audio input and output devices for the settings screen,
// with the system defaults marked. Never fails: without a sound server the
// lists are empty.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_system.h"

namespace sorvalen::audio {
// True when the device can be recorded from (a microphone, not a monitor).
bool has_input_scope(const platform::AudioDevice& device);
}  // namespace sorvalen::audio

namespace sorvalen::commands {

struct AudioDevice {
  std::string name;
  bool is_default = false;  // the name equals the default device's name of its direction
};

struct AudioDeviceLists {
  std::vector<AudioDevice> inputs;
  std::vector<AudioDevice> outputs;
};

using DirectionTest = std::function<bool(const platform::AudioDevice&)>;

bool has_output_scope(const platform::AudioDevice& device);

// From position `pos`, the next device passing the test whose name can be
// read; `pos` moves past it. None at the end of the list.
std::optional<std::string> next_device_name(const std::vector<platform::AudioDevice>& devices,
                                            size_t& pos, const DirectionTest& test);

// One direction's list: devices in the server's order, unreadable names
// skipped, the first device of each name kept.
std::vector<AudioDevice> collect_devices(const std::vector<platform::AudioDevice>& devices,
                                         const DirectionTest& test,
                                         const std::optional<std::string>& default_name);

// Blocking: run on the pool for blocking work.
AudioDeviceLists list_audio_devices(platform::AudioSystem& system);
AudioDeviceLists list_audio_devices();  // the process's sound server

}  // namespace sorvalen::commands
