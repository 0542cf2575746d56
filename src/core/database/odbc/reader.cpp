#include "database/odbc/reader.h"

#include <cstring>

#include "database/odbc/check.h"
#include "database/odbc/text.h"

namespace lmc::odbc {
namespace {

// A block of rows aims at this many bytes of buffers, and at most this many rows.
constexpr std::size_t kBlockBytes = 512 * 1024;
constexpr std::size_t kMaxBlockRows = 1024;
constexpr std::size_t kChunkChars = 8192;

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

}  // namespace

Statement::Reader::Reader(SQLHSTMT h, const std::vector<Column>& columns, std::size_t expected_rows)
    : h_(h), columns_(columns) {
  bound_ = true;
  std::size_t row_bytes = 0;
  buffers_.resize(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (long_text_column(columns[i])) bound_ = false;
    buffers_[i].element = element_size(columns[i], buffers_[i].c_type);
    row_bytes += static_cast<std::size_t>(buffers_[i].element) + sizeof(SQLLEN);
  }
  if (!bound_) {
    buffers_.clear();
    chunk_.resize(kChunkChars + 1);
    return;
  }
  block_rows_ = std::clamp<std::size_t>(kBlockBytes / std::max<std::size_t>(row_bytes, 1), 1, kMaxBlockRows);
  block_rows_ = std::min(block_rows_, std::max<std::size_t>(expected_rows, 1));
  for (std::size_t i = 0; i < columns.size(); ++i) {
    Buffer& b = buffers_[i];
    b.data.resize(block_rows_ * static_cast<std::size_t>(b.element));
    b.indicators.resize(block_rows_);
    check(SQLBindCol(h_, static_cast<SQLUSMALLINT>(i + 1), b.c_type, b.data.data(), b.element, b.indicators.data()),
          SQL_HANDLE_STMT, h_, "SQLBindCol");
  }
  status_.resize(block_rows_);
  check(SQLSetStmtAttr(h_, SQL_ATTR_ROW_BIND_TYPE, reinterpret_cast<SQLPOINTER>(SQL_BIND_BY_COLUMN), 0),
        SQL_HANDLE_STMT, h_, "SQLSetStmtAttr(SQL_ATTR_ROW_BIND_TYPE)");
  check(SQLSetStmtAttr(h_, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(block_rows_), 0), SQL_HANDLE_STMT,
        h_, "SQLSetStmtAttr(SQL_ATTR_ROW_ARRAY_SIZE)");
  check(SQLSetStmtAttr(h_, SQL_ATTR_ROW_STATUS_PTR, status_.data(), 0), SQL_HANDLE_STMT, h_,
        "SQLSetStmtAttr(SQL_ATTR_ROW_STATUS_PTR)");
  check(SQLSetStmtAttr(h_, SQL_ATTR_ROWS_FETCHED_PTR, &fetched_, 0), SQL_HANDLE_STMT, h_,
        "SQLSetStmtAttr(SQL_ATTR_ROWS_FETCHED_PTR)");
}

Statement::Reader::~Reader() {
  if (!bound_) return;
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
  auto& out = rows.get_ref<Json::array_t&>();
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
        Json row(Json::value_t::array);
        auto& values = row.get_ref<Json::array_t&>();
        values.reserve(ncols);
        for (std::size_t c = 0; c < ncols; ++c) values.push_back(bound_value(c, pos_));
        out.push_back(std::move(row));
        ++appended;
      }
    } else {
      Json row(Json::value_t::array);
      auto& values = row.get_ref<Json::array_t&>();
      values.reserve(ncols);
      for (std::size_t c = 0; c < ncols; ++c) values.push_back(read_value(c));
      out.push_back(std::move(row));
      ++appended;
      pos_ = fetched_;
    }
  }
  return appended;
}

Json Statement::Reader::bound_value(std::size_t col, std::size_t row) const {
  const Buffer& b = buffers_[col];
  const SQLLEN ind = b.indicators[row];
  if (ind == SQL_NULL_DATA) return nullptr;
  const Column& c = columns_[col];
  const unsigned char* p = b.data.data() + row * static_cast<std::size_t>(b.element);
  switch (c.kind) {
    case ValueKind::boolean: return *p != 0;
    case ValueKind::integer: {
      std::int64_t v;
      std::memcpy(&v, p, sizeof v);
      return v;
    }
    case ValueKind::floating: {
      double v;
      std::memcpy(&v, p, sizeof v);
      return v;
    }
    case ValueKind::text: {
      if (ind == SQL_NO_TOTAL || ind > b.element - static_cast<SQLLEN>(sizeof(char16_t))) text_too_long(c);
      Json v(Json::value_t::string);
      append_utf8(v.get_ref<std::string&>(), reinterpret_cast<const char16_t*>(p),
                  static_cast<std::size_t>(ind) / sizeof(char16_t));
      return v;
    }
    default: throw UnrepresentableValue(c.kind, c.name);
  }
}

Json Statement::Reader::read_value(std::size_t col) {
  const Column& c = columns_[col];
  const auto n = static_cast<SQLUSMALLINT>(col + 1);
  SQLLEN ind = 0;
  switch (c.kind) {
    case ValueKind::boolean: {
      unsigned char v = 0;
      check(SQLGetData(h_, n, SQL_C_BIT, &v, 1, &ind), SQL_HANDLE_STMT, h_, "SQLGetData");
      return ind == SQL_NULL_DATA ? Json(nullptr) : Json(v != 0);
    }
    case ValueKind::integer: {
      std::int64_t v = 0;
      check(SQLGetData(h_, n, SQL_C_SBIGINT, &v, sizeof v, &ind), SQL_HANDLE_STMT, h_, "SQLGetData");
      return ind == SQL_NULL_DATA ? Json(nullptr) : Json(v);
    }
    case ValueKind::floating: {
      double v = 0;
      check(SQLGetData(h_, n, SQL_C_DOUBLE, &v, sizeof v, &ind), SQL_HANDLE_STMT, h_, "SQLGetData");
      return ind == SQL_NULL_DATA ? Json(nullptr) : Json(v);
    }
    case ValueKind::text: {
      Json v;
      read_text(n, v);
      return v;
    }
    default: {
      unsigned char probe[2];
      const SQLSMALLINT type = c.kind == ValueKind::binary ? SQL_C_BINARY : SQL_C_CHAR;
      check(SQLGetData(h_, n, type, probe, sizeof probe, &ind), SQL_HANDLE_STMT, h_, "SQLGetData");
      if (ind == SQL_NULL_DATA) return nullptr;
      throw UnrepresentableValue(c.kind, c.name);
    }
  }
}

void Statement::Reader::read_text(SQLUSMALLINT col, Json& out) {
  // Chunks end wherever the driver cuts them; a high surrogate left at the end of one chunk is
  // carried to the front of the next so that its pair is decoded together.
  std::string* text = nullptr;
  std::size_t carry = 0;
  const SQLLEN capacity = static_cast<SQLLEN>((chunk_.size() - 1) * sizeof(char16_t));
  for (;;) {
    SQLLEN ind = 0;
    const SQLRETURN rc = SQLGetData(h_, col, SQL_C_WCHAR, chunk_.data() + carry,
                                    capacity - static_cast<SQLLEN>(carry * sizeof(char16_t)) + 2, &ind);
    if (rc == SQL_NO_DATA) break;
    check(rc, SQL_HANDLE_STMT, h_, "SQLGetData");
    if (ind == SQL_NULL_DATA) {
      out = nullptr;
      return;
    }
    if (!text) {
      out = Json(Json::value_t::string);
      text = &out.get_ref<std::string&>();
      if (ind != SQL_NO_TOTAL && ind / 2 < static_cast<SQLLEN>(kChunkChars)) text->reserve(static_cast<std::size_t>(ind / 2));
    }
    const std::size_t room = chunk_.size() - 1 - carry;
    const bool truncated = ind == SQL_NO_TOTAL || static_cast<std::size_t>(ind) / sizeof(char16_t) > room;
    std::size_t units = carry + (truncated ? room : static_cast<std::size_t>(ind) / sizeof(char16_t));
    carry = 0;
    if (truncated && units > 0 && chunk_[units - 1] >= 0xD800 && chunk_[units - 1] <= 0xDBFF) {
      --units;
      carry = 1;
    }
    append_utf8(*text, chunk_.data(), units);
    if (carry) chunk_[0] = chunk_[units];
    if (!truncated) break;
  }
  if (carry) append_utf8(*text, chunk_.data(), carry);
  if (!text) out = std::string();
}

}  // namespace lmc::odbc
