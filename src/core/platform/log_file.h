#pragma once
// The log file, appended to by every process of the system and capped by size.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

namespace lmc::platform {

// Each append writes one block at the end of the file. When an append would take the file past
// `max_bytes`, the file is first rotated: NAME.{keep-1} becomes NAME.{keep} (the oldest is
// dropped), ..., NAME becomes NAME.1, and a new NAME is started. The rotation is coordinated
// between processes, and a process whose file another one has rotated writes on into the new
// file. The file is open to its owner only (POSIX: 0600), also when it existed before.
class SharedLogFile {
 public:
  // Opens or creates `path`. Throws filesystem_error.
  SharedLogFile(std::filesystem::path path, std::uint64_t max_bytes, int keep);
  ~SharedLogFile();
  SharedLogFile(const SharedLogFile&) = delete;
  SharedLogFile& operator=(const SharedLogFile&) = delete;

  // Not thread-safe: the caller serialises. Throws filesystem_error when the data could not be
  // written, and also when it was written but the rotation before it failed (a full disk, a
  // folder that refuses renames): the file then grows past the cap until a rotation succeeds.
  void append(std::string_view data);
  void flush();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace lmc::platform
