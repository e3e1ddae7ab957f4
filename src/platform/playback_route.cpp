/*
 * Keeps this app's playback streams on the chosen output. A worker thread runs passes: each one
 * connects if needed, reads a fresh snapshot of the sound server's state and moves the streams
 * that are elsewhere, so nothing depends on which event caused the wake-up. Server changes and new
 * choices only set a flag under `m_mutex` and signal the thread. The record of moved and refused
 * streams belongs to the pass and is guarded by `m_pass_mutex`, which is taken before `m_mutex`.
 */
#include "platform/playback_route.h"

#include <pthread.h>

#include <algorithm>
#include <string_view>
#include <system_error>

#include "base/diag.h"
#include "platform/call_probe.h"

namespace sorvalen::platform {
namespace {

constexpr std::string_view kTag = "playback-route";
// How far up the process tree a web process may be (WebKit's sandbox puts
// its launcher between the app and the web process).
constexpr int kMaxDepth = 8;

std::string_view file_name(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool is_webkit(std::string_view executable) { return file_name(executable).starts_with("WebKit"); }
bool is_sandbox_launcher(std::string_view executable) { return file_name(executable) == "bwrap"; }

// Every shown name is tried before any id, so an output whose name matches wins over another whose
// id is the same text. Of two outputs sharing a name, the first listed is taken. The pointer
// points into `state` and lives no longer than it.
const PlaybackSink* find_sink(const PlaybackState& state, const std::string& output) {
  // The shown name is what the settings store; a server id works too.
  for (const PlaybackSink& sink : state.sinks) {
    if (sink.name && *sink.name == output) return &sink;
  }
  for (const PlaybackSink& sink : state.sinks) {
    if (sink.id == output) return &sink;
  }
  return nullptr;
}

std::string shown(const PlaybackSink& sink) { return sink.name.value_or(sink.id); }

}  // namespace

std::optional<ProcessInfo> system_process_info(int64_t pid) {
  auto parent = process_parent(pid);
  if (!parent) return std::nullopt;
  // An unreadable executable becomes an empty path, which matches neither WebKit nor the launcher,
  // so ownership is denied rather than assumed.
  return ProcessInfo{*parent, process_executable(pid).value_or("")};
}

bool is_app_web_process(int64_t pid, int64_t self, const ProcessLookup& lookup) {
  if (pid <= 0) return false;
  if (pid == self) return true;
  auto info = lookup(pid);
  if (!info || !is_webkit(info->executable)) return false;
  int64_t parent = info->parent;
  // Climbs from the parent until it meets `self`; any other program on the way ends the search.
  // With self 100, a bwrap 200 under it and a WebKit process 300 under that, 300 starts at parent
  // 200, passes the launcher, then finds 100 and is accepted. The depth limit also ends the walk
  // if changing process data forms a loop.
  for (int depth = 0; depth < kMaxDepth && parent > 0; ++depth) {
    if (parent == self) return true;
    auto up = lookup(parent);
    if (!up || !(is_webkit(up->executable) || is_sandbox_launcher(up->executable))) return false;
    parent = up->parent;
  }
  return false;
}

PlaybackRouter::PlaybackRouter(std::shared_ptr<PlaybackServer> server, std::optional<std::string> output,
                               int64_t self_pid, ProcessLookup lookup)
    : m_server(std::move(server)), m_self(self_pid), m_lookup(std::move(lookup)), m_output(std::move(output)) {}

PlaybackRouter::~PlaybackRouter() {
  {
    std::lock_guard lock(m_mutex);
    m_stop = true;
  }
  m_wake_cv.notify_all();
  // Not joinable when start() was never called or the thread could not be created. Otherwise this
  // waits for a pass in progress, server calls included.
  if (m_thread.joinable()) m_thread.join();
}

void PlaybackRouter::start() {
  try {
    m_thread = std::thread([this] {
      pthread_setname_np(pthread_self(), "sorvalen-route");
      run();
    });
  } catch (const std::system_error& e) {
    diag::log(kTag, std::string("sem roteamento da reprodução: ") + e.what());
  }
}

void PlaybackRouter::set_output(std::optional<std::string> output) {
  {
    std::lock_guard lock(m_mutex);
    m_output = output && !output->empty() ? std::move(output) : std::nullopt;
  }
  wake();
}

bool PlaybackRouter::routing() const {
  std::lock_guard lock(m_mutex);
  return m_routing;
}

void PlaybackRouter::wake() {
  {
    std::lock_guard lock(m_mutex);
    m_dirty = true;
  }
  m_wake_cv.notify_all();
}

void PlaybackRouter::run() {
  for (;;) {
    pass();
    std::unique_lock lock(m_mutex);
    // The flag is tested before sleeping, so a change that arrived during the pass starts another
    // at once instead of being lost.
    const auto woken = [this] { return m_stop || m_dirty; };
    // With a server answering, its events are enough to wake the thread; without one nothing would
    // announce its return, hence the timed wait.
    if (m_routing) {
      m_wake_cv.wait(lock, woken);
    } else {
      m_wake_cv.wait_for(lock, kRetry, woken);
    }
    if (m_stop) return;
    m_dirty = false;
  }
}

void PlaybackRouter::note(const std::string& text) {
  if (text == m_noted) return;
  m_noted = text;
  diag::log(kTag, text);
}

void PlaybackRouter::pass() {
  std::lock_guard pass_lock(m_pass_mutex);
  std::optional<std::string> output;
  {
    std::lock_guard lock(m_mutex);
    // Copied so that `m_mutex` is free during the slow server calls; the change callback needs it
    // in wake() and must not block.
    output = m_output;
  }
  auto set_routing = [this](bool routing) {
    std::lock_guard lock(m_mutex);
    m_routing = routing;
  };
  if (!m_connected) {
    if (auto connected = m_server->connect([this] { wake(); }); !connected) {
      set_routing(false);
      note("sem servidor de som; a reprodução fica na saída padrão: " + connected.error().full());
      return;
    }
    m_connected = true;
  }
  auto state = m_server->state();
  if (!state) {
    // The server went away: connect again at the next pass.
    m_connected = false;
    // Stream and output indexes mean nothing after a reconnection: kept entries could match
    // unrelated streams.
    m_moved.clear();
    m_refused.clear();
    set_routing(false);
    note("servidor de som perdido; a reprodução fica na saída padrão: " + state.error().full());
    return;
  }
  set_routing(true);
  route(*state, output);
}

void PlaybackRouter::route(const PlaybackState& state, const std::optional<std::string>& output) {
  // Streams that ended are forgotten (the server may reuse their index).
  std::erase_if(m_moved, [&state](uint32_t index) {
    return std::none_of(state.streams.begin(), state.streams.end(),
                        [index](const PlaybackStream& s) { return s.index == index; });
  });
  std::erase_if(m_refused, [&state](const auto& refused) {
    return std::none_of(state.streams.begin(), state.streams.end(),
                        [&refused](const PlaybackStream& s) { return s.index == refused.first; });
  });
  // A new choice tries every move again.
  if (output != m_routed_to) m_refused.clear();
  m_routed_to = output;
  if (!output) {
    note("nenhuma saída escolhida: a reprodução toca onde o servidor de som a põe (a saída padrão)");
    move_back(state);
    return;
  }
  const PlaybackSink* target = find_sink(state, *output);
  if (!target) {
    note("a saída escolhida " + *output + " não está presente: a reprodução toca na saída padrão");
    return;
  }
  note("a reprodução toca na saída escolhida " + shown(*target));
  for (const PlaybackStream& stream : state.streams) {
    if (!stream.pid || !is_app_web_process(*stream.pid, m_self, m_lookup)) continue;
    // Also what lets passes settle: the event caused by a move leads to a pass that finds the
    // stream in place. A stream already there is not recorded as moved, so clearing the choice
    // leaves it alone.
    if (stream.sink == target->index) continue;
    // Without this, every later event would repeat the refused move and its log line. The pair
    // includes the output, so a refusal for one does not block another.
    if (m_refused.contains({stream.index, target->index})) continue;
    if (auto moved = m_server->move(stream.index, target->index); !moved) {
      m_refused.emplace(stream.index, target->index);
      diag::log(kTag, "não consegui mover a reprodução " + std::to_string(stream.index) + " para " + shown(*target) +
                          "; ela segue onde está: " + moved.error().full());
      continue;
    }
    m_moved.insert(stream.index);
    diag::log(kTag, "reprodução " + std::to_string(stream.index) + " movida para " + shown(*target));
  }
}

// The choice was cleared: what this router moved goes where the server
// would have put it.
void PlaybackRouter::move_back(const PlaybackState& state) {
  if (m_moved.empty()) return;
  const auto fallback = std::find_if(state.sinks.begin(), state.sinks.end(), [&state](const PlaybackSink& sink) {
    return state.default_sink && sink.id == *state.default_sink;
  });
  if (fallback != state.sinks.end()) {
    for (const PlaybackStream& stream : state.streams) {
      if (!m_moved.contains(stream.index) || stream.sink == fallback->index) continue;
      if (auto moved = m_server->move(stream.index, fallback->index); !moved) {
        diag::log(kTag, "não consegui devolver a reprodução " + std::to_string(stream.index) + " à saída padrão: " +
                            moved.error().full());
      } else {
        diag::log(kTag, "reprodução " + std::to_string(stream.index) + " devolvida à saída padrão " +
                            shown(*fallback));
      }
    }
  }
  // Forgotten even if a move failed or no default output was found: the return is tried once, and
  // later passes leave these streams where they are.
  m_moved.clear();
}

}  // namespace sorvalen::platform
