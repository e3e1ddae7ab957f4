#include "app/window_icon.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace sorvalen::app {
namespace {

std::string pixel_at(std::size_t col, std::size_t row) {
  const std::string& icon = default_window_icon();
  char hex[9];
  const auto* p = reinterpret_cast<const std::uint8_t*>(&icon[(row * kWindowIconSide + col) * 4]);
  std::snprintf(hex, sizeof hex, "%02X%02X%02X%02X", p[0], p[1], p[2], p[3]);
  return hex;
}

// 32 x 32 RGBA: a round mark on a transparent ground, brown rim, green rings,
// cream centre and dark seeds between them.
TEST(WindowIconTest, RoundMarkOnATransparentGround) {
  ASSERT_EQ(default_window_icon().size(), 4096u);
  for (auto [col, row] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}, {2, 2}}) {
    EXPECT_EQ(pixel_at(col, row).substr(6), "00") << col << "," << row;
  }
  EXPECT_EQ(pixel_at(16, 16), "F4F1DAFF");  // centre
  EXPECT_EQ(pixel_at(16, 1), "7A5638FF");   // rim, top
  EXPECT_EQ(pixel_at(1, 16), "7A5638FF");   // rim, left
  EXPECT_EQ(pixel_at(16, 4), "93BF38FF");   // outer green
  int seeds = 0, opaque = 0;
  for (std::size_t i = 0; i < 4096; i += 4) {
    const std::string& icon = default_window_icon();
    const auto red = static_cast<std::uint8_t>(icon[i]), alpha = static_cast<std::uint8_t>(icon[i + 3]);
    if (red < 0x60 && alpha == 0xFF) ++seeds;  // seed colour #2A2118, or mostly seed
    if (static_cast<std::uint8_t>(icon[i + 3]) == 0xFF) ++opaque;
  }
  EXPECT_GE(seeds, 10);  // one at least for each seed
  EXPECT_GT(opaque, 650);  // most of the disc (π·15.5² ≈ 755 pixels)
  EXPECT_EQ(&default_window_icon(), &default_window_icon());  // drawn once
}

}  // namespace
}  // namespace sorvalen::app
