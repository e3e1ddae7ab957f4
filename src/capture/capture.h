// Capture control: the one capture of the process. `audio::start` chooses the
// microphone, creates the recordings folder, starts one thread per requested
// channel and waits until each has really begun; `audio::stop` asks the
// running threads to finish and reports how each channel ended.
// Both block (up to the start and stop time-outs): run them on the pool for
// blocking work, never under SessionManager.
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "capture/channel.h"
#include "platform/audio_system.h"

namespace sorvalen::audio {

struct CaptureOptions {
  std::optional<std::string> input_device;   // configured microphone name; none = automatic
  std::optional<std::string> output_device;  // accepted, not used by capture
  bool capture_mic = true;
  bool capture_system = true;
};

struct CaptureStart {
  bool mic_started = false;
  bool system_started = false;
  std::optional<std::string> mic_error;
  std::optional<std::string> system_error;
};

// How a capture's channels ended, one result per started channel, "voce"
// before "outros". A channel that lost writes after sound reached its file
// is FailedWithAudio: it is transcribed like a captured one and its error is
// recorded on the session.
struct StopResult {
  std::vector<ChannelResult> channels;

  // The channels to transcribe: those with sound on disk (has_audio).
  [[nodiscard]] std::vector<std::string> with_audio() const;
  // The session's error: for each channel its notice, and its error when it
  // failed with sound on disk, "canal '{}': {}" each, joined by "; "; none
  // when there is neither.
  [[nodiscard]] std::optional<std::string> error() const;
};

// Fragments that mark a computer's own microphone, tested on lower-cased names.
inline constexpr std::array<std::string_view, 8> MIC_NAME_HINTS = {
    "macbook", "imac", "mac mini", "mac pro", "mac studio", "built-in", "built in", "internal"};

// The microphone for a recording: the input device named exactly as
// configured, else the first input whose name holds a hint, else the default
// input. Logs the candidates and the choice's steps under "[mic]".
[[nodiscard]] Result<platform::AudioDevice> choose_input_device(
    const platform::DeviceSnapshot& snapshot, const std::optional<std::string>& configured);

class CaptureControl {
 public:
  // `system` null: the process's sound server (platform::audio_system()) at each start.
  explicit CaptureControl(std::shared_ptr<platform::AudioSystem> system = nullptr,
                          CaptureTimings timings = {});
  CaptureControl(const CaptureControl&) = delete;
  CaptureControl& operator=(const CaptureControl&) = delete;

  // Holds the capture lock for the whole start, including both start waits.
  [[nodiscard]] Result<CaptureStart> start(const std::string& session_id,
                                           const std::filesystem::path& recordings,
                                           const CaptureOptions& options);
  // Takes the capture out under the lock, then sends both stop messages and
  // waits (without the lock) for both results.
  [[nodiscard]] Result<StopResult> stop();

 private:
  struct CaptureState {
    std::optional<CaptureChannel> mic;
    std::optional<CaptureChannel> system;
    std::string session_id;
    std::filesystem::path recordings;
  };

  // `origin`: the recording's start, which both channels' files begin at.
  Result<CaptureChannel> start_mic(const std::shared_ptr<platform::AudioSystem>& system,
                                   std::chrono::steady_clock::time_point origin,
                                   const std::filesystem::path& wav_path,
                                   const std::optional<std::string>& input_device);
  Result<CaptureChannel> start_system(const std::shared_ptr<platform::AudioSystem>& system,
                                      std::chrono::steady_clock::time_point origin,
                                      const std::filesystem::path& wav_path);

  std::shared_ptr<platform::AudioSystem> m_system;
  CaptureTimings m_timings;
  std::mutex m_capture;  // CAPTURE
  std::optional<CaptureState> m_state;
};

// The process-wide capture (CAPTURE) over the process's sound server.
[[nodiscard]] Result<CaptureStart> start(const std::string& session_id,
                                         const std::filesystem::path& recordings,
                                         const CaptureOptions& options);
[[nodiscard]] Result<StopResult> stop();

}  // namespace sorvalen::audio
