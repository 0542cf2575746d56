#include "wire/buffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

namespace lmc {
namespace {

struct KeptBlock {
  std::mutex mutex;
  char* data = nullptr;
  std::size_t capacity = 0;
};

// Never destroyed: a buffer may still go in another static object's destructor at exit.
KeptBlock& kept() {
  static auto* const block = new KeptBlock;
  return *block;
}

// A block that goes is kept if it is large and larger than the one kept; the other is freed.
void let_go(char* data, std::size_t capacity) noexcept {
  if (capacity >= WireBuffer::kKeptBlockBytesAtLeast && capacity <= WireBuffer::kKeptBlockBytesAtMost) {
    KeptBlock& k = kept();
    std::lock_guard lock(k.mutex);
    if (capacity > k.capacity) {
      std::swap(data, k.data);
      std::swap(capacity, k.capacity);
    }
  }
  std::free(data);
}

// The kept block, now the caller's, if one of at least `capacity` bytes is kept.
std::pair<char*, std::size_t> take(std::size_t capacity) noexcept {
  KeptBlock& k = kept();
  std::lock_guard lock(k.mutex);
  if (k.data == nullptr || k.capacity < capacity) return {nullptr, 0};
  return {std::exchange(k.data, nullptr), std::exchange(k.capacity, 0)};
}

}  // namespace

WireBuffer::~WireBuffer() { let_go(data_, capacity_); }

void WireBuffer::release_kept_block() noexcept { std::free(take(0).first); }

std::size_t WireBuffer::kept_block_bytes() noexcept {
  KeptBlock& k = kept();
  std::lock_guard lock(k.mutex);
  return k.capacity;
}

bool WireBuffer::take_kept_block(std::size_t capacity) {
  const auto [block, block_capacity] = take(capacity);
  if (block == nullptr) return false;
  if (size_ > 0) std::memcpy(block, data_, size_);
  std::free(data_);
  data_ = block;
  capacity_ = block_capacity;
  return true;
}

WireBuffer::WireBuffer(WireBuffer&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)),
      size_(std::exchange(o.size_, 0)),
      capacity_(std::exchange(o.capacity_, 0)),
      limit_(std::exchange(o.limit_, std::numeric_limits<std::size_t>::max())),
      refusal_(std::move(o.refusal_)) {}

WireBuffer& WireBuffer::operator=(WireBuffer&& o) noexcept {
  if (this != &o) {
    let_go(data_, capacity_);
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    capacity_ = std::exchange(o.capacity_, 0);
    limit_ = std::exchange(o.limit_, std::numeric_limits<std::size_t>::max());
    refusal_ = std::move(o.refusal_);
  }
  return *this;
}

void WireBuffer::refuse() {
  lift_limit();
  throw ReplyTooLarge(std::exchange(refusal_, {}));
}

void WireBuffer::reallocate(std::size_t capacity) {
  // Only the step into the large sizes takes the kept block: a buffer that is large already
  // grows in place, where the C library remaps rather than copies.
  if (capacity_ < kKeptBlockBytesAtLeast && capacity >= kKeptBlockBytesAtLeast && take_kept_block(capacity)) return;
  void* p = std::realloc(data_, capacity);
  if (p == nullptr) throw std::bad_alloc();
  data_ = static_cast<char*>(p);
  capacity_ = capacity;
}

void WireBuffer::grow(std::size_t n) {
  // Doubling keeps the number of regrowths of a large reply small; under a limit it stops at
  // the limit, past which only the room the writer asked for is added.
  const std::size_t wanted = std::max({capacity_ * 2, size_ + n, std::size_t{256}});
  reallocate(std::min(wanted, std::max(limit_, size_ + n)));
}

void WireBuffer::reserve(std::size_t total) {
  total = std::min(total, limit_);
  if (total > capacity_) reallocate(total);
}

void WireBuffer::shrink_to_fit() {
  if (size_ == 0) {
    std::free(std::exchange(data_, nullptr));
    capacity_ = 0;
  } else if (size_ < capacity_) {
    reallocate(size_);
  }
}

}  // namespace lmc
