#pragma once
// The SQL Server instances installed on this machine.
#include <filesystem>
#include <string>
#include <vector>

namespace lmc::platform {

// Instance names registered on this host; "MSSQLSERVER" is the default instance.
// POSIX stand-in: "MSSQLSERVER" when a SQL Server installation exists at posix_install_dir
// (default /var/opt/mssql); Windows reads the registry and ignores the argument.
std::vector<std::string> registered_sql_server_instances(const std::filesystem::path& posix_install_dir);

}  // namespace lmc::platform
