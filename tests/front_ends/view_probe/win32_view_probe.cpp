// The probe on Win32: the controls the toolkit names, read and driven through their own
// messages, in this process, as the window's own loop would deliver them.
#include <windows.h>

#include <climits>
#include <stdexcept>

#include "front_ends/view_probe/view_probe.h"
#include "front_ends/win32/win32_toolkit.h"
#include "platform/windows/windows_api.h"

namespace lmc::test {
namespace {

std::wstring window_text(HWND h) {
  const auto length = SendMessageW(h, WM_GETTEXTLENGTH, 0, 0);
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  const auto got = SendMessageW(h, WM_GETTEXT, static_cast<WPARAM>(text.size()), reinterpret_cast<LPARAM>(text.data()));
  text.resize(static_cast<std::size_t>(got));
  return text;
}

// The controls break lines at CR LF; the tests compare with "\n".
std::string shown(const std::wstring& text) {
  std::wstring out;
  for (wchar_t c : text)
    if (c != L'\r') out += c;
  return platform::win::narrow(out);
}

std::wstring class_of(HWND h) {
  wchar_t name[64] = L"";
  GetClassNameW(h, name, 64);
  return name;
}

bool is_group_box(HWND h) {
  return _wcsicmp(class_of(h).c_str(), L"Button") == 0 &&
         (GetWindowLongW(h, GWL_STYLE) & BS_TYPEMASK) == BS_GROUPBOX;
}

// The height of one line in the control's font.
int line_height(HWND h) {
  HDC dc = GetDC(h);
  auto font = reinterpret_cast<HFONT>(SendMessageW(h, WM_GETFONT, 0, 0));
  HGDIOBJ previous = font != nullptr ? SelectObject(dc, font) : nullptr;
  TEXTMETRICW metrics{};
  GetTextMetricsW(dc, &metrics);
  if (previous != nullptr) SelectObject(dc, previous);
  ReleaseDC(h, dc);
  return metrics.tmHeight;
}

class Win32ViewProbe final : public ViewProbe {
 public:
  explicit Win32ViewProbe(gui::ConfigWindowView& view) : view_(view), window_(gui::win32::native_window(view)) {}

  void show() override {
    ShowWindow(window_, SW_SHOW);
    view_.process_pending_events();
  }
  std::string title() override { return platform::win::narrow(window_text(window_)); }
  Size client_size() override {
    RECT client{};
    GetClientRect(window_, &client);
    return {client.right, client.bottom};
  }
  // The limits the window gives for dragging its frame, which are the frame's; less the
  // frame's own breadth, the client area's.
  Size min_client_size() override {
    const MINMAXINFO limits = minmax();
    const Size frame = frame_breadth();
    return {limits.ptMinTrackSize.x - frame.width, limits.ptMinTrackSize.y - frame.height};
  }
  Size max_client_size() override {
    const MINMAXINFO limits = minmax();
    const Size frame = frame_breadth();
    return {limits.ptMaxTrackSize.x - frame.width, limits.ptMaxTrackSize.y - frame.height};
  }

  std::vector<ShownText> texts() override {
    struct Walk {
      Win32ViewProbe* self;
      std::vector<ShownText> found;
    } walk{this, {}};
    EnumChildWindows(
        window_,
        [](HWND h, LPARAM p) -> BOOL {
          auto& w = *reinterpret_cast<Walk*>(p);
          if (!IsWindowVisible(h) || _wcsicmp(class_of(h).c_str(), L"Edit") == 0) return TRUE;
          const std::wstring text = window_text(h);
          if (text.empty()) return TRUE;
          Rect at = w.self->rect_of(h);
          if (is_group_box(h)) at.height = line_height(h);  // the title's line, not the whole frame
          w.found.push_back({shown(text), at});
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&walk));
    return walk.found;
  }
  Rect rect(std::string_view name) override { return rect_of(control(name)); }
  std::string text(std::string_view name) override { return shown(window_text(control(name))); }
  std::string displayed_text(std::string_view name) override {
    HWND field = control(name);
    const std::wstring text = window_text(field);
    const auto mask = static_cast<wchar_t>(SendMessageW(field, EM_GETPASSWORDCHAR, 0, 0));
    return mask == 0 ? platform::win::narrow(text) : platform::win::narrow(std::wstring(text.size(), mask));
  }
  bool enabled(std::string_view name) override { return IsWindowEnabled(control(name)) != FALSE; }
  bool checked(std::string_view name) override {
    return SendMessageW(control(name), BM_GETCHECK, 0, 0) == BST_CHECKED;
  }
  FontLook font(std::string_view name) override {
    auto font = reinterpret_cast<HFONT>(SendMessageW(control(name), WM_GETFONT, 0, 0));
    if (font == nullptr) font = static_cast<HFONT>(GetStockObject(SYSTEM_FONT));
    LOGFONTW look{};
    GetObjectW(font, sizeof look, &look);
    HDC dc = GetDC(nullptr);
    const int dpi = GetDeviceCaps(dc, LOGPIXELSY);
    ReleaseDC(nullptr, dc);
    // A negative height is the characters' em height in pixels, which is what points measure.
    const int pixels = look.lfHeight < 0 ? -look.lfHeight : look.lfHeight;
    return {(pixels * 72 + dpi / 2) / dpi, look.lfWeight >= FW_BOLD};
  }

  // Sent, not posted: the action has run when the click returns. A box it opens does not
  // block, as the tests give the window boxes that only record.
  void click(std::string_view name) override {
    SendMessageW(control(name), BM_CLICK, 0, 0);
    view_.process_pending_events();
  }
  void type(std::string_view name, const std::string& text) override {
    const std::wstring w = platform::win::widen(text);
    SendMessageW(control(name), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(w.c_str()));
    view_.process_pending_events();
  }

 private:
  HWND control(std::string_view name) {
    HWND h = gui::win32::native_control(view_, name);
    if (h == nullptr) throw std::runtime_error("no control " + std::string(name));
    return h;
  }
  Rect rect_of(HWND h) const {
    RECT r{};
    GetWindowRect(h, &r);
    MapWindowPoints(nullptr, window_, reinterpret_cast<POINT*>(&r), 2);
    return {r.left, r.top, r.right - r.left, r.bottom - r.top};
  }
  MINMAXINFO minmax() const {
    MINMAXINFO limits{};
    limits.ptMaxTrackSize = {INT_MAX / 2, INT_MAX / 2};
    SendMessageW(window_, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&limits));
    return limits;
  }
  Size frame_breadth() const {
    RECT outer{}, client{};
    GetWindowRect(window_, &outer);
    GetClientRect(window_, &client);
    return {(outer.right - outer.left) - client.right, (outer.bottom - outer.top) - client.bottom};
  }

  gui::ConfigWindowView& view_;
  HWND window_;
};

// Under Wine the windows are X windows: without an X server the first one fails.
bool wine_without_x(std::string& why) {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  const bool wine = ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
  wchar_t display[8];
  if (wine && GetEnvironmentVariableW(L"DISPLAY", display, 8) == 0) {
    why = "no X server for Wine: DISPLAY is not set";
    return true;
  }
  return false;
}

}  // namespace

gui::Toolkit& probed_toolkit() { return gui::win32::toolkit(); }

bool windows_can_be_shown(std::string& why) {
  if (wine_without_x(why)) return false;
  return probed_toolkit().display_reachable(why);
}

std::unique_ptr<ViewProbe> probe(gui::ConfigWindowView& view) { return std::make_unique<Win32ViewProbe>(view); }

}  // namespace lmc::test
