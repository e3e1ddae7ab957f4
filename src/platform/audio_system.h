// What the recorder needs from the computer's sound server: the device list
// with its defaults, a microphone input stream and the system-audio stream
// (what the computer plays). The Linux implementation talks to PulseAudio
// (platform/linux/pulse_audio_system.h); tests use platform/fake.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace sorvalen::platform {

// One device of the sound server. A device may have inputs, outputs or both.
struct AudioDevice {
  std::string id;                   // the server's own name, used to open streams
  std::optional<std::string> name;  // the name people see; none when unreadable
  bool has_input = false;           // can be recorded from as a microphone
  bool has_output = false;          // can play sound
};

struct DeviceSnapshot {
  std::vector<AudioDevice> devices;  // in the server's order
  std::optional<std::string> default_input_id;
  std::optional<std::string> default_output_id;
};

enum class SampleFormat { I16, U16, F32, Other };

// A device's preferred input configuration.
struct InputConfig {
  uint16_t channels = 1;
  uint32_t sample_rate = 48000;
  SampleFormat format = SampleFormat::F32;
  std::string format_name = "f32";  // short name for logs and messages
};

// A playing microphone stream. Released by destroying it.
class InputStream {
 public:
  virtual ~InputStream() = default;
  [[nodiscard]] virtual Status play() = 0;
  [[nodiscard]] virtual Status pause() = 0;
  // Hands on at once, through the data callback, what the stream still
  // holds of what was recorded up to now (what the server kept for it, or
  // what it holds while it places a gap in its reading), waiting for the
  // server a moment at most: the recording ends, and its file is about to
  // close.
  virtual void drain() = 0;
};

// Interleaved input values in the stream's sample format. Called on the sound
// server's thread; must not block.
using InputDataCallback = std::function<void(std::span<const std::byte> data)>;
// The stream has ended for good while it ran: the sound server went away
// and did not come back within the reconnection tries. What the stream
// survives (a move to another microphone, a microphone that goes and comes
// back, a new default output, a server restart) is handled by the
// implementation and never reported here; the time it could not record
// simply sends no data (the capture keeps its files at the recording's
// time). Called at most once, on a thread of the implementation.
using StreamErrorCallback = std::function<void(std::string_view text)>;

// The microphone while its stream runs: Lost when it went away with no other
// microphone to take its place (the stream then sends nothing, and never
// what the speakers play: a monitor is not a microphone), Back when one is
// recorded again (the same one, or the default input when that is another
// microphone). Lost and Back alternate, Lost first. Called on a thread of
// the implementation; must not block.
enum class InputPresence { Lost, Back };
using InputPresenceCallback = std::function<void(InputPresence presence)>;

// One buffer of system audio: either one plane of interleaved frames, or
// several planes (one channel each) of the same length.
struct AudioPlane {
  uint32_t channels = 1;
  std::vector<float> samples;
};
struct AudioBufferList {
  std::vector<AudioPlane> planes;
  // When its last frame was played, on the steady clock, where the stream
  // counts it exactly (the sound server's own sample counts); without it the
  // buffer is placed by its arrival.
  std::optional<std::chrono::steady_clock::time_point> played_until{};
};
// Called on the sound server's thread with each buffer; must not block.
using SampleHandler = std::function<void(AudioBufferList&& buffer)>;

// The system-audio capture: what every output plays, mixed into one stream
// (the implementation chooses and follows the outputs).
class SystemAudioStream {
 public:
  virtual ~SystemAudioStream() = default;
  // Starts delivering buffers to the handler; returns once it runs.
  [[nodiscard]] virtual Status start() = 0;
  // Stops delivering; returns once no more buffers come, after handing on
  // what it still holds of what was played up to now.
  [[nodiscard]] virtual Status stop() = 0;
};

struct ServerInfo {
  std::optional<std::string> default_output_id;  // none: nothing to monitor
  std::optional<std::string> default_input_id;
};

// Every method may be called from any thread.
class AudioSystem {
 public:
  virtual ~AudioSystem() = default;
  [[nodiscard]] virtual Result<DeviceSnapshot> devices() = 0;
  [[nodiscard]] virtual Result<ServerInfo> server_info() = 0;
  [[nodiscard]] virtual Result<InputConfig> default_input_config(const AudioDevice& device) = 0;
  // Opens a paused input stream on the device with the given configuration.
  [[nodiscard]] virtual Result<std::unique_ptr<InputStream>> open_input(
      const AudioDevice& device, const InputConfig& config, InputDataCallback on_data,
      StreamErrorCallback on_error, InputPresenceCallback on_presence) = 0;
  // Prepares (does not start) the capture of the played sound as float32
  // stereo at 48,000 Hz.
  [[nodiscard]] virtual Result<std::unique_ptr<SystemAudioStream>> open_system_audio(
      SampleHandler on_buffer, StreamErrorCallback on_error) = 0;
};

// The process's sound server. Until start-up installs the real one, every
// query fails as if no server ran.
std::shared_ptr<AudioSystem> audio_system();
void set_audio_system(std::shared_ptr<AudioSystem> system);  // nullptr: none

// The operating system's sound server; defined by the per-OS platform library
// (PulseAudio on Linux), which only the executable links.
std::shared_ptr<AudioSystem> make_system_audio_system();

}  // namespace sorvalen::platform
