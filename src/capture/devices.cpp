/*
 * Lists the input and output devices from a single snapshot, so both lists and both defaults
 * describe the same moment. The default ids are first turned into names; then one walk per
 * direction filters the devices, drops repeated names and marks the default by its name.
 */
#include "capture/devices.h"

#include <set>

namespace sorvalen::audio {
bool has_input_scope(const platform::AudioDevice& device) { return device.has_input; }
}  // namespace sorvalen::audio

namespace sorvalen::commands {
namespace {

// The device must also pass the direction test, so a default id that belongs to the other
// direction marks nothing.
std::optional<std::string> name_of(const platform::DeviceSnapshot& snapshot,
                                   const std::optional<std::string>& id, const DirectionTest& test) {
  if (!id) return std::nullopt;
  for (const auto& d : snapshot.devices)
    if (d.id == *id && test(d)) return d.name;
  return std::nullopt;
}

}  // namespace

bool has_output_scope(const platform::AudioDevice& device) { return device.has_output; }

std::optional<std::string> next_device_name(const std::vector<platform::AudioDevice>& devices,
                                            size_t& pos, const DirectionTest& test) {
  while (pos < devices.size()) {
    const auto& d = devices[pos++];
    if (test(d) && d.name) return d.name;
  }
  return std::nullopt;
}

std::vector<AudioDevice> collect_devices(const std::vector<platform::AudioDevice>& devices,
                                         const DirectionTest& test,
                                         const std::optional<std::string>& default_name) {
  std::vector<AudioDevice> out;
  std::set<std::string> seen;
  size_t pos = 0;
  while (auto name = next_device_name(devices, pos, test)) {
    if (!seen.insert(*name).second) continue;
    // Worked out before the name is moved away. Since names are compared, of two devices sharing
    // the default's name the kept one is marked, even if the default is the other.
    const bool is_default = default_name && *name == *default_name;
    out.push_back(AudioDevice{std::move(*name), is_default});
  }
  return out;
}

AudioDeviceLists list_audio_devices(platform::AudioSystem& system) {
  auto snapshot = system.devices();
  if (!snapshot) return {};
  const auto default_input = name_of(*snapshot, snapshot->default_input_id, audio::has_input_scope);
  const auto default_output = name_of(*snapshot, snapshot->default_output_id, has_output_scope);
  return AudioDeviceLists{
      collect_devices(snapshot->devices, audio::has_input_scope, default_input),
      collect_devices(snapshot->devices, has_output_scope, default_output)};
}

AudioDeviceLists list_audio_devices() { return list_audio_devices(*platform::audio_system()); }

}  // namespace sorvalen::commands
