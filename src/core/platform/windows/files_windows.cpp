// Whole-file writes: the content goes to a temporary file beside the target, is flushed to
// disk, and is then moved into place in one step. Owner-only files carry a protected DACL
// for the owner, SYSTEM and Administrators, the counterpart of mode 0600.
#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "platform/files.h"
#include "platform/windows/windows_api.h"
// After <windows.h>, which it builds on.
#include <sddl.h>
#include <shlobj.h>

namespace lmc::platform {
namespace {

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& p, DWORD err) {
  throw std::filesystem::filesystem_error(what, p, win::error_code(err));
}

std::filesystem::path temp_path_for(const std::filesystem::path& target) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::filesystem::path temp = target;
  temp += L".tmp" + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(rng() & 0xffffffffu);
  return temp;
}

// Creates `path` (which must not exist), writes all of `content` and flushes it to disk.
// On failure the partial file is removed and filesystem_error thrown.
void write_new_file(const std::filesystem::path& path, std::string_view content, FileAccess access) {
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  win::OwnerOnlyDescriptor owner_only;
  if (access == FileAccess::owner_only) {
    if (owner_only.get() == nullptr) fail("cannot restrict file access", path, ::GetLastError());
    sa.lpSecurityDescriptor = owner_only.get();
  }
  win::Handle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) fail("cannot create temporary file", path, ::GetLastError());
  auto give_up = [&](const char* what, DWORD err) {
    file.reset();
    ::DeleteFileW(path.c_str());
    fail(what, path, err);
  };
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    const DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
    DWORD written = 0;
    if (!::WriteFile(file.get(), p, chunk, &written, nullptr)) give_up("cannot write file", ::GetLastError());
    p += written;
    left -= written;
  }
  if (!::FlushFileBuffers(file.get())) give_up("cannot write file", ::GetLastError());
  if (!::CloseHandle(file.release())) {
    const DWORD err = ::GetLastError();
    ::DeleteFileW(path.c_str());
    fail("cannot write file", path, err);
  }
}

// A reader that opened the target without sharing deletion holds the move off; such reads
// are short, so the move is tried again for a while before it counts as failed.
bool move_into_place(const std::filesystem::path& from, const std::filesystem::path& to, DWORD flags, DWORD& err) {
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  for (;;) {
    if (::MoveFileExW(from.c_str(), to.c_str(), flags | MOVEFILE_WRITE_THROUGH)) return true;
    err = ::GetLastError();
    const bool busy = err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION;
    if (!busy || std::chrono::steady_clock::now() >= deadline) return false;
    // A folder in the target's place is no reader to wait for.
    const DWORD attrs = ::GetFileAttributesW(to.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) return false;
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace

// Null when it cannot be built: the write then fails rather than leaving the file readable by
// everyone.
win::OwnerOnlyDescriptor::OwnerOnlyDescriptor(bool folder) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return;
  win::Handle token_handle(token);
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buf(size, '\0');
  if (size == 0 || !::GetTokenInformation(token, TokenUser, buf.data(), size, &size)) return;
  wchar_t* sid_text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &sid_text)) return;
  // Protected (no inherited entries), full access for the user, SYSTEM and Administrators.
  const std::wstring flags = folder ? L"OICI" : L"";
  const std::wstring sddl = L"D:P(A;" + flags + L";FA;;;" + std::wstring(sid_text) + L")(A;" + flags +
                            L";FA;;;SY)(A;" + flags + L";FA;;;BA)";
  ::LocalFree(sid_text);
  ::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor_, nullptr);
}

win::OwnerOnlyDescriptor::~OwnerOnlyDescriptor() {
  if (descriptor_ != nullptr) ::LocalFree(descriptor_);
}

void write_file_atomically(const std::filesystem::path& target, std::string_view content, FileAccess access) {
  const auto temp = temp_path_for(target);
  write_new_file(temp, content, access);
  DWORD err = 0;
  if (!move_into_place(temp, target, MOVEFILE_REPLACE_EXISTING, err)) {
    ::DeleteFileW(temp.c_str());
    fail("cannot replace file", target, err);
  }
}

bool create_file_exclusively(const std::filesystem::path& target, std::string_view content, FileAccess access) {
  // The whole content is written under a temporary name, then moved into place without
  // replacing: the move fails when another writer won, and a reader never sees a partial file.
  const auto temp = temp_path_for(target);
  write_new_file(temp, content, access);
  DWORD err = 0;
  if (move_into_place(temp, target, 0, err)) return true;
  ::DeleteFileW(temp.c_str());
  if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) return false;
  fail("cannot create file", target, err);
}

// The ProgramData known folder, as the system defines it: a service's environment does not
// always name it (nor name it as a user's does).
std::filesystem::path default_program_data_dir() {
  PWSTR folder = nullptr;
  std::filesystem::path result = L"C:\\ProgramData";
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &folder)) && folder != nullptr)
    result = folder;
  ::CoTaskMemFree(folder);
  return result;
}

void set_hidden_attribute(const std::filesystem::path& file) noexcept {
  ::SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_HIDDEN);
}

void create_directories_owner_only(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return;
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path());
  win::OwnerOnlyDescriptor owner_only(true);
  if (owner_only.get() == nullptr) fail("cannot restrict folder access", dir, ::GetLastError());
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), owner_only.get(), FALSE};
  if (!::CreateDirectoryW(dir.c_str(), &sa)) {
    const DWORD err = ::GetLastError();
    if (err != ERROR_ALREADY_EXISTS) fail("cannot create directory", dir, err);
  }
  if (!std::filesystem::is_directory(dir, ec)) fail("cannot create directory", dir, ERROR_DIRECTORY);
}

}  // namespace lmc::platform
