// An icon as raw pixels, as the application hands it to the shell's windows
// and to the tray: the platform layer draws none of its own.
#pragma once

#include <cstddef>
#include <string>

namespace sorvalen::platform {

// side x side, 4 bytes per pixel (R, G, B, A; not premultiplied), rows top to
// bottom. Empty (side 0) means no icon.
struct WindowIcon {
  int side = 0;
  std::string rgba;

  // Whether the pixels fill the square exactly.
  [[nodiscard]] bool complete() const {
    return side > 0 && rgba.size() == static_cast<std::size_t>(side) * static_cast<std::size_t>(side) * 4;
  }
};

}  // namespace sorvalen::platform
