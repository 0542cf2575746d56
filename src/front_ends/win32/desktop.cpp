#include "front_ends/win32/desktop.h"

#include "front_ends/win32/windows_headers.h"

namespace lmc::gui::win32 {

bool interactive_desktop(std::string& why) {
  DWORD session = 0;
  if (ProcessIdToSessionId(GetCurrentProcessId(), &session) && session == 0) {
    why = "this process runs in session 0, where services run and no desktop is shown";
    return false;
  }
  HWINSTA station = GetProcessWindowStation();
  USEROBJECTFLAGS flags{};
  DWORD needed = 0;
  if (station == nullptr || !GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, &needed)) {
    why = "this process has no window station (error " + std::to_string(GetLastError()) + ")";
    return false;
  }
  if ((flags.dwFlags & WSF_VISIBLE) == 0) {
    why = "this process's window station is not interactive";
    return false;
  }
  // Asking for the desktop window also brings the desktop up where it is not yet (under Wine,
  // its shell process with the notification area), from this process: brought up later by a
  // tool this process runs, it would end with that tool's job.
  if (GetDesktopWindow() == nullptr) {
    why = "this process has no desktop";
    return false;
  }
  return true;
}

}  // namespace lmc::gui::win32
