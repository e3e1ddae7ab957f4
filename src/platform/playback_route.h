// Playback on the chosen output. The web view cannot send a media element to
// a chosen device, so the app routes its web processes' playback itself: it
// keeps a connection to the sound server, listens to its stream, output and
// server events, and moves every playback stream of this app's web
// processes to the output the user chose (`audio.output_device`, a device's
// shown name or its server id), keeping them there as new streams appear and
// when the choice changes.
//
// Which streams are the app's: the process a stream names (the pid its
// client gave) is this process, or a descendant of it that is one of
// WebKit's processes and is reached only through WebKit's processes (or its
// sandbox launcher). Other programs the app starts for the user (the browser
// of the sign-in) are descendants too and are left alone. A stream whose
// pid is hidden by a PID namespace (WebKit's sandbox, which this app does not
// turn on) names no process of ours and stays where the server put it:
// sandboxed programs of other applications report the same small pids, so
// guessing would move their sound.
//
// No choice, or a chosen output that is not present: streams stay where the
// server puts them (said once in the log); streams this router had moved go
// back to the server's default output when the choice is cleared. Failures
// (no server, a refused move) are logged under "[playback-route]" and never
// stop playback: the stream simply plays where it is.
//
// Threads: the router's own thread ("sorvalen-route") runs every pass; the
// server's change callback only wakes it. set_output() and routing() may be
// called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"

namespace sorvalen::platform {

struct PlaybackSink {
  uint32_t index = 0;
  std::string id;                   // the server's own name
  std::optional<std::string> name;  // the name people see
};

struct PlaybackStream {
  uint32_t index = 0;
  uint32_t sink = 0;           // the output it plays on
  std::optional<int64_t> pid;  // the process its client named; none when not given
};

struct PlaybackState {
  std::vector<PlaybackSink> sinks;
  std::vector<PlaybackStream> streams;
  std::optional<std::string> default_sink;  // the default output's id
};

// What the router needs of the sound server. Called from the router's thread
// only; each call may block for one answer time-out.
class PlaybackServer {
 public:
  virtual ~PlaybackServer() = default;
  // (Re)connects and subscribes to stream, output and server changes;
  // `on_change` is called on a thread of the implementation after every
  // change and when the connection is lost. It must not block.
  [[nodiscard]] virtual Status connect(std::function<void()> on_change) = 0;
  [[nodiscard]] virtual Result<PlaybackState> state() = 0;
  // Moves a playback stream to another output; fails when the server refuses.
  [[nodiscard]] virtual Status move(uint32_t stream, uint32_t sink) = 0;
};

// The operating system's sound server (PulseAudio's protocol on Linux),
// defined by the per-OS platform library, which only the executable links.
std::shared_ptr<PlaybackServer> make_system_playback_server();

// A process as the ownership rule sees it.
struct ProcessInfo {
  int64_t parent = 0;
  std::string executable;  // full path; empty when unreadable
};
using ProcessLookup = std::function<std::optional<ProcessInfo>(int64_t pid)>;

// /proc/PID/stat's parent and /proc/PID/exe; none when the process is gone.
std::optional<ProcessInfo> system_process_info(int64_t pid);

// Whether the process `pid` is `self` or one of its web processes (the rule
// in the header's comment).
bool is_app_web_process(int64_t pid, int64_t self, const ProcessLookup& lookup);

class PlaybackRouter {
 public:
  static constexpr std::chrono::milliseconds kRetry{3000};  // reconnect pace without a server

  PlaybackRouter(std::shared_ptr<PlaybackServer> server, std::optional<std::string> output, int64_t self_pid,
                 ProcessLookup lookup);
  ~PlaybackRouter();  // stops the thread
  PlaybackRouter(const PlaybackRouter&) = delete;
  PlaybackRouter& operator=(const PlaybackRouter&) = delete;

  // Starts the router's thread: a pass now, after every change and, while no
  // server answers, every kRetry.
  void start();
  // The user's choice (none: the system default); takes effect at once.
  void set_output(std::optional<std::string> output);
  // Whether playback can be routed: the server answered the last pass.
  bool routing() const;
  // One pass: connect when needed, read the server, move what must move.
  // The router's thread, or a test without it.
  void pass();

 private:
  void wake();
  void run();
  void route(const PlaybackState& state, const std::optional<std::string>& output);
  void move_back(const PlaybackState& state);
  void note(const std::string& text);

  std::shared_ptr<PlaybackServer> m_server;
  int64_t m_self;
  ProcessLookup m_lookup;

  mutable std::mutex m_mutex;  // the fields below up to m_wake_cv
  std::optional<std::string> m_output;
  bool m_routing = false;
  bool m_dirty = false;
  bool m_stop = false;
  std::condition_variable m_wake_cv;

  // The pass's own (one pass at a time).
  std::mutex m_pass_mutex;
  bool m_connected = false;
  std::optional<std::string> m_routed_to;        // the choice of the last pass
  std::string m_noted;                           // the last situation logged, so each is said once
  std::set<uint32_t> m_moved;                         // streams this router moved
  std::set<std::pair<uint32_t, uint32_t>> m_refused;  // (stream, output) moves refused, logged once
  std::thread m_thread;
};

}  // namespace sorvalen::platform
