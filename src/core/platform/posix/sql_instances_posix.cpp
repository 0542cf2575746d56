// SQL Server on Linux keeps one instance, the default one, under its installation folder.
#include <system_error>

#include "platform/platform.h"

namespace lmc::platform {

std::vector<std::string> registered_sql_server_instances(const std::filesystem::path& posix_install_dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(posix_install_dir, ec)) return {"MSSQLSERVER"};
  return {};
}

}  // namespace lmc::platform
