/*
 * Reads and changes this process's environment with UTF-8 text on Windows and plain bytes
 * elsewhere, an absent variable being nullopt. The lock folder builds on this: it is settled once
 * per process and written back to the environment, so children started later inherit it.
 */
#include "support/environment.h"

#include <cstdlib>
#include <filesystem>
#include <random>

#include "platform/machine_lock.h"
#include "platform/process.h"

namespace lmc::test {

#ifdef _WIN32
bool host_environment_reachable() { return false; }

namespace {
std::wstring wide(const std::string& utf8) { return std::filesystem::u8path(utf8).wstring(); }
}  // namespace

// The C runtime removes a variable that is given an empty value, so on Windows "" and nullopt have
// the same effect.
void set_env(const std::string& name, const std::optional<std::string>& value) {
  ::_wputenv_s(wide(name).c_str(), value ? wide(*value).c_str() : L"");
}

std::optional<std::string> get_env(const std::string& name) {
  const wchar_t* v = ::_wgetenv(wide(name).c_str());
  if (v == nullptr) return std::nullopt;
  const auto u8 = std::filesystem::path(v).u8string();
  return std::string(u8.begin(), u8.end());
}
#else
bool host_environment_reachable() { return true; }

void set_env(const std::string& name, const std::optional<std::string>& value) {
  if (value) ::setenv(name.c_str(), value->c_str(), 1);
  else ::unsetenv(name.c_str());
}

std::optional<std::string> get_env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}
#endif

std::filesystem::path private_lock_dir() {
  // Initialised once, even with several threads calling; changing the variable later does not
  // change the folder returned here.
  static const std::filesystem::path dir = [] {
    // An inherited but empty setting counts as none.
    if (const auto inherited = get_env(platform::kMachineLockDirVariable); inherited && !inherited->empty())
      return std::filesystem::u8path(*inherited);
    std::random_device random;
    const auto chosen = std::filesystem::temp_directory_path() /
                        ("lmc-locks-" + std::to_string(platform::current_pid()) + "-" + std::to_string(random()));
    std::filesystem::create_directories(chosen);
    const auto u8 = chosen.u8string();
    set_env(platform::kMachineLockDirVariable, std::string(u8.begin(), u8.end()));
    return chosen;
  }();
  return dir;
}

}  // namespace lmc::test
