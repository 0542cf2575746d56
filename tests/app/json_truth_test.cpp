#include "app/json_truth.h"

#include <gtest/gtest.h>

#include <limits>
#include <utility>

namespace lmc {
namespace {

// One rule for a request's switches (autocommit, use_windows_auth) and the configuration's
// members: every kind of value, each at its empty and its set form.
TEST(JsonTruth, EmptyFormOfEveryKindIsFalseAndAnyOtherTrue) {
  const std::pair<Json, bool> cases[] = {
      {nullptr, false},
      {false, false},
      {true, true},
      {0, false},
      {-1, true},
      {0u, false},
      {std::numeric_limits<std::uint64_t>::max(), true},
      {0.0, false},
      {-0.0, false},
      {0.5, true},
      {"", false},
      {"false", true},
      {" ", true},
      {Json::array(), false},
      {Json::array({false}), true},
      {Json::object(), false},
      {Json::object({{"a", nullptr}}), true},
      {Json::binary({}), false},
      {Json::binary({0}), true},
  };
  for (const auto& [value, truth] : cases) {
    EXPECT_EQ(is_truthy(value), truth) << value.type_name() << " " << (value.is_binary() ? "" : value.dump());
  }
}

}  // namespace
}  // namespace lmc
