#include "wire/buffer.h"
#include "wire/wire_buffer_support.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace lmc {
namespace {

using test::pattern;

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
