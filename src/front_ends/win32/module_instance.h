#pragma once
// The module this toolkit's code lives in (the toolkit's DLL, or a test program that links
// the code itself), and the window classes registered for it.
#include "front_ends/win32/windows_headers.h"

namespace lmc::gui::win32 {

HINSTANCE module_instance();

// Registers the class once per process; later calls do nothing.
void register_window_class(const wchar_t* name, WNDPROC procedure, HBRUSH background);

}  // namespace lmc::gui::win32
