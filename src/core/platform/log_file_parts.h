#pragma once
// What the log file's policy (log_file.cpp) needs of each system: the file open for appending,
// its identity and size, a lock between processes for rotating it, and a rename that replaces.
// Implemented in posix/log_file_posix.cpp and windows/log_file_windows.cpp.
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace lmc::platform::log_parts {

// Which file a name or a handle leads to.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t index = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The log file open for appending: each write lands at the end as one block, also when other
// processes append to it. It may be renamed by another process while it is open. Owner-only,
// also when it existed before (where this process may change that).
class AppendFile {
 public:
  AppendFile() = default;
  // Opens or creates `path`. Throws filesystem_error.
  explicit AppendFile(const std::filesystem::path& path);
  AppendFile(AppendFile&& other) noexcept;
  AppendFile& operator=(AppendFile&& other) noexcept;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile();

  // The open file's identity and size; false when the system does not tell.
  bool identity(FileIdentity& id, std::uint64_t& size) const;
  // Writes all of `data`. Throws filesystem_error, naming `path`, when the system refuses.
  void write(std::string_view data, const std::filesystem::path& path) const;
  std::intptr_t native() const { return handle_; }

 private:
  std::intptr_t handle_ = -1;
};

// What `path` leads to now; false when nothing does or the system does not tell.
bool identity_of(const std::filesystem::path& path, FileIdentity& id);

// The lock that makes one process at a time rotate the log at `path`, whichever processes
// have it open.
class RotationLock {
 public:
  explicit RotationLock(const std::filesystem::path& path);
  RotationLock(const RotationLock&) = delete;
  RotationLock& operator=(const RotationLock&) = delete;
  ~RotationLock();
  // Waits for the lock; `open` is this process's handle of the file to rotate. False when the
  // lock cannot be had: the rotation is then left to another time.
  bool lock(const AppendFile& open);
  void unlock(const AppendFile& open) noexcept;

 private:
  std::intptr_t handle_ = 0;
};

// Renames `from` to `to`, replacing a file of that name, also while other processes have
// `from` open.
std::error_code rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace lmc::platform::log_parts
