// The SQL Server instances that setup registered on this machine: one value per instance
// under Instance Names\SQL, named after the instance.
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/sql_instances.h"
#include "platform/windows/windows_api.h"

namespace lmc::platform {

std::vector<std::string> registered_sql_server_instances(const std::filesystem::path&) {
  win::RegKey key;
  LONG rc = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Microsoft SQL Server\\Instance Names\\SQL", 0,
                            KEY_QUERY_VALUE, key.out());
  if (rc == ERROR_FILE_NOT_FOUND) return {};  // no SQL Server installed
  if (rc != ERROR_SUCCESS)
    throw std::runtime_error("cannot open the SQL Server instance key: " + win::error_text(static_cast<DWORD>(rc)));
  std::vector<std::string> names;
  // Value names are at most 16383 characters.
  std::wstring name(16384, L'\0');
  for (DWORD index = 0;; ++index) {
    DWORD length = static_cast<DWORD>(name.size());
    rc = ::RegEnumValueW(key.get(), index, name.data(), &length, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS)
      throw std::runtime_error("cannot read the SQL Server instance key: " + win::error_text(static_cast<DWORD>(rc)));
    names.push_back(win::narrow(std::wstring_view(name.data(), length)));
  }
  return names;
}

}  // namespace lmc::platform
