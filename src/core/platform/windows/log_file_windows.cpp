// The shared, size-capped log file. Every process opens it for appending only, so each write
// lands at the end as one block, and shares read, write and delete, so another process can
// rename it away while it is open. Rotation is done under a named mutex derived from the
// file's path; a process that finds the name bound to another file reopens the name instead
// of rotating again.
#include <cstdint>
#include <cwctype>
#include <string>

#include "platform/log_file.h"
#include "platform/windows/windows_api.h"

namespace lmc::platform {
namespace {

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& p, DWORD err) {
  throw std::filesystem::filesystem_error(what, p, win::error_code(err));
}

std::filesystem::path numbered(const std::filesystem::path& path, int n) {
  std::filesystem::path p = path;
  p += L"." + std::to_wstring(n);
  return p;
}

// One mutex per log file: a name made from its absolute path, case-folded as the file system
// compares names. Machine-wide when the system allows it, else for this session.
HANDLE rotation_mutex(const std::filesystem::path& path) {
  std::error_code ec;
  std::wstring key = std::filesystem::absolute(path, ec).wstring();
  if (ec) key = path.wstring();
  std::uint64_t hash = 1469598103934665603ull;  // FNV-1a
  for (wchar_t c : key) {
    hash ^= static_cast<std::uint64_t>(std::towlower(c));
    hash *= 1099511628211ull;
  }
  wchar_t hex[17];
  for (int i = 15; i >= 0; --i, hash >>= 4) hex[i] = L"0123456789abcdef"[hash & 0xF];
  hex[16] = L'\0';
  const std::wstring suffix = std::wstring(L"lanternmoor-log-") + hex;
  HANDLE m = ::CreateMutexW(nullptr, FALSE, (L"Global\\" + suffix).c_str());
  if (m == nullptr) m = ::CreateMutexW(nullptr, FALSE, (L"Local\\" + suffix).c_str());
  return m;
}

bool file_identity(HANDLE h, BY_HANDLE_FILE_INFORMATION& info) {
  return ::GetFileInformationByHandle(h, &info) != 0;
}

}  // namespace


struct SharedLogFile::State {
  std::filesystem::path path;
  std::uint64_t max_bytes = 0;
  int keep = 0;
  win::Handle file;
  win::Handle mutex;

  void open_file() {
    win::OwnerOnlyDescriptor owner_only;
    SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), owner_only.get(), FALSE};
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    const DWORD access = FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
    // WRITE_DAC, to make a log from an older start owner-only too: it holds database error
    // texts. Another user's file cannot be changed, and that is no reason not to log.
    HANDLE h = ::CreateFileW(path.c_str(), access | WRITE_DAC, share, owner_only.get() ? &sa : nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    const bool existed = h != INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_ALREADY_EXISTS;
    if (h == INVALID_HANDLE_VALUE) {
      h = ::CreateFileW(path.c_str(), access, share, owner_only.get() ? &sa : nullptr, OPEN_ALWAYS,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    if (h == INVALID_HANDLE_VALUE) fail("cannot open log file", path, ::GetLastError());
    win::Handle opened(h);
    if (existed && owner_only.get() != nullptr) {
      ::SetKernelObjectSecurity(h, DACL_SECURITY_INFORMATION, owner_only.get());
    }
    file = std::move(opened);
  }

  // True when the name still leads to the file this process has open; `size` is its size.
  bool name_is_ours(std::uint64_t& size) const {
    BY_HANDLE_FILE_INFORMATION mine{}, named{};
    if (!file_identity(file.get(), mine)) return false;
    win::Handle by_name(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!by_name || !file_identity(by_name.get(), named)) return false;
    size = (static_cast<std::uint64_t>(mine.nFileSizeHigh) << 32) | mine.nFileSizeLow;
    return named.dwVolumeSerialNumber == mine.dwVolumeSerialNumber && named.nFileIndexHigh == mine.nFileIndexHigh &&
           named.nFileIndexLow == mine.nFileIndexLow;
  }

  void rotate_names() const {
    // A file still open elsewhere can be moved, as every process shares deletion.
    if (keep > 0) {
      for (int n = keep - 1; n >= 1; --n) {
        ::MoveFileExW(numbered(path, n).c_str(), numbered(path, n + 1).c_str(), MOVEFILE_REPLACE_EXISTING);
      }
      ::MoveFileExW(path.c_str(), numbered(path, 1).c_str(), MOVEFILE_REPLACE_EXISTING);
    } else {
      ::DeleteFileW(path.c_str());
    }
  }

  void make_room(std::size_t incoming) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      std::uint64_t size = 0;
      if (!name_is_ours(size)) {
        open_file();
        continue;
      }
      // An empty file takes any line, even one longer than the cap.
      if (size == 0 || size + incoming <= max_bytes) return;
      if (!mutex) return;
      const DWORD waited = ::WaitForSingleObject(mutex.get(), INFINITE);
      if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) return;
      // Another process may have rotated while we waited for the mutex.
      if (name_is_ours(size) && size + incoming > max_bytes) rotate_names();
      ::ReleaseMutex(mutex.get());
      open_file();
    }
  }
};

SharedLogFile::SharedLogFile(std::filesystem::path path, std::uint64_t max_bytes, int keep)
    : state_(std::make_unique<State>()) {
  state_->path = std::move(path);
  state_->max_bytes = max_bytes;
  state_->keep = keep < 0 ? 0 : keep;
  state_->mutex = win::Handle(rotation_mutex(state_->path));
  state_->open_file();
}

SharedLogFile::~SharedLogFile() = default;

void SharedLogFile::append(std::string_view data) {
  if (data.empty()) return;
  state_->make_room(data.size());
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    const DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
    DWORD written = 0;
    // Offsets of all ones: at the end of the file as it is at the moment of the write.
    OVERLAPPED at_end{};
    at_end.Offset = 0xFFFFFFFF;
    at_end.OffsetHigh = 0xFFFFFFFF;
    if (!::WriteFile(state_->file.get(), p, chunk, &written, &at_end)) {
      fail("cannot write log file", state_->path, ::GetLastError());
    }
    p += written;
    left -= written;
  }
}

// Each append is a WriteFile of its own with nothing buffered here: it has reached the system.
void SharedLogFile::flush() {}

}  // namespace lmc::platform
