#pragma once
// Texts of windows and controls, in the UTF-16 of the platform's wide calls (the conversions
// from and to the front ends' UTF-8 are platform::win::widen and narrow).
#include <string>
#include <string_view>

#include "front_ends/win32/windows_headers.h"

namespace lmc::gui::win32 {

// The whole text of a window or control.
std::wstring window_text(HWND window);

// `text` cut to at most `units` UTF-16 units, never between the two halves of a pair.
std::wstring cut_to(std::wstring text, std::size_t units);

}  // namespace lmc::gui::win32
