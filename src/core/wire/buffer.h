#pragma once
// The bytes of one reply while it is built and sent: one growing buffer, written at its end.
//
// Large results are written into it row by row as they are fetched, so growing must be cheap in
// both time and memory: it grows with realloc (large blocks are remapped rather than copied
// where the C library can), never zero-fills, and the space it has reserved but not written
// costs address space only. It moves, never copies, on its way from the worker thread to the
// connection that sends it.
//
// The block of a large reply is kept when the reply goes, and the next reply that grows large
// writes into it: memory the process already has costs nothing to write, while fresh memory
// costs a page fault and a cleared page for every 4 KiB (about 30 ms for a reply of 48 MB,
// against about 400 ms to fetch and write its rows). One block is kept, the largest, of at most
// kKeptBlockBytesAtMost; the connection lets it go with the rest of what a request leaves
// behind, a while after the last large reply (release_kept_block()).
//
// A buffer may be given a limit (limit_to()): the write that would take it past the limit throws
// ReplyTooLarge before the buffer grows much beyond it, so that a result of any size costs at
// most the limit and one row's room.
#include <cstddef>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>

namespace lmc {

// A reply grew past the limit of its buffer; the message is the one given with the limit.
class ReplyTooLarge : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class WireBuffer {
 public:
  WireBuffer() = default;
  explicit WireBuffer(std::string_view text) { append(text); }
  ~WireBuffer();
  WireBuffer(WireBuffer&& o) noexcept;
  WireBuffer& operator=(WireBuffer&& o) noexcept;
  WireBuffer(const WireBuffer&) = delete;
  WireBuffer& operator=(const WireBuffer&) = delete;

  const char* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::size_t capacity() const noexcept { return capacity_; }
  std::string_view view() const noexcept { return {data_, size_}; }
  std::string str() const { return std::string(view()); }

  // Room for at least `n` more bytes at the end; answers where they go. Commit what was written
  // with advance() or advance_to().
  char* room(std::size_t n) {
    if (capacity_ - size_ < n) grow(n);
    return data_ + size_;
  }
  // Both throw ReplyTooLarge when the size passes the limit.
  void advance(std::size_t n) {
    size_ += n;
    check_limit();
  }
  void advance_to(const char* end) {
    size_ = static_cast<std::size_t>(end - data_);
    check_limit();
  }

  void push_back(char c) {
    *room(1) = c;
    advance(1);
  }
  void append(const char* p, std::size_t n) {
    if (n == 0) return;
    std::memcpy(room(n), p, n);
    advance(n);
  }

  // From now on the size may not pass `bytes`: the write that would pass it throws
  // ReplyTooLarge(`refusal`). The limit holds once: after the throw the buffer takes any size
  // again, so that the failure saying so can be written in place of what was cut off.
  void limit_to(std::size_t bytes, std::string refusal) {
    limit_ = bytes;
    refusal_ = std::move(refusal);
  }
  void lift_limit() noexcept { limit_ = std::numeric_limits<std::size_t>::max(); }
  void append(std::string_view s) { append(s.data(), s.size()); }

  // Room for `total` bytes in all, so that a size known in advance costs one allocation.
  void reserve(std::size_t total);
  // Drops everything after the first `n` bytes (a half-built part of a reply).
  void truncate(std::size_t n) noexcept {
    if (n < size_) size_ = n;
  }
  // Gives back what is reserved beyond the size.
  void shrink_to_fit();

  // A block from this size on is worth keeping for the next reply.
  static constexpr std::size_t kKeptBlockBytesAtLeast = std::size_t{1} << 20;
  static constexpr std::size_t kKeptBlockBytesAtMost = std::size_t{256} << 20;
  // Frees the kept block, if any. Safe from any thread.
  static void release_kept_block() noexcept;
  // The size of the kept block; 0 when none is kept.
  static std::size_t kept_block_bytes() noexcept;

 private:
  void grow(std::size_t n);
  void reallocate(std::size_t capacity);
  bool take_kept_block(std::size_t capacity);
  void check_limit() {
    if (size_ > limit_) [[unlikely]]
      refuse();
  }
  [[noreturn]] void refuse();

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::size_t limit_ = std::numeric_limits<std::size_t>::max();
  std::string refusal_;
};

}  // namespace lmc
