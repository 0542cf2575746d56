// Starting one of our programs without waiting for it. The child is started through an
// intermediate process that ends at once, so it is adopted by init and never left as a zombie
// of ours; a pipe closed on exec tells whether the program really started.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "platform/process.h"

extern char** environ;

namespace lmc::platform {

std::string executable_file_name(std::string_view base) { return std::string(base); }

void start_detached_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                            ChildWindow window) {
  // Everything the children need is prepared before fork: after it, only async-signal-safe
  // calls are allowed in a process with other threads.
  const std::string path = program.string();
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const bool hidden = window == ChildWindow::none;

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    throw std::runtime_error("cannot start " + path + ": " + std::strerror(errno));
  }
  const pid_t middle = ::fork();
  if (middle < 0) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    throw std::runtime_error("cannot start " + path + ": " + std::strerror(err));
  }
  if (middle == 0) {
    ::close(report[0]);
    const pid_t child = ::fork();
    if (child != 0) ::_exit(child < 0 ? 1 : 0);
    ::setsid();  // its own session: no signal of our terminal reaches it
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      ::dup2(null_fd, STDIN_FILENO);
      if (hidden) {
        ::dup2(null_fd, STDOUT_FILENO);
        ::dup2(null_fd, STDERR_FILENO);
      }
      if (null_fd > STDERR_FILENO) ::close(null_fd);
    }
    ::execve(argv[0], argv.data(), environ);
    const int err = errno;
    ssize_t ignored = ::write(report[1], &err, sizeof err);
    (void)ignored;
    ::_exit(127);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  int child_errno = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("cannot start " + path + ": the process could not be created");
  }
  if (got == static_cast<ssize_t>(sizeof child_errno)) {
    throw std::runtime_error("cannot start " + path + ": " + std::strerror(child_errno));
  }
}

}  // namespace lmc::platform
