/*
 * Checks the text that SQLServerExecutor builds from connection parameters, without opening a
 * connection. One group of tests compares complete connection strings, including the braces around
 * values that need them, and another covers the truth test that chooses between Windows and SQL
 * login. The rest cover the exceptions for missing or non-text members and the key that tells
 * cached connections apart. Both functions are called on the class, so the tests share no state
 * and can run in any order.
 */
#include <gtest/gtest.h>

#include "database/sqlserver_executor.h"

namespace lmc {
namespace {

const std::string kHead = "DRIVER={ODBC Driver 17 for SQL Server};";

// The members of conn are given by position: server, database, Windows flag, username, password.
struct StringCase {
  const char* name;
  ConnectionParams conn;
  std::string expected;  // after kHead
};

TEST(ConnectionString, PiecesInOrderWithBracesWhereNeeded) {
  // A value is braced when it holds a semicolon or a brace or has a space at either end; an inner
  // space or a backslash leaves it bare. Inside braces only "}" is doubled, so x}y{z becomes
  // {x}}y{z} and {db} becomes {{db}}}.
  const StringCase cases[] = {
      {"sql login", {"db1", "Sales", false, "sa", "pw"},
       "SERVER=db1;DATABASE=Sales;TrustServerCertificate=yes;UID=sa;PWD=pw;"},
      {"windows auth ignores the login", {"db1", "Sales", true, "sa", "pw"},
       "SERVER=db1;DATABASE=Sales;TrustServerCertificate=yes;Trusted_Connection=yes;"},
      {"named instance unchanged", {"HOST\\SQLEXPRESS", "db", true, nullptr, nullptr},
       "SERVER=HOST\\SQLEXPRESS;DATABASE=db;TrustServerCertificate=yes;Trusted_Connection=yes;"},
      {"semicolon", {"s", "d", false, "u", "a;b"}, "SERVER=s;DATABASE=d;TrustServerCertificate=yes;UID=u;PWD={a;b};"},
      {"closing brace doubled, opening kept", {"s", "d", false, "u", "x}y{z"},
       "SERVER=s;DATABASE=d;TrustServerCertificate=yes;UID=u;PWD={x}}y{z};"},
      {"leading space", {"s", "d", false, " u", "p"}, "SERVER=s;DATABASE=d;TrustServerCertificate=yes;UID={ u};PWD=p;"},
      {"trailing space", {"s", "d", false, "u", "p "}, "SERVER=s;DATABASE=d;TrustServerCertificate=yes;UID=u;PWD={p };"},
      {"inner space unchanged", {"s", "my db", false, "u", "p w"},
       "SERVER=s;DATABASE=my db;TrustServerCertificate=yes;UID=u;PWD=p w;"},
      {"braced database", {"s", "{db}", true, nullptr, nullptr},
       "SERVER=s;DATABASE={{db}}};TrustServerCertificate=yes;Trusted_Connection=yes;"},
      {"empty password", {"s", "d", false, "u", ""}, "SERVER=s;DATABASE=d;TrustServerCertificate=yes;UID=u;PWD=;"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SQLServerExecutor::_build_connection_string(c.conn), kHead + c.expected) << c.name;
  }
}

TEST(ConnectionString, WindowsAuthFlagIsTestedForTruth) {
  // Zero, null, empty text and empty containers count as false. Any non-empty text counts as true,
  // even "false", and so does [0], because only the array's length matters.
  const std::pair<Json, bool> cases[] = {
      {true, true},  {false, false},         {nullptr, false},   {0, false},   {0.0, false},
      {1, true},     {"", false},            {"false", true},    {Json::array(), false},
      {Json::object(), false}, {Json::array({0}), true},
  };
  for (const auto& [flag, windows] : cases) {
    const std::string s = SQLServerExecutor::_build_connection_string({"s", "d", flag, "u", "p"});
    // The two endings exclude each other, so each flag must give exactly one kind of login.
    EXPECT_EQ(s.ends_with("Trusted_Connection=yes;"), windows) << flag.dump();
    EXPECT_EQ(s.ends_with("UID=u;PWD=p;"), !windows) << flag.dump();
  }
}

TEST(ConnectionString, MissingOrNonTextMembersAreRefusedByName) {
  // With the flag true a null login is accepted, so those cases reach the server and database
  // checks. A null flag counts as false, which is why the password is required there.
  const std::pair<ConnectionParams, std::string> cases[] = {
      {{nullptr, "d", true, nullptr, nullptr}, "Missing connection parameter: server"},
      {{"s", nullptr, true, nullptr, nullptr}, "Missing connection parameter: database"},
      {{"s", "d", false, nullptr, "p"}, "Missing connection parameter: username"},
      {{"s", "d", nullptr, "u", nullptr}, "Missing connection parameter: password"},
      {{5, "d", true, nullptr, nullptr}, "Connection parameter server must be text"},
      {{"s", "d", false, "u", Json::object({{"a", 1}})}, "Connection parameter password must be text"},
  };
  for (const auto& [conn, text] : cases) {
    try {
      SQLServerExecutor::_build_connection_string(conn);
      // Reached only if nothing was thrown. An exception of another type is not caught here and
      // fails the test.
      ADD_FAILURE() << "accepted: " << text;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), text);
    }
  }
}

TEST(ConnectionString, CacheKeyTakesTheFlagAsGivenAndAbsentLoginAsEmpty) {
  auto key = [](Json flag, Json user, Json password) {
    return SQLServerExecutor::_cache_key({"s", "d", std::move(flag), std::move(user), std::move(password)});
  };
  // Both flags mean Windows login and give the same connection string, yet their keys differ.
  EXPECT_NE(key(true, nullptr, nullptr), key(1, nullptr, nullptr));
  EXPECT_EQ(key(true, nullptr, nullptr), key(true, "", ""));
  EXPECT_NE(key(false, "u", "p1"), key(false, "u", "p2"));
  // Joined without a boundary, both logins would read "up" and share a key.
  EXPECT_NE(key(false, "u", "p"), key(false, "up", ""));
  EXPECT_NE(SQLServerExecutor::_cache_key({"s", "d1", true, nullptr, nullptr}),
            SQLServerExecutor::_cache_key({"s", "d2", true, nullptr, nullptr}));
}

}  // namespace
}  // namespace lmc
