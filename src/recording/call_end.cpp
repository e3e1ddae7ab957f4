/*
 * Decides when a recorded call has ended and stops its recording. watch samples the keep flag and
 * detection after each pause and feeds them to Tracker::tick. The tracker keeps its history to
 * itself and shares only the deadline, under CallEndState's mutex, with stop_in and
 * keep_recording.
 */
#include "recording/call_end.h"

#include "base/clock.h"
#include "base/diag.h"
#include "recording/control.h"

namespace sorvalen::call_end {

using recording::SessionManager;

std::optional<uint64_t> stop_in(recording::CallEndState& state, std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(state.mutex);
  if (!state.deadline) return std::nullopt;
  if (*state.deadline <= now) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(*state.deadline - now).count());
}

bool Tracker::tick(std::chrono::steady_clock::time_point now, bool kept, bool mic_active, bool call_window,
                   recording::CallEndState& state) {
  if (kept) {
    m_call_seen = false;
    m_inactive_since.reset();
  }
  if (mic_active) m_mic_seen = true;
  // The window decides until the Teams microphone has once been in use; from
  // then on only the microphone does.
  const bool active = m_mic_seen ? mic_active : call_window;
  if (active) {
    m_call_seen = true;
    m_inactive_since.reset();
    std::lock_guard lock(state.mutex);
    state.deadline.reset();
    return false;
  }
  const auto running = std::chrono::duration_cast<std::chrono::seconds>(now - m_start);
  // Inactivity is not counted before kEarliest, so a call that ended at second 100 is first noted
  // at 180, gets its deadline at about 183 and stops at about 193.
  if (!m_call_seen || running < kEarliest) return false;
  if (!m_inactive_since) m_inactive_since = now;
  if (std::chrono::duration_cast<std::chrono::seconds>(now - *m_inactive_since) < kInactiveFor) return false;
  std::chrono::steady_clock::time_point deadline;
  {
    std::lock_guard lock(state.mutex);
    if (!state.deadline) state.deadline = now + kCountdown;
    deadline = *state.deadline;
  }
  return now >= deadline;
}

void watch(std::weak_ptr<SessionManager> weak, std::string session_id,
           std::shared_ptr<recording::CallEndState> state, std::shared_ptr<recording::KeepFlag> keep,
           const detect::Sources& detection, const Pause& pause) {
  Tracker tracker(base::clock()->steady_now());
  for (;;) {
    pause(kTick);
    // Held only for this round: a weak pointer during the pause lets the manager be destroyed
    // while the watcher sleeps.
    auto manager = weak.lock();
    if (!manager) return;
    {
      std::lock_guard lock(manager->mutex);
      if (!manager->active || manager->active->id != session_id) return;
    }
    // Reading also lowers the flag, so one request to keep the recording resets the tracker once.
    const bool kept = keep->exchange(false);
    if (detection.ensure_started) detection.ensure_started();
    const bool mic = detection.mic_active->load();
    const bool window = detection.call_window->load();
    if (!tracker.tick(base::clock()->steady_now(), kept, mic, window, *state)) continue;

    diag::log("call-end", "chamada do Teams encerrada; parando " + session_id);
    // manager->mutex is free by now; finish_recording_of locks it itself and checks the id again,
    // since another recording may have started meanwhile.
    if (auto stopped = commands::finish_recording_of(*manager, session_id); !stopped) {
      diag::log("call-end", "falha ao parar: " + stopped.error());
    }
    return;
  }
}

}  // namespace sorvalen::call_end
