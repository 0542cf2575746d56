// The tray icon's picture, pixel by pixel.
#include <gtest/gtest.h>

#include <array>

#include "front_ends/tray/icon_image.h"

namespace lmc {
namespace {

using Pixel = std::array<std::uint8_t, 4>;
// Both tests draw the icon with create_icon_image and compare whole RGBA values, so a blended edge
// colour would not pass at a sampled point. The first samples points on both sides of the shapes'
// edges in both connection states. The second scans the entire connected image, which finds stray
// or missing white between those points.
constexpr Pixel kClear{0, 0, 0, 0};
constexpr Pixel kWhite{255, 255, 255, 255};
constexpr Pixel kGreen{76, 175, 80, 255};
constexpr Pixel kGrey{158, 158, 158, 255};

TEST(IconImage, DiscColourFollowsTheConnectionAndEverythingElseIsFixed) {
  for (const bool connected : {false, true}) {
    const auto image = create_icon_image(connected);
    ASSERT_EQ(image.width, 64);
    ASSERT_EQ(image.height, 64);
    ASSERT_EQ(image.pixels.size(), 64u * 64u * 4u);
    // The disc is the one expectation that depends on the connection.
    const Pixel disc = connected ? kGreen : kGrey;
    struct Case {
      const char* where;
      int x, y;
      Pixel expected;
    };
    // Neighbouring points pin the edges: columns 3 and 60 are clear while 4 and 59 are disc, so
    // the disc is 56 pixels wide. Its radius is 28, and (8, 8) lies about 33 from the centre,
    // hence clear.
    const Case cases[] = {
        {"top-left corner", 0, 0, kClear},
        {"top-right corner", 63, 0, kClear},
        {"bottom-left corner", 0, 63, kClear},
        {"bottom-right corner", 63, 63, kClear},
        {"inside the square, outside the disc", 8, 8, kClear},
        {"the 4-pixel margin, left", 3, 32, kClear},
        {"the 4-pixel margin, right", 60, 32, kClear},
        {"the 4-pixel margin, top", 32, 3, kClear},
        {"the disc's left edge", 4, 32, disc},
        {"the disc's right edge", 59, 32, disc},
        {"the disc's top edge", 32, 4, disc},
        {"centre", 32, 32, disc},
        {"right of the stem", 26, 30, disc},
        {"above the stem", 22, 15, disc},
        {"below the foot", 30, 48, disc},
        {"right of the foot", 44, 45, disc},
        {"the stem, top-left", 20, 16, kWhite},
        {"the stem, its sixth column", 25, 30, kWhite},
        {"the foot, bottom-right", 43, 47, kWhite},
        {"the foot, its first row", 35, 42, kWhite},
    };
    for (const Case& c : cases) {
      EXPECT_EQ(image.at(c.x, c.y), c.expected) << c.where << " (" << c.x << "," << c.y << "), connected " << connected;
    }
  }
}

TEST(IconImage, TheMonogramIsWhiteStrokesWithinItsBox) {
  const auto image = create_icon_image(true);
  // Counted as well as located, since an image with no white at all would pass the box check; the
  // expected total is 192 + 144 - 36 = 300.
  int white = 0;
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) {
      if (image.at(x, y) != kWhite) continue;
      ++white;
      EXPECT_TRUE(x >= 20 && x <= 44 && y >= 16 && y <= 48) << "white outside the monogram's box at " << x << "," << y;
    }
  }
  // The stem (6 × 32) and the foot (24 × 6) overlap in a 6 × 6 corner.
  EXPECT_EQ(white, 6 * 32 + 24 * 6 - 6 * 6);
}

}  // namespace
}  // namespace lmc
