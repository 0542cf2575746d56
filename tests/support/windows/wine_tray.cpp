#include "support/windows/wine_tray.h"

#include <algorithm>
#include <map>
#include <thread>

#include "support/windows/background_process.h"
#include "support/windows/window_reader.h"

namespace lmc::test {

using namespace std::chrono_literals;

bool WineTray::hold_desktop() {
  ::GetDesktopWindow();  // under Wine, starts the desktop process when none runs
  return eventually([] { return ::FindWindowW(L"Shell_TrayWnd", nullptr) != nullptr; }, 10s);
}

std::optional<WineTray> WineTray::find() {
  WineTray t;
  t.hwnd_ = ::FindWindowW(nullptr, L"Wine System Tray");
  if (t.hwnd_ == nullptr || !::IsWindowVisible(t.hwnd_)) return std::nullopt;
  ::GetWindowRect(t.hwnd_, &t.window_);
  RECT client{};
  ::GetClientRect(t.hwnd_, &client);
  ::ClientToScreen(t.hwnd_, &t.client_);
  t.size_ = {client.right, client.bottom};
  t.x_id_ = x_window_id("Wine System Tray");
  // Win32 and the X server must both know the window, as the captures go by the X id.
  if (t.x_id_.empty()) return std::nullopt;
  return t;
}

std::optional<Capture> WineTray::icons() const { return capture_x_window(x_id_); }

std::vector<long> WineTray::count(std::initializer_list<Rgb> colours) const {
  const auto shot = icons();
  if (!shot) return {};
  // Only the client area: the caption that Wine draws itself has greys of its own.
  const int left = client_.x - window_.left, top = client_.y - window_.top;
  std::vector<long> out;
  // The capture starts at the window's corner, so a window at (100, 100) with its client area at
  // (104, 126) is counted from column 4, row 26.
  for (const Rgb c : colours) out.push_back(static_cast<long>(shot->count(c, left, top, left + size_.cx, top + size_.cy)));
  return out;
}

bool WineTray::click_icon(Rgb colour, int button) const {
  const auto shot = icons();
  if (!shot) return false;
  const int left = client_.x - window_.left, top = client_.y - window_.top;
  long sx = 0, sy = 0, n = 0;
  // Capture::at checks no bounds, and the window may have changed size since find, so the loops
  // also stop at the capture's edges.
  for (int y = top; y < std::min<int>(top + size_.cy, shot->height); ++y)
    for (int x = left; x < std::min<int>(left + size_.cx, shot->width); ++x)
      if (shot->at(x, y) == colour) sx += x, sy += y, ++n;
  if (n == 0) return false;
  // The click goes to the mean position of the matching pixels: one full row over columns 10 to 25
  // sums to 280, and 280 / 16 gives column 17.
  return x_click(window_.left + static_cast<int>(sx / n), window_.top + static_cast<int>(sy / n), button);
}

std::optional<PopupMenu> PopupMenu::wait(DWORD pid, std::chrono::milliseconds limit) {
  PopupMenu m;
  if (!eventually([&] { return (m.hwnd_ = find_visible_class(L"#32768", pid)) != nullptr; }, limit)) return std::nullopt;
  // Read until two captures agree: the first may come before the items are drawn.
  std::vector<MenuItemView> before;
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (!m.read()) return std::nullopt;
    // An empty reading never counts as agreement, so a popup that has no items drawn yet is read
    // again.
    if (!m.items_.empty() && m.items_.size() == before.size() &&
        std::equal(before.begin(), before.end(), m.items_.begin(),
                   [](const auto& a, const auto& b) { return a.top == b.top && a.enabled == b.enabled; })) {
      return m;
    }
    before = m.items_;
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

bool PopupMenu::read() {
  if (!::GetWindowRect(hwnd_, &rect_)) return false;
  const int width = rect_.right - rect_.left, height = rect_.bottom - rect_.top;
  const auto shot = capture_screen(rect_.left, rect_.top, width, height);
  if (!shot || shot->width != width || shot->height != height) return false;
  // The menu's background is its most common colour; its frame, a few pixels at each edge, is
  // left out.
  std::map<std::uint32_t, int> histogram;
  const auto key = [](Rgb c) { return (std::uint32_t(c.r) << 16) | (std::uint32_t(c.g) << 8) | c.b; };
  for (const auto& p : shot->pixels) ++histogram[key(p)];
  const auto background = std::max_element(histogram.begin(), histogram.end(),
                                            [](const auto& a, const auto& b) { return a.second < b.second; })->first;
  const int inset = 4, inner = width - 2 * inset;
  items_.clear();
  separators_after_.clear();
  const auto row_ink = [&](int y, bool& dark) {
    int ink = 0;
    dark = false;
    for (int x = inset; x < width - inset; ++x) {
      const Rgb c = shot->at(x, y);
      if (key(c) == background) continue;
      ++ink;
      dark = dark || std::max({c.r, c.g, c.b}) < 64;
    }
    return ink;
  };
  const auto across = [&](int ink) { return ink * 10 > inner * 7; };
  bool in_text = false;
  for (int y = inset; y < height - inset; ++y) {
    bool dark = false;
    const int ink = row_ink(y, dark);
    if (across(ink)) {
      // A line across the menu is a separator; a band across it as tall as a line of text is
      // an item drawn highlighted, should the pointer still be over it.
      int end = y;
      bool ignored = false;
      while (end + 1 < height - inset && across(row_ink(end + 1, ignored))) ++end;
      if (end - y + 1 > 4) {
        // Enabled, its text is drawn in the highlight's light text colour alone; disabled, in a
        // neutral grey (over a light etching).
        bool light_text = false;
        bool grey_text = false;
        for (int row = y; row <= end; ++row)
          for (int x = inset; x < width - inset; ++x) {
            const Rgb c = shot->at(x, row);
            light_text = light_text || std::min({c.r, c.g, c.b}) >= 224;
            const bool neutral = std::max({c.r, c.g, c.b}) - std::min({c.r, c.g, c.b}) < 16;
            grey_text = grey_text || (neutral && c.r >= 96 && c.r <= 192);
          }
        items_.push_back({y, end, light_text && !grey_text});
        in_text = false;
        y = end;
        continue;
      }
      in_text = false;
      if (separators_after_.empty() || separators_after_.back() != static_cast<int>(items_.size()) - 1)
        separators_after_.push_back(static_cast<int>(items_.size()) - 1);
      y = end;
      continue;
    }
    if (ink == 0) {
      in_text = false;
      continue;
    }
    if (!in_text) items_.push_back({y, y, false});
    in_text = true;
    items_.back().bottom = y;
    items_.back().enabled = items_.back().enabled || dark;
  }
  return true;
}

bool PopupMenu::choose(std::size_t index) const {
  if (index >= items_.size()) return false;
  const int x = rect_.left + (rect_.right - rect_.left) / 2;
  // Item rows count from the popup's top: a popup at 300 with a band from 10 to 20 is clicked at
  // 315.
  const int y = rect_.top + (items_[index].top + items_[index].bottom) / 2;
  return x_click(x, y, 1) && wait_until_gone(hwnd_, 5s);
}

}  // namespace lmc::test
