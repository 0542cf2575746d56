#pragma once
// A program that runs beside a test for as long as the test needs it: a development peer, a
// connector in tray mode, the configuration program. Its output goes to files the test can
// read; its standard input is a pipe held open until the process is stopped, so a program that
// ends at the end of its input keeps running. The Windows twin of support/posix's.
#include <chrono>
#include <optional>
#include <string>

#include "support/background_run.h"

#include "platform/windows/windows_api.h"

namespace lmc::test {

class BackgroundProcess {
 public:
  explicit BackgroundProcess(const BackgroundRun& run);  // throws when it cannot start
  ~BackgroundProcess();                                   // stop(), when still running
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  unsigned long pid() const { return pid_; }
  // True while the process has not ended.
  bool running() const;
  // Waits for the end, at most `limit`; the exit code, or nullopt.
  std::optional<int> wait(std::chrono::milliseconds limit);
  // Ends it at once (TerminateProcess: a program ended this way cleans nothing up) and answers
  // the exit code.
  int stop();
  void write_input(const std::string& text);

 private:
  platform::win::Handle process_;
  platform::win::Handle input_;
  unsigned long pid_ = 0;
};

}  // namespace lmc::test
