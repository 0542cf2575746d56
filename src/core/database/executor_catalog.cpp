// Schema extraction and server and database discovery.
#include <algorithm>
#include <stdexcept>

#include "app/log.h"
#include "wire/encoder.h"
#include "database/query_rules.h"
#include "wire/reply.h"
#include "database/sqlserver_executor.h"
#include "database/tsql.h"
#include "platform/process.h"
#include "platform/sql_instances.h"
#include "platform/system.h"

namespace lmc {
namespace {

using namespace std::chrono_literals;

// Login limit for discover_databases alone; get_schema takes a cached session and never passes it.
constexpr auto kDiscoveryLoginTimeout = 10s;

// Views are left out by the BASE TABLE filter, so get_schema describes and counts stored tables
// only. The ORDER BY also fixes the order of the "tables" array in the result.
constexpr const char* kTableQuery =
    "SELECT TABLE_SCHEMA, TABLE_NAME\n"
    "FROM INFORMATION_SCHEMA.TABLES\n"
    "WHERE TABLE_TYPE = 'BASE TABLE'\n"
    "ORDER BY TABLE_SCHEMA, TABLE_NAME";

// Markers: schema, table (primary key); schema, table (foreign keys); schema, table (columns).
// Both parts of a two-part name are bracket-quoted on the server, so a name holding "." or "]"
// still resolves to its own object.
constexpr const char* kColumnQuery =
    "SELECT\n"
    "    c.COLUMN_NAME,\n"
    "    c.DATA_TYPE,\n"
    "    c.CHARACTER_MAXIMUM_LENGTH,\n"
    "    c.NUMERIC_PRECISION,\n"
    "    c.IS_NULLABLE,\n"
    "    CASE WHEN pk.COLUMN_NAME IS NOT NULL THEN 1 ELSE 0 END AS IS_PK,\n"
    "    fk.REFERENCED_TABLE_NAME,\n"
    "    COLUMNPROPERTY(OBJECT_ID(QUOTENAME(c.TABLE_SCHEMA) + '.' + QUOTENAME(c.TABLE_NAME)), c.COLUMN_NAME, "
    "'IsIdentity') AS IS_IDENTITY,\n"
    "    c.COLUMN_DEFAULT\n"
    "FROM INFORMATION_SCHEMA.COLUMNS c\n"
    "LEFT JOIN (\n"
    "    SELECT ku.COLUMN_NAME\n"
    "    FROM INFORMATION_SCHEMA.TABLE_CONSTRAINTS tc\n"
    "    JOIN INFORMATION_SCHEMA.KEY_COLUMN_USAGE ku\n"
    "        ON tc.CONSTRAINT_NAME = ku.CONSTRAINT_NAME\n"
    "        AND tc.TABLE_SCHEMA = ku.TABLE_SCHEMA\n"
    "    WHERE tc.CONSTRAINT_TYPE = 'PRIMARY KEY'\n"
    "        AND tc.TABLE_SCHEMA = ?\n"
    "        AND tc.TABLE_NAME = ?\n"
    ") pk ON c.COLUMN_NAME = pk.COLUMN_NAME\n"
    "LEFT JOIN (\n"
    "    SELECT\n"
    "        COL_NAME(fc.parent_object_id, fc.parent_column_id) AS COLUMN_NAME,\n"
    "        OBJECT_NAME(fc.referenced_object_id) AS REFERENCED_TABLE_NAME\n"
    "    FROM sys.foreign_key_columns fc\n"
    "    WHERE fc.parent_object_id = OBJECT_ID(QUOTENAME(?) + '.' + QUOTENAME(?))\n"
    ") fk ON c.COLUMN_NAME = fk.COLUMN_NAME\n"
    "WHERE c.TABLE_SCHEMA = ? AND c.TABLE_NAME = ?\n"
    "ORDER BY c.ORDINAL_POSITION";

// A database that is not ONLINE, such as one still restoring, is not listed, nor are the four
// system databases.
constexpr const char* kDatabaseQuery =
    "SELECT name\n"
    "FROM sys.databases\n"
    "WHERE state_desc = 'ONLINE'\n"
    "  AND name NOT IN ('master', 'tempdb', 'model', 'msdb')\n"
    "ORDER BY name";

// IS_PK and IS_IDENTITY: true when non-zero; null (nothing resolved) is false.
bool non_zero(const Json& v) {
  // Accepts a JSON boolean as well as a number, so the flag reads the same in either form: true, 1
  // and -1 give true, 0 gives false. Text falls through to false, even "1".
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  return false;
}

// Turns a short row into an exception that the public methods report as a failure. The reference
// points into `row`, so the row must outlive it.
const Json& cell(const Json& row, std::size_t i) {
  if (!row.is_array() || row.size() <= i) throw std::runtime_error("The catalog answered a row with too few columns");
  return row[i];
}

// The indexes follow the SELECT list of kColumnQuery, 0 for COLUMN_NAME to 8 for COLUMN_DEFAULT. A
// column added or moved there must be matched here, or values land under the wrong keys without an
// error.
Json column_object(const Json& row) {
  Json c = Json::object();
  c["name"] = cell(row, 0);
  c["type"] = cell(row, 1);
  // Null for types without a character length, and -1 for the max types such as varchar(max).
  c["maxLength"] = cell(row, 2);
  c["precision"] = cell(row, 3);
  const Json& nullable = cell(row, 4);
  c["nullable"] = nullable.is_string() && nullable.get_ref<const std::string&>() == "YES";
  c["isPrimaryKey"] = non_zero(cell(row, 5));
  c["foreignKeyTable"] = cell(row, 6);
  c["isIdentity"] = non_zero(cell(row, 7));
  // Only the presence of a default is reported; its expression is dropped.
  c["hasDefault"] = !cell(row, 8).is_null();
  return c;
}

// Null is refused like any other non-text value, because the names read here are built into
// further statements. The reference lives as long as `row`.
const std::string& text_cell(const Json& row, std::size_t i, const char* what) {
  const Json& v = cell(row, i);
  if (!v.is_string()) throw std::runtime_error(std::string("The catalog answered a ") + what + " that is not text");
  return v.get_ref<const std::string&>();
}

// Lines of a tool's output, split at CR LF, LF or CR.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into the caller's text, which must stay alive while they are used. For
  // "a\r\nb\n\nc" the result is "a", "b", "" and "c": blank lines are kept here and dropped by the
  // caller.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r' && text[i] != '\n') continue;
    lines.push_back(text.substr(start, i - start));
    // Steps over the LF of a CR LF pair, which would otherwise count as a second, empty line.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  // Picks up a last line without a line break; text that ends in one adds no empty line.
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::string_view trimmed(std::string_view s) {
  constexpr std::string_view space = " \t\v\f";
  const auto b = s.find_first_not_of(space);
  if (b == std::string_view::npos) return {};
  // For "  ab " the first kept index is 2 and the last is 3, giving length 3 - 2 + 1 = 2. The last
  // search always finds something, since the check above ruled out blank text.
  return s.substr(b, s.find_last_not_of(space) - b + 1);
}

}  // namespace

// Runs one query for the table list, then two per table on the same session, so 3 tables take 7
// queries. An exception at any table discards what was gathered and returns a failure, never a
// partial schema. copy_database relies on the "tables", "schema", "name" and "rowCount" members
// built here.
Json SQLServerExecutor::get_schema(const ConnectionParams& conn) {
  log_info("Schema request: server='{}' database='{}' windows_auth={}", display_text(conn.server),
           display_text(conn.database),
           display_text(conn.use_windows_auth));
  try {
    auto session = _cached_session(conn);
    const Json tables_found = session->query(kTableQuery);
    Json tables = Json::array();
    for (const Json& row : tables_found) {
      const std::string& schema = text_cell(row, 0, "schema name");
      const std::string& name = text_cell(row, 1, "table name");
      Json columns = Json::array();
      for (const Json& column_row : session->query(kColumnQuery, Json::array({schema, name, schema, name, schema, name}))) {
        columns.push_back(column_object(column_row));
      }
      // COUNT_BIG: a table of more than 2,147,483,647 rows still has its count.
      const Json counted = session->query("SELECT COUNT_BIG(*) FROM " + tsql::bracket_quote(schema) + "." +
                                          tsql::bracket_quote(name));
      // COUNT_BIG without GROUP BY yields a row even for an empty table, so a missing row is an
      // error and not a count of 0.
      if (counted.empty()) throw std::runtime_error("The row count of " + schema + "." + name + " came back without a row");
      const Json& count = cell(counted[0], 0);
      // copy_result later adds these counts up as 64-bit integers.
      if (!count.is_number_integer()) throw std::runtime_error("The row count of " + schema + "." + name + " is not an integer");
      Json table = Json::object();
      table["schema"] = schema;
      table["name"] = name;
      table["columns"] = std::move(columns);
      table["rowCount"] = count;
      tables.push_back(std::move(table));
    }
    // If the close throws, the call reports a failure although every table was read.
    session->close();
    Json result = wire::success();
    result["tables"] = std::move(tables);
    result["database"] = conn.database;
    return result;
  } catch (const std::exception& e) {
    log_error("Schema extraction error: {}", query_rules::error_text(e));
    return wire::failure(query_rules::error_text(e));
  }
}

// Merges two sources, the sqlcmd listing and the locally registered instances. Each has its own
// try block, so one failing leaves the other's names; if both fail, the answer is still a success,
// with an empty list.
Json SQLServerExecutor::discover_servers() {
  try {
    std::vector<std::string> names;
    try {
      const auto run = platform::run_process({discovery.sqlcmd, "-L"}, discovery.sqlcmd_timeout,
                                             platform::ChildWindow::none);
      if (!run.started) throw std::runtime_error("cannot start " + discovery.sqlcmd);
      if (run.timed_out) {
        throw std::runtime_error(discovery.sqlcmd + " did not finish within " +
                                 std::to_string(discovery.sqlcmd_timeout.count()) + " ms and was ended");
      }
      // A non-zero exit code contributes no names and is not logged.
      if (run.exit_code == 0) {
        // `out` owns the text that the line views below refer to.
        const std::string out = platform::decode_system_text(run.out);
        for (std::string_view line : lines_of(out)) {
          line = trimmed(line);
          if (line.empty() || line.starts_with("Servers:")) continue;
          names.emplace_back(line);
        }
      }
    } catch (const std::exception& e) {
      log_debug("sqlcmd enumeration failed: {}", query_rules::error_text(e));
    }
    try {
      const auto instances = platform::registered_sql_server_instances(discovery.sql_server_install_dir);
      if (!instances.empty()) {
        const std::string host = platform::host_name();
        if (host.empty()) throw std::runtime_error("the host name is not available");
        for (const auto& instance : instances) {
          // MSSQLSERVER is the default instance, addressed by the host name alone. On host "DB1",
          // the instances MSSQLSERVER and DEV become "DB1" and "DB1\DEV".
          std::string name = instance == "MSSQLSERVER" ? host : host + "\\" + instance;
          if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
        }
      }
    } catch (const std::exception& e) {
      log_debug("Registry enumeration failed: {}", query_rules::error_text(e));
    }
    // Byte order of UTF-8 is the order of the characters' codes.
    std::sort(names.begin(), names.end());
    // unique() removes only neighbouring equals, so the sort has to come first. This also catches
    // names repeated within the sqlcmd output, which the search above does not cover.
    names.erase(std::unique(names.begin(), names.end()), names.end());
    log_info("Discovered {} SQL Server instance(s)", names.size());
    Json result = wire::success();
    result["servers"] = names;
    return result;
  } catch (const std::exception& e) {
    log_error("Server discovery error: {}", query_rules::error_text(e));
    Json result = wire::failure(query_rules::error_text(e));
    // The member is present on failure too, so a reader finds an array either way.
    result["servers"] = Json::array();
    return result;
  }
}

// Connects to master on a copy of the parameters, so the caller's database name plays no part and
// `conn` stays unchanged.
Json SQLServerExecutor::discover_databases(const ConnectionParams& conn) {
  try {
    ConnectionParams master = conn;
    master.database = "master";
    auto session = _open_session(master, kDiscoveryLoginTimeout, false);
    Json names = Json::array();
    for (const Json& row : session->query(kDatabaseQuery)) names.push_back(cell(row, 0));
    session->close();
    log_info("Found {} database(s) on {}", names.size(), display_text(conn.server));
    Json result = wire::success();
    result["databases"] = std::move(names);
    return result;
  } catch (const std::exception& e) {
    log_error("Database discovery error: {}", query_rules::error_text(e));
    Json result = wire::failure(query_rules::error_text(e));
    result["databases"] = Json::array();
    return result;
  }
}

}  // namespace lmc
