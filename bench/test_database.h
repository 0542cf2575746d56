#pragma once
// The test database that scripts/test-services starts, as the benchmarks reach it.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "database/database_operations.h"

namespace lmc::bench {

// The SQL login of the test database, or nothing (with a line saying why) when it is not running.
inline std::optional<ConnectionParams> test_database(const char* bench_name) {
  auto env = [](const char* n) -> std::string {
    const char* v = std::getenv(n);
    return v ? v : "";
  };
  if (env("LMC_TEST_PG_SERVER").empty()) {
    std::printf("%s: skipped, no test database (run: eval \"$(scripts/test-services start)\")\n", bench_name);
    return std::nullopt;
  }
  return ConnectionParams{env("LMC_TEST_PG_SERVER"), env("LMC_TEST_PG_DATABASE"), false, env("LMC_TEST_PG_USER"),
                          env("LMC_TEST_PG_PASSWORD")};
}

}  // namespace lmc::bench
