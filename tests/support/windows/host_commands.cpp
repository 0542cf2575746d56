#include "support/windows/host_commands.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/windows/windows_api.h"
#include "support/windows/background_process.h"

namespace lmc::test {

namespace fs = std::filesystem;

namespace {

constexpr const wchar_t* kHostShell = L"Z:\\bin\\sh";

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

bool host_reachable() {
  std::error_code ec;
  return fs::exists(kHostShell, ec) && fs::is_directory(L"Z:\\tmp", ec);
}

std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

HostResult run_host(const std::string& script, std::chrono::milliseconds limit) {
  HostResult result;
  static std::atomic<unsigned> counter{0};
  // Under Z:\tmp, so the host's path is the same one without the drive.
  const std::string name = "lmc-host-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(counter++);
  const fs::path dir = fs::path(L"Z:\\tmp") / name;
  const std::string unix_dir = "/tmp/" + name;
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (!fs::create_directories(dir, ec)) return result;
  {
    // The end marker is written by a rename, so the poll never reads half of it.
    std::ofstream body(dir / "script.sh", std::ios::binary);
    body << "{\n" << script << "\n} >" << unix_dir << "/out 2>&1 </dev/null\n"
         << "echo $? >" << unix_dir << "/rc.new && mv " << unix_dir << "/rc.new " << unix_dir << "/rc\n";
  }
  std::wstring line = std::wstring(kHostShell) + L" " + platform::win::widen(unix_dir + "/script.sh");
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    // No handles for a Unix process; close whatever came back all the same.
    if (pi.hThread) ::CloseHandle(pi.hThread);
    if (pi.hProcess) ::CloseHandle(pi.hProcess);
    if (eventually([&] { return fs::exists(dir / "rc"); }, limit)) {
      result.finished = true;
      result.exit_code = std::atoi(read_all(dir / "rc").c_str());
    }
    result.out = read_all(dir / "out");
  }
  fs::remove_all(dir, ec);
  return result;
}

}  // namespace lmc::test
