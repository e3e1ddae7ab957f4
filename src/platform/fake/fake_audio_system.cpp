/*
 * An in-memory sound server whose streams do nothing by themselves: the test pushes data, errors
 * and presence changes, and they reach the callbacks stored in the owner. Opening an input stream
 * stores its callbacks at once, while a system stream stores its own only when started; destroying
 * either clears them and counts a release. One mutex guards the callbacks, queues and counters,
 * and the gates have their own locks, so a held stream leaves the test free to act.
 */
#include "platform/fake/fake_audio_system.h"

#include <chrono>

namespace sorvalen::platform {

void Gate::close() {
  std::lock_guard lock(m_mutex);
  m_open = false;
}
void Gate::open() {
  {
    std::lock_guard lock(m_mutex);
    m_open = true;
  }
  m_cv.notify_all();
}
void Gate::wait() {
  std::unique_lock lock(m_mutex);
  ++m_waiting;
  // Wakes wait_for_waiter(), which shares this condition variable. At an open gate the count is
  // back to zero before the lock is released, so a thread passing straight through is not seen as
  // waiting.
  m_cv.notify_all();
  m_cv.wait(lock, [this] { return m_open; });
  --m_waiting;
}
bool Gate::wait_for_waiter() {
  std::unique_lock lock(m_mutex);
  return m_cv.wait_for(lock, std::chrono::seconds(30), [this] { return m_waiting > 0; });
}

class FakeAudioSystem::FakeInput final : public InputStream {
 public:
  explicit FakeInput(FakeAudioSystem& owner) : m_owner(owner) {}
  ~FakeInput() override {
    // Taking the owner's lock makes destruction wait for a callback that is still running;
    // afterwards feed_input() finds no callback and returns false.
    std::lock_guard lock(m_owner.m_mutex);
    m_owner.m_on_data = nullptr;
    m_owner.m_on_error = nullptr;
    m_owner.m_on_presence = nullptr;
    ++m_owner.m_inputs_released;
    m_owner.m_changed.notify_all();
  }
  Status play() override {
    // Waits before the error check, so a test can hold play() and then have it fail.
    m_owner.play_gate.wait();
    if (m_owner.m_setup.play_error) return fail(*m_owner.m_setup.play_error);
    return {};
  }
  Status pause() override { return {}; }
  void drain() override {
    std::lock_guard lock(m_owner.m_mutex);
    for (const auto& data : m_owner.m_on_drain)
      if (m_owner.m_on_data) m_owner.m_on_data(data);
    // The queue is emptied even when no callback is set, so a second drain does not repeat the
    // data.
    m_owner.m_on_drain.clear();
  }

 private:
  FakeAudioSystem& m_owner;
};

class FakeAudioSystem::FakeSystem final : public SystemAudioStream {
 public:
  FakeSystem(FakeAudioSystem& owner, SampleHandler handler, StreamErrorCallback on_error)
      : m_owner(owner), m_handler(std::move(handler)), m_on_error(std::move(on_error)) {}
  ~FakeSystem() override {
    std::lock_guard lock(m_owner.m_mutex);
    m_owner.m_on_buffer = nullptr;
    m_owner.m_on_system_error = nullptr;
    ++m_owner.m_systems_released;
    m_owner.m_changed.notify_all();
  }
  Status start() override {
    // The gate comes before the owner's lock; waiting with that lock held would block the test's
    // other calls into the fake.
    m_owner.system_start_gate.wait();
    if (m_owner.m_setup.system_start_error) return fail(*m_owner.m_setup.system_start_error);
    std::lock_guard lock(m_owner.m_mutex);
    // Copied, not moved, because stop() still needs the handler for the last buffers. Until this
    // point feed_system() returns false.
    m_owner.m_on_buffer = m_handler;
    m_owner.m_on_system_error = m_on_error;
    return {};
  }
  Status stop() override {
    m_owner.system_stop_gate.wait();
    std::vector<AudioBufferList> last;
    {
      std::lock_guard lock(m_owner.m_mutex);
      m_owner.m_on_buffer = nullptr;
      m_owner.m_on_system_error = nullptr;
      last.swap(m_owner.m_on_stop);
    }
    // Runs outside the lock, so the handler may call the fake again. The stored callbacks are
    // already cleared, so no fed buffer can arrive among these last ones.
    for (auto& b : last) m_handler(std::move(b));
    return {};
  }

 private:
  FakeAudioSystem& m_owner;
  SampleHandler m_handler;
  StreamErrorCallback m_on_error;
};

bool FakeAudioSystem::feed_input(std::span<const std::byte> data) {
  std::lock_guard lock(m_mutex);
  if (!m_on_data) return false;
  // The callback runs with the mutex held, so it must not call a method of the fake that locks,
  // nor destroy the stream: the mutex is not recursive and the thread would deadlock.
  m_on_data(data);
  return true;
}

void FakeAudioSystem::input_error(std::string_view text) {
  std::lock_guard lock(m_mutex);
  if (m_on_error) m_on_error(text);
}

void FakeAudioSystem::input_presence(InputPresence presence) {
  std::lock_guard lock(m_mutex);
  if (m_on_presence) m_on_presence(presence);
}

bool FakeAudioSystem::system_error(std::string_view text) {
  std::lock_guard lock(m_mutex);
  if (!m_on_system_error) return false;
  m_on_system_error(text);
  return true;
}

bool FakeAudioSystem::feed_system(AudioBufferList buffer) {
  std::lock_guard lock(m_mutex);
  if (!m_on_buffer) return false;
  m_on_buffer(std::move(buffer));
  return true;
}

void FakeAudioSystem::deliver_on_stop(AudioBufferList buffer) {
  std::lock_guard lock(m_mutex);
  m_on_stop.push_back(std::move(buffer));
}

void FakeAudioSystem::deliver_on_drain(std::vector<std::byte> data) {
  std::lock_guard lock(m_mutex);
  m_on_drain.push_back(std::move(data));
}

template <class Done>
bool FakeAudioSystem::wait_for(Done done) {
  std::unique_lock lock(m_mutex);
  // The condition is evaluated with the lock held, so it may read the counters directly; after 30
  // seconds without success the result is false.
  return m_changed.wait_for(lock, std::chrono::seconds(30), done);
}
bool FakeAudioSystem::wait_inputs_released(int count) {
  return wait_for([&] { return m_inputs_released >= count; });
}
bool FakeAudioSystem::wait_systems_released(int count) {
  return wait_for([&] { return m_systems_released >= count; });
}
bool FakeAudioSystem::wait_all_released() {
  return wait_for([&] {
    // True at once when nothing was opened; an open that fails is not counted, so it leaves no
    // release to wait for.
    return m_inputs_released >= m_inputs_opened && m_systems_released >= m_systems_opened;
  });
}

Result<DeviceSnapshot> FakeAudioSystem::devices() {
  if (m_setup.devices_fail) return fail("fake: devices unavailable");
  return m_setup.snapshot;
}

Result<ServerInfo> FakeAudioSystem::server_info() {
  if (m_setup.server_fail) return fail("fake: connection refused");
  return ServerInfo{m_setup.snapshot.default_output_id, m_setup.snapshot.default_input_id};
}

Result<InputConfig> FakeAudioSystem::default_input_config(const AudioDevice& device) {
  auto it = m_setup.configs.find(device.id);
  if (it == m_setup.configs.end()) return fail("fake: no configuration for " + device.id);
  return it->second;
}

Result<std::unique_ptr<InputStream>> FakeAudioSystem::open_input(const AudioDevice&, const InputConfig&,
                                                                 InputDataCallback on_data,
                                                                 StreamErrorCallback on_error,
                                                                 InputPresenceCallback on_presence) {
  if (m_setup.open_input_error) return fail(*m_setup.open_input_error);
  std::lock_guard lock(m_mutex);
  // There is one set of input callbacks, so opening another stream replaces the previous ones.
  // Data can be fed from here on, even before play().
  m_on_data = std::move(on_data);
  m_on_error = std::move(on_error);
  m_on_presence = std::move(on_presence);
  ++m_inputs_opened;
  return std::unique_ptr<InputStream>(std::make_unique<FakeInput>(*this));
}

Result<std::unique_ptr<SystemAudioStream>> FakeAudioSystem::open_system_audio(SampleHandler on_buffer,
                                                                             StreamErrorCallback on_error) {
  if (m_setup.open_system_error) return fail(*m_setup.open_system_error);
  {
    std::lock_guard lock(m_mutex);
    ++m_systems_opened;
  }
  return std::unique_ptr<SystemAudioStream>(std::make_unique<FakeSystem>(*this, std::move(on_buffer), std::move(on_error)));
}

}  // namespace sorvalen::platform
