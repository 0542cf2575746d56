#pragma once
// A program that runs beside a test for as long as the test needs it: a development peer, an
// X server, a notification area, a connector in tray mode. Its output goes to files the test
// can read; its standard input is a pipe held open until the process is stopped, so a program
// that ends at the end of its input keeps running.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace lmc::test {

struct BackgroundRun {
  std::filesystem::path program;
  std::vector<std::string> args;
  // Variables to set (a value) or to remove (nullopt); the rest is inherited.
  std::map<std::string, std::optional<std::string>> env;
  // Where standard output and standard error go; empty: /dev/null.
  std::filesystem::path out_file;
  std::filesystem::path err_file;
};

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

}  // namespace lmc::test
