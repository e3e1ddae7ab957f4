// Where the main window comes back: its saved position, unless that would
// leave it on no screen at all (a monitor unplugged since, a damaged state
// file), in which case it is centred on the primary monitor.
//
// Coordinates are the desktop's (GDK's application pixels, the origin at the
// top left of the whole screen); a window's rectangle is its frame's. Pure
// functions; any thread.
#pragma once

#include <cstddef>
#include <vector>

namespace sorvalen::platform {

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

struct Monitor {
  Rect geometry;  // the whole monitor
  Rect workarea;  // without the desktop's panels and docks
};

// True when the two rectangles share at least one pixel.
bool overlaps(const Rect& a, const Rect& b);

// Where a window saved at `saved` is put back: `saved` itself when it
// overlaps some monitor; otherwise a rectangle of the same size centred in
// the work area of `monitors[primary]` (the first monitor when `primary` is
// out of range), its top-left corner kept inside that work area when the
// window is the larger. No monitors known: `saved`.
Rect restored_position(const Rect& saved, const std::vector<Monitor>& monitors, std::size_t primary);

}  // namespace sorvalen::platform
