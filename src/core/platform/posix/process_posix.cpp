#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "platform/process.h"

extern char** environ;

namespace lmc::platform {
namespace {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int* out() { return &fd_; }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read_end;
  Fd write_end;
  bool open() {
    int fds[2];
    // Close-on-exec, so a child spawned by another thread meanwhile does not inherit them
    // and hold our read end open past our own child's end.
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    *read_end.out() = fds[0];
    *write_end.out() = fds[1];
    return true;
  }
};

class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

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

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);  // the shells' convention
  return -1;
}

}  // namespace

std::int64_t current_pid() { return static_cast<std::int64_t>(::getpid()); }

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

ProcessResult run_process(const std::vector<std::string>& argv, std::optional<std::chrono::milliseconds> timeout,
                          ChildWindow /*window: a POSIX child has no window of its own*/) {
  ProcessResult result;
  if (argv.empty() || argv[0].empty()) return result;

  Pipe out, err;
  if (!out.open() || !err.open()) return result;

  SpawnSetup setup;
  auto* actions = &setup.actions_;
  // stdin from /dev/null: a tool that waits for input must not wait for ours.
  ::posix_spawn_file_actions_addopen(actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(actions, out.write_end.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(actions, err.write_end.get(), STDERR_FILENO);

  // Its own process group, so a time-out ends whatever the child started too; default signal
  // dispositions and an empty mask, whatever this process ignores or blocks.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  ::posix_spawnattr_setpgroup(&setup.attr_, 0);
  ::posix_spawnattr_setsigdefault(&setup.attr_, &all);
  ::posix_spawnattr_setsigmask(&setup.attr_, &none);
  ::posix_spawnattr_setflags(&setup.attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  if (::posix_spawnp(&pid, args[0], actions, &setup.attr_, args.data(), environ) != 0) return result;
  result.started = true;
  out.write_end.reset();
  err.write_end.reset();

  using clock = std::chrono::steady_clock;
  const auto deadline = timeout ? clock::now() + *timeout : clock::time_point::max();

  // Read both streams as they come, so neither pipe fills up and stalls the child.
  char buf[65536];
  while (out.read_end.get() >= 0 || err.read_end.get() >= 0) {
    pollfd fds[2];
    nfds_t n = 0;
    Fd* owners[2];
    std::string* sinks[2];
    if (out.read_end.get() >= 0) {
      fds[n] = {out.read_end.get(), POLLIN, 0};
      owners[n] = &out.read_end;
      sinks[n++] = &result.out;
    }
    if (err.read_end.get() >= 0) {
      fds[n] = {err.read_end.get(), POLLIN, 0};
      owners[n] = &err.read_end;
      sinks[n++] = &result.err;
    }
    int wait_ms = -1;
    if (timeout) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
      if (left <= 0) {
        result.timed_out = true;
        break;
      }
      wait_ms = left > 1000000 ? 1000000 : static_cast<int>(left);
    }
    const int ready = ::poll(fds, n, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        owners[i]->reset();  // end of stream
      }
    }
  }

  if (result.timed_out) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  out.read_end.reset();
  err.read_end.reset();

  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited == pid) result.exit_code = exit_code_of(status);
  return result;
}

}  // namespace lmc::platform

namespace lmc::platform {

std::optional<std::uint64_t> resident_memory_bytes() noexcept {
  try {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t size = 0, resident = 0;
    if (!(statm >> size >> resident)) return std::nullopt;
    return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::uint64_t> open_handle_count() noexcept {
  std::error_code ec;
  std::uint64_t count = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++count;
  if (ec || count == 0) return std::nullopt;
  return count - 1;  // the listing's own descriptor
}

}  // namespace lmc::platform
