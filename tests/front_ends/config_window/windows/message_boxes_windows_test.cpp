// The Win32 toolkit's own message box: MessageBoxW, seen from another thread as a user sees it,
// by its title, its text and its icon, and closed by its OK button.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "front_ends/view_probe/view_probe.h"

namespace lmc {
namespace {

std::wstring window_text(HWND h) {
  wchar_t text[512] = L"";
  SendMessageW(h, WM_GETTEXT, 512, reinterpret_cast<LPARAM>(text));
  return text;
}

// A visible dialog-class window of this process with the title (any title when empty).
HWND find_box(const std::wstring& title) {
  struct Search {
    std::wstring title;
    HWND found = nullptr;
  } search{title};
  EnumWindows(
      [](HWND h, LPARAM p) -> BOOL {
        auto& s = *reinterpret_cast<Search*>(p);
        DWORD pid = 0;
        GetWindowThreadProcessId(h, &pid);
        wchar_t cls[32] = L"";
        GetClassNameW(h, cls, 32);
        if (pid == GetCurrentProcessId() && IsWindowVisible(h) && std::wstring(cls) == L"#32770" &&
            (s.title.empty() || window_text(h) == s.title)) {
          s.found = h;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

struct BoxLook {
  std::wstring text;   // the Static that is not an icon
  HICON icon = nullptr;  // the Static that is
  HWND ok = nullptr;
};

BoxLook look_at(HWND box) {
  BoxLook look;
  EnumChildWindows(
      box,
      [](HWND h, LPARAM p) -> BOOL {
        auto& l = *reinterpret_cast<BoxLook*>(p);
        wchar_t cls[32] = L"";
        GetClassNameW(h, cls, 32);
        const std::wstring name = cls;
        if (_wcsicmp(name.c_str(), L"Static") == 0) {
          if ((GetWindowLongW(h, GWL_STYLE) & SS_TYPEMASK) == SS_ICON) {
            l.icon = reinterpret_cast<HICON>(SendMessageW(h, STM_GETICON, 0, 0));
          } else if (!window_text(h).empty()) {
            l.text = window_text(h);
          }
        } else if (_wcsicmp(name.c_str(), L"Button") == 0 && GetDlgCtrlID(h) == IDOK) {
          l.ok = h;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&look));
  return look;
}

TEST(Win32MessageBoxes, ShowAModalBoxWithTheTitleTextAndIconUntilClosed) {
  std::string why;
  if (!test::windows_can_be_shown(why)) GTEST_SKIP() << "no window can be shown here: " << why;
  struct Case {
    gui::BoxKind kind;
    const wchar_t* title;
    std::string text;
    LPCSTR icon;  // the system's icon, by its resource number
  };
  const Case cases[] = {
      {gui::BoxKind::error, L"Error", "Connector executable not found.", IDI_HAND},
      {gui::BoxKind::information, L"Success", "Connection successful!\n\nToken validated by server.", IDI_ASTERISK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    BoxLook seen;
    std::atomic<bool> found{false};
    std::thread user([&] {
      HWND box = nullptr;
      for (int i = 0; i < 1000 && box == nullptr; ++i) {
        box = find_box(c.title);
        if (box == nullptr) Sleep(20);
      }
      if (box == nullptr) {
        // Whatever box is open goes, or the call under test would never return.
        for (int i = 0; i < 250 && (box = find_box(L"")) == nullptr; ++i) Sleep(20);
        if (box != nullptr) PostMessageW(box, WM_COMMAND, IDOK, 0);
        return;
      }
      seen = look_at(box);
      found = true;
      // Posted: a sent click would wait on the box's own loop, which this thread is not.
      PostMessageW(seen.ok != nullptr ? seen.ok : box, BM_CLICK, 0, 0);
      if (seen.ok == nullptr) PostMessageW(box, WM_COMMAND, IDOK, 0);
    });
    test::probed_toolkit().message_boxes().show(c.kind, std::string(c.title, c.title + wcslen(c.title)), c.text);
    user.join();
    ASSERT_TRUE(found) << "no box titled as asked";
    // The box breaks lines at CR LF or LF alike.
    std::wstring text;
    for (wchar_t ch : seen.text)
      if (ch != L'\r') text += ch;
    EXPECT_EQ(text, std::wstring(c.text.begin(), c.text.end()));
    EXPECT_NE(seen.ok, nullptr) << "an OK button";
    EXPECT_EQ(seen.icon, LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(c.icon))) << "the system's icon for the kind";
  }
}

}  // namespace
}  // namespace lmc
