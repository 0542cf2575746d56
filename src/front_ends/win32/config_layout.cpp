#include "front_ends/win32/config_layout.h"

#include <algorithm>
#include <initializer_list>
#include <string>

#include "front_ends/win32/control_ids.h"
#include "front_ends/win32/text.h"
#include "front_ends/win32/window_fonts.h"

namespace lmc::gui::win32 {

namespace {

constexpr int kWindowMargin = 20;
constexpr int kGroupMargin = 10;  // between a frame's line and its content
constexpr int kGroupLine = 2;     // the etched line is two pixels wide
constexpr int kButtonPadding = 12;
constexpr int kButtonMinWidth = 75;
constexpr int kTickGap = 6;  // between a tick box's square and its text

HFONT font_of(HWND control) { return reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0)); }

// The size of the control's text in its font, measured the way the control draws it.
SIZE text_size(HWND control, int wrap_width = 0) {
  const std::wstring text = window_text(control);
  HDC dc = GetDC(control);
  HGDIOBJ old = SelectObject(dc, font_of(control));
  RECT box{0, 0, wrap_width, 0};
  const UINT flags = DT_CALCRECT | DT_NOPREFIX | (wrap_width > 0 ? DT_WORDBREAK : DT_SINGLELINE);
  if (!text.empty()) DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &box, flags);
  SelectObject(dc, old);
  ReleaseDC(control, dc);
  const int one_line = line_height(font_of(control));
  return {box.right - box.left, std::max<LONG>(box.bottom - box.top, one_line)};
}

// A stack of controls, each below the one before, within a left edge and a width. Distances
// are given at 96 DPI and scaled to the window's monitor.
class Column {
 public:
  Column(HWND window, UINT dpi, int left, int top, int width)
      : window_(window), dpi_(dpi), left_(left), width_(width), y_(top) {}

  int bottom() const { return y_; }
  int left() const { return left_; }
  int width() const { return width_; }
  UINT dpi() const { return dpi_; }
  int px(int pixels) const { return scaled(pixels, dpi_); }
  void space(int pixels) { y_ += px(pixels); }
  // Below `bottom` (a frame just closed), then `pixels` more.
  void space_to(int bottom, int pixels) { y_ = bottom + px(pixels); }

  // A label across the whole width; a centred one may hold several lines.
  void label(int id) {
    HWND control = item(id);
    const int height = text_size(control, width_).cy;
    place(control, left_, width_, height);
  }
  // A label that is left out while hidden, with the distance above it.
  void label_if_shown(int id, int space_above) {
    if ((GetWindowLongW(item(id), GWL_STYLE) & WS_VISIBLE) == 0) return;
    space(space_above);
    label(id);
  }
  void entry(int id) {
    HWND control = item(id);
    const int height = line_height(font_of(control)) + 2 * GetSystemMetricsForDpi(SM_CYEDGE, dpi_) + px(4);
    place(control, left_, width_, height);
  }
  void tick_box(int id) {
    HWND control = item(id);
    const SIZE text = text_size(control);
    const int square = GetSystemMetricsForDpi(SM_CXMENUCHECK, dpi_);
    const int width = std::min(width_, square + px(kTickGap) + static_cast<int>(text.cx) + px(2));
    place(control, left_, width, std::max<int>(text.cy, square) + px(4));
  }
  // Buttons in one row: `at_left` from the left edge with `gap` between them, `at_right`
  // against the right edge.
  void button_row(std::initializer_list<int> at_left, int gap, std::initializer_list<int> at_right = {}) {
    int height = 0;
    for (int id : at_left) height = std::max<int>(height, button_size(item(id)).cy);
    for (int id : at_right) height = std::max<int>(height, button_size(item(id)).cy);
    int x = left_;
    for (int id : at_left) {
      const SIZE size = button_size(item(id));
      move(item(id), x, y_, size.cx, height);
      x += size.cx + px(gap);
    }
    int right = left_ + width_;
    for (int id : at_right) {
      const SIZE size = button_size(item(id));
      right -= size.cx;
      move(item(id), right, y_, size.cx, height);
    }
    y_ += height;
  }

 protected:
  HWND item(int id) const { return GetDlgItem(window_, id); }
  static void move(HWND control, int x, int y, int width, int height) {
    SetWindowPos(control, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
  }
  void place(HWND control, int x, int width, int height) {
    move(control, x, y_, width, height);
    y_ += height;
  }
  SIZE button_size(HWND control) const {
    const SIZE text = text_size(control);
    return {std::max<LONG>(text.cx + 2 * px(kButtonPadding), px(kButtonMinWidth)), text.cy + px(10)};
  }

  HWND window_;
  UINT dpi_;
  int left_;
  int width_;
  int y_;
};

// A labelled frame across the column's width: its content starts below the caption and
// inside the frame's line by the inner margin.
class Group : public Column {
 public:
  Group(HWND window, int id, const Column& outer)
      : Column(window, outer.dpi(), outer.left() + outer.px(kGroupLine + kGroupMargin),
               outer.bottom() + line_height(font_of(GetDlgItem(window, id))) + outer.px(kGroupMargin),
               outer.width() - 2 * outer.px(kGroupLine + kGroupMargin)),
        frame_(GetDlgItem(window, id)),
        frame_left_(outer.left()),
        frame_top_(outer.bottom()),
        frame_width_(outer.width()) {}

  // Draws the frame around what was stacked in it; returns the frame's bottom.
  int close() {
    const int bottom = y_ + px(kGroupMargin + kGroupLine);
    move(frame_, frame_left_, frame_top_, frame_width_, bottom - frame_top_);
    return bottom;
  }

 private:
  HWND frame_;
  int frame_left_;
  int frame_top_;
  int frame_width_;
};

}  // namespace

void lay_out_config_window(HWND window) {
  RECT client{};
  GetClientRect(window, &client);
  const UINT dpi = dpi_of(window);
  const int margin = scaled(kWindowMargin, dpi);
  Column main(window, dpi, margin, margin, std::max<int>(0, client.right - 2 * margin));

  main.label(kTitleLabel);
  main.space(5);
  main.label(kSubtitleLabel);
  main.space(20);

  Group status(window, kStatusFrame, main);
  status.label(kStatusLabel);
  status.space(5);
  status.label(kConfigStatusLabel);
  status.label_if_shown(kServiceStatusLabel, 5);
  main.space_to(status.close(), 15);

  Group config(window, kConfigurationFrame, main);
  config.label(kTokenLabel);
  config.space(2);
  config.entry(kTokenEntry);
  config.space(10);
  config.tick_box(kShowToken);
  config.space(10);
  config.label(kServerLabel);
  config.space(2);
  config.entry(kServerEntry);
  // The frame's 15 below and the button row's 10 above add up.
  main.space_to(config.close(), 15 + 10);

  // The save button's 5 to its right and the test button's 5 on each side.
  main.button_row({kSaveButton, kTestButton}, 5 + 5);
  main.space(15);

  Group startup(window, kStartupFrame, main);
  startup.tick_box(kAutostartBox);
  startup.space(5);
  startup.label(kStartupNote);
  main.space_to(startup.close(), 15);

  Group control(window, kControlFrame, main);
  control.button_row({kLaunchButton}, 5, {kRefreshButton});
  control.space(10);
  control.label(kControlNote);
  main.space_to(control.close(), 15);

  // Right below the frames, however tall the window: the room left is below it.
  main.label(kHelpLabel);
}

}  // namespace lmc::gui::win32
