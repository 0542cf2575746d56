#pragma once
// The tray as a user meets it on a Windows desktop, for tests that run the tray's loop on
// the main thread and act from another: the icon's image and tooltip, the menu opened by a
// click on the icon and read from its open popup, an entry chosen with the keyboard.
#include <windows.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "front_ends/gui/toolkit.h"

namespace lmc::test {

// The Win32 toolkit, keeping hold of the icon it makes so that a test can find its native
// parts.
class WatchedToolkit final : public gui::Toolkit {
 public:
  bool display_reachable(std::string& why) override;
  std::unique_ptr<gui::TrayIcon> make_tray_icon(const std::string& id, const gui::RgbaImage& image,
                                                const std::string& title) override;
  std::unique_ptr<gui::ConfigWindowView> make_config_window(const std::string& title) override;
  gui::MessageBoxes& message_boxes() override;

  // The icon made last; null before. Read it on the loop's thread.
  gui::TrayIcon* icon() const { return icon_; }

 private:
  gui::TrayIcon* icon_ = nullptr;
};

// Runs functions on the thread that made it, through a window of its own that the thread's
// message loop (any loop, a menu's among them) serves.
class LoopThread {
 public:
  LoopThread();
  ~LoopThread();
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;
  // From another thread; false when the loop did not serve it within 20 s.
  bool run(const std::function<void()>& f) const;

 private:
  HWND window_;
};

struct MenuLine {
  std::string text;  // "---" for a separator
  bool enabled = true;
  bool operator==(const MenuLine&) const = default;
};

struct Rgb {
  int r = 0, g = 0, b = 0;
};
bool close_to(Rgb a, Rgb b);

// Whether the shell's notification area shows an icon of this colour on screen.
bool shell_shows(Rgb colour);

// The centre pixel of the icon's colour image.
std::optional<Rgb> icon_centre(HICON icon);

// The popup menu of this process that is open now, or null.
HWND open_popup();
std::vector<MenuLine> menu_lines(HWND popup);

// Opens the icon's menu as the user does: a right click on the icon where the shell shows it,
// or, when the shell's icon cannot be found on screen, the shell's own notification to the
// icon's window. The menu's lines once it is open; empty when it did not open.
std::vector<MenuLine> open_menu(HWND host, HICON icon);
// Selects the entry with the arrow keys and presses Enter; false when there is none.
bool choose_in_open_menu(const std::string& entry);
void close_open_menu();

}  // namespace lmc::test
