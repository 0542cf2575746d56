#pragma once
// The cloud service's side of the tests that drive a real connector to the test database:
// requests in the wire form (built outside the test server's coroutines: GCC 12 miscompiles
// braced initialisers there), and a fixture that sends them and keeps the replies.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/json.h"
#include "support/pg_fixture.h"
#include "support/temp_data_dir.h"
#include "support/websocket_test_server.h"
#include "wire/encoder.h"

namespace lmc::test {

// A request whose params carry the test database's SQL login.
inline std::string login_request(const PgEnv& env, int id, const std::string& action, Json params) {
  params["server"] = env.server;
  params["database"] = env.database;
  params["use_windows_auth"] = false;
  params["username"] = env.user;
  params["password"] = env.password;
  Json r = Json::object();
  r["action"] = action;
  r["id"] = id;
  r["params"] = std::move(params);
  return encode_wire(r);
}

// A request that names a transaction, with a statement when `query` is given.
inline std::string transaction_request(int id, const std::string& action, const std::string& transaction_id,
                                       const std::string& query = {}, Json params = nullptr) {
  Json p = Json::object();
  p["transaction_id"] = transaction_id;
  if (!query.empty()) {
    p["query"] = query;
    p["params"] = std::move(params);
  }
  Json r = Json::object();
  r["action"] = action;
  r["id"] = id;
  r["params"] = std::move(p);
  return encode_wire(r);
}

class ServicePath : public PgTest {
 protected:
  std::string request(int id, const std::string& action, Json params) const {
    return login_request(env(), id, action, std::move(params));
  }
  // Sends one request and waits for its reply, which is kept.
  boost::asio::awaitable<std::string> ask(ServerSession& s, std::string text) {
    co_await s.send(std::move(text));
    std::optional<std::string> reply = co_await s.receive();
    std::string out = reply.value_or("<connection ended>");
    {
      std::lock_guard<std::mutex> g(mutex_);
      replies_.push_back(out);
    }
    co_return out;
  }
  std::vector<std::string> replies() {
    std::lock_guard<std::mutex> g(mutex_);
    return replies_;
  }

  TempDataDir data_;

 private:
  std::mutex mutex_;
  std::vector<std::string> replies_;
};

}  // namespace lmc::test
