// The log file's parts on POSIX. Every process appends with O_APPEND, so whole lines from
// several processes never overwrite each other; the rotation lock is an exclusive flock on the
// file being rotated, and rename() replaces its target in one step.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "platform/log_file_parts.h"

namespace lmc::platform::log_parts {
namespace {

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& p, int err) {
  throw std::filesystem::filesystem_error(what, p, std::error_code(err, std::generic_category()));
}

FileIdentity identity_from(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace

AppendFile::AppendFile(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) fail("cannot open log file", path, errno);
  // A log from an older start may be readable by others; it holds database error texts.
  // Another user's file cannot be changed, and that is no reason not to log.
  ::fchmod(fd, 0600);
  handle_ = fd;
}

AppendFile::AppendFile(AppendFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

AppendFile::~AppendFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

bool AppendFile::identity(FileIdentity& id, std::uint64_t& size) const {
  struct stat st {};
  if (handle_ < 0 || ::fstat(static_cast<int>(handle_), &st) != 0) return false;
  id = identity_from(st);
  size = static_cast<std::uint64_t>(st.st_size);
  return true;
}

void AppendFile::write(std::string_view data, const std::filesystem::path& path) const {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(static_cast<int>(handle_), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write log file", path, errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

bool identity_of(const std::filesystem::path& path, FileIdentity& id) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  id = identity_from(st);
  return true;
}

RotationLock::RotationLock(const std::filesystem::path&) {}

RotationLock::~RotationLock() = default;

bool RotationLock::lock(const AppendFile& open) {
  int rc;
  do {
    rc = ::flock(static_cast<int>(open.native()), LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

void RotationLock::unlock(const AppendFile& open) noexcept { ::flock(static_cast<int>(open.native()), LOCK_UN); }

std::error_code rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  return {errno, std::generic_category()};
}

}  // namespace lmc::platform::log_parts
