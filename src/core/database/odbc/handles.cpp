// Environment and connection handles, diagnostics.
#include <cstdint>

#include "database/odbc/check.h"
#include "database/odbc/text.h"

namespace lmc::odbc {

// Reads records from number 1 upwards until the driver manager has no further one. A null handle,
// or one without records, gives an empty text and leaves `sqlstate` and `native` as the caller set
// them.
std::string diagnostic_text(SQLSMALLINT handle_type, SQLHANDLE handle, std::string* sqlstate, long* native) {
  std::string text;
  if (handle == nullptr) return text;
  std::u16string message(512, u'\0');
  for (SQLSMALLINT rec = 1;; ++rec) {
    SQLWCHAR state[6] = {};
    SQLINTEGER native_error = 0;
    SQLSMALLINT len = 0;
    SQLRETURN rc = SQLGetDiagRecW(handle_type, handle, rec, state, &native_error,
                                  reinterpret_cast<SQLWCHAR*>(message.data()),
                                  static_cast<SQLSMALLINT>(message.size()), &len);
    // `len` leaves out the terminator, so 512 units hold at most 511 of text. A message of 700
    // grows the buffer to 701 and the same record is read again; the larger buffer then serves the
    // records after it.
    if (rc == SQL_SUCCESS_WITH_INFO && len >= static_cast<SQLSMALLINT>(message.size())) {
      message.assign(static_cast<std::size_t>(len) + 1, u'\0');
      rc = SQLGetDiagRecW(handle_type, handle, rec, state, &native_error, reinterpret_cast<SQLWCHAR*>(message.data()),
                          static_cast<SQLSMALLINT>(message.size()), &len);
    }
    if (!SQL_SUCCEEDED(rc)) break;
    const std::string st = to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(state), 5));
    if (rec == 1) {
      if (sqlstate) *sqlstate = st;
      if (native) *native = native_error;
    } else {
      text += "; ";
    }
    auto n = std::min<std::size_t>(static_cast<std::size_t>(len), message.size());
    // Drivers often end a message with a line break; it would only trail into logs and replies.
    while (n > 0 && (message[n - 1] == u'\n' || message[n - 1] == u'\r' || message[n - 1] == u' ')) --n;
    text += "[" + st + "] (" + std::to_string(native_error) + ") ";
    append_utf8(text, message.data(), n);
  }
  return text;
}

// With no record to read, the Error carries an empty SQLSTATE and native code 0, so
// connection_class() does not match it and commit() has to ask dead() as well.
void raise(SQLRETURN rc, SQLSMALLINT handle_type, SQLHANDLE handle, const char* call) {
  std::string state;
  long native = 0;
  std::string text = diagnostic_text(handle_type, handle, &state, &native);
  if (text.empty()) {
    text = std::string(call) + " failed with return code " + std::to_string(rc) + " and no diagnostic";
  }
  throw Error(text, state, native);
}

const char* kind_name(ValueKind kind) noexcept {
  switch (kind) {
    case ValueKind::null: return "null";
    case ValueKind::boolean: return "boolean";
    case ValueKind::integer: return "integer";
    case ValueKind::floating: return "floating-point";
    case ValueKind::text: return "text";
    case ValueKind::decimal: return "fixed-point decimal";
    case ValueKind::date: return "date";
    case ValueKind::time: return "time";
    case ValueKind::datetime: return "date-time";
    case ValueKind::binary: return "binary";
  }
  // Reached only by a value outside the enumerators.
  return "unknown";
}

// A decimal in column "price" reads: Column 'price' holds a fixed-point decimal value, which has
// no JSON form.
UnrepresentableValue::UnrepresentableValue(ValueKind kind, const std::string& column)
    : std::runtime_error("Column '" + column + "' holds a " + kind_name(kind) + " value, which has no JSON form"),
      kind_(kind),
      column_(column) {}

// --- Environment -----------------------------------------------------------------------------

std::shared_ptr<Environment> Environment::shared() {
  // The weak pointer keeps nothing alive: the environment goes with its last owner and the next
  // call makes a new one. The mutex stops two threads from each making their own. If the
  // constructor throws, `current` is unchanged and a later call tries again.
  static std::mutex m;
  static std::weak_ptr<Environment> current;
  std::lock_guard lock(m);
  auto env = current.lock();
  if (!env) {
    env = std::make_shared<Environment>();
    current = env;
  }
  return env;
}

Environment::Environment() {
  SQLHANDLE h = SQL_NULL_HANDLE;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &h))) {
    throw Error("Cannot allocate the ODBC environment (is the driver manager installed?)", "", 0);
  }
  handle_ = h;
  // ODBC wants the version chosen before a connection handle is allocated on the environment.
  const SQLRETURN rc = SQLSetEnvAttr(h, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  if (!SQL_SUCCEEDED(rc)) {
    // The diagnostic must be read while the handle still exists. The handle is freed here because
    // the destructor does not run for a constructor that throws.
    std::string text = diagnostic_text(SQL_HANDLE_ENV, h);
    SQLFreeHandle(SQL_HANDLE_ENV, h);
    handle_ = nullptr;
    throw Error(text.empty() ? "Cannot select ODBC 3 behaviour" : text, "", 0);
  }
}

Environment::~Environment() noexcept {
  if (handle_) SQLFreeHandle(SQL_HANDLE_ENV, handle_);
}

// --- Connection ------------------------------------------------------------------------------

Connection::Connection(std::shared_ptr<Environment> env) : env_(std::move(env)) {
  SQLHANDLE h = SQL_NULL_HANDLE;
  // No connection handle exists yet if this fails, so the diagnostic is taken from the
  // environment.
  check(SQLAllocHandle(SQL_HANDLE_DBC, env_->handle(), &h), SQL_HANDLE_ENV, env_->handle(), "SQLAllocHandle");
  handle_ = h;
}

// Disconnecting comes first because ODBC does not free a connected handle. The member `env_` is
// destroyed after this body, so the environment outlives the connection handle.
Connection::~Connection() noexcept {
  disconnect_quietly();  // nothing to do about a failed disconnect: the handle is released below
  SQLFreeHandle(SQL_HANDLE_DBC, handle_);
}

void Connection::connect(const std::string& connection_string, std::chrono::seconds login_timeout, bool autocommit) {
  check(SQLSetConnectAttrW(handle_, SQL_ATTR_LOGIN_TIMEOUT,
                           reinterpret_cast<SQLPOINTER>(static_cast<std::uintptr_t>(login_timeout.count())), 0),
        SQL_HANDLE_DBC, handle_, "SQLSetConnectAttr(SQL_ATTR_LOGIN_TIMEOUT)");
  std::u16string s = to_utf16(connection_string);
  SQLSMALLINT out_len = 0;
  check(SQLDriverConnectW(handle_, nullptr, reinterpret_cast<SQLWCHAR*>(s.data()), static_cast<SQLSMALLINT>(s.size()),
                          nullptr, 0, &out_len, SQL_DRIVER_NOPROMPT),
        SQL_HANDLE_DBC, handle_, "SQLDriverConnect");
  // The string holds the password; do not keep it around longer than needed.
  std::fill(s.begin(), s.end(), u'\0');
  // Marked connected before the autocommit switch, so that a failure there still leads to a
  // disconnect later. A new ODBC connection starts in autocommit mode, which the next line
  // records.
  connected_ = true;
  autocommit_ = true;
  set_autocommit(autocommit);
}

void Connection::set_autocommit(bool on) {
  const auto value = static_cast<std::uintptr_t>(on ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF);
  check(SQLSetConnectAttrW(handle_, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(value), SQL_IS_UINTEGER),
        SQL_HANDLE_DBC, handle_, "SQLSetConnectAttr(SQL_ATTR_AUTOCOMMIT)");
  // Changed only once the driver has accepted the switch, because disconnect() relies on it to
  // decide whether to roll back.
  autocommit_ = on;
}

// "08S01" matches by its class, while the three PostgreSQL session-end states must match in full:
// "57014", a cancelled query, shares their class but leaves the session usable. An empty state
// does not match.
bool connection_class(const std::string& sqlstate) noexcept {
  return sqlstate.starts_with("08") || sqlstate == "57P01" || sqlstate == "57P02" || sqlstate == "57P03";
}

bool Connection::dead() const noexcept {
  SQLUINTEGER value = SQL_CD_FALSE;
  const SQLRETURN rc = SQLGetConnectAttrW(handle_, SQL_ATTR_CONNECTION_DEAD, &value, SQL_IS_UINTEGER, nullptr);
  return SQL_SUCCEEDED(rc) && value == SQL_CD_TRUE;
}

void Connection::commit() {
  // `lost_` is tested first, so a connection already known to be lost is refused without asking
  // the driver.
  if (lost_ || dead()) {
    lost_ = true;
    throw ConnectionLost();
  }
  const SQLRETURN rc = SQLEndTran(SQL_HANDLE_DBC, handle_, SQL_COMMIT);
  if (SQL_SUCCEEDED(rc) || rc == SQL_NO_DATA) return;
  // Raised and caught at once to get at the SQLSTATE. A "40001" on a live connection is rethrown
  // unchanged; an "08S01", or any state on a dead connection, falls through and becomes
  // ConnectionLost.
  try {
    raise(rc, SQL_HANDLE_DBC, handle_, "SQLEndTran(SQL_COMMIT)");
  } catch (const Error& e) {
    // The session ended before or during the commit. FreeTDS then fails without a record, or
    // with one outside the connection class, and reports the connection dead.
    if (!connection_class(e.sqlstate()) && !dead()) throw;
  }
  lost_ = true;
  throw ConnectionLost();
}

void Connection::rollback() {
  check(SQLEndTran(SQL_HANDLE_DBC, handle_, SQL_ROLLBACK), SQL_HANDLE_DBC, handle_, "SQLEndTran(SQL_ROLLBACK)");
}

void Connection::disconnect() {
  if (!connected_) return;
  // Cleared before the calls that can fail, so that the destructor does not try a second time
  // after a disconnect that threw.
  connected_ = false;
  // ODBC refuses to disconnect inside a transaction; the rule here is that closing discards it.
  if (!autocommit_) SQLEndTran(SQL_HANDLE_DBC, handle_, SQL_ROLLBACK);
  check(SQLDisconnect(handle_), SQL_HANDLE_DBC, handle_, "SQLDisconnect");
}

void Connection::disconnect_quietly() noexcept {
  try {
    disconnect();
  } catch (...) {  // nothing to tell: the connection is gone either way
  }
}

// `c` must not be null. The count goes up under the mutex that interrupt() holds when it tests for
// idleness.
Lease::Lease(std::shared_ptr<Connection> c) : conn_(std::move(c)) {
  std::lock_guard lock(conn_->mutex_);
  ++conn_->uses_;
}

// The connection held so far is released first, so its count drops. Moving the pointer leaves `o`
// empty, so its destructor does not lower the count again, and the count of the connection taken
// over stays as it was.
Lease& Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    release();
    conn_ = std::move(o.conn_);
  }
  return *this;
}

Lease::~Lease() { release(); }

// The lock ends before the notification, and `conn_` keeps the connection alive through both. The
// move then empties the lease, so a second call, or the destructor after an explicit release, does
// nothing.
std::shared_ptr<Connection> Lease::release() noexcept {
  if (!conn_) return nullptr;
  {
    std::lock_guard lock(conn_->mutex_);
    --conn_->uses_;
  }
  conn_->idle_.notify_all();
  return std::move(conn_);
}

// A single round that neither waits nor sets `interrupted_`. The lock is held across the calls so
// that detach() cannot free a handle in the middle.
void Connection::cancel() noexcept {
  std::lock_guard lock(mutex_);
  for (Statement* s : statements_) SQLCancel(s->handle());
}

// The flag is set before the first cancel, so work that starts later can see it. With a bound of
// 120 ms and a lease that stays held, cancels go out at about 0, 50, 100 and 120 ms, and the last
// round answers false. A bound of zero still cancels once.
bool Connection::interrupt(std::chrono::milliseconds bound) noexcept {
  interrupted_ = true;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::unique_lock lock(mutex_);
  for (;;) {
    // Cancel again on every round: a statement may have started just after the last cancel.
    for (Statement* s : statements_) SQLCancel(s->handle());
    if (uses_ == 0) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // Waiting gives up the mutex, which Lease::release() needs to lower the count and detach()
    // needs to remove a statement.
    idle_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(50), deadline - now),
                   [this] { return uses_ == 0; });
    if (uses_ == 0) return true;
  }
}

// Registers a pointer without owning it; cancel() and interrupt() reach only the statements listed
// here, so each must be detached before it is destroyed.
void Connection::attach(Statement* s) {
  std::lock_guard lock(mutex_);
  statements_.push_back(s);
}

void Connection::detach(Statement* s) noexcept {
  // Freed under the lock so that a concurrent cancel never meets a released handle.
  std::lock_guard lock(mutex_);
  std::erase(statements_, s);
  SQLFreeHandle(SQL_HANDLE_STMT, s->handle());
}

}  // namespace lmc::odbc
