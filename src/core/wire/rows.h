#pragma once
// The sink a result's rows are written through in wire form, as the driver hands them over: one
// call per row and per value, in the order of the row.
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "wire/buffer.h"
#include "wire/encoder.h"

namespace lmc {

// Rows in wire form, written into the reply as they are read: "[v, v, ...]", rows joined by ", ".
// Room for a whole row is reserved at its start, so that each value is a few stores; a long text
// read piecewise goes through the buffer's own checks, and the row's room is reserved again after.
class WireRows {
 public:
  WireRows(WireBuffer& out, std::size_t row_bytes) : out_(out), row_bytes_(row_bytes) {}

  void begin_row(std::size_t) {
    reserve_row();
    if (rows_ > 0) put(", ", 2);
    *w_++ = '[';
    first_ = true;
  }
  void end_row() {
    *w_++ = ']';
    commit();
    ++rows_;
  }
  void null() { literal("null", 4); }
  void boolean(bool v) { v ? literal("true", 4) : literal("false", 5); }
  void integer(std::int64_t v) {
    separate();
    w_ = wire::write_integer(w_, v);
  }
  void floating(double v) {
    separate();
    w_ = wire::write_double(w_, v);
  }
  void text(const char16_t* s, std::size_t n) {
    separate();
    *w_++ = '"';
    w_ = wire::write_utf16_text_body(w_, s, n);
    *w_++ = '"';
  }
  void text_begin(std::size_t) {
    separate();
    *w_++ = '"';
    commit();
  }
  void text_piece(const char16_t* s, std::size_t n) { wire::put_utf16_text_body(out_, s, n); }
  void text_end() {
    reserve_row();
    *w_++ = '"';
  }

 private:
  void commit() {
    assert(w_ <= room_end_ && "a row outgrew the room reserved for it");
    out_.advance_to(w_);
  }
  void reserve_row() {
    w_ = out_.room(row_bytes_);
    room_end_ = w_ + row_bytes_;
  }
  void put(const char* s, std::size_t n) {
    std::memcpy(w_, s, n);
    w_ += n;
  }
  void separate() {
    if (!first_) put(", ", 2);
    first_ = false;
  }
  void literal(const char* s, std::size_t n) {
    separate();
    put(s, n);
  }

  WireBuffer& out_;
  const std::size_t row_bytes_;
  char* w_ = nullptr;
  char* room_end_ = nullptr;
  std::size_t rows_ = 0;
  bool first_ = true;
};

}  // namespace lmc
