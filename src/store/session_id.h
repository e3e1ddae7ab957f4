// Ids made from the local time: session ids and, after "fld-", folder ids.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace sorvalen::session {

// The local time of `when` as "%Y%m%d-%H%M%S", a hyphen and three digits of
// milliseconds, e.g. "20260314-093005-123" (local time through localtime_r).
std::string format_id(std::chrono::system_clock::time_point when);

// format_id(when) with `prefix` in front, moved forward one millisecond at a
// time while `taken` reports the id as used. Local time can repeat (two calls
// in one millisecond, a clock set back, the repeated hour when daylight saving
// time ends), so an id from the clock alone is not unique.
std::string unique_id(std::chrono::system_clock::time_point when, std::string_view prefix,
                      const std::function<bool(std::string_view)>& taken);

}  // namespace sorvalen::session
