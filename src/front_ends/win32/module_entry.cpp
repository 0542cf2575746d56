// The entry point through which the programs load this module at start.
#include "front_ends/win32/win32_toolkit.h"

extern "C" __declspec(dllexport) lmc::gui::Toolkit* lmc_gui_toolkit(int interface_version) {
  if (interface_version != lmc::gui::TOOLKIT_INTERFACE_VERSION) return nullptr;
  return &lmc::gui::win32::toolkit();
}
