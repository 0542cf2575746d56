// Child processes with both outputs captured and an optional time-out. The child runs in a
// job of its own, so a time-out ends whatever it started as well.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/windows/windows_api.h"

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

// Pipes are created and handed over under this lock, so a child started meanwhile by another
// thread of ours cannot inherit our write ends and keep our reads from ending.
std::mutex spawn_mutex;

struct Readers {
  std::mutex mutex;
  std::condition_variable done_cv;
  int running = 0;
};

}  // namespace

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
    if (!::CreatePipe(&r, &w, &inheritable, 0)) return result;
    out_read = win::Handle(r);
    out_write = win::Handle(w);
    if (!::CreatePipe(&r, &w, &inheritable, 0)) return result;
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

  // Both streams are read as they come, so neither pipe fills up and stalls the child.
  Readers readers;
  readers.running = 2;
  auto read_all = [&readers](HANDLE from, std::string& into) {
    char buf[65536];
    DWORD got = 0;
    while (::ReadFile(from, buf, sizeof buf, &got, nullptr) && got > 0) into.append(buf, got);
    std::lock_guard<std::mutex> lock(readers.mutex);
    --readers.running;
    readers.done_cv.notify_all();
  };
  std::string out_raw, err_raw;
  std::thread out_reader(read_all, out_read.get(), std::ref(out_raw));
  std::thread err_reader(read_all, err_read.get(), std::ref(err_raw));

  using clock = std::chrono::steady_clock;
  bool finished = true;
  if (timeout) {
    const auto deadline = clock::now() + *timeout;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*timeout).count();
    finished = ::WaitForSingleObject(process.get(), static_cast<DWORD>(ms < 0 ? 0 : ms)) == WAIT_OBJECT_0;
    if (finished) {
      std::unique_lock<std::mutex> lock(readers.mutex);
      finished = readers.done_cv.wait_until(lock, deadline, [&] { return readers.running == 0; });
    }
  } else {
    ::WaitForSingleObject(process.get(), INFINITE);
  }
  if (!finished) {
    result.timed_out = true;
    if (job) ::TerminateJobObject(job.get(), 1);
    ::TerminateProcess(process.get(), 1);
    ::WaitForSingleObject(process.get(), INFINITE);
  }
  out_reader.join();
  err_reader.join();

  DWORD code = 0;
  if (::GetExitCodeProcess(process.get(), &code)) result.exit_code = static_cast<int>(code);
  result.out = output_text(out_raw);
  result.err = output_text(err_raw);
  return result;
}

}  // namespace lmc::platform
