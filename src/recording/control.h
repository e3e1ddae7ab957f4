// Recording control: starting a recording, stopping it and handing it to the
// after-recording worker, throwing it away; the session id, the start's
// result, the recording status and the `session:update` event.
//
// Threads: every operation blocks (capture start and stop, record saves):
// call them from a command task, an agent tool or a test, never from the
// event loop. Locks: see recording/session_manager.h; start, stop and
// discard hold SessionManager::control for their whole run, so they are
// serialised among themselves.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "capture/capture.h"
#include "recording/session_manager.h"
#include "store/config.h"
#include "store/session.h"

namespace sorvalen::recording {

// What a successful start returns: the record as saved, the two capture
// options read by the start and the capture's own report.
struct StartResult {
  session::SessionRecord record;
  bool capture_mic = true;
  bool capture_system = true;
  audio::CaptureStart capture;

  // The seventeen keys in declaration order (the record's eleven first).
  json::Ordered to_json() const;
};

// What the status command and the agents' status tool see.
struct RecordingStatus {
  session::SessionState state = session::SessionState::Idle;
  std::optional<session::SessionRecord> session;
  bool call_active = false;
  std::optional<uint64_t> silence_stop_in;
  std::optional<uint64_t> call_end_stop_in;

  // {"state", "session", "call_active", "silence_stop_in", "call_end_stop_in"}.
  json::Ordered to_json() const;
};

// The failure of a stop when no capture runs.
inline constexpr std::string_view kNoCaptureText = "Nenhuma captura em andamento.";

}  // namespace sorvalen::recording

namespace sorvalen::commands {

// A new session id from the local time now ("%Y%m%d-%H%M%S-mmm"), moved
// forward a millisecond at a time past any id whose record or channel WAV
// already exists, so a clock set back never reuses an older meeting's files.
std::string make_session_id();

// The local time read back from an id ("%Y%m%d-%H%M%S" with or without "-mmm").
std::optional<std::tm> parse_session_time(std::string_view id);

// "Reunião - dd/mm/YYYY HH:MM" from the id's time; "session_id inválido: {}" when unreadable.
[[nodiscard]] Result<std::string> session_title(std::string_view id);

// `audio.capture_mic` / `audio.capture_system`: the boolean when it is one, else true.
std::pair<bool, bool> capture_options(const config::Config& config);
// `audio.input_device` / `audio.output_device` when a non-empty string.
std::optional<std::string> audio_input_device(const config::Config& config);
std::optional<std::string> audio_output_device(const config::Config& config);
// `recording.silence_prompt_minutes` as a threshold; none when the watcher is off (≤ 0).
std::optional<std::chrono::seconds> silence_threshold(const config::Config& config);
// `recording.auto_stop_on_call_end`: off only for the boolean false.
bool call_end_watch_enabled(const config::Config& config);

// Sends `session:update` with the record to every window.
bool emit_session_update(const session::SessionRecord& record);

// ChannelAudio of recordings/{id}_{name}.wav for each started channel, "voce" first.
std::vector<session::ChannelAudio> next_enabled_channel_wav(std::string_view id, bool mic_started,
                                                            bool system_started);
// ChannelAudio for each named channel whose WAV exists (any size), in order.
std::vector<session::ChannelAudio> next_existing_channel_wav(std::string_view id,
                                                             const std::vector<std::string>& names);

[[nodiscard]] tl::expected<recording::StartResult, std::string> begin_recording(const config::Config& config,
                                                                                recording::SessionManager& manager);
[[nodiscard]] tl::expected<session::SessionRecord, std::string> finish_recording(recording::SessionManager& manager);
// The auto-stop watchers' stop: stops the recording only while it is still
// the session `id` (checked under SessionManager::control, so no other
// recording can start in between); otherwise the no-recording message and
// the capture is left alone.
[[nodiscard]] tl::expected<session::SessionRecord, std::string> finish_recording_of(recording::SessionManager& manager,
                                                                                    std::string_view id);
bool discard_recording(recording::SessionManager& manager);

// Why the transcript of `id` may not be written now, as the text to show
// (both languages): it is being recorded, or queued for or undergoing a
// transcription, whose result would replace the edit. Nothing when it may.
// Takes SessionManager::mutex.
std::optional<std::string> transcript_edit_refused(recording::SessionManager& manager, std::string_view id);

// Queues a stopped or resumed session for the worker (its id in
// `transcribing` meanwhile). A closed queue leaves the session out of
// `transcribing` and marks its record failed, with a log line.
void hand_to_worker(recording::SessionManager& manager, worker::WorkerJob job);

// The recording state of this moment: with nothing recording, starts call
// detection and reports whether a Teams call goes on; while recording, the
// seconds left before each auto-stop whose countdown runs. Takes
// SessionManager::mutex, inside it the silence and call-end locks.
recording::RecordingStatus status_snapshot(recording::SessionManager& manager);
recording::RecordingStatus status_snapshot(recording::SessionManager& manager, const detect::Sources& detection);

// The user answers that the meeting goes on: the silence is counted again
// from now and the call-end countdown is cleared (the watcher then forgets
// the call it saw). Changes nothing when nothing records.
void keep_recording(recording::SessionManager& manager);

}  // namespace sorvalen::commands
