/*
 * Drives and reads the tray from a thread other than its message loop's. An icon is located by
 * colour: the centre pixel of its bitmap is compared with the middle of each slot in the
 * notification area, and a match gives the point to right-click. From then on the open popup is
 * the only shared state: reading, choosing and closing each find it afresh among this process's
 * windows, so a menu must be open before an entry can be chosen. Popup changes arrive
 * asynchronously, so they are polled for with a time limit.
 */
#include "front_ends/win32/tray_desktop.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "front_ends/win32/control_ids.h"
#include "front_ends/win32/win32_toolkit.h"
#include "platform/windows/windows_api.h"
#include "support/background_run.h"

namespace lmc::test {
namespace {

using namespace std::chrono_literals;

constexpr UINT kRunMessage = WM_APP + 40;
constexpr const wchar_t* kLoopThreadClass = L"LmcTestLoopThread";

// Runs on the thread that created the window, whichever thread sent the message. The function is
// borrowed through l, so the sender has to keep it alive during the call.
LRESULT CALLBACK loop_thread_proc(HWND h, UINT message, WPARAM w, LPARAM l) {
  if (message == kRunMessage) {
    (*reinterpret_cast<const std::function<void()>*>(l))();
    // Tells run() that the function was called; DefWindowProcW answers 0 to a message it does not
    // know.
    return 1;
  }
  return DefWindowProcW(h, message, w, l);
}

// The screen colour at a point.
Rgb screen_pixel(int x, int y) {
  HDC dc = GetDC(nullptr);
  // A point GetPixel cannot read gives CLR_INVALID, which comes out below as white (255, 255,
  // 255).
  const COLORREF c = GetPixel(dc, x, y);
  ReleaseDC(nullptr, dc);
  return {GetRValue(c), GetGValue(c), GetBValue(c)};
}

void send_mouse(int x, int y, DWORD down, DWORD up) {
  const int width = GetSystemMetrics(SM_CXSCREEN), height = GetSystemMetrics(SM_CYSCREEN);
  INPUT in[3]{};
  for (auto& i : in) i.type = INPUT_MOUSE;
  // Absolute moves are measured from 0 to 65535 across the primary screen, not in pixels: on a
  // width of 1920, x = 960 becomes 960 * 65535 / 1919 = 32784. The LL keeps the product in 64
  // bits.
  in[0].mi.dx = static_cast<LONG>(x * 65535LL / (width - 1));
  in[0].mi.dy = static_cast<LONG>(y * 65535LL / (height - 1));
  in[0].mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE;
  in[1].mi.dwFlags = down;
  in[2].mi.dwFlags = up;
  SendInput(1, &in[0], sizeof(INPUT));
  std::this_thread::sleep_for(50ms);  // the move lands before the button goes down
  SendInput(2, &in[1], sizeof(INPUT));
}

// Where the shell shows an icon of this colour: in the notification area's window, the slot
// whose middle has it. Without a notification area of the desktop's own, Wine shows the icons
// in a window of its own, in slots a small icon and a border wide.
std::optional<POINT> slot_showing(Rgb colour) {
  HWND tray = FindWindowW(nullptr, L"Wine System Tray");
  if (tray == nullptr) {
    HWND taskbar = FindWindowW(L"Shell_TrayWnd", nullptr);
    tray = taskbar != nullptr ? FindWindowExW(taskbar, nullptr, L"TrayNotifyWnd", nullptr) : nullptr;
  }
  if (tray == nullptr || !IsWindowVisible(tray)) return std::nullopt;
  RECT client{};
  GetClientRect(tray, &client);
  POINT origin{0, 0};
  ClientToScreen(tray, &origin);
  // With 16-pixel small icons a slot is 20 wide and the middles probed are 10, 30, 50 and so on. A
  // client width of 65 holds three slots; the remaining 5 pixels are not probed.
  const int slot = GetSystemMetrics(SM_CXSMICON) + 4;
  std::optional<POINT> found;
  for (int i = 0; (i + 1) * slot <= client.right; ++i) {
    const POINT middle{origin.x + i * slot + slot / 2, origin.y + client.bottom / 2};
    if (close_to(screen_pixel(middle.x, middle.y), colour)) found = middle;  // the last: the newest icon
  }
  return found;
}

std::optional<POINT> icon_on_screen(HICON icon) {
  const auto colour = icon_centre(icon);
  return colour ? slot_showing(*colour) : std::nullopt;
}

}  // namespace

bool WatchedToolkit::display_reachable(std::string& why) { return gui::win32::toolkit().display_reachable(why); }

std::unique_ptr<gui::TrayIcon> WatchedToolkit::make_tray_icon(const std::string& id, const gui::RgbaImage& image,
                                                              const std::string& title) {
  auto made = gui::win32::toolkit().make_tray_icon(id, image, title);
  // Only borrowed: the caller owns the icon, and the pointer is good only for as long as the
  // caller keeps it.
  icon_ = made.get();
  return made;
}

std::unique_ptr<gui::ConfigWindowView> WatchedToolkit::make_config_window(const std::string& title) {
  return gui::win32::toolkit().make_config_window(title);
}

gui::MessageBoxes& WatchedToolkit::message_boxes() { return gui::win32::toolkit().message_boxes(); }

LoopThread::LoopThread() {
  WNDCLASSW c{};
  c.lpfnWndProc = loop_thread_proc;
  c.hInstance = GetModuleHandleW(nullptr);
  c.lpszClassName = kLoopThreadClass;
  RegisterClassW(&c);  // fails harmlessly when registered by an earlier test
  // A message-only window: never visible and not enumerated with the top-level windows. It belongs
  // to the constructing thread, whose loop therefore has to dispatch messages for run() to
  // succeed.
  window_ = CreateWindowExW(0, kLoopThreadClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, c.hInstance, nullptr);
}

// Windows lets only the creating thread destroy a window, so the object must be destroyed on the
// thread that made it.
LoopThread::~LoopThread() { DestroyWindow(window_); }

bool LoopThread::run(const std::function<void()>& f) const {
  // Stays 0 unless the window procedure answers, so success needs both a completed send and the
  // procedure's own 1.
  DWORD_PTR result = 0;
  return SendMessageTimeoutW(window_, kRunMessage, 0, reinterpret_cast<LPARAM>(&f), SMTO_NORMAL, 20000, &result) != 0 &&
         result == 1;
}

bool shell_shows(Rgb colour) { return slot_showing(colour).has_value(); }

// The tolerance is per channel and inclusive: against a red of 76, 88 still matches and 89 does
// not.
bool close_to(Rgb a, Rgb b) { return std::abs(a.r - b.r) <= 12 && std::abs(a.g - b.g) <= 12 && std::abs(a.b - b.b) <= 12; }

std::optional<Rgb> icon_centre(HICON icon) {
  ICONINFO info{};
  // GetIconInfo hands out copies of both bitmaps, which the caller must delete; hence the single
  // exit below once it has succeeded.
  if (icon == nullptr || !GetIconInfo(icon, &info)) return std::nullopt;
  std::optional<Rgb> centre;
  BITMAP bitmap{};
  // A monochrome icon has no colour bitmap and yields no centre.
  if (info.hbmColor != nullptr && GetObjectW(info.hbmColor, sizeof bitmap, &bitmap) != 0) {
    BITMAPINFO format{};
    format.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    format.bmiHeader.biWidth = bitmap.bmWidth;
    format.bmiHeader.biHeight = -bitmap.bmHeight;  // top-down
    format.bmiHeader.biPlanes = 1;
    format.bmiHeader.biBitCount = 32;
    format.bmiHeader.biCompression = BI_RGB;
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(bitmap.bmWidth) * bitmap.bmHeight * 4);
    HDC dc = GetDC(nullptr);
    if (GetDIBits(dc, info.hbmColor, 0, static_cast<UINT>(bitmap.bmHeight), pixels.data(), &format, DIB_RGB_COLORS) != 0) {
      // Rows of 32-bit pixels need no padding, so the offset is plain arithmetic: for 16 by 16 it
      // is (8 * 16 + 8) * 4 = 544.
      const std::size_t i = (static_cast<std::size_t>(bitmap.bmHeight / 2) * bitmap.bmWidth + bitmap.bmWidth / 2) * 4;
      centre = Rgb{pixels[i + 2], pixels[i + 1], pixels[i]};  // stored B, G, R, A
    }
    ReleaseDC(nullptr, dc);
  }
  if (info.hbmColor != nullptr) DeleteObject(info.hbmColor);
  if (info.hbmMask != nullptr) DeleteObject(info.hbmMask);
  return centre;
}

HWND open_popup() {
  struct Search {
    HWND found = nullptr;
  } search;
  EnumWindows(
      [](HWND h, LPARAM p) -> BOOL {
        DWORD pid = 0;
        GetWindowThreadProcessId(h, &pid);
        wchar_t cls[16] = L"";
        GetClassNameW(h, cls, 16);
        // "#32768" is the system's window class for menus. The process check keeps out menus
        // opened by other programs.
        if (pid == GetCurrentProcessId() && IsWindowVisible(h) && std::wstring(cls) == L"#32768") {
          reinterpret_cast<Search*>(p)->found = h;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

std::vector<MenuLine> menu_lines(HWND popup) {
  std::vector<MenuLine> lines;
  auto menu = reinterpret_cast<HMENU>(SendMessageW(popup, MN_GETHMENU, 0, 0));
  if (menu == nullptr) return lines;
  const int count = GetMenuItemCount(menu);
  for (int i = 0; i < count; ++i) {
    const UINT state = GetMenuState(menu, static_cast<UINT>(i), MF_BYPOSITION);
    if (state & MF_SEPARATOR) {
      // Separators keep their place in the list, so an index into it is also the entry's position
      // in the menu; choose_in_open_menu relies on this.
      lines.push_back({"---", true});
      continue;
    }
    wchar_t text[256] = L"";
    GetMenuStringW(menu, static_cast<UINT>(i), text, 256, MF_BYPOSITION);
    lines.push_back({platform::win::narrow(text), (state & (MF_GRAYED | MF_DISABLED)) == 0});
  }
  return lines;
}

std::vector<MenuLine> open_menu(HWND host, HICON icon) {
  // A menu that is already open is read as it stands, without a second click.
  if (HWND popup = open_popup()) return menu_lines(popup);
  // The shell may not have drawn a new image yet.
  std::optional<POINT> at;
  eventually([&] { return (at = icon_on_screen(icon)).has_value(); }, 3s);
  if (at) {
    send_mouse(at->x, at->y, MOUSEEVENTF_RIGHTDOWN, MOUSEEVENTF_RIGHTUP);
    if (eventually([] { return open_popup() != nullptr; }, 3s)) return menu_lines(open_popup());
  }
  // What the shell sends the icon's window on a right click.
  std::fprintf(stderr, "tray test: the icon was not found on screen; its menu is opened by the shell's message\n");
  // Posted, so this thread goes straight on to the wait below instead of being held until the
  // handler returns.
  PostMessageW(host, gui::win32::kTrayCallbackMessage, gui::win32::kTrayIconId, WM_RBUTTONUP);
  if (!eventually([] { return open_popup() != nullptr; }, 5s)) return {};
  return menu_lines(open_popup());
}

bool choose_in_open_menu(const std::string& entry) {
  HWND popup = open_popup();
  if (popup == nullptr) return false;
  auto menu = reinterpret_cast<HMENU>(SendMessageW(popup, MN_GETHMENU, 0, 0));
  const auto lines = menu_lines(popup);
  int target = -1;
  // The text must match exactly; if two entries share it, the later one is taken.
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].text == entry) target = static_cast<int>(i);
  if (target < 0) return false;
  // Down moves the highlight to the next entry that is not a separator, from the top when
  // nothing is highlighted yet; one key at a time, until the entry is highlighted.
  const auto highlighted = [&] { return (GetMenuState(menu, static_cast<UINT>(target), MF_BYPOSITION) & MF_HILITE) != 0; };
  // The limit ends the search when the entry never becomes highlighted: 8 lines allow at most 17
  // key presses, enough to go round the menu more than once.
  for (std::size_t step = 0; step <= lines.size() * 2 && !highlighted(); ++step) {
    PostMessageW(popup, WM_KEYDOWN, VK_DOWN, 0);
    // Gives the menu time to handle the key before the next is posted. When the highlight lands on
    // another entry, the full 300 ms pass.
    eventually(highlighted, 300ms);
  }
  if (!highlighted()) return false;
  PostMessageW(popup, WM_KEYDOWN, VK_RETURN, 0);
  // Success means that the popup has closed; the entry's action may still be running.
  return eventually([] { return open_popup() == nullptr; }, 5s);
}

void close_open_menu() {
  // Does nothing when no menu is open, so it can be called as cleanup in either case.
  if (HWND popup = open_popup()) {
    PostMessageW(popup, WM_KEYDOWN, VK_ESCAPE, 0);
    eventually([] { return open_popup() == nullptr; }, 5s);
  }
}

}  // namespace lmc::test
