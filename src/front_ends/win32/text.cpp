/*
 * Reads window texts and shortens strings, both counted in UTF-16 units.
 */
#include "front_ends/win32/text.h"

namespace lmc::gui::win32 {

std::wstring window_text(HWND window) {
  const int length = GetWindowTextLengthW(window);
  if (length <= 0) return {};
  // One unit more than the length, because GetWindowTextW also writes a terminating null.
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  const int got = GetWindowTextW(window, text.data(), length + 1);
  text.resize(static_cast<std::size_t>(got > 0 ? got : 0));
  return text;
}

std::wstring cut_to(std::wstring text, std::size_t units) {
  if (text.size() <= units) return text;
  text.resize(units);
  // A high surrogate left at the end has lost its partner, so the result may be one unit shorter
  // than asked.
  if (!text.empty() && text.back() >= 0xD800 && text.back() <= 0xDBFF) text.pop_back();
  return text;
}

}  // namespace lmc::gui::win32
