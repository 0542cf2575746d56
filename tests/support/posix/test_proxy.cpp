/*
 * Runs tinyproxy as a child process with a configuration and log in a temporary directory. The
 * constructor finds the program on PATH, writes the configuration for a port that was free a
 * moment ago, and waits until that port accepts connections, trying again with another port if it
 * does not. Once constructed, the object has a running proxy behind url() and log(); the
 * destructor ends it and removes the directory.
 */
#include "support/posix/test_proxy.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/process.hpp>

#include "support/temp_data_dir.h"

namespace lmc::test {

namespace bp = boost::process;
namespace asio = boost::asio;

struct TestProxy::Child {
  bp::child process;
};

namespace {

// Binding port 0 lets the system choose. The acceptor closes on return, so the port is free but
// not reserved.
unsigned short free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

bool accepts(unsigned short port) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

}  // namespace

TestProxy::TestProxy(TestProxyOptions options) : options_(std::move(options)) {
  std::filesystem::path program;
  const char* path = std::getenv("PATH");
  // Takes one directory off the front per round: "/usr/bin:/usr/sbin" gives /usr/bin, then
  // /usr/sbin. Without a colon, substr(0, npos) takes the whole remainder and the loop ends after
  // it.
  for (std::string_view dirs = path ? path : "/usr/bin:/usr/sbin"; !dirs.empty();) {
    const auto colon = dirs.find(':');
    const std::filesystem::path candidate = std::filesystem::path(dirs.substr(0, colon)) / "tinyproxy";
    if (std::filesystem::exists(candidate)) {
      program = candidate;
      break;
    }
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
  }
  if (program.empty()) throw std::runtime_error("tinyproxy is not installed (scripts/install-deps installs it)");
  // mkdtemp replaces the X's in place, so tmpl holds the real directory name afterwards.
  std::string tmpl = (std::filesystem::temp_directory_path() / "lmc-proxy-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  // A port freed just now may be taken by the time the proxy binds it: try a few.
  for (int attempt = 0; attempt < 5 && !child_; ++attempt) {
    port_ = free_port();
    {
      // The inner block closes the stream, so the whole configuration is on disk before the proxy
      // starts.
      std::ofstream conf(dir_ / "tinyproxy.conf");
      conf << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 50\nAllow 127.0.0.1\n"
           << "LogLevel Info\nLogFile \"" << (dir_ / "proxy.log").string() << "\"\n";
      if (!options_.user.empty()) conf << "BasicAuth " << options_.user << " " << options_.password << "\n";
      for (auto p : options_.connect_ports) conf << "ConnectPort " << p << "\n";
    }
    auto child = std::make_unique<Child>(Child{bp::child(program.string(), "-d", "-c", (dir_ / "tinyproxy.conf").string(),
                                                         bp::std_out > bp::null, bp::std_err > bp::null)});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // With -d tinyproxy stays in the foreground, so this child is the proxy itself and its early
    // end, for instance on a taken port, stops the wait.
    while (std::chrono::steady_clock::now() < deadline && child->process.running() && !accepts(port_)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // An accepted connection is not proof enough, since another process may have taken the port;
    // the child must be running too.
    if (child->process.running() && accepts(port_)) {
      child_ = std::move(child);
    } else {
      std::error_code ec;
      child->process.terminate(ec);
    }
  }
  if (!child_) throw std::runtime_error("tinyproxy did not start; its log: " + log());
}

TestProxy::~TestProxy() {
  if (child_) {
    std::error_code ec;
    child_->process.terminate(ec);
    // Waits for the end before the directory is removed, so the proxy no longer writes its log
    // there.
    child_->process.wait(ec);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string TestProxy::url(bool with_credentials) const {
  std::string auth;
  if (with_credentials && !options_.user.empty()) auth = options_.user + ":" + options_.password + "@";
  return "http://" + auth + "127.0.0.1:" + std::to_string(port_);
}

std::string TestProxy::log() const {
  try {
    // A log that cannot be read counts as empty, which lets the constructor build its error
    // message even when the proxy never wrote one.
    return read_file(dir_ / "proxy.log");
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace lmc::test
