/*
 * Decides whether a saved window rectangle can still be reached on the given monitors and, if not,
 * computes a centred replacement; restored_position runs title_strip_on over the monitors and
 * moves the window only when none of them passes.
 */
#include "platform/window_position.h"

#include <algorithm>
#include <cstdint>

namespace sorvalen::platform {

bool overlaps(const Rect& a, const Rect& b) {
  // In 64 bits: a damaged state file may hold corners near the int limits.
  const auto right = [](const Rect& r) { return std::int64_t{r.x} + r.width; };
  const auto bottom = [](const Rect& r) { return std::int64_t{r.y} + r.height; };
  if (a.width <= 0 || a.height <= 0 || b.width <= 0 || b.height <= 0) return false;
  return a.x < right(b) && b.x < right(a) && a.y < bottom(b) && b.y < bottom(a);
}

bool title_strip_on(const Rect& window, const Rect& monitor) {
  if (window.width <= 0 || window.height <= 0 || monitor.width <= 0 || monitor.height <= 0) return false;
  // In 64 bits, as above.
  const std::int64_t top = window.y, bottom = top + std::min(window.height, kTitleStripHeight);
  if (top < monitor.y || bottom > std::int64_t{monitor.y} + monitor.height) return false;
  const std::int64_t left = std::max<std::int64_t>(window.x, monitor.x);
  const std::int64_t right =
      std::min(std::int64_t{window.x} + window.width, std::int64_t{monitor.x} + monitor.width);
  // For an 800 pixel window at x 1850 on a monitor spanning 0 to 1920, 70 pixels show, fewer than
  // 100, so the strip counts as out of reach.
  return right - left >= std::min(window.width, kTitleGrabWidth);
}

Rect restored_position(const Rect& saved, const std::vector<Monitor>& monitors, std::size_t primary) {
  if (monitors.empty()) return saved;
  for (const Monitor& m : monitors) {
    if (title_strip_on(saved, m.geometry)) return saved;
  }
  const Rect& area = monitors[primary < monitors.size() ? primary : 0].workarea;
  Rect centred = saved;
  // The max keeps a window wider than the area at its left edge; 800 in 1920 gives an offset of
  // 560.
  centred.x = area.x + std::max(0, (area.width - saved.width) / 2);
  centred.y = area.y + std::max(0, (area.height - saved.height) / 2);
  return centred;
}

}  // namespace sorvalen::platform
