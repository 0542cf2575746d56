/*
 * Replaces a file's content by writing a temporary file beside it, flushing that and renaming it
 * over the target, so whoever opens the target finds the old content or the new, not a
 * half-written mix. Failures surface as filesystem_error.
 */
#include "platform/platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>
#include <system_error>

namespace lmc::platform {
namespace {

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& p, int err) {
  throw std::filesystem::filesystem_error(what, p, std::error_code(err, std::generic_category()));
}

std::string temp_suffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  // The process id keeps processes apart and the per-thread generator keeps threads apart; process
  // 41 drawing 7 gives ".tmp41-7".
  return ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(rng() & 0xffffffffu);
}

}  // namespace

void write_file_atomically(const std::filesystem::path& target, std::string_view content, FileAccess access) {
  std::filesystem::path temp = target;
  // Appending to the name keeps the temporary in the target's folder, since rename() cannot cross
  // file systems.
  temp += temp_suffix();
  const mode_t mode = access == FileAccess::owner_only ? 0600 : 0644;
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) fail("cannot create temporary file", temp, errno);
  if (access == FileAccess::owner_only) ::fchmod(fd, 0600);  // umask must not widen or narrow it
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close() and unlink() may change errno.
      int err = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      fail("cannot write file", temp, err);
    }
    // write() may take less than asked: 4 of 10 bytes leaves 6 for the next round.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    fail("cannot write file", temp, err);
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    fail("cannot replace file", target, err);
  }
}

}  // namespace lmc::platform
