// Starting one of our programs without waiting for it. The child gets a process group of
// its own, so a Ctrl+C in our console does not reach it, and inherits no handle of ours.
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/windows/windows_api.h"

namespace lmc::platform {

std::string executable_file_name(std::string_view base) { return std::string(base) + ".exe"; }

void start_detached_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                            ChildWindow window) {
  const std::wstring application = program.wstring();
  std::wstring command_line;
  win::append_argument(command_line, application);
  for (const auto& a : args) win::append_argument(command_line, win::widen(a));

  STARTUPINFOW si{};
  si.cb = sizeof si;
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP;
  if (window == ChildWindow::none) {
    // No console for a console program, no shown window for a windowed one.
    flags |= CREATE_NO_WINDOW;
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
  }
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr,
                        &si, &pi)) {
    throw std::runtime_error("cannot start " + win::narrow(application) + ": " + win::error_text(::GetLastError()));
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
}

}  // namespace lmc::platform
