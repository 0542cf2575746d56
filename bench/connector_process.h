#pragma once
// What the benchmarks that run a real connector in a process of its own share: the child that
// serves one cloud link, this side of it (the peer plays the service), one request's round trip,
// and what the child's /proc entries say about its memory and CPU time.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "app/log.h"
#include "cloud_link/connector.h"
#include "database/sqlserver_executor.h"
#include "wire/encoder.h"

extern char** environ;

namespace lmc::bench {

inline long proc_status_kib(pid_t pid, const char* field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  }
  return -1;
}

// Resets the peak resident size of the process to its current size.
inline void reset_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// User and system CPU seconds the process has had so far (utime + stime of /proc/PID/stat).
inline double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name in parentheses may hold spaces: the fields are counted after it.
  const auto close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(all.substr(close + 2));
  std::string f;
  double ticks = 0;
  // Field 3 (state) comes first; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && rest >> f; ++i) {
    if (i >= 14) ticks += std::atof(f.c_str());
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

inline std::string run_and_capture(const std::vector<std::string>& args) {
  std::string command;
  for (const auto& a : args) {
    std::string quoted = "'";
    for (char c : a) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    command += quoted + "' ";
  }
  FILE* p = popen(command.c_str(), "r");
  if (!p) return {};
  std::string out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

// "key=value" from a result line of the helper programs.
inline double field(const std::string& line, const std::string& key) {
  const auto at = line.find(key + "=");
  // Thrown, not exited: the connectors in their own processes are stopped on the way out.
  if (at == std::string::npos) throw std::runtime_error("unexpected output: " + line);
  return std::atof(line.c_str() + at + key.size() + 1);
}

// The connector in a process of its own, so that its memory is measured alone. The child runs
// this program again with `mode` and the URL; `env` is set in its environment only.
class ConnectorProcess {
 public:
  ConnectorProcess(const char* self, const char* mode, const std::string& url, const std::filesystem::path& data,
                   const std::vector<std::pair<std::string, std::string>>& env = {}) {
    std::vector<std::string> vars = {"PROGRAMDATA=" + data.string()};
    for (const auto& [name, value] : env) vars.push_back(name + "=" + value);
    auto name_of = [](std::string_view v) { return v.substr(0, v.find('=')); };
    const std::size_t own = vars.size();
    for (char** e = environ; *e; ++e) {
      bool overridden = false;
      for (std::size_t i = 0; i < own; ++i) overridden = overridden || name_of(vars[i]) == name_of(*e);
      if (!overridden) vars.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = {self, mode, url};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, "/proc/self/exe", nullptr, nullptr, argv.data(), envp.data()) != 0) {
      throw std::runtime_error("cannot start the connector process");
    }
  }
  ConnectorProcess(const ConnectorProcess&) = delete;
  ConnectorProcess& operator=(const ConnectorProcess&) = delete;
  ~ConnectorProcess() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
};

// The child's side: a connector on the cloud link at `url` until it is ended. cold: memory is
// given back after every request, so that each request starts as the first after a pause does,
// with none of the previous request's memory to reuse.
inline int serve(const std::string& url, bool cold) {
  namespace asio = boost::asio;
  lmc::logger().set_level(spdlog::level::warn);
  // The peer does not read while the other paths run between requests: no keep-alive pings
  // that it could not answer in time.
  lmc::ConnectorSettings settings;
  settings.ping_interval = 3600;
  if (cold) settings.give_back_memory_after = 0;
  lmc::SQLServerExecutor database;
  lmc::LanternmoorConnector connector(url, "bench-token", settings, database);
  asio::io_context io;
  asio::co_spawn(io, connector.run(), asio::detached);
  io.run();
  return 0;
}

// The large result both text kinds are measured on: the same rows of integer, float, text and
// boolean, the text as varchar(20) (bound in row blocks) and as unbounded text (read in chunks).
struct Variant {
  const char* name;
  std::string sql;
};
inline std::vector<Variant> large_result_variants(long rows) {
  const std::string from = " FROM generate_series(1, " + std::to_string(rows) + ") AS i";
  const std::string values = "SELECT i AS id, i * 0.1::float8 AS amount, ";
  return {
      {"varchar(20)", values + "CAST('customer ' || i AS varchar(20)) AS name, (i % 2 = 0) AS active" + from},
      {"text", values + "CAST('customer ' || i AS text) AS name, (i % 2 = 0) AS active" + from},
  };
}

inline std::string request(const std::string& sql, const char* fetch, const lmc::ConnectionParams& c) {
  lmc::Json r = {{"id", 1}, {"action", "execute_query"}};
  r["params"] = {{"server", c.server},     {"database", c.database}, {"use_windows_auth", false},
                 {"username", c.username}, {"password", c.password}, {"query", sql},
                 {"fetch", fetch}};
  return lmc::encode_wire(r);
}

// One request through the connector: seconds from sending it to having the whole reply. The
// peer reads every reply into the one buffer of its connection, as a server's session does,
// so that the time is the connector's and the transfer's, not the peer's growing of a fresh
// buffer (its first large reply still grows it).
template <class Ws>
double round_trip(Ws& ws, boost::beast::flat_buffer& reply, const std::string& text, std::size_t& reply_bytes) {
  reply.clear();
  const auto start = std::chrono::steady_clock::now();
  ws.text(true);
  ws.write(boost::asio::buffer(text));
  ws.read(reply);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::string_view got(static_cast<const char*>(reply.cdata().data()), reply.size());
  if (!got.starts_with(R"({"id": 1, "response": {"success": true)")) {
    throw std::runtime_error("the connector answered: " + std::string(got.substr(0, 400)));
  }
  reply_bytes = reply.size();
  return took;
}

}  // namespace lmc::bench
