/*
 * Starts a program through posix_spawnp with a pipe as its standard input and files or /dev/null
 * as its outputs, then follows it to its end. The constructor either leaves a started child behind
 * or throws. From then on running() alone calls waitpid and stores the exit code, and wait(),
 * stop() and the destructor learn of the end through it. Nothing here locks, so calls on one
 * object must not overlap.
 */
#include "support/posix/background_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace lmc::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The map holds one value per name, so a change replaces the inherited entry instead of adding a
// second one. A change without a value removes the name: {"HOME", nullopt} starts the child
// without HOME.
std::vector<std::string> environment_with(const std::map<std::string, std::optional<std::string>>& changes) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const auto eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : changes) {
    if (value) vars[name] = *value;
    else vars.erase(name);
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

}  // namespace

BackgroundProcess::BackgroundProcess(const BackgroundRun& run) {
  // A child that ends without reading its input must not take the test with it.
  static const bool sigpipe_ignored = (::signal(SIGPIPE, SIG_IGN), true);
  (void)sigpipe_ignored;
  int in[2];
  // Close-on-exec keeps the write end out of the child; if it held a copy, it would never see the
  // end of its input. The descriptor that dup2 puts on standard input does not carry the flag.
  if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  const std::string out = run.out_file.empty() ? "/dev/null" : run.out_file.string();
  const std::string err = run.err_file.empty() ? "/dev/null" : run.err_file.string();
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Its own process group, so ending it ends what it started.
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  ::posix_spawnattr_setpgroup(&attr, 0);
  // A child inherits the signal mask of the thread that spawns it. With SIGTERM blocked there,
  // stop() would have to wait out its grace period and kill.
  sigset_t none;
  sigemptyset(&none);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);

  const std::string program = run.program.string();
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : run.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // envp points into these strings, so they must stay alive and unchanged until the spawn returns.
  auto env = environment_with(run.env);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  // posix_spawnp returns the error number itself. The write end is closed by hand because the
  // destructor does not run when the constructor throws.
  if (rc != 0) {
    ::close(in[1]);
    throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
  }
  pid_ = pid;
  stdin_fd_ = in[1];
}

BackgroundProcess::~BackgroundProcess() {
  if (running()) stop();
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
}

bool BackgroundProcess::running() {
  // Once reaped, the pid may belong to another process, so it is not asked about again.
  if (exit_code_) return false;
  int status = 0;
  const pid_t got = ::waitpid(pid_, &status, WNOHANG);
  if (got == 0) return true;
  if (got == pid_) {
    // A child killed by SIGKILL (9) gives 137.
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  } else {
    exit_code_ = -1;
  }
  return false;
}

std::optional<int> BackgroundProcess::wait(std::chrono::milliseconds limit) {
  // The check itself reaps the child, so exit_code_ is set whenever it succeeds.
  if (eventually([&] { return !running(); }, limit)) return exit_code_;
  return std::nullopt;
}

int BackgroundProcess::stop(int signal, std::chrono::milliseconds grace) {
  if (!running()) return *exit_code_;
  ::kill(-pid_, signal);
  ::kill(pid_, signal);
  // The negative pid above addresses the whole process group. The child is still unreaped at that
  // point, so its pid cannot have been reused.
  if (auto code = wait(grace)) return *code;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  return wait(10s).value_or(-1);
}

void BackgroundProcess::write_input(const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(stdin_fd_, p, left);
    // With SIGPIPE ignored, a child that closed its input shows up here as a failed write, and the
    // rest of the text is dropped silently.
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace lmc::test
