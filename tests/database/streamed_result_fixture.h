#pragma once
// The streamed result tests' fixture: a query's reply written into a wire buffer, as the
// dispatcher writes it, against the real test database.
#include <string>

#include <gtest/gtest.h>

#include "wire/buffer.h"
#include "database/sqlserver_executor.h"
#include "support/pg_fixture.h"

namespace lmc::test {

class StreamedResult : public PgTest {
 protected:
  std::string streamed(const std::string& sql, const Json& fetch = "all", const Json& params = nullptr) {
    WireBuffer out;
    out.append("{\"id\": 1, \"response\": ");  // written after an envelope, as the dispatcher does
    database_.execute_query_into(out, sql_login(), sql, params, fetch, false);
    const std::string text = out.str();
    EXPECT_TRUE(text.starts_with("{\"id\": 1, \"response\": ")) << text;
    return text.substr(22);
  }

  SQLServerExecutor database_;
};

}  // namespace lmc::test
