/*
 * Derives four GDI fonts from one base description, the system's message font (or the stock GUI
 * font if that query fails), switched to Segoe UI where installed. The first keeps the base size;
 * the others are resized copies. The object owns the handles, so they must not be used after its
 * destruction.
 */
#include "front_ends/win32/window_fonts.h"

#include <cwchar>
#include <initializer_list>

namespace lmc::gui::win32 {

namespace {

bool face_installed(const wchar_t* face) {
  LOGFONTW wanted{};
  wanted.lfCharSet = DEFAULT_CHARSET;
  std::wcsncpy(wanted.lfFaceName, face, LF_FACESIZE - 1);
  bool found = false;
  HDC screen = GetDC(nullptr);
  EnumFontFamiliesExW(
      screen, &wanted,
      [](const LOGFONTW*, const TEXTMETRICW*, DWORD, LPARAM found_flag) -> int {
        *reinterpret_cast<bool*>(found_flag) = true;
        // Zero ends the enumeration: one match settles the question.
        return 0;
      },
      reinterpret_cast<LPARAM>(&found), 0);
  ReleaseDC(nullptr, screen);
  return found;
}

LOGFONTW ui_logfont() {
  NONCLIENTMETRICSW metrics{};
  metrics.cbSize = sizeof metrics;
  LOGFONTW font{};
  if (SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0)) {
    font = metrics.lfMessageFont;
  } else {
    GetObjectW(GetStockObject(DEFAULT_GUI_FONT), sizeof font, &font);
  }
  if (face_installed(L"Segoe UI")) {
    std::wcsncpy(font.lfFaceName, L"Segoe UI", LF_FACESIZE - 1);
    font.lfFaceName[LF_FACESIZE - 1] = L'\0';
  }
  return font;
}

int pixels_of_points(int points) {
  HDC screen = GetDC(nullptr);
  const int dpi = GetDeviceCaps(screen, LOGPIXELSY);
  ReleaseDC(nullptr, screen);
  // At 96 dpi, 14 points give 14 * 96 / 72 = 18.67, rounded to -19.
  return -MulDiv(points, dpi, 72);  // negative: the character height, without the leading
}

HFONT sized(LOGFONTW font, int points, bool bold) {
  font.lfHeight = pixels_of_points(points);
  // Zero lets GDI pick the width that suits the new height instead of keeping the base font's.
  font.lfWidth = 0;
  font.lfWeight = bold ? FW_BOLD : FW_NORMAL;
  return CreateFontIndirectW(&font);
}

}  // namespace

WindowFonts::WindowFonts() {
  const LOGFONTW base = ui_logfont();
  ui_ = CreateFontIndirectW(&base);
  title_ = sized(base, 14, true);
  status_ = sized(base, 10, false);
  note_ = sized(base, 9, false);
}

WindowFonts::~WindowFonts() {
  for (HFONT font : {ui_, title_, status_, note_}) {
    if (font != nullptr) DeleteObject(font);
  }
}

int line_height(HFONT font) {
  HDC screen = GetDC(nullptr);
  HGDIOBJ old = SelectObject(screen, font);
  TEXTMETRICW metrics{};
  GetTextMetricsW(screen, &metrics);
  // The caller's font must be out of the device context before the caller can delete it.
  SelectObject(screen, old);
  ReleaseDC(nullptr, screen);
  return metrics.tmHeight;
}

}  // namespace lmc::gui::win32
