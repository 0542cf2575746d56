// The shared, size-capped log file: when it is rotated, how the older files move up, and how
// the processes that share it stay on the same file. What each system provides for it is in
// log_file_parts.h.
#include "platform/log_file.h"

#include <string>

#include "platform/log_file_parts.h"

namespace lmc::platform {
namespace {

namespace fs = std::filesystem;
using namespace log_parts;

fs::path numbered(const fs::path& path, int n) {
  fs::path p = path;
  p += "." + std::to_string(n);
  return p;
}

}  // namespace

struct SharedLogFile::State {
  State(fs::path p, std::uint64_t max, int k) : path(std::move(p)), max_bytes(max), keep(k < 0 ? 0 : k), lock(path) {}

  fs::path path;
  std::uint64_t max_bytes;
  int keep;
  RotationLock lock;
  AppendFile file;

  void reopen() { file = AppendFile(path); }

  // True when the name still leads to the file this process has open; `size` is its size.
  bool name_is_ours(std::uint64_t& size) const {
    FileIdentity mine, named;
    return file.identity(mine, size) && identity_of(path, named) && mine == named;
  }

  // NAME.{keep-1} becomes NAME.{keep}, replacing the oldest, ..., NAME becomes NAME.1. A rename
  // that fails does not stop the others, so the log stays capped; the first failure is answered.
  std::error_code rotate_names() const {
    std::error_code first;
    if (keep == 0) {
      fs::remove(path, first);
      return first;
    }
    for (int n = keep - 1; n >= 1; --n) {
      std::error_code ec;
      if (!fs::exists(numbered(path, n), ec)) continue;
      if (const auto failed = rename_replacing(numbered(path, n), numbered(path, n + 1)); failed && !first) first = failed;
    }
    if (const auto failed = rename_replacing(path, numbered(path, 1)); failed && !first) first = failed;
    return first;
  }

  // Rotates first when `incoming` would take the file past the cap. Answers why a rotation
  // failed; the line then goes into the file as it is.
  std::error_code make_room(std::size_t incoming) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      std::uint64_t size = 0;
      if (!name_is_ours(size)) {  // another process rotated: write on into the new file
        reopen();
        continue;
      }
      // An empty file takes any line, even one longer than the cap.
      if (size == 0 || size + incoming <= max_bytes) return {};
      if (!lock.lock(file)) return {};
      std::error_code failed;
      // Another process may have rotated while we waited for the lock.
      if (name_is_ours(size) && size + incoming > max_bytes) failed = rotate_names();
      lock.unlock(file);
      if (failed) return failed;
      reopen();
    }
    return {};
  }
};

SharedLogFile::SharedLogFile(fs::path path, std::uint64_t max_bytes, int keep)
    : state_(std::make_unique<State>(std::move(path), max_bytes, keep)) {
  state_->reopen();
}

SharedLogFile::~SharedLogFile() = default;

void SharedLogFile::append(std::string_view data) {
  if (data.empty()) return;
  const auto rotation = state_->make_room(data.size());
  state_->file.write(data, state_->path);
  if (rotation) throw fs::filesystem_error("cannot rotate log file", state_->path, rotation);
}

// Each append is a write of its own with nothing buffered here: it has reached the system.
void SharedLogFile::flush() {}

}  // namespace lmc::platform
