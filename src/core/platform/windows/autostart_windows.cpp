// The log-on start entry: a REG_SZ value under the user's Run key. The key is opened, never
// created: a profile without it is a broken profile, not ours to repair.
#include <stdexcept>
#include <string>

#include "platform/autostart.h"
#include "platform/windows/windows_api.h"

namespace lmc::platform {
namespace {

// Checks, writes and deletes a named value, each call opening the key anew with only the access
// right it needs. Nothing is kept between calls, so they may come in any order. A missing value is
// an ordinary answer (false); a missing key or other failure throws std::runtime_error.
constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

void open_run_key(win::RegKey& key, REGSAM access) {
  const LONG rc = ::RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, access, key.out());
  // Registry functions return their error code, so the text comes from rc, not GetLastError.
  if (rc != ERROR_SUCCESS)
    throw std::runtime_error("cannot open the registry key HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\"
                             "CurrentVersion\\Run: " + win::error_text(static_cast<DWORD>(rc)));
}

}  // namespace

bool autostart_value_exists(std::string_view name) {
  win::RegKey key;
  open_run_key(key, KEY_QUERY_VALUE);
  // With no output buffers this tests presence only: a value of another type or with another
  // command also counts.
  const LONG rc = ::RegQueryValueExW(key.get(), win::widen(name).c_str(), nullptr, nullptr, nullptr, nullptr);
  if (rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA) return true;
  if (rc == ERROR_FILE_NOT_FOUND) return false;
  throw std::runtime_error("cannot read the registry value " + std::string(name) + ": " +
                           win::error_text(static_cast<DWORD>(rc)));
}

void write_autostart_value(std::string_view name, const std::string& command_line) {
  win::RegKey key;
  open_run_key(key, KEY_SET_VALUE);
  const std::wstring data = win::widen(command_line);
  // REG_SZ data is sized in bytes including the terminating null: 10 UTF-16 units give (10 + 1) *
  // 2 = 22.
  const auto bytes = static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t));
  // Creates the value or overwrites one of the same name.
  const LONG rc = ::RegSetValueExW(key.get(), win::widen(name).c_str(), 0, REG_SZ,
                                   reinterpret_cast<const BYTE*>(data.c_str()), bytes);
  if (rc != ERROR_SUCCESS)
    throw std::runtime_error("cannot write the registry value " + std::string(name) + ": " +
                             win::error_text(static_cast<DWORD>(rc)));
}

bool delete_autostart_value(std::string_view name) {
  win::RegKey key;
  open_run_key(key, KEY_SET_VALUE);
  const LONG rc = ::RegDeleteValueW(key.get(), win::widen(name).c_str());
  if (rc == ERROR_SUCCESS) return true;
  // Already absent, so deleting twice is harmless.
  if (rc == ERROR_FILE_NOT_FOUND) return false;
  throw std::runtime_error("cannot delete the registry value " + std::string(name) + ": " +
                           win::error_text(static_cast<DWORD>(rc)));
}

}  // namespace lmc::platform
