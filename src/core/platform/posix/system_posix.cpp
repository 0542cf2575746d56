#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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

namespace {

// A process that has ended but whose parent has not reaped it yet still answers kill(pid, 0).
// It runs no more: a connector that died as the unreaped child of the window is gone.
bool is_zombie(std::int64_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // "pid (comm) state ...": comm may hold spaces and parentheses, so look after the last ')'.
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  const char state = line[close + 2];
  return state == 'Z' || state == 'X';
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::string machine_serial() {
  std::ifstream in("/etc/machine-id", std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  std::size_t b = 0, e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

bool process_exists(std::int64_t pid) {
  if (pid <= 0 || pid > static_cast<std::int64_t>(INT_MAX)) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  return !is_zombie(pid);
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

std::optional<std::filesystem::path> environment_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::filesystem::path(value);
}

void use_utf8_console() noexcept {
  // A terminal takes the bytes as they are written.
}

void release_free_memory() noexcept {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

void settle_freed_memory() noexcept {
#if defined(__GLIBC__)
  // glibc merges the freed small pieces of an arena when a request beyond the small sizes comes
  // to it, and when a piece of 64 KiB or more is freed it also hands back the arena's wholly free
  // stretches at its end, as it would at some later free. 64 KiB is below the size that glibc
  // maps on its own, so the piece comes from this thread's arena. The store keeps the pair from
  // being optimised away.
  if (void* p = ::malloc(64 * 1024)) {
    static_cast<volatile char*>(p)[0] = 0;
    ::free(p);
  }
#endif
}

std::filesystem::path default_program_data_dir() { return "/var/lib"; }

void set_hidden_attribute(const std::filesystem::path&) noexcept {
  // Dot files are hidden by convention; there is no attribute to set.
}

void hide_console_window() noexcept {
  // A POSIX terminal has no window of its own to hide.
}

}  // namespace lmc::platform
