// Loadable modules through the Windows loader.
#include <string>

#include "platform/module.h"
#include "platform/windows/windows_api.h"

namespace lmc::platform {

std::string module_file_name(std::string_view base) { return std::string(base) + ".dll"; }

void* load_module(const std::filesystem::path& file, std::string& error) {
  // A module that is missing or broken is reported to the caller, never in a message box.
  DWORD previous_mode = 0;
  ::SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previous_mode);
  HMODULE module = ::LoadLibraryW(file.c_str());
  const DWORD err = ::GetLastError();
  ::SetThreadErrorMode(previous_mode, nullptr);
  if (module == nullptr) error = "cannot load " + win::narrow(file.wstring()) + ": " + win::error_text(err);
  return reinterpret_cast<void*>(module);
}

void* module_symbol(void* module, const char* name) {
  if (module == nullptr || name == nullptr) return nullptr;
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(module), name));
}

}  // namespace lmc::platform
