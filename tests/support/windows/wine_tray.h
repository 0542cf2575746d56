#pragma once
// Wine's own notification area, the "Wine System Tray" window that explorer shows when the
// display has none of its own, and the popup menus opened from its icons: what the X server
// shows of them, and real clicks on them. A menu's items cannot be read from another process
// under Wine (its menus live in the owning process), so the popup is read from its pixels:
// one band of text per item, one line per separator, black text where an item is enabled.
#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "platform/windows/windows_api.h"
#include "support/windows/x_screen.h"

namespace lmc::test {

class WineTray {
 public:
  // Brings up Wine's desktop process, with its notification area, from this process and keeps
  // it up while this process lives. Left to the programs under test, the first to need it may
  // be a tool run in a job that ends with the tool (the machine-identity query), and the
  // desktop then goes with that job, for every program of the session.
  static bool hold_desktop();

  // The tray window as it is now; nullopt while it is not shown (no icon in it).
  static std::optional<WineTray> find();

  // For each colour, its pixels in the icons' area, from one capture of the X server (empty:
  // no capture).
  std::vector<long> count(std::initializer_list<Rgb> colours) const;
  // A real click of `button` on the middle of the icons drawn in `colour`.
  bool click_icon(Rgb colour, int button) const;

 private:
  std::optional<Capture> icons() const;

  HWND hwnd_ = nullptr;
  std::string x_id_;
  RECT window_{};    // on the screen
  POINT client_{};   // the client area's top left, on the screen
  SIZE size_{};      // the client area's size
};

struct MenuItemView {
  int top = 0, bottom = 0;  // rows of its text band in the popup
  bool enabled = false;     // drawn in black, not grey
};

class PopupMenu {
 public:
  // The visible popup menu ("#32768") of process `pid`, once it has opened and been drawn.
  static std::optional<PopupMenu> wait(DWORD pid, std::chrono::milliseconds limit);

  const std::vector<MenuItemView>& items() const { return items_; }
  // Where the separators lie: after which item (0-based) each one comes.
  const std::vector<int>& separators_after() const { return separators_after_; }
  // A real left click on item `index`; waits until the popup has closed.
  bool choose(std::size_t index) const;

 private:
  bool read();

  HWND hwnd_ = nullptr;
  RECT rect_{};
  std::vector<MenuItemView> items_;
  std::vector<int> separators_after_;
};

}  // namespace lmc::test
