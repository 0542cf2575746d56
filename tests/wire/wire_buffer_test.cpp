#include "wire/buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace lmc {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

std::string pattern(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + static_cast<char>(i % 23));
  return s;
}

TEST(WireBufferKeptBlock, NextLargeBufferWritesIntoTheLastOnesBlockWithWhatItHeldIntact) {
  WireBuffer::release_kept_block();
  const char* first_block = nullptr;
  {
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
    EXPECT_EQ(WireBuffer::kept_block_bytes(), c.kept) << c.what;
    WireBuffer::release_kept_block();
    EXPECT_EQ(WireBuffer::kept_block_bytes(), 0u) << c.what;
  }
}

TEST(WireBufferConcurrency, LargeBuffersBuiltAndDroppedOnManyThreadsKeepTheirContents) {
  // Replies are built on the worker and go on the connection's thread: the kept block changes
  // hands between threads.
  WireBuffer::release_kept_block();
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &wrong] {
      const std::string piece = pattern(64 * 1024, static_cast<char>('a' + t));
      for (int round = 0; round < 20; ++round) {
        WireBuffer b;
        for (int i = 0; i < 24; ++i) b.append(piece);
        for (int i = 0; i < 24; ++i) {
          if (b.view().substr(static_cast<std::size_t>(i) * piece.size(), piece.size()) != piece) ++wrong[t];
        }
        if (round % 5 == 4) WireBuffer::release_kept_block();
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace lmc
