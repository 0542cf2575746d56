#pragma once
// The ODBC layer: owners for environment, connection and statement handles, the one path by
// which a failed call becomes an exception carrying the driver's diagnostic, parameter binding
// (single and array), and fetching into Json rows or straight into a reply.
//
// Handles are freed in reverse order of allocation: a Statement must not outlive the
// Connection it was made on, and a Connection keeps the Environment alive itself.
//
// Threads: a Connection and its statements are used by one thread at a time, except for
// Connection::interrupt() and Connection::cancel(), which are meant to be called from another
// thread while an operation runs.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/json.h"

namespace lmc {
class WireBuffer;
}

namespace lmc::odbc {

// A failed ODBC call. what() is the driver's diagnostic, every record as
// "[SQLSTATE] (native) message", joined by "; ".
class Error : public std::runtime_error {
 public:
  Error(const std::string& text, std::string sqlstate, long native_error)
      : std::runtime_error(text), sqlstate_(std::move(sqlstate)), native_error_(native_error) {}
  const std::string& sqlstate() const noexcept { return sqlstate_; }  // of the first record
  long native_error() const noexcept { return native_error_; }

 private:
  std::string sqlstate_;
  long native_error_;
};

// A statement refused or stopped because its connection was interrupted (Connection::interrupt()).
// Its text is only a placeholder: the caller says what the interruption means.
class Cancelled : public Error {
 public:
  Cancelled() : Error("Operation cancelled", "HY008", 0) {}
};

// A commit refused because the connection is gone: the server has already rolled the
// transaction back, whatever SQLEndTran would answer. Its text is only a placeholder.
class ConnectionLost : public Error {
 public:
  ConnectionLost() : Error("The connection has been lost", "08S01", 0) {}
};

// Whether a failure means the connection itself is gone: the connection-exception class (08)
// and the server's own ends of a session (administrator, crash or server shutdown).
bool connection_class(const std::string& sqlstate) noexcept;

// The kinds a column value arrives as. The last five have no JSON form.
enum class ValueKind { null, boolean, integer, floating, text, decimal, date, time, datetime, binary };

// "fixed-point decimal", "date", "time", "date-time", "binary", ...
const char* kind_name(ValueKind kind) noexcept;
constexpr bool has_json_form(ValueKind kind) noexcept { return kind <= ValueKind::text; }

// Fetching met a non-null value with no JSON form. Thrown before the row is handed out, so a
// caller can still undo the statement's work.
class UnrepresentableValue : public std::runtime_error {
 public:
  UnrepresentableValue(ValueKind kind, const std::string& column);
  ValueKind kind() const noexcept { return kind_; }
  const std::string& column() const noexcept { return column_; }

 private:
  ValueKind kind_;
  std::string column_;
};

// A value that cannot be bound (an array, an object, an integer beyond 64 bits, a mixed bulk
// column that no single type holds). Raised before anything is sent to the driver.
class BindError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Process-wide ODBC environment (ODBC 3 behaviour). Connections share it.
class Environment {
 public:
  static std::shared_ptr<Environment> shared();
  Environment();
  ~Environment() noexcept;
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;
  void* handle() const noexcept { return handle_; }

 private:
  void* handle_ = nullptr;
};

class Statement;

class Connection {
 public:
  explicit Connection(std::shared_ptr<Environment> env = Environment::shared());
  // Discards uncommitted work (rolls back, then disconnects); never throws.
  ~Connection() noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The login time-out is set before connecting; autocommit is chosen right after.
  void connect(const std::string& connection_string, std::chrono::seconds login_timeout, bool autocommit);
  // Switching autocommit on commits an open transaction (the ODBC rule for that switch).
  void set_autocommit(bool on);
  bool autocommit() const noexcept { return autocommit_; }
  // Throws ConnectionLost instead of committing when the connection is lost or dead: some
  // drivers answer success for a commit on a connection they know to be gone. A commit that
  // fails because the session ended meanwhile throws ConnectionLost too, and marks it lost.
  void commit();
  void rollback();
  // A call on this connection or its statements failed because the connection is gone: its
  // failure was of the connection class, or the driver reported the connection dead after it.
  bool lost() const noexcept { return lost_; }
  // What the driver knows of the connection now (SQL_ATTR_CONNECTION_DEAD); a driver without
  // that attribute answers "not known dead".
  bool dead() const noexcept;
  // Rolls back uncommitted work, then disconnects. Throws on failure; the handle is still
  // released by the destructor.
  void disconnect();
  // disconnect() for a connection that may not close cleanly (lost, dead, or closed at a
  // stop): a failure is dropped, the connection is let go all the same.
  void disconnect_quietly() noexcept;
  bool connected() const noexcept { return connected_; }

  // Thread-safe. Cancels every statement of this connection that is executing or fetching.
  void cancel() noexcept;
  // Thread-safe. From now on every execution and fetch on this connection fails, and what runs
  // is cancelled, again and again until no Lease is held or `bound` has passed. Returns true
  // when the connection is idle, so that the caller may close it.
  bool interrupt(std::chrono::milliseconds bound) noexcept;
  bool interrupted() const noexcept { return interrupted_.load(); }

  void* handle() const noexcept { return handle_; }

 private:
  friend class Statement;
  friend class Lease;
  void attach(Statement* s);
  void detach(Statement* s) noexcept;

  std::shared_ptr<Environment> env_;
  void* handle_ = nullptr;
  bool connected_ = false;
  bool autocommit_ = true;
  bool lost_ = false;
  std::atomic<bool> interrupted_{false};

  std::mutex mutex_;  // guards statements_ and uses_
  std::condition_variable idle_;
  std::vector<Statement*> statements_;
  int uses_ = 0;
};

// A connection that an operation in progress holds: kept alive, and marked as held while the
// lease lasts (see Connection::interrupt()).
class Lease {
 public:
  Lease() = default;
  explicit Lease(std::shared_ptr<Connection> c);
  Lease(Lease&& o) noexcept = default;
  Lease& operator=(Lease&& o) noexcept;
  ~Lease();
  // Gives the mark up; answers the connection, for the caller to close or drop.
  std::shared_ptr<Connection> release() noexcept;

  explicit operator bool() const noexcept { return conn_ != nullptr; }
  Connection* operator->() const noexcept { return conn_.get(); }
  Connection& operator*() const noexcept { return *conn_; }

 private:
  std::shared_ptr<Connection> conn_;
};

struct Column {
  std::string name;
  short sql_type = 0;
  std::uint64_t size = 0;  // as the driver describes it (characters for text)
  short decimal_digits = 0;
  ValueKind kind = ValueKind::text;
};

class Statement {
 public:
  explicit Statement(Connection& conn);
  ~Statement() noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Executes the text directly. `params` null or an empty array: no parameters; otherwise an
  // array whose values are bound in order to the "?" markers (text, integers, floating-point
  // numbers, booleans, null). Whatever the previous execution left unread is discarded first.
  void execute(std::string_view sql, const Json& params = nullptr);

  // Executes the text once for all `rows` (each an array of values, one per marker), bound as
  // parameter arrays. A column whose rows mix kinds is bound in one type that holds them all:
  // integers with floating-point numbers as floating-point, anything with text as text
  // (numbers in their shortest text form, booleans as "1"/"0"), booleans with numbers as
  // numbers, null anywhere. No rows: nothing is executed. Answers the driver's row count.
  long long execute_bulk(std::string_view sql, const Json& rows);

  // SQLRowCount: -1 where the driver reports none.
  long long row_count();
  // The columns of the current result; empty when it is not a result set.
  const std::vector<Column>& columns();
  bool has_result_set() { return !columns().empty(); }
  Json column_names();

  // Appends up to `max_rows` rows of the current result to `rows` (a Json array), each an array
  // of values in column order; answers how many it appended (fewer at the end of the result).
  // Throws UnrepresentableValue at the first non-null value with no JSON form.
  std::size_t fetch(Json& rows, std::size_t max_rows = SIZE_MAX);

  // The same rows written straight into a reply: each row as the wire form of its array of
  // values, the rows of one call separated by ", ", with no Json value in between. Throws
  // UnrepresentableValue as fetch() does, and WireError for a floating-point value with no
  // wire form (NaN, infinity); `out` then holds part of a row, to be cut off by the caller.
  std::size_t fetch_wire(WireBuffer& out, std::size_t max_rows = SIZE_MAX);

  // Moves to the next result; false when none is left.
  bool more_results();
  // Consumes every remaining result (statements that report progress as results complete only
  // once those are read).
  void drain_results();
  // Closes the cursor and unbinds, keeping the handle for the next execution.
  void reset() noexcept;

  void* handle() const noexcept { return handle_; }

 private:
  friend class Connection;
  class Reader;
  struct Params;
  void before_execute();
  void check_interrupt() const;
  // check() for this statement's handle, remembering on the connection a failure that lost it.
  void check_call(short rc, const char* call);
  // Rethrows the exception in flight after remembering on the connection one that lost it.
  [[noreturn]] void rethrow_noting();
  // The reader of the current result, made at its first fetch; null when it has no columns.
  Reader* reader_for(std::size_t max_rows);

  Connection& conn_;
  void* handle_ = nullptr;
  bool described_ = false;
  std::vector<Column> columns_;
  std::unique_ptr<Reader> reader_;
  std::unique_ptr<Params> params_;
};

}  // namespace lmc::odbc
