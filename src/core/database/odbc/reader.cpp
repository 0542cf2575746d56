#include "database/odbc/reader.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

#include "wire/buffer.h"
#include "wire/encoder.h"
#include "wire/rows.h"
#include "database/odbc/check.h"
#include "database/odbc/text.h"

namespace lmc::odbc {
namespace {

// A block of rows aims at this many bytes of buffers, and at most this many rows.
constexpr std::size_t kBlockBytes = 512 * 1024;
constexpr std::size_t kMaxBlockRows = 1024;
constexpr std::size_t kChunkChars = 8192;
// A long text bound in a block gets room for this many characters; a longer value is read
// again, whole and piecewise, from its row.
constexpr std::size_t kLongTextBindChars = 1024;

SQLLEN element_size(const Column& c, SQLSMALLINT& c_type) {
  switch (c.kind) {
    case ValueKind::boolean: c_type = SQL_C_BIT; return 1;
    case ValueKind::integer: c_type = SQL_C_SBIGINT; return 8;
    case ValueKind::floating: c_type = SQL_C_DOUBLE; return 8;
    case ValueKind::text: c_type = SQL_C_WCHAR; return static_cast<SQLLEN>((c.size + 1) * sizeof(char16_t));
    default:
      // No JSON form: only whether the value is null matters, the rest is truncated.
      c_type = c.kind == ValueKind::binary ? SQL_C_BINARY : SQL_C_CHAR;
      return 2;
  }
}

[[noreturn]] void text_too_long(const Column& c) {
  throw Error("Column '" + c.name + "' holds a text longer than the " + std::to_string(c.size) +
                  " characters the driver described",
              "01004", 0);
}

// Rows as Json arrays of Json values.
class JsonRows {
 public:
  explicit JsonRows(Json& rows) : out_(rows.get_ref<Json::array_t&>()) {}

  void begin_row(std::size_t ncols) {
    row_ = Json(Json::value_t::array);
    values_ = &row_.get_ref<Json::array_t&>();
    values_->reserve(ncols);
  }
  void end_row() { out_.push_back(std::move(row_)); }
  void null() { values_->emplace_back(nullptr); }
  void boolean(bool v) { values_->emplace_back(v); }
  void integer(std::int64_t v) { values_->emplace_back(v); }
  void floating(double v) {
    // Refused here as in the wire form, so that both forms fail before the commit.
    wire::require_wire_form(v);
    values_->emplace_back(v);
  }
  void text(const char16_t* s, std::size_t n) {
    text_begin(n);
    text_piece(s, n);
  }
  void text_begin(std::size_t expected_units) {
    values_->emplace_back(Json::value_t::string);
    text_ = &values_->back().get_ref<std::string&>();
    text_->reserve(expected_units);
  }
  void text_piece(const char16_t* s, std::size_t n) { append_utf8(*text_, s, n); }
  void text_end() {}

 private:
  Json::array_t& out_;
  Json row_;
  Json::array_t* values_ = nullptr;
  std::string* text_ = nullptr;
};

// The longest wire form of one value of the column, within its bound room, with its separator.
std::size_t wire_value_bytes(const Column& c, SQLLEN element) {
  std::size_t value = 5;  // null, true, false: the longest value of any other kind
  switch (c.kind) {
    case ValueKind::integer: value = wire::kMaxIntegerBytes; break;
    case ValueKind::floating: value = wire::kMaxDoubleBytes; break;
    case ValueKind::text:
      value = 2 + wire::kMaxBytesPerUtf16Unit * (static_cast<std::size_t>(element) / sizeof(char16_t));
      break;
    default: break;
  }
  return 2 + value;
}

}  // namespace

Statement::Reader::Reader(SQLHSTMT h, SQLHDBC dbc, const std::vector<Column>& columns, std::size_t expected_rows)
    : h_(h), columns_(columns) {
  SQLUINTEGER extensions = 0;
  std::size_t first_long = columns.size();
  for (std::size_t i = 0; i < columns.size() && first_long == columns.size(); ++i) {
    if (long_text_column(columns[i])) first_long = i;
  }
  if (first_long < columns.size()) {
    chunk_.resize(kChunkChars + 1);
    if (!SQL_SUCCEEDED(SQLGetInfo(dbc, SQL_GETDATA_EXTENSIONS, &extensions, sizeof extensions, nullptr))) extensions = 0;
  }
  constexpr SQLUINTEGER kAnyColumn = SQL_GD_ANY_COLUMN | SQL_GD_ANY_ORDER;
  constexpr SQLUINTEGER kInBlocks = kAnyColumn | SQL_GD_BLOCK | SQL_GD_BOUND;
  // Long texts go in blocks too where the driver lets a value of a bound column be read again
  // from any row of a block: most fit the room they are bound with, the rest are read whole.
  bound_ = first_long == columns.size() || (extensions & kInBlocks) == kInBlocks;
  std::size_t row_bytes = 0;
  buffers_.resize(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    Buffer& b = buffers_[i];
    b.long_text = long_text_column(columns[i]);
    b.element = element_size(columns[i], b.c_type);
    if (b.long_text) {
      const std::size_t chars = columns[i].size == 0 ? kLongTextBindChars : std::min<std::size_t>(columns[i].size, kLongTextBindChars);
      b.element = static_cast<SQLLEN>((chars + 1) * sizeof(char16_t));
    }
    row_bytes += static_cast<std::size_t>(b.element) + sizeof(SQLLEN);
    wire_row_bytes_ += wire_value_bytes(columns[i], b.element);
  }
  wire_row_bytes_ += 4;  // the brackets, and the separator before the row
  if (!bound_) {
    // A row at a time. The bounded columns are still bound, so that only the long texts cost
    // calls of their own: all of them where the driver lets values be read from any column in
    // any order, else those before the first long text (read values must follow bound ones).
    const bool any_column = (extensions & kAnyColumn) == kAnyColumn;
    for (std::size_t i = 0; i < columns.size(); ++i) {
      Buffer& b = buffers_[i];
      b.bound = !b.long_text && (any_column || i < first_long);
      if (!b.bound) continue;
      b.data.resize(static_cast<std::size_t>(b.element));
      b.indicators.resize(1);
      check(SQLBindCol(h_, static_cast<SQLUSMALLINT>(i + 1), b.c_type, b.data.data(), b.element, b.indicators.data()),
            SQL_HANDLE_STMT, h_, "SQLBindCol");
      unbind_ = true;
    }
    return;
  }
  unbind_ = true;
  block_rows_ = std::clamp<std::size_t>(kBlockBytes / std::max<std::size_t>(row_bytes, 1), 1, kMaxBlockRows);
  block_rows_ = std::min(block_rows_, std::max<std::size_t>(expected_rows, 1));
  for (Buffer& b : buffers_) {
    b.data.resize(block_rows_ * static_cast<std::size_t>(b.element));
    b.indicators.resize(block_rows_);
  }
  status_.resize(block_rows_);
  bind_block(buffers_, status_);
  check(SQLSetStmtAttr(h_, SQL_ATTR_ROW_BIND_TYPE, reinterpret_cast<SQLPOINTER>(SQL_BIND_BY_COLUMN), 0),
        SQL_HANDLE_STMT, h_, "SQLSetStmtAttr(SQL_ATTR_ROW_BIND_TYPE)");
  check(SQLSetStmtAttr(h_, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(block_rows_), 0), SQL_HANDLE_STMT,
        h_, "SQLSetStmtAttr(SQL_ATTR_ROW_ARRAY_SIZE)");
  check(SQLSetStmtAttr(h_, SQL_ATTR_ROWS_FETCHED_PTR, &fetched_, 0), SQL_HANDLE_STMT, h_,
        "SQLSetStmtAttr(SQL_ATTR_ROWS_FETCHED_PTR)");
}

Statement::Reader::~Reader() {
  if (!unbind_) return;
  // The buffers go with this reader: the statement must not point at them any more.
  SQLFreeStmt(h_, SQL_UNBIND);
  SQLSetStmtAttr(h_, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(1), 0);
  SQLSetStmtAttr(h_, SQL_ATTR_ROW_STATUS_PTR, nullptr, 0);
  SQLSetStmtAttr(h_, SQL_ATTR_ROWS_FETCHED_PTR, nullptr, 0);
}

bool Statement::Reader::next_block() {
  if (done_) return false;
  fetched_ = 0;
  pos_ = 0;
  const SQLRETURN rc = SQLFetch(h_);
  if (rc == SQL_NO_DATA) {
    done_ = true;
    return false;
  }
  check(rc, SQL_HANDLE_STMT, h_, "SQLFetch");
  if (!bound_) fetched_ = 1;
  if (fetched_ == 0) {
    done_ = true;
    return false;
  }
  return true;
}

std::size_t Statement::Reader::fetch(Json& rows, std::size_t max_rows, const std::function<void()>& between_blocks) {
  if (!rows.is_array()) rows = Json::array();
  JsonRows sink(rows);
  return fetch_rows(sink, max_rows, between_blocks);
}

std::size_t Statement::Reader::fetch_wire(WireBuffer& out, std::size_t max_rows,
                                          const std::function<void()>& between_blocks) {
  WireRows sink(out, wire_row_bytes_);
  if (!bound_ || max_rows != SIZE_MAX) return fetch_rows(sink, max_rows, between_blocks);
  // The first block alone: a result that fits in one needs no second thread.
  const std::size_t first = fetch_rows(sink, block_rows_, between_blocks);
  if (first < block_rows_ || done_) return first;
  return first + fetch_overlapped(sink, between_blocks);
}

void Statement::Reader::bind_block(std::vector<Buffer>& block, std::vector<SQLUSMALLINT>& status) {
  for (std::size_t i = 0; i < block.size(); ++i) {
    Buffer& b = block[i];
    check(SQLBindCol(h_, static_cast<SQLUSMALLINT>(i + 1), b.c_type, b.data.data(), b.element, b.indicators.data()),
          SQL_HANDLE_STMT, h_, "SQLBindCol");
  }
  check(SQLSetStmtAttr(h_, SQL_ATTR_ROW_STATUS_PTR, status.data(), 0), SQL_HANDLE_STMT, h_,
        "SQLSetStmtAttr(SQL_ATTR_ROW_STATUS_PTR)");
}

// The rest of the result on two threads that take turns with the driver: each has a block of
// buffers of its own, fetches into it, hands the statement to the other and writes its rows
// into the sink while the other fetches the next block. The rows are read on the thread and
// core that fetched them: handed to a writer thread, every block would cross between cores and
// the driver would pay for taking back the cache lines of the buffers it fills. Blocks are
// fetched in order and written in order. A block holding a long text that outgrew its room
// keeps the statement until it is written, since that value is read again from its row of the
// current block. The first failure on either thread ends both; the sink then holds a partial
// result, which the caller drops.
template <typename Sink>
std::size_t Statement::Reader::fetch_overlapped(Sink& sink, const std::function<void()>& between_blocks) {
  struct Side {
    std::vector<Buffer>* block;
    std::vector<SQLUSMALLINT>* status;
  };
  std::vector<Buffer> spare = buffers_;
  std::vector<SQLUSMALLINT> spare_status(block_rows_);
  const Side sides[2] = {{&buffers_, &status_}, {&spare, &spare_status}};
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t fetch_turn = 0;  // the block to be fetched next
  std::size_t write_turn = 0;  // the block to be written next
  bool no_more = false;        // the driver has no further block
  std::exception_ptr failure;
  std::size_t written = 0;

  const std::size_t ncols = columns_.size();
  auto take_turns = [&](std::size_t side) {
    const Side& own = sides[side];
    auto fail = [&] {
      std::lock_guard lock(mutex);
      if (!failure) failure = std::current_exception();
      changed.notify_all();
    };
    for (std::size_t k = side;; k += 2) {
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return failure || no_more || fetch_turn == k; });
        if (failure || no_more) return;
      }
      std::size_t rows = 0;
      bool outgrown = false;
      try {
        between_blocks();
        bind_block(*own.block, *own.status);
        if (!next_block()) {
          std::lock_guard lock(mutex);
          no_more = true;
          changed.notify_all();
          return;
        }
        rows = fetched_;
        for (std::size_t r = 0; r < rows; ++r) {
          if ((*own.status)[r] == SQL_ROW_ERROR) raise(SQL_ERROR, SQL_HANDLE_STMT, h_, "SQLFetch");
        }
        outgrown = outgrown_text(*own.block, rows);
      } catch (...) {
        return fail();
      }
      if (!outgrown) {
        std::lock_guard lock(mutex);
        fetch_turn = k + 1;
        changed.notify_all();
      }
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return failure || write_turn == k; });
        if (failure) return;
      }
      try {
        for (std::size_t r = 0; r < rows; ++r) {
          sink.begin_row(ncols);
          for (std::size_t c = 0; c < ncols; ++c) bound_value(sink, c, r, *own.block);
          sink.end_row();
        }
      } catch (...) {
        return fail();
      }
      std::lock_guard lock(mutex);
      written += rows;
      write_turn = k + 1;
      if (outgrown) fetch_turn = k + 1;
      changed.notify_all();
    }
  };
  std::thread other(take_turns, 1);
  take_turns(0);
  other.join();
  // The statement points at this reader's own buffers again before the spare ones go.
  done_ = true;
  pos_ = fetched_ = 0;
  bind_block(buffers_, status_);
  if (failure) std::rethrow_exception(failure);
  return written;
}

bool Statement::Reader::outgrown_text(const std::vector<Buffer>& block, std::size_t rows) const {
  for (const Buffer& b : block) {
    if (!b.long_text) continue;
    const SQLLEN room = b.element - static_cast<SQLLEN>(sizeof(char16_t));
    for (std::size_t r = 0; r < rows; ++r) {
      const SQLLEN ind = b.indicators[r];
      if (ind == SQL_NO_TOTAL || ind > room) return true;
    }
  }
  return false;
}

template <typename Sink>
std::size_t Statement::Reader::fetch_rows(Sink& sink, std::size_t max_rows,
                                          const std::function<void()>& between_blocks) {
  const std::size_t ncols = columns_.size();
  std::size_t appended = 0;
  while (appended < max_rows) {
    if (pos_ >= fetched_) {
      between_blocks();
      if (!next_block()) break;
    }
    if (bound_) {
      for (; pos_ < fetched_ && appended < max_rows; ++pos_) {
        if (status_[pos_] == SQL_ROW_ERROR) raise(SQL_ERROR, SQL_HANDLE_STMT, h_, "SQLFetch");
        sink.begin_row(ncols);
        for (std::size_t c = 0; c < ncols; ++c) bound_value(sink, c, pos_);
        sink.end_row();
        ++appended;
      }
    } else {
      sink.begin_row(ncols);
      for (std::size_t c = 0; c < ncols; ++c) {
        if (buffers_[c].bound) {
          bound_value(sink, c, 0);
        } else {
          read_value(sink, c);
        }
      }
      sink.end_row();
      ++appended;
      pos_ = fetched_;
    }
  }
  return appended;
}

template <typename Sink>
void Statement::Reader::bound_value(Sink& sink, std::size_t col, std::size_t row, const std::vector<Buffer>& block) {
  const Buffer& b = block[col];
  const SQLLEN ind = b.indicators[row];
  if (ind == SQL_NULL_DATA) return sink.null();
  const Column& c = columns_[col];
  const unsigned char* p = b.data.data() + row * static_cast<std::size_t>(b.element);
  switch (c.kind) {
    case ValueKind::boolean: return sink.boolean(*p != 0);
    case ValueKind::integer: {
      std::int64_t v;
      std::memcpy(&v, p, sizeof v);
      return sink.integer(v);
    }
    case ValueKind::floating: {
      double v;
      std::memcpy(&v, p, sizeof v);
      return sink.floating(v);
    }
    case ValueKind::text: {
      if (ind == SQL_NO_TOTAL || ind > b.element - static_cast<SQLLEN>(sizeof(char16_t))) {
        if (!b.long_text) text_too_long(c);
        // Longer than its room in the block: the whole value, piecewise, from its row.
        check(SQLSetPos(h_, static_cast<SQLSETPOSIROW>(row + 1), SQL_POSITION, SQL_LOCK_NO_CHANGE), SQL_HANDLE_STMT,
              h_, "SQLSetPos");
        return read_text(sink, static_cast<SQLUSMALLINT>(col + 1));
      }
      return sink.text(reinterpret_cast<const char16_t*>(p), static_cast<std::size_t>(ind) / sizeof(char16_t));
    }
    default: throw UnrepresentableValue(c.kind, c.name);
  }
}

template <typename Sink>
void Statement::Reader::read_value(Sink& sink, std::size_t col) {
  const Column& c = columns_[col];
  const auto n = static_cast<SQLUSMALLINT>(col + 1);
  SQLLEN ind = 0;
  switch (c.kind) {
    case ValueKind::boolean: {
      unsigned char v = 0;
      check(SQLGetData(h_, n, SQL_C_BIT, &v, 1, &ind), SQL_HANDLE_STMT, h_, "SQLGetData");
      return ind == SQL_NULL_DATA ? sink.null() : sink.boolean(v != 0);
    }
    case ValueKind::integer: {
      std::int64_t v = 0;
      check(SQLGetData(h_, n, SQL_C_SBIGINT, &v, sizeof v, &ind), SQL_HANDLE_STMT, h_, "SQLGetData");
      return ind == SQL_NULL_DATA ? sink.null() : sink.integer(v);
    }
    case ValueKind::floating: {
      double v = 0;
      check(SQLGetData(h_, n, SQL_C_DOUBLE, &v, sizeof v, &ind), SQL_HANDLE_STMT, h_, "SQLGetData");
      return ind == SQL_NULL_DATA ? sink.null() : sink.floating(v);
    }
    case ValueKind::text: return read_text(sink, n);
    default: {
      unsigned char probe[2];
      const SQLSMALLINT type = c.kind == ValueKind::binary ? SQL_C_BINARY : SQL_C_CHAR;
      check(SQLGetData(h_, n, type, probe, sizeof probe, &ind), SQL_HANDLE_STMT, h_, "SQLGetData");
      if (ind == SQL_NULL_DATA) return sink.null();
      throw UnrepresentableValue(c.kind, c.name);
    }
  }
}

template <typename Sink>
void Statement::Reader::read_text(Sink& sink, SQLUSMALLINT col) {
  // Chunks end wherever the driver cuts them; a high surrogate left at the end of one chunk is
  // carried to the front of the next so that its pair is decoded together.
  bool begun = false;
  std::size_t carry = 0;
  const SQLLEN capacity = static_cast<SQLLEN>((chunk_.size() - 1) * sizeof(char16_t));
  for (;;) {
    SQLLEN ind = 0;
    const SQLRETURN rc = SQLGetData(h_, col, SQL_C_WCHAR, chunk_.data() + carry,
                                    capacity - static_cast<SQLLEN>(carry * sizeof(char16_t)) + 2, &ind);
    if (rc == SQL_NO_DATA) break;
    check(rc, SQL_HANDLE_STMT, h_, "SQLGetData");
    if (ind == SQL_NULL_DATA) return sink.null();
    if (!begun) {
      begun = true;
      sink.text_begin(ind != SQL_NO_TOTAL && ind / 2 < static_cast<SQLLEN>(kChunkChars) ? static_cast<std::size_t>(ind / 2)
                                                                                        : 0);
    }
    const std::size_t room = chunk_.size() - 1 - carry;
    const bool truncated = ind == SQL_NO_TOTAL || static_cast<std::size_t>(ind) / sizeof(char16_t) > room;
    std::size_t units = carry + (truncated ? room : static_cast<std::size_t>(ind) / sizeof(char16_t));
    carry = 0;
    if (truncated && units > 0 && chunk_[units - 1] >= 0xD800 && chunk_[units - 1] <= 0xDBFF) {
      --units;
      carry = 1;
    }
    sink.text_piece(chunk_.data(), units);
    if (carry) chunk_[0] = chunk_[units];
    if (!truncated) break;
  }
  if (!begun) sink.text_begin(0);
  if (carry) sink.text_piece(chunk_.data(), carry);
  sink.text_end();
}

}  // namespace lmc::odbc
