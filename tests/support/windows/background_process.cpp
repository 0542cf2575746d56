/*
 * Starts a program with a changed environment, output sent to files and input from a pipe, and
 * controls it until the object ends. The constructor prepares the three standard handles as
 * inheritable, builds the command line and environment block, and starts the child with them. From
 * then on the process handle answers for its state: running() polls it, wait() waits on it with a
 * limit, and stop() terminates through it and collects the exit code.
 */
#include "support/windows/background_process.h"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace lmc::test {

namespace fs = std::filesystem;
namespace win = platform::win;
using namespace std::chrono_literals;

namespace {

// The environment block for CreateProcessW: this process's, with `changes` applied. Names
// compare without case, as Windows does.
std::wstring environment_with(const std::map<std::string, std::optional<std::string>>& changes) {
  // An inherited "Path" and a change to "PATH" meet in one entry, so the change replaces the value
  // instead of adding a second variable.
  struct NoCase {
    bool operator()(const std::wstring& a, const std::wstring& b) const { return ::_wcsicmp(a.c_str(), b.c_str()) < 0; }
  };
  std::map<std::wstring, std::wstring, NoCase> vars;
  wchar_t* block = ::GetEnvironmentStringsW();
  for (const wchar_t* p = block; *p != L'\0'; p += std::wcslen(p) + 1) {
    const std::wstring entry = p;
    const auto eq = entry.find(L'=', 1);  // "=C:=C:\..." entries start with '='
    if (eq != std::wstring::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  ::FreeEnvironmentStringsW(block);
  // nullopt removes the variable, while an empty string keeps it with an empty value.
  for (const auto& [name, value] : changes) {
    if (value) vars[win::widen(name)] = win::widen(*value);
    else vars.erase(win::widen(name));
  }
  std::wstring out;
  for (const auto& [name, value] : vars) out += name + L"=" + value + L'\0';
  out += L'\0';
  return out;
}

// An empty path discards the output. Append access puts each write at the end, so output and error
// may share one file, and the share flags let the test read it while the child writes.
win::Handle inheritable_file(const fs::path& p) {
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const std::wstring name = p.empty() ? L"NUL" : p.wstring();
  win::Handle h(::CreateFileW(name.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) throw std::runtime_error("cannot open " + p.string() + ": " + win::error_text(::GetLastError()));
  return h;
}

}  // namespace

BackgroundProcess::BackgroundProcess(const BackgroundRun& run) {
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, &sa, 0)) throw std::runtime_error("CreatePipe failed");
  win::Handle child_input(read_end);
  // A child that inherited this write end would hold its own input open and never see it end.
  input_ = win::Handle(write_end);
  ::SetHandleInformation(write_end, HANDLE_FLAG_INHERIT, 0);  // this end stays here
  win::Handle out = inheritable_file(run.out_file), err = inheritable_file(run.err_file);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = child_input.get();
  si.hStdOutput = out.get();
  si.hStdError = err.get();
  // With no application name given, CreateProcessW takes the program from the first argument. It
  // may also write into the line, hence a mutable string.
  std::wstring line;
  win::append_argument(line, run.program.wstring());
  for (const auto& a : run.args) {
    line += L' ';
    win::append_argument(line, win::widen(a));
  }
  std::wstring env = environment_with(run.env);
  PROCESS_INFORMATION pi{};
  // No console of its own: the programs' console paths stay as quiet as a user's start.
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW,
                        env.data(), nullptr, &si, &pi)) {
    throw std::runtime_error("cannot start " + run.program.string() + ": " + win::error_text(::GetLastError()));
  }
  ::CloseHandle(pi.hThread);
  process_ = win::Handle(pi.hProcess);
  pid_ = pi.dwProcessId;
}

BackgroundProcess::~BackgroundProcess() {
  if (running()) stop();
}

bool BackgroundProcess::running() const { return ::WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT; }

std::optional<int> BackgroundProcess::wait(std::chrono::milliseconds limit) {
  if (::WaitForSingleObject(process_.get(), static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  ::GetExitCodeProcess(process_.get(), &code);
  return static_cast<int>(code);
}

// A process ended here reports 1, one that had already ended keeps its own code, and -1 means no
// end within ten seconds.
int BackgroundProcess::stop() {
  if (running()) ::TerminateProcess(process_.get(), 1);
  return wait(10s).value_or(-1);
}

void BackgroundProcess::write_input(const std::string& text) {
  DWORD written = 0;
  ::WriteFile(input_.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

}  // namespace lmc::test
