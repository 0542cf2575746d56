/*
 * Checks the large block that a destroyed WireBuffer leaves for the next one: who owns it, how big
 * it may be and when it is given up. That block outlives the buffers, so each check first releases
 * whatever earlier code left behind.
 */
#include "wire/buffer.h"
#include "wire/wire_buffer_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lmc {
namespace {

using test::kMiB;
using test::pattern;

TEST(WireBufferKeptBlock, NextLargeBufferWritesIntoTheLastOnesBlockWithWhatItHeldIntact) {
  WireBuffer::release_kept_block();
  const char* first_block = nullptr;
  {
    // The inner scope matters: the block is handed over when this buffer is destroyed. Afterwards
    // its address is only compared, never read through.
    WireBuffer first;
    first.append(pattern(3 * kMiB, 'a'));
    first_block = first.data();
  }
  EXPECT_GE(WireBuffer::kept_block_bytes(), 3 * kMiB);

  // Small at first, as every reply is: it moves into the kept block when it grows large.
  WireBuffer next;
  const std::string head = pattern(100'000, 'k');
  const std::string tail = pattern(2 * kMiB, 'x');
  next.append(head);
  next.append(tail);
  // Head and tail come to 2,197,152 bytes, which fit in the 3 MiB block, so no further growth
  // moves the data elsewhere.
  EXPECT_EQ(next.data(), first_block);
  EXPECT_EQ(WireBuffer::kept_block_bytes(), 0u) << "the block has one owner at a time";
  EXPECT_EQ(next.view(), head + tail);
}

TEST(WireBufferKeptBlock, KeepsOneLargeBlockUpToTheBoundAndLetsItGoWhenAsked) {
  struct Case {
    const char* what;
    std::vector<std::size_t> capacities;  // buffers that go, in this order
    std::size_t kept;
  };
  // The first three cases sit on the limits or one byte outside them; the last two show that the
  // order of destruction does not matter.
  const Case cases[] = {
      {"a small reply is not kept", {WireBuffer::kKeptBlockBytesAtLeast - 1}, 0},
      {"a large one is", {WireBuffer::kKeptBlockBytesAtLeast}, WireBuffer::kKeptBlockBytesAtLeast},
      {"beyond the bound it is not", {WireBuffer::kKeptBlockBytesAtMost + 1}, 0},
      {"of two, the larger", {4 * kMiB, 2 * kMiB}, 4 * kMiB},
      {"a larger one replaces a smaller", {2 * kMiB, 4 * kMiB}, 4 * kMiB},
  };
  for (const Case& c : cases) {
    WireBuffer::release_kept_block();
    for (std::size_t capacity : c.capacities) {
      WireBuffer b;
      b.reserve(capacity);  // address space only: nothing is written
      b.append("[]");
    }
    // Equality, not "at least", so reserve must also allocate exactly the capacity asked for.
    EXPECT_EQ(WireBuffer::kept_block_bytes(), c.kept) << c.what;
    WireBuffer::release_kept_block();
    EXPECT_EQ(WireBuffer::kept_block_bytes(), 0u) << c.what;
  }
}

}  // namespace
}  // namespace lmc
