#include <malloc.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/system.h"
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

void append_replacement(std::wstring& out) { out += L'\xFFFD'; }

// Decodes one character of `bytes` starting at `i` (one byte, or two for a lead byte of a
// double-byte code page); false when it does not decode.
bool decode_one(std::string_view bytes, std::size_t& i, std::wstring& out) {
  std::size_t len = 1;
  if (::IsDBCSLeadByteEx(CP_ACP, static_cast<BYTE>(bytes[i])) && i + 1 < bytes.size()) len = 2;
  wchar_t wide[2];
  const int n = ::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, bytes.data() + i, static_cast<int>(len), wide, 2);
  i += len;
  if (n <= 0) return false;
  out.append(wide, static_cast<std::size_t>(n));
  return true;
}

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
void hide_console_window() noexcept {
  HWND window = ::GetConsoleWindow();
  if (window != nullptr) ::ShowWindow(window, SW_HIDE);
}

void show_startup_failure(const std::string& title, const std::string& text) noexcept {
  // An output inherited from a console, a pipe or a file means someone reads the text already.
  for (const DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    const HANDLE out = ::GetStdHandle(which);
    if (out != nullptr && out != INVALID_HANDLE_VALUE && ::GetFileType(out) != FILE_TYPE_UNKNOWN) return;
  }
  try {
    ::MessageBoxW(nullptr, win::widen(text).c_str(), win::widen(title).c_str(), MB_OK | MB_ICONERROR);
  } catch (...) {
    // Out of memory for the wide texts: there is nothing left to show it with.
  }
}

void use_utf8_console() noexcept {
  // The program's texts are UTF-8 ("✓ Configuration saved!"); a console in another code
  // page would show them as mojibake.
  ::SetConsoleOutputCP(CP_UTF8);
  ::SetConsoleCP(CP_UTF8);
}

void release_free_memory() noexcept { ::_heapmin(); }

void settle_freed_memory() noexcept {}

// What system tools print, from the ANSI code page into UTF-8.
std::string decode_system_text(std::string_view bytes) {
  if (bytes.empty()) return {};
  const int size = static_cast<int>(bytes.size());
  const int n = ::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, bytes.data(), size, nullptr, 0);
  if (n > 0) {
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, bytes.data(), size, wide.data(), n);
    return win::narrow(wide);
  }
  // Something in it does not decode: character by character, so only the bad ones are lost.
  std::wstring wide;
  for (std::size_t i = 0; i < bytes.size();) {
    if (!decode_one(bytes, i, wide)) append_replacement(wide);
  }
  return win::narrow(wide);
}

}  // namespace lmc::platform
