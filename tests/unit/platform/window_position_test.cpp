#include "platform/window_position.h"

#include <gtest/gtest.h>

#include <climits>
#include <ostream>
#include <string>
#include <vector>

namespace sorvalen::platform {
namespace {

struct Point {
  int x;
  int y;
  bool operator==(const Point&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Point& p) { return out << "(" << p.x << ", " << p.y << ")"; }

// One 1920x1080 monitor at the origin whose work area loses a 32 px panel at
// the top, and a 1280x1024 one to its right.
const Monitor kLeft{{0, 0, 1920, 1080}, {0, 32, 1920, 1048}};
const Monitor kRight{{1920, 0, 1280, 1024}, {1920, 0, 1280, 1024}};

// The main window comes back where it was saved only where some monitor
// shows its title strip, to take hold of; anywhere else (a monitor unplugged,
// a damaged state file, the strip dragged past an edge) it is centred in the
// primary monitor's work area.
TEST(WindowPosition, SavedWhereAMonitorShowsItsTitleStripElseCentredOnThePrimary) {
  struct Case {
    std::string name;
    Rect saved;
    std::vector<Monitor> monitors;
    std::size_t primary;
    Point want;
  } cases[] = {
      {"inside", {100, 80, 1100, 720}, {kLeft}, 0, {100, 80}},
      {"one pixel on the bottom-right corner", {1919, 1079, 1100, 720}, {kLeft}, 0, {410, 196}},
      {"the strip's grab width on the right edge", {1820, 80, 1100, 720}, {kLeft}, 0, {1820, 80}},
      {"a pixel less of it", {1821, 80, 1100, 720}, {kLeft}, 0, {410, 196}},
      {"the strip's grab width on the left edge", {-1000, 80, 1100, 720}, {kLeft}, 0, {-1000, 80}},
      {"a pixel less of it on the left", {-1001, 80, 1100, 720}, {kLeft}, 0, {410, 196}},
      {"the strip at the very top", {100, 0, 1100, 720}, {kLeft}, 0, {100, 0}},
      {"the strip a pixel above the top", {100, -1, 1100, 720}, {kLeft}, 0, {410, 196}},
      {"the strip just on at the bottom", {100, 1040, 1100, 720}, {kLeft}, 0, {100, 1040}},
      {"the strip a pixel past the bottom", {100, 1041, 1100, 720}, {kLeft}, 0, {410, 196}},
      {"a narrow window wholly on the edge", {1860, 80, 60, 720}, {kLeft}, 0, {1860, 80}},
      {"a narrow window a pixel off it", {1861, 80, 60, 720}, {kLeft}, 0, {930, 196}},
      {"the strip across two monitors", {1870, 80, 1100, 720}, {kLeft, kRight}, 0, {1870, 80}},
      {"below the second, shorter monitor", {2000, 1000, 1100, 720}, {kLeft, kRight}, 0, {410, 196}},
      {"far off every monitor", {-4005, 2995, 1100, 720}, {kLeft}, 0, {410, 196}},
      {"touching the right edge only", {1920, 80, 1100, 720}, {kLeft}, 0, {410, 196}},
      {"touching the bottom edge only", {100, 1080, 1100, 720}, {kLeft}, 0, {410, 196}},
      {"on the second monitor", {2000, 100, 1100, 720}, {kLeft, kRight}, 0, {2000, 100}},
      {"the second monitor unplugged", {2000, 100, 1100, 720}, {kLeft}, 0, {410, 196}},
      {"centred on the primary", {-4005, 2995, 1100, 720}, {kLeft, kRight}, 1, {2010, 152}},
      {"a primary that is not there", {-4005, 2995, 1100, 720}, {kLeft, kRight}, 7, {410, 196}},
      {"larger than the work area", {5000, 5000, 2000, 1100}, {kLeft}, 0, {0, 32}},
      {"corners near the int limits", {INT_MAX - 10, INT_MIN + 10, 1100, 720}, {kLeft}, 0, {410, 196}},
      {"no monitor known", {-4005, 2995, 1100, 720}, {}, 0, {-4005, 2995}},
  };
  for (const Case& c : cases) {
    const Rect placed = restored_position(c.saved, c.monitors, c.primary);
    EXPECT_EQ((Point{placed.x, placed.y}), c.want) << c.name;
    EXPECT_EQ(placed.width, c.saved.width) << c.name;
    EXPECT_EQ(placed.height, c.saved.height) << c.name;
  }
}

}  // namespace
}  // namespace sorvalen::platform
