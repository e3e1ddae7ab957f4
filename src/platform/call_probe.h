// What call detection needs from the desktop: the on-screen top-level windows
// with their titles and owning processes, and the processes that take audio
// input right now. The Linux implementations read the X11 window list
// (platform/linux/x11_window_list.cpp; none under Wayland without XWayland)
// and PulseAudio's source outputs (platform/linux/pulse_input_processes.cpp);
// tests install fakes.
//
// Threads: both lists are read from the `call-detect` thread only; an
// implementation may block for the time of one query.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace sorvalen::platform {

// One on-screen top-level window.
struct WindowInfo {
  // The owning process's name (/proc/PID/comm); empty when unknown.
  std::string owner;
  // The title; none when the window has none.
  std::optional<std::string> title;
  // The owning process's executable (/proc/PID/exe); empty when unknown.
  std::string executable;
};

// One process taking audio input.
struct InputProcess {
  int64_t pid = 0;
  // The sound server's name of the binary; none when not given.
  std::optional<std::string> binary;
  // The executable (/proc/PID/exe); none when it cannot be read.
  std::optional<std::string> executable;
};

class WindowList {
 public:
  virtual ~WindowList() = default;
  // The windows in stacking-list order; none when there is no window list
  // (no X display, for example under Wayland without XWayland).
  virtual std::optional<std::vector<WindowInfo>> windows() = 0;
};

class InputProcesses {
 public:
  virtual ~InputProcesses() = default;
  // The processes recording from any input right now; a failure names what
  // could not be read.
  [[nodiscard]] virtual Result<std::vector<InputProcess>> list() = 0;
};

// The process's window list and input-process list. Until start-up installs
// the real ones there is no window list and every input query fails.
std::shared_ptr<WindowList> window_list();
void set_window_list(std::shared_ptr<WindowList> list);
std::shared_ptr<InputProcesses> input_processes();
void set_input_processes(std::shared_ptr<InputProcesses> list);

// The desktop's own lists, defined by the per-OS platform libraries.
std::shared_ptr<WindowList> make_system_window_list();
std::shared_ptr<InputProcesses> make_system_input_processes();

// The executable of a process (/proc/PID/exe); none when unreadable.
std::optional<std::string> process_executable(int64_t pid);
// The parent of a process, from /proc/<pid>/stat; none when it cannot be read.
std::optional<int64_t> process_parent(int64_t pid);
// The name of a process (/proc/PID/comm, without its line end); empty when unreadable.
std::string process_name(int64_t pid);

// The Linux clients of the meeting application that call detection treats as
// the application itself, by process or executable name (the last path
// element): the desktop client and the community client.
const std::vector<std::string>& teams_clients();
// Replaces the table (for tests that stand in for a client); an empty list
// restores the built-in one.
void set_teams_clients(std::vector<std::string> names);
// Browsers whose window titles may carry the web client's suffix.
const std::vector<std::string>& browsers();

}  // namespace sorvalen::platform
