// The shared, size-capped log file. Every process appends with O_APPEND, so whole lines from
// several processes never overwrite each other. Rotation takes an exclusive flock on the file
// being rotated; a process that was waiting for that lock, or that later finds the name bound
// to another file, reopens the name instead of rotating again.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "platform/log_file.h"

namespace lmc::platform {
namespace {

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& p, int err) {
  throw std::filesystem::filesystem_error(what, p, std::error_code(err, std::generic_category()));
}

std::filesystem::path numbered(const std::filesystem::path& path, int n) {
  std::filesystem::path p = path;
  p += "." + std::to_string(n);
  return p;
}

}  // namespace


struct SharedLogFile::State {
  std::filesystem::path path;
  std::uint64_t max_bytes = 0;
  int keep = 0;
  int fd = -1;

  void open_file() {
    const int fd_new = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_new < 0) fail("cannot open log file", path, errno);
    // A log from an older start may be readable by others; it holds database error texts.
    // Another user's file cannot be changed, and that is no reason not to log.
    ::fchmod(fd_new, 0600);
    if (fd >= 0) ::close(fd);
    fd = fd_new;
  }

  // True when the name still leads to the file this process has open.
  bool name_is_ours(struct stat& mine) const {
    struct stat named {};
    if (::fstat(fd, &mine) != 0) return false;
    if (::stat(path.c_str(), &named) != 0) return false;
    return named.st_dev == mine.st_dev && named.st_ino == mine.st_ino;
  }

  void rotate_names() const {
    std::error_code ec;
    std::filesystem::remove(numbered(path, keep), ec);
    for (int n = keep - 1; n >= 1; --n) {
      if (std::filesystem::exists(numbered(path, n), ec)) std::filesystem::rename(numbered(path, n), numbered(path, n + 1), ec);
    }
    if (keep > 0) {
      std::filesystem::rename(path, numbered(path, 1), ec);
    } else {
      std::filesystem::remove(path, ec);
    }
  }

  void make_room(std::size_t incoming) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      struct stat mine {};
      if (!name_is_ours(mine)) {
        open_file();
        continue;
      }
      const auto size = static_cast<std::uint64_t>(mine.st_size);
      // An empty file takes any line, even one longer than the cap.
      if (size == 0 || size + incoming <= max_bytes) return;
      if (::flock(fd, LOCK_EX) != 0) return;
      // Another process may have rotated while we waited for the lock.
      if (name_is_ours(mine) && static_cast<std::uint64_t>(mine.st_size) + incoming > max_bytes) rotate_names();
      ::flock(fd, LOCK_UN);
      open_file();
    }
  }
};

SharedLogFile::SharedLogFile(std::filesystem::path path, std::uint64_t max_bytes, int keep)
    : state_(std::make_unique<State>()) {
  state_->path = std::move(path);
  state_->max_bytes = max_bytes;
  state_->keep = keep < 0 ? 0 : keep;
  state_->open_file();
}

SharedLogFile::~SharedLogFile() {
  if (state_ && state_->fd >= 0) ::close(state_->fd);
}

void SharedLogFile::append(std::string_view data) {
  if (data.empty()) return;
  state_->make_room(data.size());
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(state_->fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write log file", state_->path, errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// Each append is a write() of its own with nothing buffered here: it has reached the system.
void SharedLogFile::flush() {}

}  // namespace lmc::platform
