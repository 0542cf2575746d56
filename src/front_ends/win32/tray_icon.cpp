#include "front_ends/win32/tray_icon.h"

#include <stdexcept>
#include <utility>

#include "front_ends/win32/control_ids.h"
#include "front_ends/win32/icon_bitmap.h"
#include "front_ends/win32/module_instance.h"
#include "front_ends/win32/text.h"
#include "platform/windows/windows_api.h"

namespace lmc::gui::win32 {

using platform::win::widen;

namespace {

constexpr UINT kApplyPending = WM_APP + 2;
constexpr UINT kRunSetup = WM_APP + 3;
constexpr UINT kRunChosen = WM_APP + 4;
constexpr UINT kWake = WM_APP + 5;
constexpr UINT_PTR kRetryTimer = 1;
// The shell's tray may not be up yet (at log-on) or may just have restarted.
constexpr UINT kRetryMilliseconds = 1000;

constexpr std::size_t kTipUnits = sizeof(NOTIFYICONDATAW{}.szTip) / sizeof(wchar_t) - 1;

HICON small_icon_of(const RgbaImage& image) {
  return make_icon(image, GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON));
}

}  // namespace

TrayIconWindow::TrayIconWindow(const std::string& id, const RgbaImage& image, const std::string& title)
    : thread_(GetCurrentThreadId()), tip_(cut_to(widen(title), kTipUnits)) {
  register_window_class(kTrayHostClass, &window_procedure, nullptr);
  // Top-level, not message-only: the shell's TaskbarCreated broadcast reaches top-level
  // windows only.
  host_ = CreateWindowExW(WS_EX_TOOLWINDOW, kTrayHostClass, widen(id).c_str(), WS_POPUP, 0, 0, 0, 0,
                          nullptr, nullptr, module_instance(), this);
  if (host_ == nullptr) {
    throw std::runtime_error("cannot make the tray icon's window (error " + std::to_string(GetLastError()) + ")");
  }
  taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
  // An elevated program would otherwise not hear the broadcast of a shell that is not.
  if (taskbar_created_ != 0) ChangeWindowMessageFilterEx(host_, taskbar_created_, MSGFLT_ALLOW, nullptr);
  icon_ = small_icon_of(image);
}

TrayIconWindow::~TrayIconWindow() {
  remove_from_shell();
  DestroyWindow(host_);
  if (shown_icon_ != nullptr && shown_icon_ != icon_) DestroyIcon(shown_icon_);
  if (icon_ != nullptr) DestroyIcon(icon_);
}

void TrayIconWindow::set_image(const RgbaImage& image) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_image_ = image;
  }
  apply_on_loop();
}

void TrayIconWindow::set_title(const std::string& title) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_title_ = title;
  }
  apply_on_loop();
}

void TrayIconWindow::set_menu(std::function<std::vector<MenuEntry>()> entries) { entries_ = std::move(entries); }

void TrayIconWindow::set_visible(bool visible) {
  wanted_ = visible;
  if (visible) {
    add_to_shell();
  } else {
    remove_from_shell();
  }
}

void TrayIconWindow::run(std::function<void()> setup) {
  if (running_) throw std::logic_error("the tray icon's loop runs already");
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  running_ = true;
  stopping_ = false;
  setup_ = std::move(setup);
  if (setup_) PostMessageW(host_, kRunSetup, 0, 0);
  // Ended by a flag rather than by WM_QUIT: a quit message would also end whatever nested
  // loop (a menu, a message box) happens to be running when stop() is called.
  MSG message;
  while (!stopping_) {
    const BOOL got = GetMessageW(&message, nullptr, 0, 0);
    if (got == 0 || got == -1) break;  // WM_QUIT: the thread is asked to end
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  running_ = false;
  setup_ = nullptr;
  chosen_.clear();
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

void TrayIconWindow::stop() {
  if (!running_) return;
  stopping_ = true;
  PostMessageW(host_, kWake, 0, 0);  // GetMessageW returns and the loop sees the flag
}

void TrayIconWindow::fail(std::exception_ptr failure) {
  if (!failure_) failure_ = std::move(failure);
  stopping_ = true;
  PostMessageW(host_, kWake, 0, 0);
}

void TrayIconWindow::apply_on_loop() {
  if (GetCurrentThreadId() == thread_) {
    apply_pending();
  } else {
    PostMessageW(host_, kApplyPending, 0, 0);
  }
}

void TrayIconWindow::apply_pending() {
  std::optional<RgbaImage> image;
  std::optional<std::string> title;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    image.swap(pending_image_);
    title.swap(pending_title_);
  }
  if (!image && !title) return;
  if (image) {
    if (HICON fresh = small_icon_of(*image)) {
      if (icon_ != nullptr && icon_ != shown_icon_) DestroyIcon(icon_);
      icon_ = fresh;
    }
  }
  if (title) tip_ = cut_to(widen(*title), kTipUnits);
  // When the shell does not take it, the icon comes back with these at the next TaskbarCreated.
  if (added_) notify(NIM_MODIFY);
}

bool TrayIconWindow::notify(DWORD action) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = host_;
  data.uID = kTrayIconId;
  data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  data.uCallbackMessage = kTrayCallbackMessage;
  data.hIcon = icon_;
  tip_.copy(data.szTip, kTipUnits);
  if (!Shell_NotifyIconW(action, &data)) return false;
  if (shown_icon_ != nullptr && shown_icon_ != icon_) DestroyIcon(shown_icon_);
  shown_icon_ = icon_;
  shown_tip_ = tip_;
  return true;
}

void TrayIconWindow::add_to_shell() {
  if (added_) return;
  // A shell that still holds the icon (a TaskbarCreated without a restart) refuses the add;
  // the change then takes its place.
  if (notify(NIM_ADD) || notify(NIM_MODIFY)) {
    added_ = true;
    KillTimer(host_, kRetryTimer);
  } else {
    SetTimer(host_, kRetryTimer, kRetryMilliseconds, nullptr);
  }
}

void TrayIconWindow::remove_from_shell() {
  KillTimer(host_, kRetryTimer);
  if (!added_) return;
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = host_;
  data.uID = kTrayIconId;
  Shell_NotifyIconW(NIM_DELETE, &data);
  added_ = false;
}

void TrayIconWindow::open_menu() {
  if (menu_open_ || !entries_) return;
  std::vector<MenuEntry> entries = entries_();
  HMENU menu = CreatePopupMenu();
  if (menu == nullptr) return;
  UINT command = 0;  // an entry's command is its place in `entries`, from 1
  for (const auto& entry : entries) {
    ++command;
    if (entry.kind == MenuEntry::Kind::separator) {
      AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    } else {
      AppendMenuW(menu, MF_STRING | (entry.enabled ? MF_ENABLED : MF_GRAYED), command, widen(entry.text).c_str());
    }
  }
  POINT at{};
  GetCursorPos(&at);
  // Without the host in the foreground the menu would not close on a click elsewhere; the
  // message after it lets the shell's own menu handling finish (a known quirk of tray menus).
  SetForegroundWindow(host_);
  const UINT align = GetSystemMetrics(SM_MENUDROPALIGNMENT) != 0 ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
  menu_open_ = true;
  const int chosen = static_cast<int>(
      TrackPopupMenuEx(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON | TPM_BOTTOMALIGN | align, at.x, at.y,
                       host_, nullptr));
  menu_open_ = false;
  PostMessageW(host_, WM_NULL, 0, 0);
  DestroyMenu(menu);
  if (chosen <= 0 || static_cast<std::size_t>(chosen) > entries.size()) return;
  MenuEntry& entry = entries[static_cast<std::size_t>(chosen) - 1];
  if (!entry.enabled || !entry.action) return;
  // Runs once the menu has gone, from the loop; the action may end the loop.
  chosen_.push_back(std::move(entry.action));
  PostMessageW(host_, kRunChosen, 0, 0);
}

LRESULT CALLBACK TrayIconWindow::window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* created = static_cast<TrayIconWindow*>(reinterpret_cast<const CREATESTRUCTW*>(lparam)->lpCreateParams);
    created->host_ = window;
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(created));
  }
  auto* self = reinterpret_cast<TrayIconWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (self == nullptr) return DefWindowProcW(window, message, wparam, lparam);
  // A failure of the tray's own code must not unwind through the system's frames.
  try {
    return self->handle(message, wparam, lparam);
  } catch (...) {
    self->fail(std::current_exception());
    return 0;
  }
}

LRESULT TrayIconWindow::handle(UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == taskbar_created_ && taskbar_created_ != 0) {
    // The shell (re)started without our icon.
    added_ = false;
    if (wanted_) add_to_shell();
    return 0;
  }
  switch (message) {
    case kTrayCallbackMessage:
      if (LOWORD(lparam) == WM_RBUTTONUP || LOWORD(lparam) == WM_CONTEXTMENU) open_menu();
      return 0;
    case WM_CONTEXTMENU:
      open_menu();
      return 0;
    case kApplyPending:
      apply_pending();
      return 0;
    case kRunSetup:
      if (auto setup = std::exchange(setup_, nullptr)) setup();
      return 0;
    case kRunChosen:
      if (!chosen_.empty()) {
        auto action = std::move(chosen_.front());
        chosen_.pop_front();
        action();
      }
      return 0;
    case kWake:
      return 0;
    case WM_TIMER:
      if (wparam == kRetryTimer) {
        if (wanted_) {
          add_to_shell();
        } else {
          KillTimer(host_, kRetryTimer);
        }
        return 0;
      }
      break;
    default:
      break;
  }
  return DefWindowProcW(host_, message, wparam, lparam);
}

}  // namespace lmc::gui::win32
