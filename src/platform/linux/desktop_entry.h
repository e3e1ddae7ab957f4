// Writing values into XDG desktop entries (the start-at-login entry and the
// sorvalen: address handler).
#pragma once

#include <string>

namespace sorvalen::platform::desktop_entry {

// One argument of an Exec line: quoted, with the characters the desktop-entry
// format reserves escaped, then the value's own backslash escape.
inline std::string exec_argument(const std::string& arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (char c : quoted) {
    if (c == '\\') value += "\\\\";
    else if (c == '\n') value += "\\n";
    else value += c;
  }
  return value;
}

}  // namespace sorvalen::platform::desktop_entry
