#include "front_ends/win32/message_boxes.h"

#include "front_ends/win32/config_window.h"
#include "front_ends/win32/text.h"
#include "platform/windows/windows_api.h"

namespace lmc::gui::win32 {

void SystemMessageBoxes::show(BoxKind kind, const std::string& title, const std::string& text) {
  const UINT icon = kind == BoxKind::error ? MB_ICONERROR : MB_ICONINFORMATION;
  MessageBoxW(shown_config_window(), platform::win::widen(text).c_str(), platform::win::widen(title).c_str(), MB_OK | icon);
}

}  // namespace lmc::gui::win32
