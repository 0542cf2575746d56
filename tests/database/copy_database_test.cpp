// copy_database at the statement boundary. The scripted server stands in for SQL Server, whose
// backup, restore, single-user mode and command shell neither test server runs: each case
// checks the statements sent, in order, with their parameters, and what is made of the rows.
// The T-SQL server's part of the copy runs for real in tests/database/tsql.
#include <gtest/gtest.h>

#include <functional>

#include "database/sqlserver_executor.h"
#include "support/log_capture.h"
#include "support/scripted_sql_server.h"

namespace lmc {
namespace {

using test::ScriptedSqlServer;
using Rows = ScriptedSqlServer;

// The flag is false, so this is an SQL login, and its name and password must turn up in both
// connection strings the copy uses.
const ConnectionParams kSource{"sql01\\prod", "Sales", false, "sa", "pw"};
// The executor's clock is fixed to this second, which makes the time in the backup file's name
// predictable.
constexpr std::int64_t kNow = 1700000000;

// Statements are compared character by character, line breaks included, so these constants must
// change together with the executor's text.
const std::string kBackupPathProp = "SELECT SERVERPROPERTY('InstanceDefaultBackupPath')";
const std::string kMasterDataFile = "SELECT physical_name FROM sys.master_files\nWHERE database_id = 1 AND type = 0";
const std::string kDataPathProp = "SELECT SERVERPROPERTY('InstanceDefaultDataPath')";
const std::string kLogPathProp = "SELECT SERVERPROPERTY('InstanceDefaultLogPath')";
const std::string kMasterFiles = "SELECT physical_name, type FROM sys.master_files\nWHERE database_id = 1";
const std::string kExists = "SELECT database_id FROM sys.databases WHERE name = ?";
const std::string kBackupFile = "lanternmoor_copy_1700000000.bak";

// The arguments go in unchanged. A caller whose name or path needs quoting must pass it already
// doubled, as the case with O''Brien does.
std::string backup(const std::string& db, const std::string& path) {
  return "BACKUP DATABASE [" + db + "] TO DISK = N'" + path + "' WITH FORMAT, INIT, SKIP, NOREWIND, NOUNLOAD, STATS = 10";
}
std::string file_list(const std::string& path) { return "RESTORE FILELISTONLY FROM DISK = N'" + path + "'"; }
// The data file is moved first and the log file second; swapping the pairs would give a different
// statement.
std::string restore(const std::string& dest, const std::string& path, const std::string& data, const std::string& data_path,
                    const std::string& log, const std::string& log_path) {
  return "RESTORE DATABASE [" + dest + "] FROM DISK = N'" + path + "' WITH MOVE N'" + data + "' TO N'" + data_path +
         "', MOVE N'" + log + "' TO N'" + log_path + "', REPLACE, STATS = 10";
}
// The path stands in double quotes for the shell, inside a single-quoted SQL literal. Quotes in
// the path are not doubled here, so a path with one needs its expected text written by hand.
std::string del(const std::string& path) { return "EXEC xp_cmdshell 'del \"" + path + "\"', NO_OUTPUT"; }

// A server with default paths for everything, no destination yet, and one table in the copy.
void sql_server(ScriptedSqlServer& s) {
  // Data and log directories lie on different drives, so an exchange of the two would show in the
  // RESTORE statement.
  s.on("InstanceDefaultBackupPath", Rows::rows(Json::parse(R"([["D:\\Backup"]])")));
  s.on("InstanceDefaultDataPath", Rows::rows(Json::parse(R"([["D:\\Data"]])")));
  s.on("InstanceDefaultLogPath", Rows::rows(Json::parse(R"([["E:\\Logs"]])")));
  // The third column tells the data file (D) from the log file (L), and the names in the first are
  // what the MOVE clauses must use.
  s.on("FILELISTONLY", Rows::rows(Json::parse(R"([["Sales", "D:\\Data\\Sales.mdf", "D"], ["Sales_log", "E:\\Logs\\Sales_log.ldf", "L"]])"),
                                  Json::parse(R"(["LogicalName", "PhysicalName", "Type"])")));
  s.on("INFORMATION_SCHEMA.TABLES", Rows::rows(Json::parse(R"([["dbo", "orders"], ["audit", "log"]])")));
  // One rule serves both tables, which is why the expected schema gives them the same single
  // column.
  s.on("INFORMATION_SCHEMA.COLUMNS",
       Rows::rows(Json::parse(R"([["id", "int", null, 10, "NO", 1, null, 1, null]])")));
  // The same fragment is registered twice so that the counts come in turn: 40 for the first table
  // and 2 for the second, 42 rows in total.
  s.on("COUNT_BIG", Rows::rows(Json::parse("[[40]]")));
  s.on("COUNT_BIG", Rows::rows(Json::parse("[[2]]")));
}

// The executor opens its sessions through the scripted server, so no driver or network takes part.
std::unique_ptr<SQLServerExecutor> executor_for(ScriptedSqlServer& s) {
  auto ex = std::make_unique<SQLServerExecutor>(s.opener());
  ex->clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)); };
  return ex;
}

// Only the copy's own statements, without those of the schema extraction at its end.
std::vector<std::string> copy_statements(const ScriptedSqlServer& s) {
  std::vector<std::string> out;
  for (const auto& sql : s.statements()) {
    // Filtering goes by fragments that only the schema queries contain. A copy statement that came
    // to hold one of them would vanish from the comparison.
    if (sql.find("INFORMATION_SCHEMA") != std::string::npos || sql.find("COUNT_BIG") != std::string::npos) continue;
    out.push_back(sql);
  }
  return out;
}

TEST(CopyDatabaseScripted, BacksUpRestoresDeletesAndDescribesTheCopy) {
  ScriptedSqlServer s;
  sql_server(s);
  auto ex = executor_for(s);
  test::LogCapture log;
  const Json r = ex->copy_database(kSource, "Sales_copy");

  const std::string path = "D:\\Backup\\" + kBackupFile;
  // The order matters as much as the text: the file list can be read only once the backup exists,
  // the destination is looked up before it is overwritten, and the file is deleted only after the
  // restore.
  EXPECT_EQ(copy_statements(s),
            (std::vector<std::string>{kBackupPathProp, backup("Sales", path), file_list(path), kDataPathProp, kLogPathProp,
                                      kExists,
                                      restore("Sales_copy", path, "Sales", "D:\\Data\\Sales_copy.mdf", "Sales_log",
                                              "E:\\Logs\\Sales_copy_log.ldf"),
                                      del(path)}));
  // The destination's name travels as a parameter; backup and restore are drained.
  for (const auto& sent : s.sent()) {
    if (sent.sql == kExists) {
      EXPECT_EQ(sent.params, Json::array({"Sales_copy"}));
    }
    // The second prefix is the full "RESTORE DATABASE" so that RESTORE FILELISTONLY stays out: its
    // rows are read, not drained.
    const bool drained = sent.sql.starts_with("BACKUP") || sent.sql.starts_with("RESTORE DATABASE");
    EXPECT_EQ(sent.further == FurtherResults::drain, drained) << sent.sql;
  }
  // The master connection: its own, in autocommit, closed (twice, the second doing nothing)
  // before the schema extraction takes the destination from the cache.
  ASSERT_EQ(s.sessions().size(), 2u);
  // Same server and login as the source but with master as the database, so this connection is not
  // inside the database being backed up or replaced.
  EXPECT_EQ(s.connection_strings()[0], SQLServerExecutor::_build_connection_string({"sql01\\prod", "master", false, "sa", "pw"}));
  EXPECT_TRUE(s.sessions()[0].autocommit);
  EXPECT_FALSE(s.sessions()[0].cached);
  EXPECT_EQ(s.sessions()[0].login_timeout, std::chrono::seconds(30));
  EXPECT_EQ(s.connection_strings()[1],
            SQLServerExecutor::_build_connection_string({"sql01\\prod", "Sales_copy", false, "sa", "pw"}));
  EXPECT_TRUE(s.sessions()[1].cached);
  const auto events = s.events();
  // The search starts after the first event, the opening of the master connection, and so finds
  // the opening for the schema extraction.
  const auto second_open = std::find(events.begin() + 1, events.end(), "open");
  ASSERT_NE(second_open, events.end());
  // The four events just before that opening must be the delete and the complete end of the master
  // connection, with nothing in between.
  EXPECT_EQ(std::vector<std::string>(second_open - 4, second_open),
            (std::vector<std::string>{del(path), "close", "close (already closed)", "destroyed"}));

  // The scripted column row, seen through the extraction: "NO" becomes nullable false, the two 1s
  // become true for primary key and identity, and the last null becomes hasDefault false, while
  // the null length and foreign key stay null.
  const Json expected_schema = Json::parse(R"({"success": true, "tables": [
      {"schema": "dbo", "name": "orders", "columns": [{"name": "id", "type": "int", "maxLength": null, "precision": 10,
        "nullable": false, "isPrimaryKey": true, "foreignKeyTable": null, "isIdentity": true, "hasDefault": false}],
       "rowCount": 40},
      {"schema": "audit", "name": "log", "columns": [{"name": "id", "type": "int", "maxLength": null, "precision": 10,
        "nullable": false, "isPrimaryKey": true, "foreignKeyTable": null, "isIdentity": true, "hasDefault": false}],
       "rowCount": 2}],
    "database": "Sales_copy"})");
  // Comparing the dumped text is stricter than comparing values: 42 and 42.0 are equal as numbers
  // but not as text.
  EXPECT_EQ(r.dump(), Json({{"success", true},
                            {"schema", expected_schema},
                            {"tables", Json::parse(R"([{"table": "dbo.orders", "rows": 40}, {"table": "audit.log", "rows": 2}])")},
                            {"rows_copied", 42}})
                          .dump());
  // The complete log is compared, so an unexpected warning or a line in another place fails the
  // test as well.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "INFO - Starting database copy: Sales -> Sales_copy",
                             "INFO - Backup path: " + path,
                             "INFO - Backing up [Sales]...",
                             "INFO - Restoring as [Sales_copy]...",
                             "INFO - Database restore complete: [Sales_copy]",
                             "INFO - Extracting schema from restored database...",
                             "INFO - Schema request: server='sql01\\prod' database='Sales_copy' windows_auth=False",
                             "INFO - Database copy complete: 2 tables, 42 rows",
                         }));
}

struct Case {
  const char* name;
  // Rules added here win over the regular ones for the same statement, so a case scripts only what
  // differs.
  std::function<void(ScriptedSqlServer&)> script;  // before the regular server's rules
  const char* dest;
  std::string error;                        // empty: the copy succeeds
  // The list is complete, so a failing case also proves that nothing was sent after the failing
  // statement.
  std::vector<std::string> statements;      // the copy's own statements
  // The default lets cases without extra log lines leave this member out.
  std::vector<std::string> log_also = {};   // lines the log holds besides the regular ones
};

// A path that holds "'" and names that hold "]" and "'" reach the server through the quoting.
const std::string kDefaultPath = "D:\\Backup\\" + kBackupFile;

// Builds the table of branches. Each expected list is put together from shared beginnings, so a
// case spells out only the statements it changes.
std::vector<Case> cases() {
  const std::string p = kDefaultPath;
  const std::string regular_restore =
      restore("Sales_copy", p, "Sales", "D:\\Data\\Sales_copy.mdf", "Sales_log", "E:\\Logs\\Sales_copy_log.ldf");
  // Adds the two closing statements of a copy that got past the restore. The path given here is
  // the one for the delete; the RESTORE text brings its own.
  auto through_restore = [&](std::vector<std::string> middle, const std::string& path, const std::string& restore_sql) {
    std::vector<std::string> out = middle;
    out.push_back(restore_sql);
    out.push_back(del(path));
    return out;
  };
  // What is sent when all properties have values, up to the lookup of the destination. Cases that
  // fail later or succeed continue from here.
  const std::vector<std::string> up_to_exists = {kBackupPathProp, backup("Sales", p), file_list(p), kDataPathProp,
                                                 kLogPathProp, kExists};
  // The list is taken by value, so adding to it leaves the shared one untouched for the next case.
  auto with = [](std::vector<std::string> v, std::initializer_list<std::string> more) {
    v.insert(v.end(), more);
    return v;
  };
  const std::string exists_rule = "sys.databases WHERE name";
  // Any row means that the destination exists; the id 7 has no further role. Captures are by value
  // because the lambdas are kept in the returned cases and run after this function has ended.
  const auto exists = [exists_rule](ScriptedSqlServer& s) { s.on(exists_rule, Rows::rows(Json::parse("[[7]]"))); };
  const std::string single_user = "ALTER DATABASE [Sales_copy] SET SINGLE_USER WITH ROLLBACK IMMEDIATE";
  const std::string drop = "DROP DATABASE [Sales_copy]";

  std::vector<Case> out;
  {
    // The directory comes from the path of master.mdf with its file name cut off, and the backup's
    // name takes that place.
    const std::string path = "C:\\Program Files\\MSSQL\\DATA\\" + kBackupFile;
    out.push_back({"BackupIntoTheMasterDataFilesDirectory",
                   [](ScriptedSqlServer& s) {
                     // Empty text counts as no value, just like the null in the next case, and
                     // leads to the second query.
                     s.on("InstanceDefaultBackupPath", Rows::rows(Json::parse(R"([[""]])")));
                     // The fragment "type = 0" occurs in the query for the single data file but
                     // not in the later one for both kinds of file, so the two can be scripted
                     // apart.
                     s.on("type = 0", Rows::rows(Json::parse(R"([["C:\\Program Files\\MSSQL\\DATA\\master.mdf"]])")));
                   },
                   "Sales_copy", "",
                   through_restore({kBackupPathProp, kMasterDataFile, backup("Sales", path), file_list(path), kDataPathProp,
                                    kLogPathProp, kExists},
                                   path,
                                   restore("Sales_copy", path, "Sales", "D:\\Data\\Sales_copy.mdf", "Sales_log",
                                           "E:\\Logs\\Sales_copy_log.ldf"))});
  }
  {
    // The property is null and no rule supplies a master data file, so both sources yield nothing
    // and the fixed directory is used.
    const std::string path = "C:\\Temp\\" + kBackupFile;
    out.push_back({"BackupIntoCTempWithoutAnyDirectory",
                   [](ScriptedSqlServer& s) { s.on("InstanceDefaultBackupPath", Rows::rows(Json::parse("[[null]]"))); },
                   "Sales_copy", "",
                   through_restore({kBackupPathProp, kMasterDataFile, backup("Sales", path), file_list(path), kDataPathProp,
                                    kLogPathProp, kExists},
                                   path,
                                   restore("Sales_copy", path, "Sales", "D:\\Data\\Sales_copy.mdf", "Sales_log",
                                           "E:\\Logs\\Sales_copy_log.ldf"))});
  }
  {
    // The property already ends in a backslash and the join adds another. The same path must then
    // appear in the backup, the file list, the restore and the delete.
    const std::string path = "D:\\Backup\\\\" + kBackupFile;  // two backslashes at the join, used unchanged
    out.push_back({"PropertyEndingInABackslashIsJoinedUnchanged",
                   [](ScriptedSqlServer& s) { s.on("InstanceDefaultBackupPath", Rows::rows(Json::parse(R"([["D:\\Backup\\"]])"))); },
                   "Sales_copy", "",
                   through_restore({kBackupPathProp, backup("Sales", path), file_list(path), kDataPathProp, kLogPathProp, kExists},
                                   path,
                                   restore("Sales_copy", path, "Sales", "D:\\Data\\Sales_copy.mdf", "Sales_log",
                                           "E:\\Logs\\Sales_copy_log.ldf"))});
  }
  // Of the D rows a and c the later one, c, is used, and of the L rows b and d it is d; the F row
  // is passed over.
  out.push_back({"LastDataAndLastLogFileOfTheListWin",
                 [](ScriptedSqlServer& s) {
                   // Columns are found by name, not position: the names stand second here, and the
                   // first column holds the word "Type" as a mere value to catch a mix-up.
                   s.on("FILELISTONLY", Rows::rows(Json::parse(R"([["Type", "a", "D"], ["Type", "b", "L"], ["Type", "c", "D"],
                                                                    ["Type", "ft", "F"], ["Type", "d", "L"]])"),
                                                   Json::parse(R"(["Other", "LogicalName", "Type"])")));
                 },
                 "Sales_copy", "",
                 through_restore(up_to_exists, p,
                                 restore("Sales_copy", p, "c", "D:\\Data\\Sales_copy.mdf", "d", "E:\\Logs\\Sales_copy_log.ldf"))});
  // Without a Type column no row can be told to be data or log. The copy stops right after the
  // file list, before it asks for any directory.
  out.push_back({"FileListWithoutTypeColumnFails",
                 [](ScriptedSqlServer& s) {
                   s.on("FILELISTONLY", Rows::rows(Json::parse(R"([["Sales", "D"]])"), Json::parse(R"(["LogicalName", "Kind"])")));
                 },
                 "Sales_copy", "Could not determine logical file names from backup",
                 {kBackupPathProp, backup("Sales", p), file_list(p)}});
  // A log row is present but its logical name is empty, which counts the same as having none.
  out.push_back({"FileListWithoutALogFileFails",
                 [](ScriptedSqlServer& s) {
                   s.on("FILELISTONLY", Rows::rows(Json::parse(R"([["Sales", "D"], ["", "L"]])"),
                                                   Json::parse(R"(["LogicalName", "Type"])")));
                 },
                 "Sales_copy", "Could not determine logical file names from backup",
                 {kBackupPathProp, backup("Sales", p), file_list(p)}});
  // The rows deliberately start with a log file. For each type the first row decides, giving
  // C:\SQL\DATA and F:\Logs, and the later rows are ignored; in the backup's file list it is the
  // last one that wins.
  out.push_back({"DirectoriesFromTheMasterFilesWhereThePropertiesAreEmpty",
                 [](ScriptedSqlServer& s) {
                   s.on("InstanceDefaultDataPath", Rows::rows(Json::parse(R"([[""]])")));
                   s.on("InstanceDefaultLogPath", Rows::rows(Json::parse("[[null]]")));
                   s.on("physical_name, type", Rows::rows(Json::parse(
                                                   R"([["F:\\Logs\\mastlog.ldf", 1], ["C:\\SQL\\DATA\\master.mdf", 0],
                                                       ["X:\\late\\other.mdf", 0], ["C:\\x.ldf", 1]])")));
                 },
                 "Sales_copy", "",
                 through_restore({kBackupPathProp, backup("Sales", p), file_list(p), kDataPathProp, kLogPathProp, kMasterFiles, kExists},
                                 p, restore("Sales_copy", p, "Sales", "C:\\SQL\\DATA\\Sales_copy.mdf", "Sales_log",
                                            "F:\\Logs\\Sales_copy_log.ldf"))});
  // Only the log directory is missing, yet the query returns both kinds of file. The data
  // directory must stay D:\Data instead of being replaced by the one found.
  out.push_back({"APropertyGivenDirectoryIsKept",
                 [](ScriptedSqlServer& s) {
                   s.on("InstanceDefaultLogPath", Rows::rows(Json::parse(R"([[""]])")));
                   // For a file in the root the directory is "C:\" with its backslash, and the
                   // join adds another, hence the two in the expected log path.
                   s.on("physical_name, type", Rows::rows(Json::parse(R"([["C:\\root.mdf", 0], ["C:\\root_log.ldf", 1]])")));
                 },
                 "Sales_copy", "",
                 through_restore({kBackupPathProp, backup("Sales", p), file_list(p), kDataPathProp, kLogPathProp, kMasterFiles, kExists},
                                 p, restore("Sales_copy", p, "Sales", "D:\\Data\\Sales_copy.mdf", "Sales_log",
                                            "C:\\\\Sales_copy_log.ldf"))});
  // Single-user mode comes first because SQL Server refuses to drop a database that is in use;
  // ROLLBACK IMMEDIATE ends the other sessions' work.
  out.push_back({"ExistingDestinationIsDroppedAfterSingleUserMode", exists, "Sales_copy", "",
                 through_restore(with(up_to_exists, {single_user, drop}), p, regular_restore),
                 {"INFO - Dropping existing [Sales_copy]..."}});
  // The drop is still sent after the failure and here succeeds, so the copy goes on as if nothing
  // had happened.
  out.push_back({"FailedSingleUserModeIsIgnoredAndTheDropDecides",
                 [exists](ScriptedSqlServer& s) {
                   exists(s);
                   s.on("SINGLE_USER", Rows::failure("[42000] (5061) ALTER DATABASE failed"));
                 },
                 "Sales_copy", "", through_restore(with(up_to_exists, {single_user, drop}), p, regular_restore),
                 {"INFO - Dropping existing [Sales_copy]..."}});
  // The list ends with the drop: no restore is tried over a database that could not be removed,
  // and no delete follows.
  out.push_back({"FailedDropFailsTheCopy",
                 [exists](ScriptedSqlServer& s) {
                   exists(s);
                   s.on("DROP DATABASE", Rows::failure("[42000] (3702) Cannot drop database because it is currently in use"));
                 },
                 "Sales_copy", "[42000] (3702) Cannot drop database because it is currently in use",
                 with(up_to_exists, {single_user, drop}),
                 {"INFO - Dropping existing [Sales_copy]..."}});
  // No delete follows the failed restore, so the list ends with the RESTORE statement.
  out.push_back({"FailedRestoreLeavesTheBackupFile",
                 [](ScriptedSqlServer& s) { s.on("RESTORE DATABASE", Rows::failure("[42000] (3013) RESTORE DATABASE is terminating abnormally")); },
                 "Sales_copy", "[42000] (3013) RESTORE DATABASE is terminating abnormally", with(up_to_exists, {regular_restore})});
  // The copy itself is complete by then, so the result stays a success and only the log tells of
  // the file left behind.
  out.push_back({"FailedDeleteIsOnlyAWarning",
                 [](ScriptedSqlServer& s) { s.on("xp_cmdshell", Rows::failure("[42000] (15281) SQL Server blocked access to procedure")); },
                 "Sales_copy", "", through_restore(up_to_exists, p, regular_restore),
                 {"WARNING - Could not delete backup file " + p}});
  // Nothing was restored or dropped before this point, so the two statements sent are all there
  // is.
  out.push_back({"FailedBackupStopsTheCopy",
                 [](ScriptedSqlServer& s) { s.on("BACKUP", Rows::failure("[42000] (3201) Cannot open backup device")); },
                 "Sales_copy", "[42000] (3201) Cannot open backup device", {kBackupPathProp, backup("Sales", p)}});
  // The restore and the delete have both been sent, and the error text says that the copy exists
  // although the result is a failure.
  out.push_back({"SchemaFailureAfterTheRestore",
                 [](ScriptedSqlServer& s) { s.on("INFORMATION_SCHEMA.TABLES", Rows::failure("[08S01] (0) Communication link failure")); },
                 "Sales_copy", "Copy succeeded but schema extraction failed: [08S01] (0) Communication link failure",
                 through_restore(up_to_exists, p, regular_restore)});
  {
    // Each context has its own quoting. As an identifier Q]'copy becomes [Q]]'copy], with only the
    // bracket doubled; in a file path literal it becomes Q]''copy, with only the quote doubled.
    // The delete built from this raw path is replaced below.
    const std::string odd_path = "D:\\O'Brien\\" + kBackupFile;
    out.push_back({"NamesAndPathsWithQuotesAndBracketsAreQuoted",
                   [](ScriptedSqlServer& s) {
                     s.on("InstanceDefaultBackupPath", Rows::rows(Json::parse(R"([["D:\\O'Brien"]])")));
                   },
                   "Q]'copy", "",
                   through_restore({kBackupPathProp, backup("Sales", "D:\\O''Brien\\" + kBackupFile),
                                    file_list("D:\\O''Brien\\" + kBackupFile), kDataPathProp, kLogPathProp, kExists},
                                   odd_path,
                                   "RESTORE DATABASE [Q]]'copy] FROM DISK = N'D:\\O''Brien\\" + kBackupFile +
                                       "' WITH MOVE N'Sales' TO N'D:\\Data\\Q]''copy.mdf', MOVE N'Sales_log' TO "
                                       "N'E:\\Logs\\Q]''copy_log.ldf', REPLACE, STATS = 10")});
    // xp_cmdshell's argument is a plain literal: its quote doubled, no N.
    out.back().statements.back() = "EXEC xp_cmdshell 'del \"D:\\O''Brien\\" + kBackupFile + "\"', NO_OUTPUT";
  }
  return out;
}

TEST(CopyDatabaseScripted, EachBranchOfTheCopy) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    ScriptedSqlServer s;
    // The case's rules must go in before the regular ones, otherwise the regular answers would be
    // given and each case would run the plain copy.
    c.script(s);
    sql_server(s);
    auto ex = executor_for(s);
    test::LogCapture log;
    const Json r = ex->copy_database(kSource, c.dest);
    // Checked for successes and failures alike, before the two part ways.
    EXPECT_EQ(copy_statements(s), c.statements);
    for (const auto& line : c.log_also) EXPECT_TRUE(log.contains(line)) << line;
    if (c.error.empty()) {
      EXPECT_EQ(r["success"], true) << r.dump();
      EXPECT_TRUE(log.contains(std::string("INFO - Database copy complete: 2 tables, 42 rows")));
      // Warnings may occur in a successful copy, but a line with the copy's error prefix may not.
      EXPECT_EQ(log.count("ERROR - Database copy error: "), 0u);
      continue;
    }
    EXPECT_EQ(r, Json({{"success", false}, {"error", c.error}}));
    // The prefix marks the one kind of failure in which the copy already exists on the server.
    const bool after_restore = c.error.starts_with("Copy succeeded");
    // After a restore the copy logs no ERROR of its own; otherwise it does, once, and the master
    // connection is closed by the close on the way out.
    EXPECT_EQ(log.contains("ERROR - Database copy error: " + c.error), !after_restore);
    if (!after_restore) {
      const auto events = s.events();
      // The range below reaches back two events from the end, which would be out of bounds with
      // fewer.
      ASSERT_GE(events.size(), 2u);
      EXPECT_EQ(std::vector<std::string>(events.end() - 2, events.end()),
                (std::vector<std::string>{"close", "destroyed"}));
    }
  }
}

TEST(CopyDatabaseScripted, RefusesBadRequestsBeforeAnyStatement) {
  // Source and destination are both variable, because either one can be the reason for the
  // refusal.
  struct Refusal {
    ConnectionParams source;
    Json dest;
    std::string error;
  };
  auto source_with = [](Json server, Json database) {
    return ConnectionParams{std::move(server), std::move(database), false, "sa", "pw"};
  };
  // Starts with the quote that closes the offending character in the message. The ".." entry
  // closes its quote itself and therefore drops this first character with substr(1).
  const std::string in_paths = "\": the name becomes part of the new database's file paths on the server";
  const std::string itself = "dest_database names the source database itself; a copy onto its source would drop it";
  // The entries for the source itself show how names are compared: upper and lower case are the
  // same, also for the accented letter, and trailing spaces do not count, so "sales  " is still
  // "Sales". A tab is named as U+0009 because it would not be visible in the message.
  const Refusal refusals[] = {
      {kSource, nullptr, "Missing parameter: dest_database"},
      {kSource, 5, "dest_database must be text, not number"},
      {kSource, Json::array({"x"}), "dest_database must be text, not array"},
      {kSource, "", "dest_database must not be empty"},
      {kSource, "a\\b", "dest_database must not hold \"\\" + in_paths},
      {kSource, "../x", "dest_database must not hold \"..\"" + in_paths.substr(1)},
      {kSource, "a/b", "dest_database must not hold \"/" + in_paths},
      {kSource, "C:x", "dest_database must not hold \":" + in_paths},
      {kSource, "a*b", "dest_database must not hold \"*" + in_paths},
      {kSource, "a|b", "dest_database must not hold \"|" + in_paths},
      {kSource, "a\tb", "dest_database must not hold \"U+0009" + in_paths},
      {kSource, "Sales", itself},
      {kSource, "SALES", itself},
      {kSource, "sales  ", itself},
      {source_with("s", "Caf\xc3\xa9"), "CAF\xc3\x89", itself},
      {source_with(nullptr, "Sales"), "Copy", "Missing connection parameter: source_server"},
      {source_with(3, "Sales"), "Copy", "Connection parameter source_server must be text"},
      {source_with("s", nullptr), "Copy", "Missing parameter: source_database"},
      {source_with("s", true), "Copy", "source_database must be text, not boolean"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.dest.dump() + " " + c.error);
    ScriptedSqlServer s;
    SQLServerExecutor ex(s.opener());
    test::LogCapture log;
    EXPECT_EQ(ex.copy_database(c.source, c.dest), Json({{"success", false}, {"error", c.error}}));
    // Not even the opening of a session is recorded, so the refusal comes before any connection.
    EXPECT_TRUE(s.events().empty());
    EXPECT_TRUE(log.contains("ERROR - Database copy error: " + c.error));
  }
  // Not refused: a name that differs from the source only inside, or by a leading space.
  for (const char* dest : {"Sales2", " Sales", "Sal es"}) {
    ScriptedSqlServer s;
    sql_server(s);
    // The real clock is good enough, since only success is checked and not the backup file's name.
    SQLServerExecutor ex(s.opener());
    EXPECT_EQ(ex.copy_database(kSource, dest)["success"], true) << dest;
  }
}

TEST(CopyDatabaseScripted, RefusedLoginFailsWithoutStatements) {
  ScriptedSqlServer s;
  // The session itself fails to open here, unlike in the cases above where a statement fails on an
  // open one.
  s.refuse_sessions("[28000] (18456) Login failed for user 'sa'");
  SQLServerExecutor ex(s.opener());
  test::LogCapture log;
  EXPECT_EQ(ex.copy_database(kSource, "Sales_copy"),
            Json({{"success", false}, {"error", "[28000] (18456) Login failed for user 'sa'"}}));
  EXPECT_TRUE(s.statements().empty());
  // The start line comes first, so the copy is logged before it connects, and the driver's text is
  // passed on unchanged in both the result and the log.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO - Starting database copy: Sales -> Sales_copy",
                                                   "ERROR - Database copy error: [28000] (18456) Login failed for user 'sa'"}));
}

}  // namespace
}  // namespace lmc
