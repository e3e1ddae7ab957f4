// An in-memory sound server for tests: devices and defaults as set, streams
// whose data the test feeds by hand, and gates that hold a stream's start or
// stop until the test opens them (a late start, a stop that hangs).
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/audio_system.h"

namespace sorvalen::platform {

// Blocks waiters until opened. Starts open unless told otherwise.
class Gate {
 public:
  explicit Gate(bool open = true) : m_open(open) {}
  void close();
  void open();
  void wait();
  // Waits (bounded) until a thread waits at the closed gate; true when one does.
  bool wait_for_waiter();

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_open;
  int m_waiting = 0;
};

class FakeAudioSystem final : public AudioSystem {
 public:
  // What the server reports; set before use.
  struct Setup {
    DeviceSnapshot snapshot;
    bool devices_fail = false;
    std::map<std::string, InputConfig> configs;  // by device id; missing: the query fails
    std::optional<std::string> open_input_error;
    std::optional<std::string> play_error;
    bool server_fail = false;
    std::optional<std::string> open_system_error;
    std::optional<std::string> system_start_error;
  };
  explicit FakeAudioSystem(Setup setup) : m_setup(std::move(setup)) {}

  Gate play_gate;          // held: the microphone's play() waits
  Gate system_start_gate;  // held: the system stream's start() waits
  Gate system_stop_gate;   // held: the system stream's stop() waits

  // Hands bytes to the open input stream's data callback (false: none open).
  bool feed_input(std::span<const std::byte> data);
  void input_error(std::string_view text);
  // Tells the open input stream's owner that its microphone went or came back.
  void input_presence(InputPresence presence);
  // Ends the open system stream for good with the text (false: none open).
  bool system_error(std::string_view text);
  // Hands a buffer to the system stream's handler (false: none open).
  bool feed_system(AudioBufferList buffer);
  // Buffers the system stream delivers while it is being stopped.
  void deliver_on_stop(AudioBufferList buffer);
  // Bytes the input stream hands on when it is drained (what it held).
  void deliver_on_drain(std::vector<std::byte> data);

  // Waits until `count` streams of the kind have been released over the
  // fake's life (bounded by a long safety limit so a broken test fails
  // instead of hanging). True when reached.
  bool wait_inputs_released(int count);
  bool wait_systems_released(int count);
  // Waits until every stream opened so far has been released.
  bool wait_all_released();

  Result<DeviceSnapshot> devices() override;
  Result<ServerInfo> server_info() override;
  Result<InputConfig> default_input_config(const AudioDevice& device) override;
  Result<std::unique_ptr<InputStream>> open_input(const AudioDevice& device, const InputConfig& config,
                                                  InputDataCallback on_data, StreamErrorCallback on_error,
                                                  InputPresenceCallback on_presence) override;
  Result<std::unique_ptr<SystemAudioStream>> open_system_audio(SampleHandler on_buffer,
                                                               StreamErrorCallback on_error) override;

 private:
  class FakeInput;
  class FakeSystem;
  friend class FakeInput;
  friend class FakeSystem;
  template <class Done>
  bool wait_for(Done done);

  Setup m_setup;
  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  InputDataCallback m_on_data;
  StreamErrorCallback m_on_error;
  InputPresenceCallback m_on_presence;
  SampleHandler m_on_buffer;
  StreamErrorCallback m_on_system_error;
  std::vector<AudioBufferList> m_on_stop;
  std::vector<std::vector<std::byte>> m_on_drain;
  int m_inputs_released = 0;
  int m_systems_released = 0;
  int m_inputs_opened = 0;
  int m_systems_opened = 0;
};

}  // namespace sorvalen::platform
