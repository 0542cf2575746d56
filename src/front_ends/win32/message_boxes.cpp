/*
 * Shows a box with an OK button and returns once the user closes it; with no configuration window
 * shown, the box has no owner.
 */
#include "front_ends/win32/message_boxes.h"

#include "front_ends/win32/config_window.h"
#include "platform/windows/windows_api.h"

namespace lmc::gui::win32 {

using platform::win::widen;

void SystemMessageBoxes::show(BoxKind kind, const std::string& title, const std::string& text) {
  const UINT icon = kind == BoxKind::error ? MB_ICONERROR : MB_ICONINFORMATION;
  MessageBoxW(shown_config_window(), widen(text).c_str(), widen(title).c_str(), MB_OK | icon);
}

}  // namespace lmc::gui::win32
