/*
 * Draws the icon from geometry instead of loading an image. The first call of
 * default_window_icon() runs draw(), which takes 16 samples in each pixel and asks colour_at() for
 * the colour of each. The mean of the covered samples gives the pixel's colour and their number
 * its opacity.
 */
#include "app/window_icon.h"

#include <array>
#include <cmath>
#include <cstdint>

namespace sorvalen::app {
namespace {

struct Rgb {
  std::uint8_t r, g, b;
};

constexpr Rgb kRim{0x7A, 0x56, 0x38};
constexpr Rgb kOuterEdge{0x8D, 0xA5, 0x38};
constexpr Rgb kOuterGreen{0x93, 0xBF, 0x38};
constexpr Rgb kInnerGreen{0xA5, 0xCD, 0x49};
constexpr Rgb kInnerEdge{0x97, 0xC2, 0x3D};
constexpr Rgb kCentre{0xF4, 0xF1, 0xDA};
constexpr Rgb kSeed{0x2A, 0x21, 0x18};

constexpr double kPi = 3.14159265358979323846;
constexpr int kSeeds = 10;
constexpr int kSamples = 4;  // per pixel side: edges are smoothed by coverage

// The colour at a point, in pixels from the centre; nothing outside the mark.
const Rgb* colour_at(double x, double y) {
  const double r = std::hypot(x, y);
  if (r > 15.5) return nullptr;
  // The seeds: small ellipses pointing outwards on a ring inside the light green.
  for (int i = 0; i < kSeeds; ++i) {
    const double angle = 2 * kPi * i / kSeeds;
    const double cx = 7.4 * std::cos(angle), cy = 7.4 * std::sin(angle);
    // Turns the point into the seed's own axes: `along` points outwards, `across` is at right
    // angles to it. With half-lengths 1.8 and 1.0, a seed reaches from radius 5.6 to 9.2, within
    // the light green.
    const double along = (x - cx) * std::cos(angle) + (y - cy) * std::sin(angle);
    const double across = -(x - cx) * std::sin(angle) + (y - cy) * std::cos(angle);
    if ((along * along) / (1.8 * 1.8) + (across * across) / (1.0 * 1.0) <= 1.0) return &kSeed;
  }
  // The seeds are tested before the rings, or the light green would hide them. From the outside
  // in, each test needs only a lower bound: radius 12 stops at kOuterGreen.
  if (r > 14.0) return &kRim;
  if (r > 13.0) return &kOuterEdge;
  if (r > 10.0) return &kOuterGreen;
  if (r > 5.5) return &kInnerGreen;
  if (r > 4.5) return &kInnerEdge;
  return &kCentre;
}

std::string draw() {
  std::string pixels(kWindowIconSide * kWindowIconSide * 4, '\0');
  const double middle = kWindowIconSide / 2.0;
  for (std::size_t row = 0; row < kWindowIconSide; ++row) {
    for (std::size_t col = 0; col < kWindowIconSide; ++col) {
      std::array<unsigned, 3> sum{};
      unsigned covered = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          const double x = static_cast<double>(col) + (sx + 0.5) / kSamples - middle;
          const double y = static_cast<double>(row) + (sy + 0.5) / kSamples - middle;
          if (const Rgb* c = colour_at(x, y)) {
            sum[0] += c->r;
            sum[1] += c->g;
            sum[2] += c->b;
            ++covered;
          }
        }
      }
      char* px = &pixels[(row * kWindowIconSide + col) * 4];
      if (covered == 0) continue;  // transparent
      // Dividing by the covered samples alone keeps transparent ones from darkening the edge;
      // adding half the divisor rounds. With 8 of 16 covered, alpha is (2040 + 8) / 16 = 128.
      for (int k = 0; k < 3; ++k) px[k] = static_cast<char>((sum[k] + covered / 2) / covered);
      px[3] = static_cast<char>((255 * covered + kSamples * kSamples / 2) / (kSamples * kSamples));
    }
  }
  return pixels;
}

}  // namespace

const std::string& default_window_icon() {
  static const std::string pixels = draw();
  return pixels;
}

}  // namespace sorvalen::app
