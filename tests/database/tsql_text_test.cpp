// The quoting of names and texts in composed T-SQL, and the paths formed on the server's host.
#include <gtest/gtest.h>

#include "database/tsql.h"

namespace lmc {
namespace {

// Only the closing character is doubled; the opening bracket and the other quote kinds pass
// through. In "a]b]]" the three closing brackets become six, and the delimiter adds one, so five
// stand after the b.
TEST(TsqlText, QuotingDoublesTheClosingCharacter) {
  EXPECT_EQ(tsql::bracket_quote("Sales"), "[Sales]");
  EXPECT_EQ(tsql::bracket_quote("a]b]]"), "[a]]b]]]]]");
  EXPECT_EQ(tsql::bracket_quote("[x'"), "[[x']");
  EXPECT_EQ(tsql::unicode_literal("O'Brien's"), "N'O''Brien''s'");
  EXPECT_EQ(tsql::unicode_literal("a]b"), "N'a]b'");
  EXPECT_EQ(tsql::string_literal("del \"C:\\it's.bak\""), "'del \"C:\\it''s.bak\"'");
  EXPECT_EQ(tsql::string_literal(""), "''");
}

// A root keeps its separator because "C:" alone means the current folder of that drive, and "/"
// would become empty. A share counts as a root too, and a bare file name has no directory.
TEST(TsqlText, DirectoryPartKeepsTheSeparatorOfARootOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\Program Files\\MSSQL\\DATA\\master.mdf", "C:\\Program Files\\MSSQL\\DATA"},
      {"C:\\master.mdf", "C:\\"},
      {"D:/data/master.mdf", "D:/data"},
      {"D:\\data\\\\master.mdf", "D:\\data"},  // separators at the end removed
      {"D:\\data/master.mdf", "D:\\data"},     // the last separator of either kind
      {"\\\\srv\\share\\master.mdf", "\\\\srv\\share\\"},
      {"\\\\srv\\share\\dir\\master.mdf", "\\\\srv\\share\\dir"},
      {"/var/opt/mssql/data/master.mdf", "/var/opt/mssql/data"},
      {"/master.mdf", "/"},
      {"master.mdf", ""},
  };
  for (const auto& [path, dir] : cases) EXPECT_EQ(tsql::directory_part(path), dir) << path;
}

// The backslash is added without a look at the folder's end: "C:\" gets a second one, and a path
// with forward slashes still gets a backslash.
TEST(TsqlText, JoinAddsExactlyOneBackslash) {
  EXPECT_EQ(tsql::join_path("D:\\Backup", "x.bak"), "D:\\Backup\\x.bak");
  EXPECT_EQ(tsql::join_path("D:\\Backup\\", "x.bak"), "D:\\Backup\\\\x.bak");
  EXPECT_EQ(tsql::join_path("C:\\", "x.mdf"), "C:\\\\x.mdf");
  EXPECT_EQ(tsql::join_path("/var/opt/mssql/data", "x.mdf"), "/var/opt/mssql/data\\x.mdf");
}

}  // namespace
}  // namespace lmc
