#pragma once
// A database session as the operations whose statements only SQL Server understands use it
// (the version query, catalog views, backup and restore): a statement text goes in, the rows of
// its first result come back. The executor opens real ones on ODBC; tests hand it a scripted
// session instead, to check which statements are sent and what is made of the rows.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "app/json.h"

namespace lmc {

class Session {
 public:
  virtual ~Session() = default;
  // Runs the statement (params: null or an array for its "?" markers) and answers the rows of
  // its first result, each an array of values; an empty array when it has no result set.
  virtual Json query(const std::string& sql, const Json& params = nullptr) = 0;
  // Closes the session, reporting a failure to close; destroying it closes it silently.
  virtual void close() = 0;
};

struct SessionOptions {
  std::chrono::seconds login_timeout{30};
  bool autocommit = false;
};

using SessionOpener =
    std::function<std::unique_ptr<Session>(const std::string& connection_string, const SessionOptions& options)>;

}  // namespace lmc
