// Database copy: a full backup of the source restored under a new name on the same server,
// the backup file deleted, the new database described by the schema extraction.
//
// Refused before any statement is sent, beyond the request rules of the other operations:
// - a destination that names the source itself (SQL Server's default collation ignores letter
//   case and trailing spaces): the existing destination is dropped before the restore, which
//   would destroy the only copy;
// - a destination name holding what would move the new database's files elsewhere on the
//   server's host ("\", "/", ":", "..", a character Windows forbids in file names). Other
//   names, "]" and "'" included, are carried by the quoting rules.
#include <chrono>
#include <optional>
#include <stdexcept>

#include "app/log.h"
#include "wire/encoder.h"
#include "database/query_rules.h"
#include "wire/reply.h"
#include "database/sqlserver_executor.h"
#include "database/tsql.h"

namespace lmc {
namespace {

constexpr const char* kMasterDataFileQuery =
    "SELECT physical_name FROM sys.master_files\n"
    "WHERE database_id = 1 AND type = 0";
constexpr const char* kMasterFilesQuery =
    "SELECT physical_name, type FROM sys.master_files\n"
    "WHERE database_id = 1";
constexpr const char* kNoLogicalNames = "Could not determine logical file names from backup";

class CopyRefused : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

const std::string& required_text(const Json& v, const std::string& member) {
  if (v.is_null()) throw CopyRefused("Missing parameter: " + member);
  if (!v.is_string()) throw CopyRefused(member + " must be text, not " + v.type_name());
  const auto& s = v.get_ref<const std::string&>();
  if (s.empty()) throw CopyRefused(member + " must not be empty");
  return s;
}

// A server property or a catalog path: null reads as empty.
std::string path_text(const Json& v, const char* what) {
  if (v.is_null()) return {};
  if (!v.is_string()) throw std::runtime_error(std::string("The server answered a ") + what + " that is not text");
  return v.get<std::string>();
}

// The first column of the first row; null when there is no row.
Json first_value(const Json& rows) {
  if (rows.empty() || !rows[0].is_array() || rows[0].empty()) return nullptr;
  return rows[0][0];
}

std::string server_property(Session& s, const char* name) {
  return path_text(first_value(s.query(std::string("SELECT SERVERPROPERTY('") + name + "')")), "server property");
}

std::optional<std::size_t> column_index(const Json& columns, std::string_view name) {
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].is_string() && columns[i].get_ref<const std::string&>() == name) return i;
  }
  return std::nullopt;
}

bool is_type(const Json& v, int type) { return v.is_number_integer() && v.get<long long>() == type; }

struct CopyNames {
  std::string source;
  std::string dest;
};

// The request's names, refused before any statement is sent.
CopyNames checked_names(const ConnectionParams& source, const Json& dest_database) {
  if (source.server.is_null()) throw CopyRefused("Missing connection parameter: source_server");
  if (!source.server.is_string()) throw CopyRefused("Connection parameter source_server must be text");
  CopyNames names{required_text(source.database, "source_database"), required_text(dest_database, "dest_database")};
  if (auto bad = tsql::unsafe_in_file_name(names.dest)) {
    throw CopyRefused("dest_database must not hold \"" + *bad +
                      "\": the name becomes part of the new database's file paths on the server");
  }
  if (tsql::same_database_name(names.source, names.dest)) {
    throw CopyRefused("dest_database names the source database itself; a copy onto its source would drop it");
  }
  return names;
}

// Where the backup goes: the server's default backup folder, else beside master's data file.
std::string backup_path_for(Session& master, std::chrono::system_clock::time_point now) {
  std::string backup_dir = server_property(master, "InstanceDefaultBackupPath");
  if (backup_dir.empty()) {
    const Json data_files = master.query(kMasterDataFileQuery);
    backup_dir = data_files.empty() ? "C:\\Temp" : tsql::directory_part(path_text(first_value(data_files), "file path"));
  }
  const auto unix_seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return tsql::join_path(backup_dir, "lanternmoor_copy_" + std::to_string(unix_seconds) + ".bak");
}

struct FilePair {
  std::string data;
  std::string log;
};

// The logical names of the backup's files: the last data file and the last log file.
FilePair logical_names(Session& master, const std::string& backup_path) {
  const StatementResult files = master.run("RESTORE FILELISTONLY FROM DISK = " + tsql::unicode_literal(backup_path));
  const auto logical_col = column_index(files.columns, "LogicalName");
  const auto type_col = column_index(files.columns, "Type");
  if (!logical_col || !type_col) throw std::runtime_error(kNoLogicalNames);
  FilePair names;
  for (const Json& row : files.rows) {
    const Json& type = row.at(*type_col);
    const Json& logical = row.at(*logical_col);
    if (!type.is_string() || !logical.is_string()) continue;
    if (type == "D") names.data = logical.get<std::string>();
    else if (type == "L") names.log = logical.get<std::string>();
  }
  if (names.data.empty() || names.log.empty()) throw std::runtime_error(kNoLogicalNames);
  return names;
}

// Where the new database's files go; a directory the server property gave is kept, a missing
// one is master's.
FilePair new_file_paths(Session& master, const std::string& dest) {
  std::string data_dir = server_property(master, "InstanceDefaultDataPath");
  std::string log_dir = server_property(master, "InstanceDefaultLogPath");
  if (data_dir.empty() || log_dir.empty()) {
    for (const Json& row : master.query(kMasterFilesQuery)) {
      const Json& type = row.at(1);
      if (is_type(type, 0) && data_dir.empty()) data_dir = tsql::directory_part(path_text(row.at(0), "file path"));
      if (is_type(type, 1) && log_dir.empty()) log_dir = tsql::directory_part(path_text(row.at(0), "file path"));
    }
  }
  return {tsql::join_path(data_dir, dest + ".mdf"), tsql::join_path(log_dir, dest + "_log.ldf")};
}

void drop_if_exists(Session& master, const std::string& dest) {
  if (master.query("SELECT database_id FROM sys.databases WHERE name = ?", Json::array({dest})).empty()) return;
  log_info("Dropping existing [{}]...", dest);
  try {
    master.run("ALTER DATABASE " + tsql::bracket_quote(dest) + " SET SINGLE_USER WITH ROLLBACK IMMEDIATE");
  } catch (const std::exception& e) {
    // The drop decides: it fails too when other connections still hold the database.
    log_debug("Single-user mode for the existing destination failed: {}", query_rules::error_text(e));
  }
  master.run("DROP DATABASE " + tsql::bracket_quote(dest));
}

// Backup, restore under the new name, and the backup file deleted; on master.
void backup_and_restore(Session& master, const CopyNames& names, std::chrono::system_clock::time_point now) {
  const std::string backup_path = backup_path_for(master, now);
  log_info("Backup path: {}", backup_path);
  log_info("Backing up [{}]...", names.source);
  // Progress reports come as further results; the backup completes only once they are read.
  master.run("BACKUP DATABASE " + tsql::bracket_quote(names.source) + " TO DISK = " +
                 tsql::unicode_literal(backup_path) + " WITH FORMAT, INIT, SKIP, NOREWIND, NOUNLOAD, STATS = 10",
             nullptr, FurtherResults::drain);
  const FilePair logical = logical_names(master, backup_path);
  const FilePair paths = new_file_paths(master, names.dest);
  drop_if_exists(master, names.dest);

  log_info("Restoring as [{}]...", names.dest);
  master.run("RESTORE DATABASE " + tsql::bracket_quote(names.dest) + " FROM DISK = " +
                 tsql::unicode_literal(backup_path) + " WITH MOVE " + tsql::unicode_literal(logical.data) + " TO " +
                 tsql::unicode_literal(paths.data) + ", MOVE " + tsql::unicode_literal(logical.log) + " TO " +
                 tsql::unicode_literal(paths.log) + ", REPLACE, STATS = 10",
             nullptr, FurtherResults::drain);
  log_info("Database restore complete: [{}]", names.dest);

  try {
    master.run("EXEC xp_cmdshell " + tsql::string_literal("del \"" + backup_path + "\"") + ", NO_OUTPUT");
  } catch (const std::exception&) {
    log_warning("Could not delete backup file {}", backup_path);
  }
}

// The copy's result from the restored database's schema: every table with its row count.
Json copy_result(Json schema) {
  Json summaries = Json::array();
  long long rows_copied = 0;
  for (const Json& table : schema["tables"]) {
    Json summary = Json::object();
    summary["table"] = table["schema"].get<std::string>() + "." + table["name"].get<std::string>();
    summary["rows"] = table["rowCount"];
    rows_copied += table["rowCount"].get<long long>();
    summaries.push_back(std::move(summary));
  }
  log_info("Database copy complete: {} tables, {} rows", summaries.size(), rows_copied);
  Json result = wire::success();
  result["schema"] = std::move(schema);
  result["tables"] = std::move(summaries);
  result["rows_copied"] = rows_copied;
  return result;
}

}  // namespace

Json SQLServerExecutor::copy_database(const ConnectionParams& source, const Json& dest_database) {
  log_info("Starting database copy: {} -> {}", display_text(source.database), display_text(dest_database));
  std::unique_ptr<Session> master;
  // The master connection is closed once more on every way out; that close does nothing after
  // the regular one, and its failure is ignored.
  auto close_again = [&master] {
    if (!master) return;
    try {
      master->close();
    } catch (...) {
    }
    master.reset();
  };
  std::string dest;
  try {
    const CopyNames names = checked_names(source, dest_database);
    dest = names.dest;
    ConnectionParams master_params = source;
    master_params.database = "master";
    master = _open_session(master_params, query_rules::kLoginTimeout, true);
    backup_and_restore(*master, names, clock());
    master->close();
    close_again();
  } catch (const std::exception& e) {
    close_again();
    log_error("Database copy error: {}", query_rules::error_text(e));
    return wire::failure(query_rules::error_text(e));
  }

  log_info("Extracting schema from restored database...");
  ConnectionParams restored = source;
  restored.database = dest;
  Json schema = get_schema(restored);
  if (schema.value("success", false) != true) {
    return wire::failure("Copy succeeded but schema extraction failed: " + schema.value("error", std::string()));
  }
  return copy_result(std::move(schema));
}

}  // namespace lmc
