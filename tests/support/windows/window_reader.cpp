/*
 * Finds, reads and operates the windows of another program through window messages. Searches
 * consider visible windows and can be narrowed to one process. Texts are fetched with a two-second
 * limit per message, so a hung program gives an empty text instead of stopping the test. Clicks
 * and closes are posted, so a caller must wait for their effect, as press() does with
 * wait_until_gone().
 */
#include "support/windows/window_reader.h"

#include <thread>

#include "support/windows/background_process.h"

namespace lmc::test {

namespace win = platform::win;
using namespace std::chrono_literals;

namespace {

std::wstring class_of(HWND hwnd) {
  wchar_t buf[256] = L"";
  ::GetClassNameW(hwnd, buf, 256);
  return buf;
}

}  // namespace

DWORD owner_pid(HWND hwnd) {
  DWORD pid = 0;
  ::GetWindowThreadProcessId(hwnd, &pid);
  return pid;
}

std::string text_of(HWND hwnd) {
  // WM_GETTEXTLENGTH first: the texts checked here can be longer than any fixed buffer's guess.
  DWORD_PTR length = 0;
  if (!::SendMessageTimeoutW(hwnd, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 2000, &length)) return {};
  // The extra place is for the terminator, which WM_GETTEXT counts in the size but not in its
  // answer: "OK" needs a buffer of 3 and `got` is 2.
  std::wstring buf(length + 1, L'\0');
  DWORD_PTR got = 0;
  if (!::SendMessageTimeoutW(hwnd, WM_GETTEXT, buf.size(), reinterpret_cast<LPARAM>(buf.data()), SMTO_ABORTIFHUNG,
                             2000, &got)) {
    return {};
  }
  buf.resize(got);
  return win::narrow(buf);
}

HWND wait_for_window(const std::string& title, std::chrono::milliseconds limit, DWORD pid) {
  const std::wstring wide = win::widen(title);
  HWND found = nullptr;
  eventually(
      [&] {
        // Several windows may carry the title (a hidden one among them): take a visible one.
        for (HWND h = nullptr; (h = ::FindWindowExW(nullptr, h, nullptr, wide.c_str())) != nullptr;) {
          if (::IsWindowVisible(h) && (pid == 0 || owner_pid(h) == pid)) {
            found = h;
            return true;
          }
        }
        return false;
      },
      limit);
  return found;
}

HWND find_visible_class(const wchar_t* cls, DWORD pid) {
  for (HWND h = nullptr; (h = ::FindWindowExW(nullptr, h, cls, nullptr)) != nullptr;)
    if (::IsWindowVisible(h) && (pid == 0 || owner_pid(h) == pid)) return h;
  return nullptr;
}

// A window that is merely hidden counts as gone, as does one already destroyed.
bool wait_until_gone(HWND hwnd, std::chrono::milliseconds limit) {
  return eventually([&] { return !::IsWindow(hwnd) || !::IsWindowVisible(hwnd); }, limit);
}

// Takes a snapshot of all descendants, not just direct children. The callback can capture nothing,
// so the address of `out` travels as the LPARAM.
std::vector<Control> controls_of(HWND top) {
  std::vector<Control> out;
  ::EnumChildWindows(
      top,
      [](HWND h, LPARAM p) -> BOOL {
        Control c;
        c.hwnd = h;
        c.cls = win::narrow(class_of(h));
        c.id = ::GetDlgCtrlID(h);
        c.text = text_of(h);
        ::GetWindowRect(h, &c.rect);
        c.visible = ::IsWindowVisible(h);
        c.enabled = ::IsWindowEnabled(h);
        c.style = ::GetWindowLongW(h, GWL_STYLE);
        reinterpret_cast<std::vector<Control>*>(p)->push_back(c);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&out));
  return out;
}

std::optional<Control> control_by_id(HWND top, int id) {
  for (auto& c : controls_of(top))
    if (c.id == id) return c;
  return std::nullopt;
}

bool set_text(HWND control, const std::string& text) {
  const std::wstring wide = win::widen(text);
  DWORD_PTR ok = 0;
  // True needs both the message answered in time and the control accepting the text.
  return ::SendMessageTimeoutW(control, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(wide.c_str()), SMTO_ABORTIFHUNG, 2000,
                               &ok) &&
         ok;
}

// Posted, not sent: a click that opens a modal box would keep a sent message waiting until that
// box closed. True means queued, not handled.
bool post_click(HWND button) { return ::PostMessageW(button, BM_CLICK, 0, 0); }

bool post_close(HWND window) { return ::PostMessageW(window, WM_CLOSE, 0, 0); }

std::optional<MessageBoxView> read_message_box(HWND box) {
  if (box == nullptr) return std::nullopt;
  MessageBoxView view;
  view.hwnd = box;
  view.title = text_of(box);
  // The mask isolates the static control's type from the other style bits, which leaves out the
  // icon. If several texts remain, the last one wins.
  for (const auto& c : controls_of(box)) {
    // Found by class and style: the ids of a box's controls are not documented.
    if (::_stricmp(c.cls.c_str(), "Static") == 0 && (c.style & SS_TYPEMASK) != SS_ICON && !c.text.empty())
      view.text = c.text;
    if (::_stricmp(c.cls.c_str(), "Button") == 0) view.buttons.push_back(c.text);
  }
  return view;
}

// The caption must match exactly as read_message_box() lists it, including any '&' before a
// shortcut letter. A box still visible after five seconds gives false.
bool press(const MessageBoxView& box, const std::string& button) {
  for (const auto& c : controls_of(box.hwnd)) {
    if (::_stricmp(c.cls.c_str(), "Button") == 0 && c.text == button) {
      return post_click(c.hwnd) && wait_until_gone(box.hwnd, 5s);
    }
  }
  return false;
}

}  // namespace lmc::test
