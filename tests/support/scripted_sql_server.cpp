/*
 * Plays a SQL server from a list of rules, each a text fragment with its replies. opener() hands
 * out sessions that pass every statement to answer(), which logs it and picks the reply; the
 * session then applies the delay, the failure or the rows. Rules and logs are shared by all
 * sessions under one mutex, and the accessors return copies, so a test may look while sessions are
 * at work.
 */
#include "support/scripted_sql_server.h"

#include <stdexcept>
#include <thread>

namespace lmc::test {

// Holds a plain reference to the server and reports to it even from the destructor, so the server
// must outlive its sessions. That report takes the mutex, so a session must not be destroyed while
// the mutex is held.
class ScriptedSqlServer::ScriptedSession final : public Session {
 public:
  explicit ScriptedSession(ScriptedSqlServer& server) : server_(server) {}
  ~ScriptedSession() override { server_.event("destroyed"); }

  StatementResult run(const std::string& sql, const Json& params, FurtherResults further) override {
    Reply reply = server_.answer(sql, params, further);
    // answer() has released the mutex by now, so a slow statement does not hold up other sessions.
    if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
    if (!reply.fail.empty()) throw std::runtime_error(reply.fail);
    StatementResult r;
    // A drained statement yields no rows even when some are scripted, but its delay and failure
    // have already applied.
    if (further == FurtherResults::drain) return r;
    r.columns = std::move(reply.columns);
    r.rows = std::move(reply.rows);
    return r;
  }
  void close() override {
    // A second close is logged under its own text, so a test can tell a repeated close from the
    // first.
    server_.event(closed_ ? "close (already closed)" : "close");
    closed_ = true;
  }

 private:
  ScriptedSqlServer& server_;
  bool closed_ = false;
};

ScriptedSqlServer::Reply ScriptedSqlServer::rows(Json rows, Json columns) {
  Reply r;
  if (columns.is_null()) {
    columns = Json::array();
    // The first row sets the width: rows of three values get c1, c2, c3. Without rows there is a
    // single column c1, so the reply is still an empty result set rather than none.
    const std::size_t width = rows.empty() ? 1 : rows[0].size();
    for (std::size_t i = 0; i < width; ++i) columns.push_back("c" + std::to_string(i + 1));
  }
  r.columns = std::move(columns);
  r.rows = std::move(rows);
  return r;
}

ScriptedSqlServer::Reply ScriptedSqlServer::failure(std::string text) {
  Reply r;
  r.fail = std::move(text);
  return r;
}

void ScriptedSqlServer::on(const std::string& fragment, Reply reply) {
  std::lock_guard lock(mutex_);
  // A known fragment keeps its place in the order and gains a reply. Since the first match wins, a
  // narrow fragment must be registered before a broader one that also occurs in the same
  // statement.
  for (auto& rule : rules_) {
    if (rule.fragment == fragment) {
      rule.replies.push_back(std::move(reply));
      return;
    }
  }
  rules_.push_back(Rule{fragment, {std::move(reply)}});
}

void ScriptedSqlServer::refuse_sessions(std::string text) {
  std::lock_guard lock(mutex_);
  refuse_ = std::move(text);
}

ScriptedSqlServer::Reply ScriptedSqlServer::answer(const std::string& sql, const Json& params,
                                                   FurtherResults further) {
  std::lock_guard lock(mutex_);
  sent_.push_back(Sent{sql, params, further});
  events_.push_back(sql);
  for (auto& rule : rules_) {
    if (sql.find(rule.fragment) == std::string::npos) continue;
    // With two replies, successive statements get index 0, 1, 1 and so on. on() creates a rule
    // with one reply at least, so size() - 1 cannot wrap.
    const std::size_t i = std::min(rule.used++, rule.replies.size() - 1);
    return rule.replies[i];
  }
  Reply none;
  none.columns = Json::array();
  return none;
}

void ScriptedSqlServer::event(std::string e) {
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(e));
}

std::vector<ScriptedSqlServer::Sent> ScriptedSqlServer::sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

std::vector<std::string> ScriptedSqlServer::statements() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& s : sent_) out.push_back(s.sql);
  return out;
}

std::vector<std::string> ScriptedSqlServer::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<SessionOptions> ScriptedSqlServer::sessions() const {
  std::lock_guard lock(mutex_);
  return sessions_;
}

std::vector<std::string> ScriptedSqlServer::connection_strings() const {
  std::lock_guard lock(mutex_);
  return connection_strings_;
}

SessionOpener ScriptedSqlServer::opener() {
  return [this](const std::string& connection_string, const SessionOptions& options) -> std::unique_ptr<Session> {
    {
      std::lock_guard lock(mutex_);
      connection_strings_.push_back(connection_string);
      sessions_.push_back(options);
      // A refused attempt is still listed in connection_strings() and sessions(), but leaves no
      // "open" event.
      if (!refuse_.empty()) throw std::runtime_error(refuse_);
      events_.push_back("open");
    }
    return std::make_unique<ScriptedSession>(*this);
  };
}

}  // namespace lmc::test
