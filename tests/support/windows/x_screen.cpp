/*
 * Runs the host's X tools as commands and reads back what they leave: a window id from printed
 * text, pixels from a temporary PPM file. Both kinds of capture go through import_to_ppm and
 * parse_ppm, and a failed command or unreadable picture gives nullopt. A click reports only
 * whether its command succeeded.
 */
#include "support/windows/x_screen.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/windows/windows_api.h"
#include "support/windows/host_commands.h"

namespace lmc::test {

namespace fs = std::filesystem;

namespace {

// A binary PPM (P6, maxval 255) as ImageMagick writes it with -depth 8.
std::optional<Capture> parse_ppm(const std::string& data) {
  std::istringstream in(data);
  std::string magic;
  int width = 0, height = 0, maxval = 0;
  in >> magic >> width >> height >> maxval;
  if (magic != "P6" || width <= 0 || height <= 0 || maxval != 255) return std::nullopt;
  in.get();  // the one white-space byte before the pixels
  Capture c;
  c.width = width;
  c.height = height;
  c.pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  for (auto& p : c.pixels) {
    char rgb[3];
    // Pixel data that ends early refuses the whole picture, so a Capture always holds width ×
    // height pixels.
    if (!in.read(rgb, 3)) return std::nullopt;
    p = {static_cast<std::uint8_t>(rgb[0]), static_cast<std::uint8_t>(rgb[1]), static_cast<std::uint8_t>(rgb[2])};
  }
  return c;
}

std::optional<Capture> import_to_ppm(const std::string& import_args) {
  static std::atomic<unsigned> counter{0};
  // The process id and the counter keep captures by parallel processes and threads in separate
  // files.
  const std::string name = "lmc-capture-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(counter++) + ".ppm";
  const fs::path file = fs::path(L"Z:\\tmp") / name;
  // The host writes to /tmp and this process reads the same file as Z:\tmp. The timeout ends an
  // import that hangs, and its non-zero exit code then means no capture.
  const auto r = run_host("timeout 10 import " + import_args + " -depth 8 ppm:/tmp/" + name);
  std::optional<Capture> c;
  if (r.finished && r.exit_code == 0) {
    // Text mode on Windows would change CR LF pairs among the pixels and stop at a 0x1A byte. The
    // block also closes the file before it is removed, as Windows may refuse to delete an open
    // one.
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    c = parse_ppm(s.str());
  }
  std::error_code ec;
  fs::remove(file, ec);
  return c;
}

}  // namespace

std::size_t Capture::count(Rgb colour, int left, int top, int right, int bottom) const {
  std::size_t n = 0;
  // The rectangle is cut to the picture because at() checks no bounds; one wholly outside counts
  // 0.
  for (int y = std::max(top, 0); y < std::min(bottom, height); ++y)
    for (int x = std::max(left, 0); x < std::min(right, width); ++x)
      if (at(x, y) == colour) ++n;
  return n;
}

std::string x_window_id(const std::string& name) {
  const auto r = run_host("xwininfo -name " + shell_quote(name));
  const auto at = r.out.find("Window id: ");
  if (!r.finished || r.exit_code != 0 || at == std::string::npos) return {};
  // 11 is the length of "Window id: "; the id runs from there to the next space.
  const auto start = at + 11;
  return r.out.substr(start, r.out.find(' ', start) - start);
}

std::optional<Capture> capture_x_window(const std::string& id) {
  if (id.empty()) return std::nullopt;
  return import_to_ppm("-window " + id);
}

std::optional<Capture> capture_screen(int left, int top, int width, int height) {
  return import_to_ppm("-window root -crop " + std::to_string(width) + "x" + std::to_string(height) + "+" +
                       std::to_string(left) + "+" + std::to_string(top) + " +repage");
}

bool x_click(int x, int y, int button) {
  const auto r = run_host("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " sleep 0.1 click " +
                          std::to_string(button));
  return r.finished && r.exit_code == 0;
}

}  // namespace lmc::test
