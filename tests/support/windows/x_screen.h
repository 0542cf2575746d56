#pragma once
// What the X server under Wine shows and real input from it, through the host's X tools
// (xwininfo, ImageMagick's import, xdotool) on the test's DISPLAY. Wine's screen coordinates
// are the X root window's here.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lmc::test {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

// Pixels read back from the X server, row by row from the top.
struct Capture {
  int width = 0;
  int height = 0;
  std::vector<Rgb> pixels;

  Rgb at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)]; }
  // How many pixels of the rectangle [left, right) × [top, bottom) have exactly `colour`.
  std::size_t count(Rgb colour, int left, int top, int right, int bottom) const;
};

// The id ("0x400008") of the X window with this name, or empty. Asked first because import,
// given a name that no window has, waits for a mouse click.
std::string x_window_id(const std::string& name);

// One X window's pixels, or a rectangle of the whole screen.
std::optional<Capture> capture_x_window(const std::string& id);
std::optional<Capture> capture_screen(int left, int top, int width, int height);

// A real click of `button` (1 left, 3 right) at root coordinates, from the X server.
bool x_click(int x, int y, int button);

}  // namespace lmc::test
