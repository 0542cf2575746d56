/*
 * Records database calls and answers them with a prepared result. The request operations all go
 * through answer(), which builds the call as a JSON array, records it with enter(), waits, runs
 * on_call and shapes the reply. The mutex guards just the list of calls; the counters are atomic,
 * so operations on several threads can overlap and the highest overlap is kept. result and on_call
 * are read without a lock, so they must be set before other threads start calling.
 */
#include "support/recording_database.h"

#include <chrono>

#include "wire/encoder.h"

namespace lmc::test {

std::vector<RecordingDatabase::Call> RecordingDatabase::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::vector<std::string> RecordingDatabase::call_texts() const {
  std::vector<std::string> texts;
  for (auto& c : calls()) texts.push_back(c.wire);
  return texts;
}

std::size_t RecordingDatabase::count(const std::string& name) const {
  std::size_t n = 0;
  for (const auto& c : calls()) n += c.name == name ? 1 : 0;
  return n;
}

// Raises the peak without a lock. A failed exchange loads the current peak into seen: with now 3
// and seen 2, a thread that stored 4 first makes seen 4, and the loop ends.
void RecordingDatabase::enter(const char* name, std::string wire) {
  const int now = ++in_flight_;
  int seen = max_in_flight_;
  while (now > seen && !max_in_flight_.compare_exchange_weak(seen, now)) {
  }
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back({name, std::move(wire), std::this_thread::get_id()});
}

Json RecordingDatabase::answer(const char* name, const ConnectionParams* c, std::initializer_list<const Json*> args,
                               const Json* query) {
  // The array starts with the name, then the five connection members if there is a connection,
  // then the arguments: test_connection gives six elements, commit_transaction two.
  Json call = Json::array({name});
  if (c) {
    for (const Json* m : {&c->server, &c->database, &c->use_windows_auth, &c->username, &c->password}) {
      call.push_back(*m);
    }
  }
  for (const Json* a : args) call.push_back(*a);
  enter(name, encode_wire(call));
  // Lowers the in-flight count on every way out, including an exception from on_call.
  struct Leave {
    RecordingDatabase& db;
    ~Leave() { db.leave(); }
  } leave{*this};
  // No lock is held while sleeping, so calls from other threads can enter and count as
  // simultaneous.
  std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms.load()));
  if (on_call) on_call();
  // Works on a copy, so an echo never stays behind in result for the next call.
  Json r = result;
  if (echo_ == Echo::query) r["echo"] = query ? *query : Json(nullptr);
  // Moving is fine here because the wire form was encoded before.
  if (echo_ == Echo::call) r["call"] = std::move(call);
  return r;
}

Json RecordingDatabase::execute_query(const ConnectionParams& c, const Json& query, const Json& params,
                                      const Json& fetch, const Json& autocommit) {
  return answer("execute_query", &c, {&query, &params, &fetch, &autocommit}, &query);
}
Json RecordingDatabase::execute_batch(const ConnectionParams& c, const Json& operations) {
  return answer("execute_batch", &c, {&operations});
}
Json RecordingDatabase::execute_many(const ConnectionParams& c, const Json& query, const Json& rows,
                                     const Json& autocommit) {
  return answer("execute_many", &c, {&query, &rows, &autocommit}, &query);
}
Json RecordingDatabase::test_connection(const ConnectionParams& c) { return answer("test_connection", &c, {}); }
Json RecordingDatabase::get_schema(const ConnectionParams& c) { return answer("get_schema", &c, {}); }
Json RecordingDatabase::begin_transaction(const ConnectionParams& c) { return answer("begin_transaction", &c, {}); }
// The transaction id stands in for the connection, so no connection members are recorded.
Json RecordingDatabase::execute_in_transaction(const Json& id, const Json& query, const Json& params,
                                               const Json& fetch) {
  return answer("execute_in_transaction", nullptr, {&id, &query, &params, &fetch}, &query);
}
Json RecordingDatabase::commit_transaction(const Json& id) { return answer("commit_transaction", nullptr, {&id}); }
Json RecordingDatabase::rollback_transaction(const Json& id) { return answer("rollback_transaction", nullptr, {&id}); }
Json RecordingDatabase::discover_servers() { return answer("discover_servers", nullptr, {}); }
Json RecordingDatabase::discover_databases(const ConnectionParams& c) { return answer("discover_databases", &c, {}); }
Json RecordingDatabase::copy_database(const ConnectionParams& c, const Json& dest) {
  return answer("copy_database", &c, {&dest});
}

std::size_t RecordingDatabase::cleanup_expired_transactions() {
  // Recorded like a request, but without delay_ms, on_call or an entry in the reply.
  enter("cleanup_expired_transactions", R"(["cleanup_expired_transactions"])");
  leave();
  return expired_per_sweep;
}

// Leaves no entry in calls(); only the counters show it. The busy check is a snapshot of
// in_flight_ at this moment.
void RecordingDatabase::close_all() {
  ++close_all_calls_;
  if (in_flight_ > 0) ++close_all_while_busy_;
}

}  // namespace lmc::test
