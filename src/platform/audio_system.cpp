#include "platform/audio_system.h"

#include <mutex>

namespace sorvalen::platform {
namespace {

// Stands in while no sound server is installed.
class NoAudioSystem final : public AudioSystem {
 public:
  Result<DeviceSnapshot> devices() override { return fail(kText); }
  Result<ServerInfo> server_info() override { return fail(kText); }
  Result<InputConfig> default_input_config(const AudioDevice&) override { return fail(kText); }
  Result<std::unique_ptr<InputStream>> open_input(const AudioDevice&, const InputConfig&,
                                                  InputDataCallback, StreamErrorCallback,
                                                  InputPresenceCallback) override {
    return fail(kText);
  }
  Result<std::unique_ptr<SystemAudioStream>> open_system_audio(SampleHandler, StreamErrorCallback) override {
    return fail(kText);
  }

 private:
  static constexpr const char* kText = "no sound server";
};

// Built on first use, like the pointer below, so static initialisers elsewhere may call in before
// this file's own would have run.
std::mutex& system_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<AudioSystem>& current() {
  static std::shared_ptr<AudioSystem> s = std::make_shared<NoAudioSystem>();
  return s;
}

}  // namespace

// The copy is taken under the lock, so a caller's backend stays alive even if another thread
// replaces it.
std::shared_ptr<AudioSystem> audio_system() {
  std::lock_guard lock(system_mutex());
  return current();
}

void set_audio_system(std::shared_ptr<AudioSystem> system) {
  std::lock_guard lock(system_mutex());
  current() = system ? std::move(system) : std::make_shared<NoAudioSystem>();
}

}  // namespace sorvalen::platform
