#pragma once
// Another program's windows as a second program sees and drives them: the test is not the
// process that owns them, so texts come through WM_GETTEXT (GetWindowTextW gives only a
// caption across processes) and clicks are posted (a sent BM_CLICK would wait while the box
// its handler opens stays open).
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/windows/windows_api.h"

namespace lmc::test {

struct Control {
  HWND hwnd = nullptr;
  std::string cls;   // window class
  int id = 0;
  std::string text;  // UTF-8
  RECT rect{};       // on the screen
  bool visible = false;
  bool enabled = false;
  LONG style = 0;
};

// A visible top-level window with this title (and of this process, when `pid` is not 0),
// waited for up to `limit`; null when none came.
HWND wait_for_window(const std::string& title, std::chrono::milliseconds limit, DWORD pid = 0);
// A visible top-level window of this class, at once; null when there is none.
HWND find_visible_class(const wchar_t* cls, DWORD pid = 0);
// Waits until no visible top-level window of `hwnd` is left (it closed or was hidden).
bool wait_until_gone(HWND hwnd, std::chrono::milliseconds limit);

std::string text_of(HWND hwnd);
// Every control below `top` (children of frames too), in the order Windows lists them.
std::vector<Control> controls_of(HWND top);
std::optional<Control> control_by_id(HWND top, int id);

bool set_text(HWND control, const std::string& text);
bool post_click(HWND button);
bool post_close(HWND window);

// A message box: its title, its text (the Static that is not an icon) and its buttons.
struct MessageBoxView {
  HWND hwnd = nullptr;
  std::string title;
  std::string text;
  std::vector<std::string> buttons;
};
std::optional<MessageBoxView> read_message_box(HWND box);
// Presses the box's button with this text (posted) and waits for the box to go.
bool press(const MessageBoxView& box, const std::string& button);

// The process that owns a window.
DWORD owner_pid(HWND hwnd);

}  // namespace lmc::test
