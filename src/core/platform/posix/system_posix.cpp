#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/platform.h"

namespace lmc::platform {

std::string host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

std::int64_t current_pid() { return static_cast<std::int64_t>(::getpid()); }

bool process_exists(std::int64_t pid) {
  if (pid <= 0 || pid > static_cast<std::int64_t>(INT_MAX)) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
}

std::filesystem::path current_executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
}

std::tm local_tm(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm;
}

std::filesystem::path default_program_data_dir() { return "/var/lib"; }

bool create_file_exclusively(const std::filesystem::path& target, std::string_view content, FileAccess access) {
  // Write the whole content under a temporary name, then link it into place: link() fails
  // with EEXIST when another writer won, and a reader never sees a partial file.
  std::filesystem::path temp = target;
  temp += ".new" + std::to_string(::getpid());
  write_file_atomically(temp, content, access);
  int rc = ::link(temp.c_str(), target.c_str());
  int err = errno;
  ::unlink(temp.c_str());
  if (rc == 0) return true;
  if (err == EEXIST) return false;
  throw std::filesystem::filesystem_error("cannot create file", target, std::error_code(err, std::generic_category()));
}

void set_hidden_attribute(const std::filesystem::path&) noexcept {
  // Dot files are hidden by convention; there is no attribute to set.
}

void hide_console_window() noexcept {
  // A POSIX terminal has no window of its own to hide.
}

}  // namespace lmc::platform
