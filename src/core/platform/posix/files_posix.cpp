#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>
#include <system_error>

#include "platform/files.h"

namespace lmc::platform {
namespace {

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& p, int err) {
  throw std::filesystem::filesystem_error(what, p, std::error_code(err, std::generic_category()));
}

// Unique per process and per call, so concurrent writers (threads included) never share a
// temporary file.
std::filesystem::path temp_path_for(const std::filesystem::path& target) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::filesystem::path temp = target;
  temp += ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(rng() & 0xffffffffu);
  return temp;
}

// Creates `path` (which must not exist), writes all of `content` and flushes it to disk.
// On failure the partial file is removed and filesystem_error thrown.
void write_new_file(const std::filesystem::path& path, std::string_view content, FileAccess access) {
  const mode_t mode = access == FileAccess::owner_only ? 0600 : 0644;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) fail("cannot create temporary file", path, errno);
  auto give_up = [&](const char* what, int err) {
    ::close(fd);
    ::unlink(path.c_str());
    fail(what, path, err);
  };
  // The umask must neither widen nor narrow an owner-only file.
  if (access == FileAccess::owner_only && ::fchmod(fd, 0600) != 0) give_up("cannot restrict file access", errno);
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      give_up("cannot write file", errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) give_up("cannot write file", errno);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    fail("cannot write file", path, err);
  }
}

// Makes a rename or link in that folder survive a power loss; best effort.
void sync_parent(const std::filesystem::path& target) noexcept {
  auto parent = target.parent_path();
  if (parent.empty()) parent = ".";
  const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

void write_file_atomically(const std::filesystem::path& target, std::string_view content, FileAccess access) {
  const auto temp = temp_path_for(target);
  write_new_file(temp, content, access);
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    fail("cannot replace file", target, err);
  }
  sync_parent(target);
}

bool create_file_exclusively(const std::filesystem::path& target, std::string_view content, FileAccess access) {
  // Write the whole content under a temporary name, then link it into place: link() fails
  // with EEXIST when another writer won, and a reader never sees a partial file.
  const auto temp = temp_path_for(target);
  write_new_file(temp, content, access);
  const int rc = ::link(temp.c_str(), target.c_str());
  const int err = errno;
  ::unlink(temp.c_str());
  if (rc == 0) {
    sync_parent(target);
    return true;
  }
  if (err == EEXIST) return false;
  fail("cannot create file", target, err);
}

std::filesystem::path default_program_data_dir() { return "/var/lib"; }

void set_hidden_attribute(const std::filesystem::path&) noexcept {
  // Dot files are hidden by convention; there is no attribute to set.
}

void create_directories_owner_only(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return;
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path());
  // mkdir's mode is narrowed by the umask only, never widened: 0700 stays owner-only.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) fail("cannot create directory", dir, errno);
  if (!std::filesystem::is_directory(dir, ec)) fail("cannot create directory", dir, ENOTDIR);
}

}  // namespace lmc::platform
