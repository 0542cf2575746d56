// Child processes with both outputs captured and an optional time-out. The child runs in a
// job of its own, so a time-out ends whatever it started as well.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/windows/windows_api.h"

#include <psapi.h>

namespace lmc::platform {
namespace {

// Tools write the ANSI code page; some (wmic under Wine among them) write UTF-16 with a
// byte-order mark when their output is not a console.
std::string output_text(const std::string& raw) {
  if (raw.size() >= 2 && static_cast<unsigned char>(raw[0]) == 0xFF && static_cast<unsigned char>(raw[1]) == 0xFE) {
    std::wstring wide((raw.size() - 2) / 2, L'\0');
    for (std::size_t i = 0; i < wide.size(); ++i) {
      wide[i] = static_cast<wchar_t>(static_cast<unsigned char>(raw[2 + 2 * i]) |
                                     (static_cast<unsigned char>(raw[3 + 2 * i]) << 8));
    }
    return win::narrow(wide);
  }
  for (unsigned char c : raw) {
    if (c >= 0x80) return win::code_page_to_utf8(raw, CP_ACP);
  }
  return raw;
}

// How long the wait for a child sleeps when neither pipe has anything to read.
constexpr DWORD kPollMs = 10;
// Room for a tool's usual answer, so it rarely waits for us to read.
constexpr DWORD kPipeSize = 65536;

// Reads what `from` holds now without blocking; `open` turns false once every write end has
// been closed. True when something was read.
bool drain_pipe(HANDLE from, std::string& into, bool& open) {
  bool got = false;
  while (open) {
    DWORD available = 0;
    if (!::PeekNamedPipe(from, nullptr, 0, nullptr, &available, nullptr)) {
      open = false;  // broken: the writers are gone
      break;
    }
    if (available == 0) break;
    char buf[65536];
    DWORD n = 0;
    const DWORD want = available < sizeof buf ? available : static_cast<DWORD>(sizeof buf);
    if (!::ReadFile(from, buf, want, &n, nullptr) || n == 0) {
      open = false;
      break;
    }
    into.append(buf, n);
    got = true;
  }
  return got;
}

// Pipes are created and handed over under this lock, so a child started meanwhile by another
// thread of ours cannot inherit our write ends and keep our reads from ending.
std::mutex spawn_mutex;

}  // namespace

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

ProcessResult run_process(const std::vector<std::string>& argv, std::optional<std::chrono::milliseconds> timeout,
                          ChildWindow window) {
  ProcessResult result;
  if (argv.empty() || argv[0].empty()) return result;

  std::wstring command_line;
  for (const auto& a : argv) win::append_argument(command_line, win::widen(a));

  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  win::Handle out_read, out_write, err_read, err_write, null_in, job;
  PROCESS_INFORMATION pi{};
  {
    std::lock_guard<std::mutex> lock(spawn_mutex);
    HANDLE r = nullptr, w = nullptr;
    if (!::CreatePipe(&r, &w, &inheritable, kPipeSize)) return result;
    out_read = win::Handle(r);
    out_write = win::Handle(w);
    if (!::CreatePipe(&r, &w, &inheritable, kPipeSize)) return result;
    err_read = win::Handle(r);
    err_write = win::Handle(w);
    ::SetHandleInformation(out_read.get(), HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(err_read.get(), HANDLE_FLAG_INHERIT, 0);
    // A tool that waits for input must not wait for ours.
    null_in = win::Handle(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                        OPEN_EXISTING, 0, nullptr));

    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = null_in.get();
    si.hStdOutput = out_write.get();
    si.hStdError = err_write.get();
    DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED;
    if (window == ChildWindow::none) flags |= CREATE_NO_WINDOW;
    if (!::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr, &si, &pi))
      return result;
    out_write.reset();
    err_write.reset();
    null_in.reset();
  }
  win::Handle process(pi.hProcess);
  win::Handle thread(pi.hThread);
  result.started = true;

  // Without a job (the system refused one) a time-out still ends the child itself.
  job = win::Handle(::CreateJobObjectW(nullptr, nullptr));
  if (job) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    ::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
    if (!::AssignProcessToJobObject(job.get(), process.get())) job.reset();
  }
  ::ResumeThread(thread.get());

  // Both streams are read as they come, so neither pipe fills up and stalls the child. The
  // output is what the child wrote before it ended: a helper it leaves running may hold the
  // pipes' write ends for much longer (under Wine, the desktop process that a tool's first
  // window start brings up inherits them and stays in the child's job), and waiting for those
  // ends would turn a finished tool into a time-out.
  std::string out_raw, err_raw;
  bool out_open = true, err_open = true;
  using clock = std::chrono::steady_clock;
  const auto deadline = timeout ? clock::now() + *timeout : clock::time_point::max();
  bool finished = false;
  for (;;) {
    const bool exited = ::WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0;
    // Read after looking at the exit, so the last round takes all the child wrote.
    const bool got = drain_pipe(out_read.get(), out_raw, out_open) | drain_pipe(err_read.get(), err_raw, err_open);
    if (exited) {
      finished = true;
      break;
    }
    const auto now = clock::now();
    if (now >= deadline) break;
    if (got) continue;
    // Nothing to read: sleep until the child ends or a short while passes (the whole rest of
    // the time when both pipes have ended).
    DWORD wait = (out_open || err_open) ? kPollMs : INFINITE;
    if (timeout) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      wait = static_cast<DWORD>(std::min<long long>(left, wait == INFINITE ? left : wait));
    }
    ::WaitForSingleObject(process.get(), wait);
  }
  if (!finished) {
    result.timed_out = true;
    if (job) ::TerminateJobObject(job.get(), 1);
    ::TerminateProcess(process.get(), 1);
    ::WaitForSingleObject(process.get(), INFINITE);
  }

  DWORD code = 0;
  if (::GetExitCodeProcess(process.get(), &code)) result.exit_code = static_cast<int>(code);
  result.out = output_text(out_raw);
  result.err = output_text(err_raw);
  return result;
}

std::optional<std::uint64_t> resident_memory_bytes() noexcept {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof(counters);
  if (!::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof(counters))) return std::nullopt;
  return static_cast<std::uint64_t>(counters.WorkingSetSize);
}

std::optional<std::uint64_t> open_handle_count() noexcept {
  DWORD count = 0;
  // A running process holds handles: none counted is a system that does not count them (Wine).
  if (!::GetProcessHandleCount(::GetCurrentProcess(), &count) || count == 0) return std::nullopt;
  return static_cast<std::uint64_t>(count);
}

}  // namespace lmc::platform
