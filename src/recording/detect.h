// Call detection: a thread named `call-detect`, started once per process,
// looks every 1.5 seconds at the on-screen windows for a Teams call window and
// at the processes taking audio input for a Teams process, and keeps the two
// answers in process-wide flags. The status snapshot offers recording a call
// from them; the call-end watcher notices the end of the call being recorded.
//
// Which windows and processes count as Teams: the owner name "Microsoft
// Teams" as it stands, the Linux clients of platform::teams_clients() (the
// desktop client and the community client), and browser windows whose title
// ends in "| Microsoft Teams" (the web client; the suffix is cut before the
// title's prefix is tested).
//
// Threads: the flags are written only by the `call-detect` thread (atomic
// swaps) and read anywhere without a lock; everything else is pure or used by
// one thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/call_probe.h"

namespace sorvalen::detect {

// True when the last window scan found a Teams call window on screen.
extern std::atomic<bool> TEAMS_CALL_WINDOW;
// True when the last audio scan found a Teams process taking audio input.
extern std::atomic<bool> TEAMS_MIC_ACTIVE;

inline constexpr std::string_view kTeamsOwner = "Microsoft Teams";
inline constexpr std::string_view kWebSuffix = "| Microsoft Teams";
inline constexpr std::array<std::string_view, 4> kCallPrefixes = {"Reunião em ", "Meeting in ", "Chamada com ",
                                                                   "Call with "};
inline constexpr std::string_view kTeamsAppPath = "/Microsoft Teams.app/";
inline constexpr std::chrono::milliseconds kScanPause{1500};

// The title to test for a call when the window belongs to Teams, else none:
// the owner is "Microsoft Teams" or a Teams client (by process name or
// executable name), or a browser shows the web client (its title's suffix
// cut). Pure.
std::optional<std::string> teams_window_title(std::string_view owner, const std::optional<std::string>& title,
                                              std::string_view executable);
// Whether a window marks a Teams call: a Teams window whose title starts with
// one of the call prefixes. Pure.
bool is_call_window(std::string_view owner, const std::optional<std::string>& title, std::string_view executable);
// Whether an audio process is Teams: its executable path contains the
// application bundle's path, or its executable or binary name is a Teams
// client. Pure.
bool is_teams_process(const std::optional<std::string>& binary, const std::optional<std::string>& executable);

// The flags a scanner writes and the watchers read; the process's own pair
// by default.
struct Flags {
  std::atomic<bool>* call_window = &TEAMS_CALL_WINDOW;
  std::atomic<bool>* mic_active = &TEAMS_MIC_ACTIVE;
};

// The titles of the Teams windows of a list, in list order (windows without a title skipped).
std::vector<std::string> scan_call_windows(const std::vector<platform::WindowInfo>& windows);

// One window scan and one audio scan; the state between scans (whether the
// last audio scan was good, the browser that holds a web call) lives here.
// Used by one thread.
//
// A browser seen holding a call window keeps counting through its recording
// stream: the web client's window title is the only sign of the call, and it
// goes when the user switches tabs or minimises the window while the call
// goes on. From the window scan that sees the call in a browser, that
// browser's recording stream counts as the call's microphone until the
// browser records no more.
class Scanner {
 public:
  explicit Scanner(Flags flags = {}) : m_flags(flags) {}
  // No list (nullopt) reads as no call window.
  void scan_windows(const std::optional<std::vector<platform::WindowInfo>>& windows);
  // A failed list leaves the microphone flag as it is and is written once per run of failures.
  void scan_audio(const Result<std::vector<platform::InputProcess>>& processes);
  // Both scans on the process's platform lists.
  void scan_once();

 private:
  // A browser program, as its window names it.
  struct Program {
    std::string owner;
    std::string executable;
  };
  static bool same_program(const Program& program, const platform::InputProcess& process);

  Flags m_flags;
  bool m_audio_good = true;                 // a first failure is written
  std::optional<Program> m_call_browser;  // the browser holding a web call
};

// Runs a body on a new detached thread named `call-detect` the first time it
// is called; every later call does nothing. Safe from any thread.
class Starter {
 public:
  void ensure_started(std::function<void()> body);
  bool started() const { return m_started.load(); }

 private:
  std::once_flag m_once;
  std::atomic<bool> m_started{false};
};

// Starts the process's `call-detect` thread when it has not been started yet.
void ensure_started();
// The body of the `call-detect` thread: scans, pauses 1.5 s, for ever.
[[noreturn]] void call_detect_loop();

// What the status snapshot and the call-end watcher use of detection; tests
// give their own flags and starter.
struct Sources {
  const std::atomic<bool>* call_window = &TEAMS_CALL_WINDOW;
  const std::atomic<bool>* mic_active = &TEAMS_MIC_ACTIVE;
  std::function<void()> ensure_started = [] { detect::ensure_started(); };
};

}  // namespace sorvalen::detect
