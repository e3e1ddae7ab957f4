/*
 * Polls the open windows and the processes using audio input to tell whether a Teams call is going
 * on, in the desktop client or in a browser. Each pass scans windows before audio, because the
 * browser remembered from a call window is what lets the audio scan count that browser's
 * microphone as the call's. Results go out through two atomic flags, and a log line is written
 * only when one changes. A detached thread, started at most once per Starter, repeats the passes
 * with one Scanner, so the remembered browser and the audio error state carry over between them.
 */
#include "recording/detect.h"

#include <pthread.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "base/diag.h"
#include "base/tasks.h"

namespace sorvalen::detect {

std::atomic<bool> TEAMS_CALL_WINDOW{false};
std::atomic<bool> TEAMS_MIC_ACTIVE{false};

namespace {

std::string_view last_element(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// An empty name never matches, so a process or window without a name cannot be taken for a listed
// program.
bool listed(const std::vector<std::string>& table, std::string_view name) {
  return !name.empty() && std::find(table.begin(), table.end(), name) != table.end();
}

bool is_teams_client(std::string_view owner, std::string_view executable) {
  const auto& clients = platform::teams_clients();
  return listed(clients, owner) || listed(clients, last_element(executable));
}

bool is_browser(std::string_view owner, std::string_view executable) {
  const auto& browsers = platform::browsers();
  return listed(browsers, owner) || listed(browsers, last_element(executable));
}

void write_change(std::string_view what, bool now) {
  diag::log("detect", std::string(what) + ": " + (now ? "ativo" : "inativo"));
}

Starter& process_starter() {
  static Starter starter;
  return starter;
}

}  // namespace

// A Teams client's title is returned whole; a browser's only when it ends in kWebSuffix, which is
// cut off. Both forms can then be compared with the same call prefixes.
std::optional<std::string> teams_window_title(std::string_view owner, const std::optional<std::string>& title,
                                              std::string_view executable) {
  if (!title) return std::nullopt;
  if (owner == kTeamsOwner || is_teams_client(owner, executable)) return *title;
  if (is_browser(owner, executable) && title->size() >= kWebSuffix.size() &&
      std::string_view(*title).substr(title->size() - kWebSuffix.size()) == kWebSuffix) {
    return title->substr(0, title->size() - kWebSuffix.size());
  }
  return std::nullopt;
}

bool is_call_window(std::string_view owner, const std::optional<std::string>& title, std::string_view executable) {
  auto teams_title = teams_window_title(owner, title, executable);
  if (!teams_title) return false;
  return std::any_of(kCallPrefixes.begin(), kCallPrefixes.end(),
                     [&](std::string_view prefix) { return teams_title->starts_with(prefix); });
}

bool is_teams_process(const std::optional<std::string>& binary, const std::optional<std::string>& executable) {
  if (executable && executable->find(kTeamsAppPath) != std::string::npos) return true;
  const auto& clients = platform::teams_clients();
  return (executable && listed(clients, last_element(*executable))) || (binary && listed(clients, *binary));
}

std::vector<std::string> scan_call_windows(const std::vector<platform::WindowInfo>& windows) {
  std::vector<std::string> out;
  for (const auto& w : windows) {
    if (auto title = teams_window_title(w.owner, w.title, w.executable)) out.push_back(std::move(*title));
  }
  return out;
}

// A missing window list counts as no call window and lowers the flag. The remembered browser is
// kept even when its call window is no longer found; only scan_audio drops it.
void Scanner::scan_windows(const std::optional<std::vector<platform::WindowInfo>>& windows) {
  bool found = false;
  if (windows) {
    for (const auto& w : *windows) {
      if (!is_call_window(w.owner, w.title, w.executable)) continue;
      found = true;
      if (w.owner != kTeamsOwner && !is_teams_client(w.owner, w.executable) && is_browser(w.owner, w.executable)) {
        if (!m_call_browser || m_call_browser->owner != w.owner || m_call_browser->executable != w.executable) {
          diag::log("detect", "chamada do Teams no navegador " + w.owner + "; o microfone dele conta como o da chamada");
        }
        m_call_browser = Program{w.owner, w.executable};
      }
    }
  }
  // exchange returns the previous value, so the flag is updated and the transition detected in one
  // step.
  if (m_flags.call_window->exchange(found) != found) write_change("janela de chamada do Teams", found);
}

// Tries the full path, then the file name alone, then the process's binary name against the window
// owner or file name. The empty checks keep two unknown names from matching each other.
bool Scanner::same_program(const Program& program, const platform::InputProcess& process) {
  const std::string_view exe_name = last_element(program.executable);
  if (process.executable && !program.executable.empty() && *process.executable == program.executable) return true;
  if (process.executable && !exe_name.empty() && last_element(*process.executable) == exe_name) return true;
  return process.binary && !process.binary->empty() &&
         (*process.binary == program.owner || *process.binary == exe_name);
}

// On failure the microphone flag and the remembered browser keep their last values, and only the
// first of a run of failures is logged.
void Scanner::scan_audio(const Result<std::vector<platform::InputProcess>>& processes) {
  if (!processes) {
    if (m_audio_good) diag::log("detect", "sessões de áudio: " + processes.error().full());
    m_audio_good = false;
    return;
  }
  bool found = false;
  bool browser_records = false;
  for (const auto& p : *processes) {
    if (is_teams_process(p.binary, p.executable)) found = true;
    if (m_call_browser && same_program(*m_call_browser, p)) browser_records = true;
  }
  // The browser's recording stream has ended: it no longer stands for the call.
  if (m_call_browser && !browser_records) m_call_browser.reset();
  found = found || browser_records;
  if (m_flags.mic_active->exchange(found) != found) write_change("microfone do Teams", found);
  m_audio_good = true;
}

void Scanner::scan_once() {
  auto windows = platform::window_list();
  scan_windows(windows ? windows->windows() : std::nullopt);
  scan_audio(platform::input_processes()->list());
}

// The thread creation error is caught inside call_once; if it escaped, the once flag would stay
// unset and a later call would try again. The inner catch matters too, since an exception leaving
// a thread's function terminates the process.
void Starter::ensure_started(std::function<void()> body) {
  std::call_once(m_once, [&] {
    m_started = true;
    try {
      std::thread([body = std::move(body)] {
        pthread_setname_np(pthread_self(), "call-detect");
        try {
          body();
        } catch (const std::exception& e) {
          diag::log("detect", std::string("terminou: ") + e.what());
        }
      }).detach();
    } catch (const std::system_error& e) {
      // Counted as started all the same: detection is not tried again.
      diag::log("detect", std::string("não iniciou: ") + e.what());
    }
  });
}

void ensure_started() { process_starter().ensure_started(call_detect_loop); }

void call_detect_loop() {
  Scanner scanner;
  for (;;) {
    // Catching per pass lets the loop go on to the next scan after a failed one.
    try {
      scanner.scan_once();
    } catch (const std::exception& e) {
      diag::log("detect", std::string("varredura falhou: ") + e.what());
    }
    tasks::sleep_for(kScanPause);
  }
}

}  // namespace sorvalen::detect
