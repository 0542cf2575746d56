/*
 * Checks the shape of local timestamps by pattern, so the machine's time zone doesn't matter.
 */
#include <gtest/gtest.h>

#include <regex>

#include "app/local_time.h"

namespace lmc {
namespace {

TEST(LocalTimestamp, MicrosecondsShownUnlessZero) {
  using namespace std::chrono;
  auto whole = system_clock::time_point(seconds(1700000000));
  EXPECT_TRUE(std::regex_match(format_local_timestamp(whole), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)")));
  // 42 microseconds must be zero-padded to six digits: .000042.
  auto frac = whole + microseconds(42);
  EXPECT_TRUE(std::regex_match(format_local_timestamp(frac), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.000042)")));
}

}  // namespace
}  // namespace lmc
