#pragma once
// What runs beside a test, the same on every system: how a program is started in the
// background (each system's BackgroundProcess runs it), the development peer, and polling
// until something holds.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

class BackgroundProcess;

// The development peer on 127.0.0.1, accepting `token`.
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
  // Sends one request (a JSON text), at once or as soon as a connector is connected; its reply
  // is a line of replies().
  void send(const std::string& request);
  std::string replies() const;  // what the peer wrote on standard output so far
  void stop();

 private:
  void start(const std::string& token, unsigned short port);

  std::filesystem::path dir_;
  unsigned short port_ = 0;
  std::unique_ptr<BackgroundProcess> process_;
};

// Polls until `done` holds or `limit` passes.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));

// A new, empty folder under the temporary folder, named from `prefix`.
std::filesystem::path make_temp_folder(const std::string& prefix);

}  // namespace lmc::test
