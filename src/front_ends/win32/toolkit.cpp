/*
 * Joins the toolkit interface to its Win32 classes: the factories hand out new tray icons and
 * configuration windows that the caller owns, while the message boxes belong to the toolkit
 * itself. The native_ functions go the other way, casting an interface object back to its Win32
 * class to reach its handles.
 */
#include "front_ends/win32/win32_toolkit.h"

#include <memory>

#include "front_ends/win32/config_window.h"
#include "front_ends/win32/desktop.h"
#include "front_ends/win32/message_boxes.h"
#include "front_ends/win32/tray_icon.h"

namespace lmc::gui::win32 {

namespace {

class Win32Toolkit final : public Toolkit {
 public:
  bool display_reachable(std::string& why) override { return interactive_desktop(why); }

  std::unique_ptr<TrayIcon> make_tray_icon(const std::string& id, const RgbaImage& image,
                                           const std::string& title) override {
    return std::make_unique<TrayIconWindow>(id, image, title);
  }

  std::unique_ptr<ConfigWindowView> make_config_window(const std::string& title) override {
    return std::make_unique<ConfigWindow>(title);
  }

  MessageBoxes& message_boxes() override { return boxes_; }

 private:
  SystemMessageBoxes boxes_;
};

}  // namespace

Toolkit& toolkit() {
  // Built on the first call, and the same object is returned from then on.
  static Win32Toolkit the_toolkit;
  return the_toolkit;
}

HWND native_window(ConfigWindowView& view) {
  // The cast gives null for a view of another class, which then yields a null handle instead of a
  // misread object; the functions below do likewise.
  auto* window = dynamic_cast<ConfigWindow*>(&view);
  return window != nullptr ? window->window() : nullptr;
}

HWND native_control(ConfigWindowView& view, std::string_view name) {
  auto* window = dynamic_cast<ConfigWindow*>(&view);
  return window != nullptr ? window->control(name) : nullptr;
}

HWND native_host(TrayIcon& icon) {
  auto* tray = dynamic_cast<TrayIconWindow*>(&icon);
  return tray != nullptr ? tray->host() : nullptr;
}

HICON native_icon(TrayIcon& icon) {
  auto* tray = dynamic_cast<TrayIconWindow*>(&icon);
  return tray != nullptr ? tray->shown_icon() : nullptr;
}

std::wstring native_tip(TrayIcon& icon) {
  auto* tray = dynamic_cast<TrayIconWindow*>(&icon);
  return tray != nullptr ? tray->shown_tip() : std::wstring();
}

}  // namespace lmc::gui::win32
