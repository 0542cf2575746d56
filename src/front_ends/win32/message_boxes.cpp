#include "front_ends/win32/message_boxes.h"

#include "front_ends/win32/config_window.h"
#include "front_ends/win32/text.h"

namespace lmc::gui::win32 {

void SystemMessageBoxes::show(BoxKind kind, const std::string& title, const std::string& text) {
  const UINT icon = kind == BoxKind::error ? MB_ICONERROR : MB_ICONINFORMATION;
  MessageBoxW(shown_config_window(), wide(text).c_str(), wide(title).c_str(), MB_OK | icon);
}

}  // namespace lmc::gui::win32
