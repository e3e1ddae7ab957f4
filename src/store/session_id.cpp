/*
 * Turns a time point into id text; the search for a free id reformats each later millisecond and
 * remembers no ids itself.
 */
#include "store/session_id.h"

#include <ctime>
#include <cstdio>

namespace sorvalen::session {

std::string format_id(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(when);
  // Floor rounds down before 1970 too, keeping the remainder within 0 to 999: -1 ms gives second
  // -1 and 999.
  const auto secs = floor<seconds>(ms);
  const std::time_t t = system_clock::to_time_t(secs);
  std::tm local{};
  if (::localtime_r(&t, &local) == nullptr) local = std::tm{};
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &local);
  std::snprintf(buf + n, sizeof buf - n, "-%03d", static_cast<int>((ms - secs).count()));
  return buf;
}

std::string unique_id(std::chrono::system_clock::time_point when, std::string_view prefix,
                      const std::function<bool(std::string_view)>& taken) {
  for (;;) {
    std::string id(prefix);
    id += format_id(when);
    // An empty `taken` accepts the first id unchecked.
    if (!taken || !taken(id)) return id;
    when += std::chrono::milliseconds(1);
  }
}

}  // namespace sorvalen::session
