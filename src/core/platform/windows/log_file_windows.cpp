// The log file's parts on Windows. Every process opens it for appending only, so each write
// lands at the end as one block, and shares read, write and delete, so another process can
// rename it away while it is open. The rotation lock is a named mutex derived from the file's
// path.
#include <cstdint>
#include <cwctype>
#include <string>
#include <utility>

#include "platform/log_file_parts.h"
#include "platform/windows/windows_api.h"

namespace lmc::platform::log_parts {
namespace {

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& p, DWORD err) {
  throw std::filesystem::filesystem_error(what, p, win::error_code(err));
}

HANDLE as_handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

bool identity_by_handle(HANDLE h, FileIdentity& id, std::uint64_t& size) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return false;
  id = {info.dwVolumeSerialNumber, (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
  size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return true;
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

}  // namespace

AppendFile::AppendFile(const std::filesystem::path& path) {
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
  if (existed && owner_only.get() != nullptr) {
    ::SetKernelObjectSecurity(h, DACL_SECURITY_INFORMATION, owner_only.get());
  }
  handle_ = reinterpret_cast<std::intptr_t>(h);
}

AppendFile::AppendFile(AppendFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    if (handle_ != -1) ::CloseHandle(as_handle(handle_));
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

AppendFile::~AppendFile() {
  if (handle_ != -1) ::CloseHandle(as_handle(handle_));
}

bool AppendFile::identity(FileIdentity& id, std::uint64_t& size) const {
  return handle_ != -1 && identity_by_handle(as_handle(handle_), id, size);
}

void AppendFile::write(std::string_view data, const std::filesystem::path& path) const {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    const DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
    DWORD written = 0;
    // Offsets of all ones: at the end of the file as it is at the moment of the write.
    OVERLAPPED at_end{};
    at_end.Offset = 0xFFFFFFFF;
    at_end.OffsetHigh = 0xFFFFFFFF;
    if (!::WriteFile(as_handle(handle_), p, chunk, &written, &at_end)) {
      fail("cannot write log file", path, ::GetLastError());
    }
    p += written;
    left -= written;
  }
}

bool identity_of(const std::filesystem::path& path, FileIdentity& id) {
  win::Handle by_name(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
  std::uint64_t size = 0;
  return by_name && identity_by_handle(by_name.get(), id, size);
}

RotationLock::RotationLock(const std::filesystem::path& path)
    : handle_(reinterpret_cast<std::intptr_t>(rotation_mutex(path))) {}

RotationLock::~RotationLock() {
  if (handle_ != 0) ::CloseHandle(as_handle(handle_));
}

bool RotationLock::lock(const AppendFile&) {
  if (handle_ == 0) return false;
  const DWORD waited = ::WaitForSingleObject(as_handle(handle_), INFINITE);
  return waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
}

void RotationLock::unlock(const AppendFile&) noexcept { ::ReleaseMutex(as_handle(handle_)); }

// A file still open elsewhere can be moved, as every process shares deletion.
std::error_code rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return {};
  return win::error_code(::GetLastError());
}

}  // namespace lmc::platform::log_parts
