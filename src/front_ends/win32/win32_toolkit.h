#pragma once
// The widget toolkit behind the front ends' seam on Windows, on the Win32 API itself: the
// notification-area icon through Shell_NotifyIconW on a hidden window, the configuration
// window from the standard controls, and the message boxes through MessageBoxW.
#include <windows.h>

#include <string>
#include <string_view>

#include "front_ends/gui/toolkit.h"

namespace lmc::gui::win32 {

// The process's one toolkit.
Toolkit& toolkit();

// The toolkit's own objects behind the seam, for tests that look at what is shown.
// The configuration window's top-level window.
HWND native_window(ConfigWindowView& view);
// One of its controls by the name the other toolkit gives the same widget ("token_entry",
// "show_token", "server_entry", "save_btn", "test_btn", "autostart_cb", "launch_btn",
// "refresh_btn", "status_label", "config_status_label", "title_label", "help_label", the
// frames "status_frame", "configuration_frame", "startup_frame", "control_frame"; and for the
// widgets it leaves unnamed "subtitle_label", "token_label", "server_label", "startup_note",
// "control_note"), or null. Null too for a view this toolkit did not make.
HWND native_control(ConfigWindowView& view, std::string_view name);
// The hidden window that owns the icon and receives the shell's messages about it.
HWND native_host(TrayIcon& icon);
// The icon's image and tooltip as last handed to the shell (null and empty before then): what
// the last successful Shell_NotifyIconW call carried. The icon stays valid until it is
// replaced there or the tray icon goes.
HICON native_icon(TrayIcon& icon);
std::wstring native_tip(TrayIcon& icon);

}  // namespace lmc::gui::win32
