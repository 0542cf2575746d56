/*
 * Races eight threads to create the same file, twenty times over, each time in a fresh directory.
 * Exactly one call may report success, and the file must then hold that thread's content with
 * nothing else beside it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/posix/directory_listing.h"
#include "support/temp_data_dir.h"

namespace lmc {
namespace {

using test::names_in;

TEST(FileWritesConcurrency, ExclusiveCreateHasOneWinnerWhoseContentStays) {
  for (int round = 0; round < 20; ++round) {
    test::TempDataDir dir;
    const auto target = dir.program_data() / "key";
    constexpr int kWriters = 8;
    // One int per thread: the packed bits of vector<bool> share storage, so writing neighbouring
    // elements from different threads would be a data race.
    std::vector<int> won(kWriters, 0);
    std::atomic<bool> go{false};
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; ++i) {
      // i is captured by value because the loop changes it while the threads run.
      writers.emplace_back([&, i] {
        while (!go) std::this_thread::yield();
        won[static_cast<std::size_t>(i)] =
            platform::create_file_exclusively(target, std::string(64, static_cast<char>('a' + i))) ? 1 : 0;
      });
    }
    // Releases the waiting threads together, so that their calls overlap.
    go = true;
    for (auto& w : writers) w.join();
    ASSERT_EQ(std::count(won.begin(), won.end(), 1), 1);
    // The winner's index gives its letter: index 2 wrote 64 times 'c'. A mixture or another letter
    // means that a loser touched the file.
    const auto winner = static_cast<char>('a' + (std::find(won.begin(), won.end(), 1) - won.begin()));
    ASSERT_EQ(test::read_file(target), std::string(64, winner)) << "round " << round;
    ASSERT_EQ(names_in(dir.program_data()), std::vector<std::string>{"key"});
  }
}

}  // namespace
}  // namespace lmc
