// Opens web addresses and folders with the user's default handlers.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"

namespace sorvalen::platform {

class Opener {
 public:
  virtual ~Opener() = default;
  // Opens the address (http, https, mailto, tel or file) with its default handler.
  // Any thread.
  [[nodiscard]] virtual Status open_uri(std::string_view uri) = 0;
};

// The system's opener (Linux: the desktop's default application for the scheme,
// started with an argument vector, never through a shell).
std::unique_ptr<Opener> make_system_opener();

}  // namespace sorvalen::platform
