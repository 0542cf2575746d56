#pragma once
// A program that runs beside a test for as long as the test needs it: a development peer, an
// X server, a notification area, a connector in tray mode. Its output goes to files the test
// can read; its standard input is a pipe held open until the process is stopped, so a program
// that ends at the end of its input keeps running.
#include <chrono>
#include <optional>
#include <string>

#include "support/background_run.h"

namespace lmc::test {

class BackgroundProcess {
 public:
  explicit BackgroundProcess(const BackgroundRun& run);  // throws when it cannot start
  ~BackgroundProcess();                                   // stop(), when still running
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  int pid() const { return pid_; }
  // True while the process has not ended; reaps it once it has.
  bool running();
  // Waits for the end, at most `limit`; the exit code (128 + signal for a signal), or nullopt.
  std::optional<int> wait(std::chrono::milliseconds limit);
  // Sends `signal`, waits up to `grace`, then kills. Answers the exit code.
  int stop(int signal = 15, std::chrono::milliseconds grace = std::chrono::seconds(5));
  // Writes to its standard input.
  void write_input(const std::string& text);

 private:
  int pid_ = -1;
  int stdin_fd_ = -1;
  std::optional<int> exit_code_;
};

}  // namespace lmc::test
