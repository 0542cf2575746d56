#pragma once
// A program that runs beside a test for as long as the test needs it: a development peer, a
// connector in tray mode, the configuration program. Its output goes to files the test can
// read; its standard input is a pipe held open until the process is stopped, so a program that
// ends at the end of its input keeps running. The Windows twin of support/posix's.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/windows/windows_api.h"

namespace lmc::test {

struct BackgroundRun {
  std::filesystem::path program;
  std::vector<std::string> args;
  // Variables to set (a value) or to remove (nullopt); the rest is inherited.
  std::map<std::string, std::optional<std::string>> env;
  // Where standard output and standard error go; empty: nowhere.
  std::filesystem::path out_file;
  std::filesystem::path err_file;
};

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

// The development peer (tools/dev_peer) on 127.0.0.1, accepting `token`.
class DevPeer {
 public:
  // Port 0: a free port. A given port lets a test bring the peer back where it was.
  explicit DevPeer(const std::string& token, unsigned short port = 0);
  // Stops the peer and removes its folder (its port file and standard error).
  ~DevPeer();
  DevPeer(const DevPeer&) = delete;
  DevPeer& operator=(const DevPeer&) = delete;
  unsigned short port() const { return port_; }
  std::string url() const;
  std::string errors() const;  // what the peer wrote on standard error so far
  void stop() { process_->stop(); }

 private:
  void start(const std::string& token, unsigned short port);

  std::filesystem::path dir_;
  unsigned short port_ = 0;
  std::optional<BackgroundProcess> process_;
};

// Polls until `done` holds or `limit` passes.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));

// A new, empty folder under the temporary folder, named from `prefix`.
std::filesystem::path make_temp_folder(const std::string& prefix);

}  // namespace lmc::test
