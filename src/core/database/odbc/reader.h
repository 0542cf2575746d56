#pragma once
// Fetching one result, into Json rows or straight into a reply in wire form (this folder only).
#include <functional>

#include "database/odbc/odbc.h"
#include "database/odbc/odbc_api.h"

namespace lmc::odbc {

// Text columns that must be read in pieces (unbounded, or wider than a bound buffer should be).
bool long_text_column(const Column& c);

// Reads the current result of a statement. Columns are bound to column-wise buffers and fetched a
// block of rows per call when every column has a bounded size, or when the driver can read a
// long text that outgrew its bound room again from its row of the block. Otherwise each row is
// fetched alone, its bounded columns bound as far as the driver allows and the rest read with
// SQLGetData; long texts are read in chunks. A large result in wire form, fetched in blocks, is
// read by two threads in turn: one writes the rows of its block into the reply while the other
// has the driver fill the next.
class Statement::Reader {
 public:
  Reader(SQLHSTMT h, SQLHDBC dbc, const std::vector<Column>& columns, std::size_t expected_rows);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  std::size_t fetch(Json& rows, std::size_t max_rows, const std::function<void()>& between_blocks);
  std::size_t fetch_wire(WireBuffer& out, std::size_t max_rows, const std::function<void()>& between_blocks);

 private:
  struct Buffer {
    SQLSMALLINT c_type = 0;
    SQLLEN element = 0;
    bool bound = false;
    bool long_text = false;  // bound with less room than its longest value may need
    std::vector<unsigned char> data;
    std::vector<SQLLEN> indicators;
  };

  // The fetch loop, shared by both forms; a Sink takes each row's values as they are read.
  template <typename Sink>
  std::size_t fetch_rows(Sink& sink, std::size_t max_rows, const std::function<void()>& between_blocks);
  bool next_block();
  template <typename Sink>
  void bound_value(Sink& sink, std::size_t col, std::size_t row) { bound_value(sink, col, row, buffers_); }
  template <typename Sink>
  void bound_value(Sink& sink, std::size_t col, std::size_t row, const std::vector<Buffer>& block);
  template <typename Sink>
  std::size_t fetch_overlapped(Sink& sink, const std::function<void()>& between_blocks);
  void bind_block(std::vector<Buffer>& block, std::vector<SQLUSMALLINT>& status);
  // Whether a long text of the block's first `rows` rows is longer than its room.
  bool outgrown_text(const std::vector<Buffer>& block, std::size_t rows) const;
  template <typename Sink>
  void read_value(Sink& sink, std::size_t col);
  template <typename Sink>
  void read_text(Sink& sink, SQLUSMALLINT col);

  SQLHSTMT h_;
  const std::vector<Column>& columns_;
  bool bound_ = false;   // blocks of rows, every column bound
  bool unbind_ = false;  // some column is bound
  bool done_ = false;
  std::size_t block_rows_ = 1;
  std::vector<Buffer> buffers_;
  std::vector<SQLUSMALLINT> status_;
  SQLULEN fetched_ = 0;
  std::size_t pos_ = 0;
  std::size_t wire_row_bytes_ = 0;  // the longest wire form of a row whose values fit their room
  std::vector<char16_t> chunk_;  // reused for every long text of the result
};

}  // namespace lmc::odbc
