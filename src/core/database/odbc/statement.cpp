// Statement handles: execution, parameter binding (one set or arrays), result description.
#include <charconv>
#include <cstring>
#include <limits>

#include "database/odbc/check.h"
#include "database/odbc/reader.h"
#include "database/odbc/text.h"

namespace lmc::odbc {
namespace {

// Driver-specific SQL types that SQL Server's driver reports.
constexpr SQLSMALLINT kSsVariant = -150;
// XML and variants have no case in kind_of and so count as text; long_text_column then lists both
// by type, so they are long whatever size the driver reports.
constexpr SQLSMALLINT kSsXml = -152;
constexpr SQLSMALLINT kSsTime2 = -154;
constexpr SQLSMALLINT kSsTimestampOffset = -155;

// Longer texts than this go as long data, as SQL Server wants for (n)varchar(max).
constexpr std::size_t kMaxShortText = 4000;

// The kind decides how a column's values are treated from here on. A type without a case of its
// own is not an error but falls back to text.
ValueKind kind_of(SQLSMALLINT sql_type) {
  switch (sql_type) {
    case SQL_BIT: return ValueKind::boolean;
    case SQL_TINYINT:
    case SQL_SMALLINT:
    case SQL_INTEGER:
    case SQL_BIGINT: return ValueKind::integer;
    case SQL_REAL:
    case SQL_FLOAT:
    case SQL_DOUBLE: return ValueKind::floating;
    case SQL_DECIMAL:
    case SQL_NUMERIC: return ValueKind::decimal;
    case SQL_TYPE_DATE:
    case SQL_DATETIME: return ValueKind::date;
    case SQL_TYPE_TIME:
    case SQL_TIME:
    case kSsTime2: return ValueKind::time;
    case SQL_TYPE_TIMESTAMP:
    case SQL_TIMESTAMP:
    case kSsTimestampOffset: return ValueKind::datetime;
    case SQL_BINARY:
    case SQL_VARBINARY:
    case SQL_LONGVARBINARY: return ValueKind::binary;
    default: return ValueKind::text;  // character types, GUIDs, XML, variants, intervals: their text form
  }
}

// --- Parameter arrays ------------------------------------------------------------------------

enum class Slot { null_only, boolean, integer, floating, text };

// Words the complaint for a value that bindable refused. An unsigned number gets here only when it
// exceeds the signed range, such as 9223372036854775808; smaller ones have already been accepted.
std::string describe_type(const Json& v) {
  switch (v.type()) {
    case Json::value_t::array: return "is an array";
    case Json::value_t::object: return "is an object";
    case Json::value_t::number_unsigned: return "is an integer outside the 64-bit signed range";
    // The request reader keeps an integer beyond 64 bits as its digits in a binary value.
    case Json::value_t::binary: return "is an integer outside the 64-bit range";
    default: return "holds a value that cannot be bound";
  }
}

bool bindable(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::boolean:
    case Json::value_t::number_integer:
    case Json::value_t::number_float:
    case Json::value_t::string: return true;
    case Json::value_t::number_unsigned:
      // The JSON parser stores non-negative integers as unsigned, so an ordinary 5 arrives here
      // too. It passes because it fits std::int64_t, which is what lets integer_of and text_form
      // read it as signed later.
      return v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    default: return false;
  }
}

// Used when a column mixes text with other values: true becomes "1", 42 becomes "42". Nulls must
// be skipped by the caller, since the default branch reads the value as an integer.
std::string text_form(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return v.get_ref<const std::string&>();
    case Json::value_t::boolean: return v.get<bool>() ? "1" : "0";
    case Json::value_t::number_float: {
      // The shortest form of a double that reads back to the same value takes at most 24
      // characters, so to_chars cannot run out of room here and its error code needs no test.
      char buf[32];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get<double>());
      return std::string(buf, r.ptr);
    }
    default: return std::to_string(v.get<std::int64_t>());
  }
}

// Lets booleans share a column with integers: true and 7 are bound as 1 and 7.
std::int64_t integer_of(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  return v.get<std::int64_t>();
}

double double_of(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  return v.get<double>();
}

}  // namespace

// One bound parameter: all of its values (one per parameter set) in one column-wise array.
struct BoundParam {
  SQLSMALLINT c_type = SQL_C_CHAR;
  SQLSMALLINT sql_type = SQL_VARCHAR;
  SQLULEN column_size = 1;
  SQLLEN element = 0;  // bytes per value
  std::vector<unsigned char> data;
  // One entry per value: its length in bytes, or SQL_NULL_DATA. It must have been sized before
  // fill_elements runs, which assigns by index.
  std::vector<SQLLEN> indicators;
};

// Memory that the driver is given by address: values, indicators, row status and the processed
// count. Statement keeps it in params_ until reset(), which first takes the addresses back from
// the handle.
struct Statement::Params {
  std::vector<BoundParam> params;
  std::vector<SQLUSMALLINT> status;
  SQLULEN processed = 0;
};

namespace {

// Lays the values out one element each in `p.data`: null as SQL_NULL_DATA, any other written
// by `write(value, element)`, which answers the indicator.
template <typename Write>
void fill_elements(BoundParam& p, const std::vector<const Json*>& values, Write&& write) {
  // Zero filling leaves defined bytes in the elements of nulls, which `write` never touches, and a
  // terminator behind each text.
  p.data.assign(values.size() * static_cast<std::size_t>(p.element), 0);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const Json& v = *values[i];
    p.indicators[i] = v.is_null() ? SQL_NULL_DATA : write(v, p.data.data() + i * static_cast<std::size_t>(p.element));
  }
}

// `values` are one parameter's values over all sets; `name(i)` names the i-th for messages.
template <typename Namer>
BoundParam bind_values(const std::vector<const Json*>& values, Namer&& name) {
  // A parameter has one type for all its sets, so the whole column is surveyed before anything is
  // stored. A value that cannot be bound stops the call here, before the driver is involved.
  bool has_bool = false, has_int = false, has_float = false, has_text = false;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const Json& v = *values[i];
    if (!bindable(v)) {
      throw BindError(name(i) + " " + describe_type(v) + ": only text, numbers, booleans and null can be bound");
    }
    has_bool |= v.is_boolean();
    // is_number_integer is true for unsigned numbers as well, so both integer forms set this flag.
    has_int |= v.is_number_integer();
    has_float |= v.is_number_float();
    has_text |= v.is_string();
  }
  // The widest type present wins, and the other values are converted to it. The values 1, 2.5 and
  // null give a double column; adding "x" makes it text holding "1", "2.5", null and "x". Nulls
  // never influence the choice.
  const Slot slot = has_text ? Slot::text
                    : has_float ? Slot::floating
                    : has_int   ? Slot::integer
                    : has_bool  ? Slot::boolean
                                : Slot::null_only;
  const std::size_t n = values.size();
  BoundParam p;
  p.indicators.resize(n);
  switch (slot) {
    case Slot::null_only:
      // With nothing but nulls there is no type to derive, so a one-character VARCHAR stands in;
      // the indicators alone carry the meaning.
      p.c_type = SQL_C_CHAR, p.sql_type = SQL_VARCHAR, p.column_size = 1, p.element = 1;
      p.data.resize(n);
      std::fill(p.indicators.begin(), p.indicators.end(), SQL_NULL_DATA);
      return p;
    case Slot::boolean:
      p.c_type = SQL_C_BIT, p.sql_type = SQL_BIT, p.column_size = 1, p.element = 1;
      break;
    case Slot::integer:
      // Nineteen is the number of decimal digits in the largest 64-bit signed integer.
      p.c_type = SQL_C_SBIGINT, p.sql_type = SQL_BIGINT, p.column_size = 19, p.element = 8;
      break;
    case Slot::floating:
      p.c_type = SQL_C_DOUBLE, p.sql_type = SQL_DOUBLE, p.column_size = 15, p.element = 8;
      break;
    case Slot::text: {
      // Two passes: the widest value fixes the element size, then each is encoded in place.
      std::size_t widest = 0;
      for (const Json* v : values) {
        if (v->is_null()) continue;
        // Widths are counted in UTF-16 units, not in the UTF-8 bytes of the JSON string. The text
        // form of numbers and booleans is plain ASCII, so there its size() is already the right
        // count.
        widest = std::max(widest, v->is_string() ? utf16_length(v->get_ref<const std::string&>())
                                                 : text_form(*v).size());
      }
      p.c_type = SQL_C_WCHAR;
      // The longest value decides for the whole column: one text of 4001 units sends every value
      // of this parameter as long data, while 4000 still goes as SQL_WVARCHAR.
      p.sql_type = widest > kMaxShortText ? SQL_WLONGVARCHAR : SQL_WVARCHAR;
      p.column_size = std::max<std::size_t>(widest, 1);
      // One extra unit leaves room for a terminator. If the longest text has 5 units, each element
      // takes 12 bytes and value i starts at byte 12 * i. The indicator counts only the text, so
      // "abc" reports 6.
      p.element = static_cast<SQLLEN>((widest + 1) * sizeof(char16_t));
      fill_elements(p, values, [](const Json& v, unsigned char* at) {
        auto* dst = reinterpret_cast<char16_t*>(at);
        const std::size_t len = v.is_string() ? write_utf16(v.get_ref<const std::string&>(), dst)
                                              : write_utf16(text_form(v), dst);
        return static_cast<SQLLEN>(len * sizeof(char16_t));
      });
      return p;
    }
  }
  fill_elements(p, values, [&](const Json& v, unsigned char* dst) {
    // The slot guarantees that get<bool> fits: it is boolean only if no number or text was seen,
    // and fill_elements has already handled the nulls.
    if (slot == Slot::boolean) {
      *dst = v.get<bool>() ? 1 : 0;
    } else if (slot == Slot::integer) {
      const std::int64_t x = integer_of(v);
      std::memcpy(dst, &x, sizeof x);
    } else {
      const double x = double_of(v);
      std::memcpy(dst, &x, sizeof x);
    }
    return p.element;
  });
  return p;
}

// Binding stores addresses, not values; the driver reads them when the statement executes. So the
// vectors must be complete before this call and must not be resized afterwards. ODBC numbers
// parameters from 1, hence i + 1.
void bind_all(SQLHSTMT h, std::vector<BoundParam>& params) {
  for (std::size_t i = 0; i < params.size(); ++i) {
    BoundParam& p = params[i];
    check(SQLBindParameter(h, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, p.c_type, p.sql_type, p.column_size,
                           0, p.data.data(), p.element, p.indicators.data()),
          SQL_HANDLE_STMT, h, "SQLBindParameter");
  }
}

}  // namespace

// --- Statement -------------------------------------------------------------------------------

Statement::Statement(Connection& conn) : conn_(conn) {
  SQLHANDLE h = SQL_NULL_HANDLE;
  check(SQLAllocHandle(SQL_HANDLE_STMT, conn.handle(), &h), SQL_HANDLE_DBC, conn.handle(), "SQLAllocHandle");
  handle_ = h;
  // Attached only once the handle exists, so a failed allocation leaves nothing registered with
  // the connection.
  conn_.attach(this);
}

Statement::~Statement() noexcept {
  // The reader holds the raw handle and a reference to columns_, so it goes first, before the
  // connection lets go of this statement.
  reader_.reset();
  conn_.detach(this);
}

void Statement::check_interrupt() const {
  if (conn_.interrupted()) throw Cancelled();
}

// Like check, but a failure that shows the session is gone also marks the connection as lost
// before the exception travels on.
void Statement::check_call(short rc, const char* call) {
  try {
    check(rc, SQL_HANDLE_STMT, handle_, call);
  } catch (...) {
    rethrow_noting();
  }
}

// Must be called from inside a catch block, because the bare throw needs a current exception. It
// never returns normally, which is why its callers have no return after it. Exceptions that are
// not an Error pass through without marking the connection.
void Statement::rethrow_noting() {
  try {
    throw;
  } catch (const Error& e) {
    // FreeTDS reports a session ended under it as HY000 or 01000; only the attribute tells.
    if (connection_class(e.sqlstate()) || conn_.dead()) conn_.lost_ = true;
    throw;
  }
}

// Takes the handle back to an unbound, single-set state so it can be executed again. The reader
// goes before columns_, which it refers to, and params_ goes last, once the handle no longer
// points into it.
void Statement::reset() noexcept {
  reader_.reset();
  described_ = false;
  columns_.clear();
  SQLFreeStmt(handle_, SQL_CLOSE);
  SQLFreeStmt(handle_, SQL_UNBIND);
  SQLFreeStmt(handle_, SQL_RESET_PARAMS);
  // Without this, an execute() after a bulk run of 500 rows would still ask for 500 parameter sets
  // while its arrays hold one value each.
  SQLSetStmtAttr(handle_, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(1), 0);
  SQLSetStmtAttr(handle_, SQL_ATTR_PARAM_STATUS_PTR, nullptr, 0);
  SQLSetStmtAttr(handle_, SQL_ATTR_PARAMS_PROCESSED_PTR, nullptr, 0);
  params_.reset();
}

void Statement::before_execute() {
  check_interrupt();
  reset();
}

void Statement::execute(std::string_view sql, const Json& params) {
  before_execute();
  // Null and an empty array both mean no parameters. Anything else that is not an array, even an
  // empty object, is refused below.
  if (params.is_array() && !params.empty()) {
    auto bound = std::make_unique<Params>();
    bound->params.reserve(params.size());
    std::vector<const Json*> one(1);
    for (std::size_t i = 0; i < params.size(); ++i) {
      // The one-element vector is reused for each parameter; bind_values copies the value into its
      // own buffer, so only the pointer changes.
      one[0] = &params[i];
      bound->params.push_back(bind_values(one, [i](std::size_t) { return "Parameter " + std::to_string(i + 1); }));
    }
    bind_all(handle_, bound->params);
    // Moving the unique_ptr leaves the Params object and its buffers where they are, so the
    // addresses just bound stay valid.
    params_ = std::move(bound);
  } else if (!params.is_null() && !(params.is_array() && params.empty())) {
    throw BindError("Parameters must be an array of values, one per \"?\" marker");
  }
  std::u16string text = to_utf16(sql);
  const SQLRETURN rc = SQLExecDirectW(handle_, reinterpret_cast<SQLWCHAR*>(text.data()),
                                      static_cast<SQLINTEGER>(text.size()));
  check_call(rc, "SQLExecDirect");
}

long long Statement::execute_bulk(std::string_view sql, const Json& rows) {
  before_execute();
  if (!rows.is_array()) throw BindError("Rows must be an array of rows, each an array of values");
  // No rows means nothing is sent at all, not even to have the SQL checked.
  if (rows.empty()) return 0;
  const std::size_t n = rows.size();
  std::size_t width = 0;
  // All rows are checked against the width of row 1 first, so the column loop below can index
  // rows[r][c] without going past a short row.
  for (std::size_t r = 0; r < n; ++r) {
    if (!rows[r].is_array()) throw BindError("Row " + std::to_string(r + 1) + " is not an array of values");
    if (r == 0) {
      width = rows[0].size();
    } else if (rows[r].size() != width) {
      throw BindError("Row " + std::to_string(r + 1) + " has " + std::to_string(rows[r].size()) + " values, row 1 has " +
                      std::to_string(width));
    }
  }
  auto bound = std::make_unique<Params>();
  bound->params.reserve(width);
  std::vector<const Json*> column(n);
  for (std::size_t c = 0; c < width; ++c) {
    // Turns rows into columns: 3 rows of 2 values become 2 parameters with 3 elements each. The
    // type is chosen per column, so a text in one column does not affect its neighbour.
    for (std::size_t r = 0; r < n; ++r) column[r] = &rows[r][c];
    bound->params.push_back(bind_values(column, [c](std::size_t r) {
      return "Row " + std::to_string(r + 1) + ", column " + std::to_string(c + 1);
    }));
  }
  // Sets the driver never reaches keep this mark and are not mistaken for failures.
  bound->status.assign(n, SQL_PARAM_UNUSED);
  check(SQLSetStmtAttr(handle_, SQL_ATTR_PARAM_BIND_TYPE, reinterpret_cast<SQLPOINTER>(SQL_PARAM_BIND_BY_COLUMN), 0),
        SQL_HANDLE_STMT, handle_, "SQLSetStmtAttr(SQL_ATTR_PARAM_BIND_TYPE)");
  check(SQLSetStmtAttr(handle_, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(n)), 0),
        SQL_HANDLE_STMT, handle_, "SQLSetStmtAttr(SQL_ATTR_PARAMSET_SIZE)");
  check(SQLSetStmtAttr(handle_, SQL_ATTR_PARAM_STATUS_PTR, bound->status.data(), 0), SQL_HANDLE_STMT, handle_,
        "SQLSetStmtAttr(SQL_ATTR_PARAM_STATUS_PTR)");
  check(SQLSetStmtAttr(handle_, SQL_ATTR_PARAMS_PROCESSED_PTR, &bound->processed, 0), SQL_HANDLE_STMT, handle_,
        "SQLSetStmtAttr(SQL_ATTR_PARAMS_PROCESSED_PTR)");
  bind_all(handle_, bound->params);
  params_ = std::move(bound);

  std::u16string text = to_utf16(sql);
  const SQLRETURN rc = SQLExecDirectW(handle_, reinterpret_cast<SQLWCHAR*>(text.data()),
                                      static_cast<SQLINTEGER>(text.size()));
  check_call(rc, "SQLExecDirect");
  // Success with information can still hide failed parameter sets.
  for (std::size_t r = 0; r < n && r < params_->processed; ++r) {
    if (params_->status[r] == SQL_PARAM_ERROR) {
      std::string text_of = diagnostic_text(SQL_HANDLE_STMT, handle_);
      throw Error("Row " + std::to_string(r + 1) + " failed" + (text_of.empty() ? "" : ": " + text_of), "", 0);
    }
  }
  return row_count();
}

long long Statement::row_count() {
  // Stays -1 if the driver sets no count; drivers also report -1 themselves when the number is not
  // known.
  SQLLEN n = -1;
  check_call(SQLRowCount(handle_, &n), "SQLRowCount");
  return static_cast<long long>(n);
}

const std::vector<Column>& Statement::columns() {
  // The description is cached until reset() or more_results() clears it. A statement without a
  // result set is cached too, as an empty list.
  if (described_) return columns_;
  SQLSMALLINT count = 0;
  check(SQLNumResultCols(handle_, &count), SQL_HANDLE_STMT, handle_, "SQLNumResultCols");
  columns_.clear();
  columns_.reserve(static_cast<std::size_t>(count));
  std::u16string name(128, u'\0');
  for (SQLUSMALLINT i = 1; i <= static_cast<SQLUSMALLINT>(count); ++i) {
    SQLSMALLINT name_len = 0, type = 0, digits = 0, nullable = 0;
    SQLULEN size = 0;
    auto describe = [&] {
      return SQLDescribeColW(handle_, i, reinterpret_cast<SQLWCHAR*>(name.data()),
                             static_cast<SQLSMALLINT>(name.size()), &name_len, &type, &size, &digits, &nullable);
    };
    SQLRETURN rc = describe();
    // A truncated name still counts as success, but name_len gives its full length. A name of 200
    // characters does not fit 128 units with its terminator, so the buffer grows to 201 and the
    // column is described again. The larger buffer then serves the later columns.
    if (SQL_SUCCEEDED(rc) && name_len >= static_cast<SQLSMALLINT>(name.size())) {
      name.assign(static_cast<std::size_t>(name_len) + 1, u'\0');
      rc = describe();
    }
    check(rc, SQL_HANDLE_STMT, handle_, "SQLDescribeCol");
    Column c;
    c.name = to_utf8(std::u16string_view(name.data(), std::min<std::size_t>(static_cast<std::size_t>(name_len),
                                                                            name.size())));
    c.sql_type = type;
    c.size = size;
    c.decimal_digits = digits;
    c.kind = kind_of(type);
    columns_.push_back(std::move(c));
  }
  described_ = true;
  return columns_;
}

Json Statement::column_names() {
  Json names = Json::array();
  for (const Column& c : columns()) names.push_back(c.name);
  return names;
}

// Creates the reader on the first fetch of a result and keeps it for the following ones, so
// max_rows of that first call is the size it plans for. Null means the statement produced no
// columns, which fetch and fetch_wire answer with 0 rows.
Statement::Reader* Statement::reader_for(std::size_t max_rows) {
  check_interrupt();
  if (!reader_) {
    const auto& cols = columns();
    if (cols.empty()) return nullptr;
    reader_ = std::make_unique<Reader>(handle_, conn_.handle(), cols, max_rows);
  }
  return reader_.get();
}

std::size_t Statement::fetch(Json& rows, std::size_t max_rows) {
  // Returns before reader_for, so a request for no rows does not create a reader planned for zero
  // rows.
  if (max_rows == 0) return 0;
  try {
    Reader* r = reader_for(max_rows);
    // The callback runs between blocks, so an interrupt can end a long fetch with Cancelled
    // without waiting for the last row.
    return r ? r->fetch(rows, max_rows, [this] { check_interrupt(); }) : 0;
  } catch (...) {
    rethrow_noting();
  }
}

std::size_t Statement::fetch_wire(WireBuffer& out, std::size_t max_rows) {
  if (max_rows == 0) return 0;
  try {
    Reader* r = reader_for(max_rows);
    return r ? r->fetch_wire(out, max_rows, [this] { check_interrupt(); }) : 0;
  } catch (...) {
    rethrow_noting();
  }
}

bool Statement::more_results() {
  // The next result may have other columns, so the reader, the description and the column bindings
  // of this one are dropped before the handle moves on. Parameters stay bound, as they belong to
  // the whole execution.
  reader_.reset();
  described_ = false;
  columns_.clear();
  SQLFreeStmt(handle_, SQL_UNBIND);
  SQLSetStmtAttr(handle_, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(1), 0);
  const SQLRETURN rc = SQLMoreResults(handle_);
  if (rc == SQL_NO_DATA) return false;
  check_call(rc, "SQLMoreResults");
  return true;
}

void Statement::drain_results() {
  // Results are skipped without reading their rows, but an error reported while moving to a later
  // result is still thrown by more_results.
  while (more_results()) {
  }
}

bool long_text_column(const Column& c) {
  // A size of 0 is how drivers report an unbounded column. A text column of 4000 characters is
  // still short and one of 4001 is long, the same limit bind_values uses for parameters.
  return c.kind == ValueKind::text &&
         (c.size == 0 || c.size > kMaxShortText || c.sql_type == SQL_LONGVARCHAR || c.sql_type == SQL_WLONGVARCHAR ||
          c.sql_type == kSsXml || c.sql_type == kSsVariant);
}

}  // namespace lmc::odbc
