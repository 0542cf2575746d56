/*
 * Manages a growable byte block with malloc-family calls. The buffer is its only owner: a move
 * empties the source, and the destructor frees what is left.
 */
#include "app/wire_buffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace lmc {

WireBuffer::~WireBuffer() { std::free(data_); }

WireBuffer::WireBuffer(WireBuffer&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)), capacity_(std::exchange(o.capacity_, 0)) {}

WireBuffer& WireBuffer::operator=(WireBuffer&& o) noexcept {
  if (this != &o) {
    std::free(data_);
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    capacity_ = std::exchange(o.capacity_, 0);
  }
  return *this;
}

void WireBuffer::reallocate(std::size_t capacity) {
  // When realloc fails the old block stays valid, and the members change only after the test, so
  // the buffer is intact when bad_alloc is thrown.
  void* p = std::realloc(data_, capacity);
  if (p == nullptr) throw std::bad_alloc();
  data_ = static_cast<char*>(p);
  capacity_ = capacity;
}

void WireBuffer::grow(std::size_t n) {
  // Doubling keeps the number of regrowths of a large reply small.
  reallocate(std::max({capacity_ * 2, size_ + n, std::size_t{256}}));
}

void WireBuffer::reserve(std::size_t total) {
  if (total > capacity_) reallocate(total);
}

void WireBuffer::shrink_to_fit() {
  // Freed here so that realloc is not called with size 0.
  if (size_ == 0) {
    std::free(std::exchange(data_, nullptr));
    capacity_ = 0;
  } else if (size_ < capacity_) {
    reallocate(size_);
  }
}

}  // namespace lmc
