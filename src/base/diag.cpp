/*
 * Builds each line in full before taking the lock, then hands it to the installed sink, without a
 * newline, or writes it to standard error.
 */
#include "base/diag.h"

#include <unistd.h>

#include <mutex>

namespace sorvalen::diag {
namespace {

std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}
Sink& sink() {
  static Sink s;
  return s;
}

}  // namespace

void log(std::string_view tag, std::string_view text) {
  std::string line;
  line.reserve(tag.size() + text.size() + 4);
  line += '[';
  line += tag;
  line += "] ";
  line += text;
  // Held while the sink runs, so a sink must not call log() or set_sink(): the mutex is not
  // recursive.
  std::lock_guard lock(sink_mutex());
  if (sink()) {
    sink()(line);
    return;
  }
  line += '\n';
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void set_sink(Sink s) {
  std::lock_guard lock(sink_mutex());
  sink() = std::move(s);
}

}  // namespace sorvalen::diag
