#pragma once
// The front ends' texts are UTF-8; the platform's wide calls take UTF-16.
#include <string>
#include <string_view>

#include "front_ends/win32/windows_headers.h"

namespace lmc::gui::win32 {

std::wstring wide(std::string_view text);
std::string utf8(std::wstring_view text);

// The whole text of a window or control.
std::wstring window_text(HWND window);

// `text` cut to at most `units` UTF-16 units, never between the two halves of a pair.
std::wstring cut_to(std::wstring text, std::size_t units);

}  // namespace lmc::gui::win32
