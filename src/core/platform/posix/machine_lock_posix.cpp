// The machine-wide single-instance lock: an exclusive flock on a file in the machine's lock
// folder, or in the folder that kMachineLockDirVariable names. The kernel drops it when the holding process ends, however it ends.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "platform/machine_lock.h"
#include "platform/system.h"

namespace lmc::platform {
namespace {

std::mutex slot_mutex;
int held_fd = -1;  // open for the process's life while the lock is held

std::filesystem::path lock_folder() {
  if (auto moved = environment_path(kMachineLockDirVariable)) return *moved;
  for (const char* dir : {"/run/lock", "/var/lock"}) {
    struct stat st {};
    if (::stat(dir, &st) == 0 && S_ISDIR(st.st_mode) && ::access(dir, W_OK | X_OK) == 0) return dir;
  }
  return "/tmp";
}

// Opens the lock file, creating it when needed. An existing file is opened without O_CREAT,
// which the kernel refuses on another user's file in a sticky folder; read access is all that
// flock needs, so the file can stay 0644 and still serve every user.
int open_lock_file(const std::filesystem::path& file) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0 || errno != ENOENT) return fd;
    fd = ::open(file.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) {
      ::fchmod(fd, 0644);  // readable by the other users whatever our umask
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

}  // namespace

std::filesystem::path machine_lock_file(std::string_view name) {
  // The session name spaces of Windows have no meaning here: every lock is machine-wide.
  for (std::string_view prefix : {"Global\\", "Local\\"}) {
    if (name.substr(0, prefix.size()) == prefix) {
      name.remove_prefix(prefix.size());
      break;
    }
  }
  std::string file;
  for (char c : name) {
    const bool safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.';
    file += safe ? c : '_';
  }
  if (file.empty() || file[0] == '.') file.insert(0, "lock");
  return lock_folder() / (file + ".lock");
}

LockResult acquire_machine_lock(std::string_view name) {
  const auto file = machine_lock_file(name);
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);  // a moved lock's folder may be new
  const int fd = open_lock_file(file);
  if (fd < 0) return LockResult::failed;
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    return err == EWOULDBLOCK ? LockResult::held_elsewhere : LockResult::failed;
  }
  std::lock_guard<std::mutex> guard(slot_mutex);
  // One slot, as for the Windows handle: a lock taken before under another name stays held
  // until the process ends rather than being dropped behind its holder's back.
  held_fd = fd;
  return LockResult::acquired;
}

void release_machine_lock() noexcept {
  std::lock_guard<std::mutex> guard(slot_mutex);
  if (held_fd >= 0) {
    ::close(held_fd);
    held_fd = -1;
  }
}

}  // namespace lmc::platform
