#pragma once
// The fonts of the configuration window: the system's UI face ("Segoe UI" where installed)
// at the UI font's own size, and the title, status and note sizes in points.
#include "front_ends/win32/windows_headers.h"

namespace lmc::gui::win32 {

class WindowFonts {
 public:
  WindowFonts();
  ~WindowFonts();
  WindowFonts(const WindowFonts&) = delete;
  WindowFonts& operator=(const WindowFonts&) = delete;

  HFONT ui() const { return ui_; }
  HFONT title() const { return title_; }    // 14 pt bold
  HFONT status() const { return status_; }  // 10 pt
  HFONT note() const { return note_; }      // 9 pt

 private:
  HFONT ui_ = nullptr;
  HFONT title_ = nullptr;
  HFONT status_ = nullptr;
  HFONT note_ = nullptr;
};

// The height of one line of `font` (ascent, descent and internal leading), in pixels.
int line_height(HFONT font);

}  // namespace lmc::gui::win32
