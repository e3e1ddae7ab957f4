// Where the main window comes back: its saved position, unless that would
// leave its title strip (the top of the window, its only drag area) off every
// monitor (a monitor unplugged since, a damaged state file, a window dragged
// up past the screen's top), in which case it is centred on the primary
// monitor.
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

// The height of the page's title strip at the window's top, and how much of
// its width must show on a monitor for a pointer to take hold of it.
inline constexpr int kTitleStripHeight = 40;
inline constexpr int kTitleGrabWidth = 100;

// True when the two rectangles share at least one pixel.
bool overlaps(const Rect& a, const Rect& b);

// True when the title strip of a window at `window` can be taken hold of on
// `monitor`: the strip's whole height lies on it, and kTitleGrabWidth of its
// width (all of it, for a narrower window).
bool title_strip_on(const Rect& window, const Rect& monitor);

// Where a window saved at `saved` is put back: `saved` itself when its title
// strip is on some monitor (title_strip_on); otherwise a rectangle of the same size centred in
// the work area of `monitors[primary]` (the first monitor when `primary` is
// out of range), its top-left corner kept inside that work area when the
// window is the larger. No monitors known: `saved`.
Rect restored_position(const Rect& saved, const std::vector<Monitor>& monitors, std::size_t primary);

}  // namespace sorvalen::platform
