#pragma once
// A real HTTP proxy on 127.0.0.1 for the tests: Debian's tinyproxy, started with a
// configuration file of its own on a free port and ended with the test.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace lmc::test {

struct TestProxyOptions {
  std::string user;      // with a password: the proxy requires basic authentication
  std::string password;
  std::vector<unsigned short> connect_ports;  // the only ports CONNECT may reach; empty: any
};

class TestProxy {
 public:
  // Throws when tinyproxy cannot be started (it is installed by scripts/install-deps).
  explicit TestProxy(TestProxyOptions options = {});
  ~TestProxy();
  TestProxy(const TestProxy&) = delete;
  TestProxy& operator=(const TestProxy&) = delete;

  unsigned short port() const { return port_; }
  // http://127.0.0.1:PORT, or with user and password when given.
  std::string url(bool with_credentials = true) const;
  // What the proxy logged so far (each request it served is there).
  std::string log() const;

 private:
  struct Child;
  TestProxyOptions options_;
  std::filesystem::path dir_;
  unsigned short port_ = 0;
  std::unique_ptr<Child> child_;
};

}  // namespace lmc::test
