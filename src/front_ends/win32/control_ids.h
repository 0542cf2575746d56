#pragma once
// The control identifiers of the configuration window, by which another program (a test,
// an accessibility tool) finds a control with GetDlgItem.
namespace lmc::gui::win32 {

enum ControlId : int {
  kTitleLabel = 1001,
  kSubtitleLabel = 1002,
  kStatusFrame = 1010,
  kStatusLabel = 1011,
  kConfigStatusLabel = 1012,
  kServiceStatusLabel = 1013,
  kConfigurationFrame = 1020,
  kTokenLabel = 1021,
  kTokenEntry = 1022,
  kShowToken = 1023,
  kServerLabel = 1024,
  kServerEntry = 1025,
  kSaveButton = 1030,
  kTestButton = 1031,
  kStartupFrame = 1040,
  kAutostartBox = 1041,
  kStartupNote = 1042,
  kControlFrame = 1050,
  kLaunchButton = 1051,
  kRefreshButton = 1052,
  kControlNote = 1053,
  kHelpLabel = 1060,
};

// The window class of the configuration window and of the tray icon's hidden window.
inline constexpr const wchar_t* kConfigWindowClass = L"LanternmoorConfigWindow";
inline constexpr const wchar_t* kTrayHostClass = L"LanternmoorTrayHost";

// The icon's number among its host window's icons, and the message by which the shell tells
// the host of mouse events on the icon (lParam: the mouse message, WM_RBUTTONUP opens the
// menu). Another program can post it to open the menu as a right-click would.
inline constexpr unsigned kTrayIconId = 1;
inline constexpr unsigned kTrayCallbackMessage = 0x8000 + 1;  // WM_APP + 1

}  // namespace lmc::gui::win32
