// SQL Server as this host knows it: the registered instances' stand-in.
#include <stdexcept>
#include <system_error>

#include "platform/sql_instances.h"

namespace lmc::platform {



std::vector<std::string> registered_sql_server_instances(const std::filesystem::path& posix_install_dir) {
  std::error_code ec;
  const bool installed = std::filesystem::is_directory(posix_install_dir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
    throw std::system_error(ec, "Cannot examine " + posix_install_dir.string());
  }
  if (!installed) return {};
  return {"MSSQLSERVER"};
}

}  // namespace lmc::platform
