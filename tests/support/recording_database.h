#pragma once
// Stands in for SQL Server wherever the database is not what is under test (the dispatcher,
// the connector, the fuzz target, the benchmarks): records every call, with its arguments in
// wire form and the thread it ran on, and answers `result`. Needs nothing of the test framework,
// so the fuzz target and the benchmarks build it too.
#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "database/database_operations.h"

namespace lmc::test {

class RecordingDatabase : public DatabaseOperations {
 public:
  struct Call {
    std::string name;
    // ["name", arg, ...] in wire form, connection members first, in the order the
    // interface takes them.
    std::string wire;
    std::thread::id thread;
  };
  // What a request operation answers besides `result`'s members.
  enum class Echo {
    none,
    query,  // "echo": the query (null where the operation takes none)
    call,   // "call": every argument, so request values make their way into the reply
  };

  explicit RecordingDatabase(Echo echo = Echo::none) : echo_(echo) {}

  Json result = Json{{"success", true}};
  std::function<void()> on_call;  // runs inside each request operation; may throw
  std::atomic<int> delay_ms{0};   // how long each request operation takes
  std::atomic<std::size_t> expired_per_sweep{0};

  std::vector<Call> calls() const;
  // Each call's wire form, in order.
  std::vector<std::string> call_texts() const;
  std::size_t count(const std::string& name) const;
  int max_in_flight() const { return max_in_flight_; }
  int close_all_calls() const { return close_all_calls_; }
  // close_all calls that met an operation still running.
  int close_all_while_busy() const { return close_all_while_busy_; }

  Json execute_query(const ConnectionParams& c, const Json& query, const Json& params, const Json& fetch,
                     const Json& autocommit) override;
  Json execute_batch(const ConnectionParams& c, const Json& operations) override;
  Json execute_many(const ConnectionParams& c, const Json& query, const Json& rows, const Json& autocommit) override;
  Json test_connection(const ConnectionParams& c) override;
  Json get_schema(const ConnectionParams& c) override;
  Json begin_transaction(const ConnectionParams& c) override;
  Json execute_in_transaction(const Json& id, const Json& query, const Json& params, const Json& fetch) override;
  Json commit_transaction(const Json& id) override;
  Json rollback_transaction(const Json& id) override;
  Json discover_servers() override;
  Json discover_databases(const ConnectionParams& c) override;
  Json copy_database(const ConnectionParams& c, const Json& dest) override;
  std::size_t cleanup_expired_transactions() override;
  void close_all() override;

 private:
  Json answer(const char* name, const ConnectionParams* c, std::initializer_list<const Json*> args,
              const Json* query = nullptr);
  void enter(const char* name, std::string wire);
  void leave() { --in_flight_; }

  const Echo echo_;
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  std::atomic<int> in_flight_{0};
  std::atomic<int> max_in_flight_{0};
  std::atomic<int> close_all_calls_{0};
  std::atomic<int> close_all_while_busy_{0};
};

}  // namespace lmc::test
