#include <malloc.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/windows/windows_api.h"

namespace lmc::platform {

std::string host_name() {
  // The DNS host name of this machine, as its users know it, not the NetBIOS form.
  DWORD size = 0;
  ::GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
  if (size == 0) return {};
  std::wstring name(size, L'\0');
  if (!::GetComputerNameExW(ComputerNamePhysicalDnsHostname, name.data(), &size)) return {};
  name.resize(size);
  return win::narrow(name);
}

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The tool's whole answer is the serial: a heading line and inner line ends stay part of it,
// so a key derived from it on this machine stays the same. Universal line ends (CR LF, a lone
// CR and a lone LF each become one LF), then white space trimmed at both ends.
std::string serial_from_output(const std::string& out) {
  std::string text;
  text.reserve(out.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\r') {
      text += '\n';
      if (i + 1 < out.size() && out[i + 1] == '\n') ++i;
    } else {
      text += out[i];
    }
  }
  std::size_t b = 0, e = text.size();
  while (b < e && is_space(text[b])) ++b;
  while (e > b && is_space(text[e - 1])) --e;
  return text.substr(b, e - b);
}

}  // namespace

std::string machine_serial() {
  // The serial is half of the token key's password: a tool that is slow once (a busy machine
  // at log-on) must not make a saved token unreadable. So a run past the usual 5 seconds is
  // followed by one that may take longer, and the first answer the tool gives in time is kept
  // for the life of the process. A tool that cannot be started (gone from newer systems) or
  // never answers gives nothing, and is asked again next time. Started like any console tool
  // (a window may show for a moment when we have no console).
  static std::mutex mutex;
  static std::optional<std::string> kept;
  std::lock_guard<std::mutex> lock(mutex);
  if (kept) return *kept;
  const std::vector<std::string> argv{"wmic", "os", "get", "serialnumber"};
  auto r = run_process(argv, std::chrono::seconds(5), ChildWindow::normal);
  if (r.started && r.timed_out) r = run_process(argv, std::chrono::seconds(30), ChildWindow::normal);
  if (!r.started || r.timed_out) return {};
  kept = serial_from_output(r.out);
  return *kept;
}

std::int64_t current_pid() { return static_cast<std::int64_t>(::GetCurrentProcessId()); }

bool process_exists(std::int64_t pid) {
  if (pid <= 0 || pid > static_cast<std::int64_t>(0xFFFFFFFFu)) return false;
  const auto id = static_cast<DWORD>(pid);
  win::Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, id));
  if (!process) {
    // Another user's process, or a protected one: it exists, we may only not look at it.
    return ::GetLastError() == ERROR_ACCESS_DENIED;
  }
  // A process that has ended keeps its object while someone holds a handle to it; it runs no more.
  return ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

std::filesystem::path current_executable_path() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::path(buf);
    }
    if (buf.size() >= 32768) return {};
    buf.resize(buf.size() * 2);
  }
}

std::tm local_tm(std::time_t t) {
  std::tm tm{};
  ::localtime_s(&tm, &t);
  return tm;
}

std::optional<std::filesystem::path> environment_path(const char* name) {
  const wchar_t* value = ::_wgetenv(win::widen(name).c_str());
  if (value == nullptr || *value == L'\0') return std::nullopt;
  return std::filesystem::path(value);
}

std::filesystem::path default_program_data_dir() { return L"C:\\ProgramData"; }

void set_hidden_attribute(const std::filesystem::path& file) noexcept {
  ::SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_HIDDEN);
}

void hide_console_window() noexcept {
  HWND window = ::GetConsoleWindow();
  if (window != nullptr) ::ShowWindow(window, SW_HIDE);
}

void use_utf8_console() noexcept {
  // The program's texts are UTF-8 ("✓ Configuration saved!"); a console in another code
  // page would show them as mojibake.
  ::SetConsoleOutputCP(CP_UTF8);
  ::SetConsoleCP(CP_UTF8);
}

void release_free_memory() noexcept { ::_heapmin(); }

void settle_freed_memory() noexcept {}

}  // namespace lmc::platform
