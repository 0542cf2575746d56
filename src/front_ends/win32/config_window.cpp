#include "front_ends/win32/config_window.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "front_ends/win32/config_layout.h"
#include "front_ends/win32/control_ids.h"
#include "front_ends/win32/module_instance.h"
#include "front_ends/win32/text.h"
#include "platform/windows/windows_api.h"

namespace lmc::gui::win32 {

using platform::win::narrow;
using platform::win::widen;

namespace {

// A role rather than a handle: the table is constant, while the font handles are replaced whenever
// the DPI changes. apply_fonts turns one into the other.
enum class Font { ui, title, status, note };

struct ControlSpec {
  int id;
  const wchar_t* window_class;
  const char* text;  // UTF-8
  DWORD style;
  DWORD extended_style;
  Font font;
  // Takes effect when the control asks for its colours, in WM_CTLCOLORSTATIC.
  bool grey;
  const char* name;  // the other toolkit's name of the same widget
};

// Without SS_NOPREFIX an ampersand in a status text would vanish and underline the next letter;
// the layout measures with DT_NOPREFIX, so the two must agree.
constexpr DWORD kLabel = SS_LEFT | SS_NOPREFIX;
constexpr DWORD kCentred = SS_CENTER | SS_NOPREFIX;
constexpr DWORD kFrame = BS_GROUPBOX;
// Each its own group, so that the arrow keys do not walk from one to the next.
constexpr DWORD kEntry = ES_AUTOHSCROLL | WS_TABSTOP | WS_GROUP;
constexpr DWORD kTickBox = BS_AUTOCHECKBOX | WS_TABSTOP | WS_GROUP;
constexpr DWORD kButton = BS_PUSHBUTTON | WS_TABSTOP | WS_GROUP;

// In the order of the layout, which is also the order Tab walks.
constexpr ControlSpec kControls[] = {
    {kTitleLabel, L"STATIC", "\xF0\x9F\x94\x8C Lanternmoor Connector", kCentred, 0, Font::title, false, "title_label"},
    {kSubtitleLabel, L"STATIC", "Connect your on-premises databases to Lanternmoor", kCentred, 0, Font::ui, true,
     "subtitle_label"},
    {kStatusFrame, L"BUTTON", "Status", kFrame, 0, Font::ui, false, "status_frame"},
    {kStatusLabel, L"STATIC", "Checking...", kLabel, 0, Font::status, false, "status_label"},
    {kConfigStatusLabel, L"STATIC", "Configuration: Checking...", kLabel, 0, Font::status, false,
     "config_status_label"},
    {kServiceStatusLabel, L"STATIC", "", kLabel, 0, Font::status, false, "service_status_label"},
    {kConfigurationFrame, L"BUTTON", "Configuration", kFrame, 0, Font::ui, false, "configuration_frame"},
    {kTokenLabel, L"STATIC", "Connector Token:", kLabel, 0, Font::ui, false, "token_label"},
    {kTokenEntry, L"EDIT", "", kEntry | ES_PASSWORD, WS_EX_CLIENTEDGE, Font::ui, false, "token_entry"},
    {kShowToken, L"BUTTON", "Show token", kTickBox, 0, Font::ui, false, "show_token"},
    {kServerLabel, L"STATIC", "Server URL:", kLabel, 0, Font::ui, false, "server_label"},
    {kServerEntry, L"EDIT", "", kEntry, WS_EX_CLIENTEDGE, Font::ui, false, "server_entry"},
    {kSaveButton, L"BUTTON", "\xF0\x9F\x92\xBE Save Configuration", kButton, 0, Font::ui, false, "save_btn"},
    {kTestButton, L"BUTTON", "\xF0\x9F\x94\x8D Test Connection", kButton, 0, Font::ui, false, "test_btn"},
    {kStartupFrame, L"BUTTON", "Startup Options", kFrame, 0, Font::ui, false, "startup_frame"},
    {kAutostartBox, L"BUTTON", "Start automatically when Windows starts", kTickBox, 0, Font::ui, false,
     "autostart_cb"},
    {kStartupNote, L"STATIC", "The connector will run in the system tray and connect automatically.", kLabel, 0,
     Font::note, true, "startup_note"},
    {kControlFrame, L"BUTTON", "Connector Control", kFrame, 0, Font::ui, false, "control_frame"},
    {kLaunchButton, L"BUTTON", "\xE2\x96\xB6\xEF\xB8\x8F Launch Connector", kButton, 0, Font::ui, false, "launch_btn"},
    {kRefreshButton, L"BUTTON", "\xF0\x9F\x94\x84 Refresh", kButton, 0, Font::ui, false, "refresh_btn"},
    {kControlNote, L"STATIC", "Launch the connector to run in the system tray.", kLabel, 0, Font::note, true,
     "control_note"},
    {kHelpLabel, L"STATIC",
     "Get your Connector Token from Lanternmoor:\nAdmin Panel \xE2\x86\x92 Organization \xE2\x86\x92 Connector Token",
     kCentred, 0, Font::ui, true, "help_label"},
};

// Null for an id that is not in the table, which callers must test for.
const ControlSpec* spec_of(int id) {
  for (const auto& spec : kControls) {
    if (spec.id == id) return &spec;
  }
  return nullptr;
}

// The toolkit's named colour "gray".
constexpr COLORREF kGrey = RGB(190, 190, 190);
constexpr WCHAR kMaskCharacter = 0x2022;  // "•"

// The thick frame lets the user drag the height; WM_GETMINMAXINFO holds the width, and there is no
// maximize box.
constexpr DWORD kWindowStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX;
constexpr DWORD kWindowExtendedStyle = 0;
constexpr int kClientWidth = 500;
constexpr int kClientHeight = 620;
constexpr int kMinimumClientHeight = 500;

// The window's size for a client area given at 96 DPI, on a monitor of `dpi`.
SIZE outer_size(int client_width, int client_height, UINT dpi) {
  // At 144 DPI a client area of 500 by 620 becomes 750 by 930 pixels, to which the caption and
  // borders for that DPI are then added.
  RECT rect{0, 0, scaled(client_width, dpi), scaled(client_height, dpi)};
  AdjustWindowRectExForDpi(&rect, kWindowStyle, FALSE, kWindowExtendedStyle, dpi);
  return {rect.right - rect.left, rect.bottom - rect.top};
}

// Null when the file cannot be loaded. The icon is not a shared one, so the caller has to destroy
// it.
HICON icon_file(const wchar_t* file, int size_metric_x, int size_metric_y) {
  return static_cast<HICON>(LoadImageW(nullptr, file, IMAGE_ICON, GetSystemMetrics(size_metric_x),
                                       GetSystemMetrics(size_metric_y), LR_LOADFROMFILE));
}

// The windows made and not yet destroyed, oldest first.
std::mutex windows_mutex;
std::vector<HWND> windows;

}  // namespace

HWND shown_config_window() {
  std::lock_guard<std::mutex> lock(windows_mutex);
  // The newest window wins. A closed one is merely hidden and still listed, hence the visibility
  // test.
  for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
    if (IsWindow(*it) && IsWindowVisible(*it)) return *it;
  }
  return nullptr;
}

ConfigWindow::ConfigWindow(const std::string& title) {
  // A class brush may be a system colour's index plus one; the one keeps index zero apart from a
  // null brush.
  register_window_class(kConfigWindowClass, &window_procedure, reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1));
  const SIZE first = outer_size(kClientWidth, kClientHeight, dpi_of(nullptr));
  // `this` travels as the creation parameter, so that WM_NCCREATE can store it and messages sent
  // before this call returns already find their object.
  window_ = CreateWindowExW(kWindowExtendedStyle, kConfigWindowClass, widen(title).c_str(), kWindowStyle, CW_USEDEFAULT,
                            CW_USEDEFAULT, first.cx, first.cy, nullptr, nullptr, module_instance(), this);
  if (window_ == nullptr) {
    throw std::runtime_error("cannot make the configuration window (error " + std::to_string(GetLastError()) + ")");
  }
  // Only now is the monitor known, and with it the scale.
  const UINT dpi = dpi_of(window_);
  const SIZE size = outer_size(kClientWidth, kClientHeight, dpi);
  SetWindowPos(window_, nullptr, 0, 0, size.cx, size.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  fonts_ = std::make_unique<WindowFonts>(dpi);
  // An icon file that is missing or unreadable leaves the default icon.
  if (GetFileAttributesW(L"connector.ico") != INVALID_FILE_ATTRIBUTES) {
    big_icon_ = icon_file(L"connector.ico", SM_CXICON, SM_CYICON);
    small_icon_ = icon_file(L"connector.ico", SM_CXSMICON, SM_CYSMICON);
    if (big_icon_ != nullptr) SendMessageW(window_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big_icon_));
    if (small_icon_ != nullptr) SendMessageW(window_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small_icon_));
  }
  make_controls();
  // The controls were made with no size, and their heights come from their fonts, so this has to
  // follow make_controls.
  lay_out_config_window(window_);
  std::lock_guard<std::mutex> lock(windows_mutex);
  windows.push_back(window_);
}

ConfigWindow::~ConfigWindow() {
  {
    std::lock_guard<std::mutex> lock(windows_mutex);
    std::erase(windows, window_);
  }
  // Destroying the window sends it more messages; with the pointer cleared they get the default
  // handling instead of reaching a half-destroyed object.
  SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
  DestroyWindow(window_);
  // WM_SETICON leaves the icons with the sender, so they are destroyed here, once the window that
  // showed them is gone. The fonts go later still, with the members.
  if (big_icon_ != nullptr) DestroyIcon(big_icon_);
  if (small_icon_ != nullptr) DestroyIcon(small_icon_);
}

void ConfigWindow::make_controls() {
  for (const auto& spec : kControls) {
    HWND control = CreateWindowExW(spec.extended_style, spec.window_class, widen(spec.text).c_str(),
                                   WS_CHILD | WS_VISIBLE | spec.style, 0, 0, 0, 0, window_,
                                   reinterpret_cast<HMENU>(static_cast<INT_PTR>(spec.id)), module_instance(), nullptr);
    if (control == nullptr) {
      throw std::runtime_error("cannot make a control of the configuration window (error " +
                               std::to_string(GetLastError()) + ")");
    }
  }
  apply_fonts();
  SendMessageW(GetDlgItem(window_, kTokenEntry), EM_SETPASSWORDCHAR, kMaskCharacter, 0);
  // Shown once there is something to say about the service.
  ShowWindow(GetDlgItem(window_, kServiceStatusLabel), SW_HIDE);
}

void ConfigWindow::apply_fonts() {
  for (const auto& spec : kControls) {
    HFONT font = fonts_->ui();
    if (spec.font == Font::title) font = fonts_->title();
    if (spec.font == Font::status) font = fonts_->status();
    if (spec.font == Font::note) font = fonts_->note();
    SendMessageW(GetDlgItem(window_, spec.id), WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
  }
}

void ConfigWindow::dpi_changed(const RECT& suggested) {
  auto old = std::move(fonts_);
  fonts_ = std::make_unique<WindowFonts>(dpi_of(window_));
  apply_fonts();  // before the old fonts go: the controls hold them until then
  old.reset();
  // The system's rectangle suits the new monitor; a size chosen here could push the window back
  // across the border and set off another DPI change.
  SetWindowPos(window_, nullptr, suggested.left, suggested.top, suggested.right - suggested.left,
               suggested.bottom - suggested.top, SWP_NOZORDER | SWP_NOACTIVATE);
  // Called outright because WM_SIZE comes only when the size changes, while new fonts need a
  // layout in any case.
  lay_out_config_window(window_);
}

HWND ConfigWindow::control(std::string_view name) const {
  for (const auto& spec : kControls) {
    if (name == spec.name) return GetDlgItem(window_, spec.id);
  }
  return nullptr;
}

void ConfigWindow::set_actions(Actions actions) { actions_ = std::move(actions); }

std::string ConfigWindow::token_text() const { return narrow(window_text(GetDlgItem(window_, kTokenEntry))); }
void ConfigWindow::set_token_text(const std::string& text) { set_text(kTokenEntry, text); }

bool ConfigWindow::show_token_checked() const {
  return SendMessageW(GetDlgItem(window_, kShowToken), BM_GETCHECK, 0, 0) == BST_CHECKED;
}

void ConfigWindow::set_token_masked(bool masked) {
  HWND entry = GetDlgItem(window_, kTokenEntry);
  SendMessageW(entry, EM_SETPASSWORDCHAR, masked ? kMaskCharacter : 0, 0);
  // The edit control does not repaint by itself when its mask character changes.
  InvalidateRect(entry, nullptr, TRUE);
}

std::string ConfigWindow::server_text() const { return narrow(window_text(GetDlgItem(window_, kServerEntry))); }
void ConfigWindow::set_server_text(const std::string& text) { set_text(kServerEntry, text); }

bool ConfigWindow::autostart_checked() const {
  return SendMessageW(GetDlgItem(window_, kAutostartBox), BM_GETCHECK, 0, 0) == BST_CHECKED;
}

void ConfigWindow::set_autostart_checked(bool checked) {
  // BM_SETCHECK sends no click, so setting the tick from code does not run toggle_autostart.
  SendMessageW(GetDlgItem(window_, kAutostartBox), BM_SETCHECK, checked ? BST_CHECKED : BST_UNCHECKED, 0);
}

void ConfigWindow::set_status_text(const std::string& text) { set_text(kStatusLabel, text); }
void ConfigWindow::set_config_status_text(const std::string& text) { set_text(kConfigStatusLabel, text); }
void ConfigWindow::set_service_status_text(const std::string& text) {
  ShowWindow(GetDlgItem(window_, kServiceStatusLabel), text.empty() ? SW_HIDE : SW_SHOWNA);
  set_text(kServiceStatusLabel, text);
}

void ConfigWindow::set_test_enabled(bool enabled) { EnableWindow(GetDlgItem(window_, kTestButton), enabled); }

void ConfigWindow::set_text(int id, const std::string& text) {
  SetWindowTextW(GetDlgItem(window_, id), widen(text).c_str());
  // A longer status may need another line, and what is below it moves down.
  if (spec_of(id) != nullptr && std::wstring_view(spec_of(id)->window_class) == L"STATIC") {
    // Only for labels: an entry keeps its one-line height whatever it holds.
    lay_out_config_window(window_);
  }
}

void ConfigWindow::dispatch(MSG& message) {
  // Gives this ordinary window the Tab and arrow keys of a dialog. A message it takes has already
  // been processed and must not be dispatched again.
  if (!IsDialogMessageW(window_, &message)) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

void ConfigWindow::process_pending_events() {
  MSG message;
  // Bounded, in case some window keeps invalidating itself.
  for (int budget = 10000; budget > 0 && PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE); --budget) {
    if (message.message == WM_QUIT) {
      PostQuitMessage(static_cast<int>(message.wParam));  // left for the outer loop
      break;
    }
    dispatch(message);
  }
  throw_kept_failure();
}

// No messages are handled meanwhile, so a change made just before may not be painted until they
// are processed.
void ConfigWindow::pause(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

void ConfigWindow::run_until_closed() {
  // Reset on entry, so that a window closed earlier can be shown and run again.
  closed_ = false;
  ShowWindow(window_, SW_SHOWNORMAL);
  UpdateWindow(window_);
  SetForegroundWindow(window_);
  MSG message;
  while (!closed_) {
    const BOOL got = GetMessageW(&message, nullptr, 0, 0);
    if (got == 0) {
      PostQuitMessage(static_cast<int>(message.wParam));  // left for the outer loop
      break;
    }
    // GetMessageW returns -1 on an error; taken as plain true, it would dispatch a message that
    // was never filled in.
    if (got == -1) break;
    dispatch(message);
  }
  throw_kept_failure();
}

void ConfigWindow::throw_kept_failure() {
  // Emptied before the throw, so the same failure does not come out of the next loop as well.
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

void ConfigWindow::clicked(int id) {
  const std::function<void()>* action = nullptr;
  switch (id) {
    case kShowToken: action = &actions_.toggle_token_visibility; break;
    case kSaveButton: action = &actions_.save; break;
    case kTestButton: action = &actions_.test; break;
    case kAutostartBox: action = &actions_.toggle_autostart; break;
    case kLaunchButton: action = &actions_.launch; break;
    case kRefreshButton: action = &actions_.refresh; break;
    default: return;
  }
  // An action that was not set is an empty function, and calling it would throw.
  if (*action) (*action)();
}

LRESULT CALLBACK ConfigWindow::window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  // Answered before the object is looked up, because it can arrive during creation ahead of
  // WM_NCCREATE; the limits need only the window's DPI.
  if (message == WM_GETMINMAXINFO) {
    // The width stays; the height may grow, and shrink down to its minimum.
    auto* limits = reinterpret_cast<MINMAXINFO*>(lparam);
    const SIZE first = outer_size(kClientWidth, kMinimumClientHeight, dpi_of(window));
    // Equal minimum and maximum widths pin the width; the maximum height keeps the value the
    // system filled in.
    limits->ptMinTrackSize = {first.cx, first.cy};
    limits->ptMaxTrackSize.x = first.cx;
    return 0;
  }
  if (message == WM_NCCREATE) {
    auto* created = static_cast<ConfigWindow*>(reinterpret_cast<const CREATESTRUCTW*>(lparam)->lpCreateParams);
    // CreateWindowExW has not returned yet, but handle() uses window_ from this message on.
    created->window_ = window;
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(created));
  }
  auto* self = reinterpret_cast<ConfigWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (self == nullptr) return DefWindowProcW(window, message, wparam, lparam);
  // A failure of an action must not unwind through the system's frames: kept, the loop
  // ends, and the loop's caller gets it.
  try {
    return self->handle(message, wparam, lparam);
  } catch (...) {
    // The first failure is kept; a later one, raised before the loop ends, is dropped.
    if (!self->failure_) self->failure_ = std::current_exception();
    self->closed_ = true;
    // An empty message, so that a loop waiting in GetMessageW wakes and sees closed_.
    PostMessageW(window, WM_NULL, 0, 0);
    return 0;
  }
}

LRESULT ConfigWindow::handle(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_SIZE:
      // Sizes also arrive before the controls exist. The help label is the last in the table, so
      // once it is there the others are too.
      if (GetDlgItem(window_, kHelpLabel) != nullptr) lay_out_config_window(window_);
      return 0;
    case WM_DPICHANGED:
      dpi_changed(*reinterpret_cast<const RECT*>(lparam));
      return 0;
    case WM_COMMAND:
      // Menus and accelerators send this message with no control handle, and edit fields send it
      // with other codes, such as for changed text.
      if (HIWORD(wparam) == BN_CLICKED && lparam != 0) clicked(LOWORD(wparam));
      return 0;
    case WM_CTLCOLORSTATIC: {
      // The default handling sets the text colour as well as choosing the brush, so grey has to be
      // set after it.
      const LRESULT brush = DefWindowProcW(window_, message, wparam, lparam);
      const ControlSpec* spec = spec_of(GetDlgCtrlID(reinterpret_cast<HWND>(lparam)));
      if (spec != nullptr && spec->grey) SetTextColor(reinterpret_cast<HDC>(wparam), kGrey);
      return brush;
    }
    case WM_ACTIVATE:
      // The focus comes back to the control that had it, or to the first field.
      if (LOWORD(wparam) == WA_INACTIVE) {
        HWND focus = GetFocus();
        // Focus on the window itself or outside it leaves the earlier memory as it was.
        if (focus != nullptr && IsChild(window_, focus)) focus_ = focus;
      } else {
        // A control disabled in the meantime, such as the test button, cannot take the focus, so
        // the token field gets it.
        SetFocus(focus_ != nullptr && IsWindowEnabled(focus_) ? focus_ : GetDlgItem(window_, kTokenEntry));
      }
      return 0;
    case WM_CLOSE:
      // Hidden, not destroyed: the view and its controls live until the view goes.
      ShowWindow(window_, SW_HIDE);
      closed_ = true;
      PostMessageW(window_, WM_NULL, 0, 0);  // a close sent from elsewhere wakes the loop
      return 0;
    default:
      break;
  }
  return DefWindowProcW(window_, message, wparam, lparam);
}

}  // namespace lmc::gui::win32
