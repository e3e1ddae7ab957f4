/*
 * Keeps the installed window list, input-process list and client-name table behind one mutex, and
 * reads facts about single processes from /proc. Start-up or a test installs a list through a
 * setter, and callers fetch it through the matching getter. The /proc readers share no state and
 * give an empty result for a process they cannot read.
 */
#include "platform/call_probe.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <mutex>

#include "base/paths.h"

namespace sorvalen::platform {
namespace {

class NoInputProcesses final : public InputProcesses {
 public:
  Result<std::vector<InputProcess>> list() override { return fail("nenhum servidor de áudio"); }
};

std::mutex g_mutex;
std::shared_ptr<WindowList> g_windows;
std::shared_ptr<InputProcesses> g_inputs;
std::shared_ptr<const std::vector<std::string>> g_clients;

const std::vector<std::string>& builtin_clients() {
  // The desktop client's binaries and the community client.
  static const std::vector<std::string> names = {"teams", "teams-insiders", "teams-for-linux"};
  return names;
}

}  // namespace

std::shared_ptr<WindowList> window_list() {
  std::lock_guard lock(g_mutex);
  // Returns a copy of the pointer, so the caller's list stays alive if another is installed
  // meanwhile; null until one is set.
  return g_windows;
}
void set_window_list(std::shared_ptr<WindowList> list) {
  std::lock_guard lock(g_mutex);
  g_windows = std::move(list);
}
std::shared_ptr<InputProcesses> input_processes() {
  std::lock_guard lock(g_mutex);
  if (!g_inputs) return std::make_shared<NoInputProcesses>();
  return g_inputs;
}
void set_input_processes(std::shared_ptr<InputProcesses> list) {
  std::lock_guard lock(g_mutex);
  g_inputs = std::move(list);
}

std::optional<std::string> process_executable(int64_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string buf(PATH_MAX, '\0');
  const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  // readlink cuts a long target silently and adds no terminator, so a result that fills the buffer
  // may be incomplete and is refused.
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  return buf;
}

std::optional<int64_t> process_parent(int64_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string line = paths::read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
  if (line.empty()) return std::nullopt;
  // "pid (comm) state ppid …": the name may hold blanks and parentheses.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  char state = 0;
  long long parent = 0;
  // Parsing starts after the last parenthesis: "42 (a) b) S 7" leaves " S 7", which gives state S
  // and parent 7.
  if (std::sscanf(line.c_str() + close + 1, " %c %lld", &state, &parent) != 2) return std::nullopt;
  return static_cast<int64_t>(parent);
}

std::string process_name(int64_t pid) {
  if (pid <= 0) return {};
  std::string name = paths::read_file("/proc/" + std::to_string(pid) + "/comm").value_or("");
  return name.substr(0, name.find('\n'));
}

const std::vector<std::string>& teams_clients() {
  std::lock_guard lock(g_mutex);
  if (g_clients) return *g_clients;
  return builtin_clients();
}

void set_teams_clients(std::vector<std::string> names) {
  std::lock_guard lock(g_mutex);
  // The old table stays alive: a reader may still hold a reference to it.
  static std::vector<std::shared_ptr<const std::vector<std::string>>> retired;
  // teams_clients() hands out a plain reference that outlives its lock, so a replaced table must
  // not be freed.
  if (g_clients) retired.push_back(g_clients);
  g_clients = names.empty() ? nullptr : std::make_shared<const std::vector<std::string>>(std::move(names));
}

const std::vector<std::string>& browsers() {
  static const std::vector<std::string> names = {
      "firefox",         "firefox-esr", "firefox-bin", "chromium", "chromium-browser", "chrome",
      "google-chrome",   "msedge",      "microsoft-edge", "brave", "brave-browser",   "vivaldi-bin",
      "opera",           "epiphany",    "epiphany-browser"};
  return names;
}

}  // namespace sorvalen::platform
