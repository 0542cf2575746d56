#pragma once
// Stands in for SQL Server at the statement boundary, for the statements the test servers
// cannot run (the version query on PostgreSQL; backup, restore, single-user mode and the
// command shell on the T-SQL server): every session the executor opens through it records
// what is sent, in order, with its bound parameters, and answers with the rows or the failure
// scripted for the statement.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/json.h"
#include "database/session.h"

namespace lmc::test {

class ScriptedSqlServer {
 public:
  struct Reply {
    Json columns = Json::array();
    Json rows = Json::array();
    std::string fail;  // when set, the statement fails with this text
    std::chrono::milliseconds delay{0};
  };
  // Rows for a statement holding `fragment`; the columns are named c1, c2, ... unless given.
  static Reply rows(Json rows, Json columns = nullptr);
  static Reply failure(std::string text);

  // The reply to statements that hold `fragment`; the first rule that matches answers. Several
  // replies for one fragment answer its statements in turn, the last one repeating. A
  // statement that no rule matches has no result set.
  void on(const std::string& fragment, Reply reply);
  // Opening a session fails with this text.
  void refuse_sessions(std::string text);

  struct Sent {
    std::string sql;
    Json params;
    FurtherResults further;
  };
  std::vector<Sent> sent() const;
  std::vector<std::string> statements() const;
  // Statements and session events ("open", "close", "close (already closed)", "destroyed") in
  // the order they happened.
  std::vector<std::string> events() const;
  std::vector<SessionOptions> sessions() const;
  std::vector<std::string> connection_strings() const;

  // The opener to hand the executor; it must not outlive this object.
  SessionOpener opener();

 private:
  class ScriptedSession;
  struct Rule {
    std::string fragment;
    std::vector<Reply> replies;
    std::size_t used = 0;
  };
  Reply answer(const std::string& sql, const Json& params, FurtherResults further);
  void event(std::string e);

  mutable std::mutex mutex_;
  std::vector<Rule> rules_;
  std::string refuse_;
  std::vector<Sent> sent_;
  std::vector<std::string> events_;
  std::vector<SessionOptions> sessions_;
  std::vector<std::string> connection_strings_;
};

}  // namespace lmc::test
