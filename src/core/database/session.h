#pragma once
// A database session as the operations whose statements only SQL Server understands use it
// (the version query, catalog views, backup and restore): statement texts go in one after
// another on one statement handle, the rows of each one's first result come back. The database
// operations open real ones on ODBC; tests hand them a scripted session instead, to check which
// statements are sent and what is made of the rows.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "app/json.h"

namespace lmc {

// What becomes of the results after a statement's first one.
enum class FurtherResults {
  discard,  // the next statement discards them
  drain,    // every one is consumed now; an error reported in any of them fails the statement
};

struct StatementResult {
  Json columns = Json::array();  // the first result's column names; empty when it has no result set
  Json rows = Json::array();     // its rows, each an array of values
};

class Session {
 public:
  virtual ~Session() = default;
  // Runs the statement (params: null or an array for its "?" markers) and reads its first
  // result completely. A draining run reads no rows.
  virtual StatementResult run(const std::string& sql, const Json& params = nullptr,
                              FurtherResults further = FurtherResults::discard) = 0;
  // The rows of the first result; an empty array when it has no result set.
  Json query(const std::string& sql, const Json& params = nullptr) { return run(sql, params).rows; }
  // Closes the session, reporting a failure to close; closing again does nothing. Destroying
  // it closes it silently. A session on a cached connection leaves the connection open.
  virtual void close() = 0;
};

struct SessionOptions {
  std::chrono::seconds login_timeout{30};
  bool autocommit = false;
  // Taken from the connection cache (schema extraction), not opened for this operation alone.
  bool cached = false;
};

using SessionOpener =
    std::function<std::unique_ptr<Session>(const std::string& connection_string, const SessionOptions& options)>;

}  // namespace lmc
