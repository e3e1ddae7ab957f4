// The application's default window icon: the application mark (a round fruit
// cut open: brown rim, green rings, cream centre, a ring of dark seeds on a
// transparent background) as 32 x 32 raw RGBA pixels, given to every window.
#pragma once

#include <cstddef>
#include <string>

namespace sorvalen::app {

inline constexpr std::size_t kWindowIconSide = 32;

// 4,096 bytes: rows top to bottom, 4 bytes per pixel (R, G, B, A, 8 bits each,
// not premultiplied). Drawn once on first use. Thread-safe.
const std::string& default_window_icon();

}  // namespace sorvalen::app
