// Diagnostics: one line on standard error, prefixed by the component's tag.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace sorvalen::diag {

// Writes "[tag] text\n" to standard error as one write, so lines from
// different threads never interleave. Thread-safe.
void log(std::string_view tag, std::string_view text);

// Tests capture diagnostics by installing a sink; an empty function restores stderr.
using Sink = std::function<void(std::string_view line)>;
void set_sink(Sink sink);

}  // namespace sorvalen::diag
