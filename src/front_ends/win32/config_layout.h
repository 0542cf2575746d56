#pragma once
// Where each control of the configuration window goes, from top to bottom as the other
// toolkit lays them out, for the window's present client width. The controls are the
// window's own children, found by their ids; the group frames are laid around the controls
// inside them.
#include "front_ends/win32/windows_headers.h"

namespace lmc::gui::win32 {

void lay_out_config_window(HWND window);

}  // namespace lmc::gui::win32
