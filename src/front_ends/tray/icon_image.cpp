#include "front_ends/tray/icon_image.h"

#include <cstdint>

namespace lmc {

namespace {

struct Colour {
  std::uint8_t r, g, b, a;
};

constexpr Colour kGreen{76, 175, 80, 255};
constexpr Colour kGrey{158, 158, 158, 255};
constexpr Colour kWhite{255, 255, 255, 255};

// The disc: a pixel belongs to it when its centre lies inside the circle inscribed in the
// square (4, 4)–(60, 60).
constexpr double kCentre = 32.0;
constexpr double kRadius = 28.0;

// The "L": a stem and a foot, each 6 pixels thick (half-open pixel ranges).
struct Rect {
  int x0, y0, x1, y1;
};
constexpr Rect kStrokes[] = {
    {20, 16, 26, 48},  // stem
    {20, 42, 44, 48},  // foot
};

void put(gui::RgbaImage& image, int x, int y, Colour c) {
  const auto i = (static_cast<std::size_t>(y) * ICON_SIZE + static_cast<std::size_t>(x)) * 4;
  image.pixels[i] = c.r;
  image.pixels[i + 1] = c.g;
  image.pixels[i + 2] = c.b;
  image.pixels[i + 3] = c.a;
}

}  // namespace

gui::RgbaImage create_icon_image(bool connected) {
  gui::RgbaImage image;
  image.width = ICON_SIZE;
  image.height = ICON_SIZE;
  image.pixels.assign(static_cast<std::size_t>(ICON_SIZE) * ICON_SIZE * 4, 0);
  const Colour disc = connected ? kGreen : kGrey;
  for (int y = 0; y < ICON_SIZE; ++y) {
    for (int x = 0; x < ICON_SIZE; ++x) {
      const double dx = x + 0.5 - kCentre;
      const double dy = y + 0.5 - kCentre;
      if (dx * dx + dy * dy <= kRadius * kRadius) put(image, x, y, disc);
    }
  }
  for (const Rect& r : kStrokes) {
    for (int y = r.y0; y < r.y1; ++y) {
      for (int x = r.x0; x < r.x1; ++x) put(image, x, y, kWhite);
    }
  }
  return image;
}

}  // namespace lmc
