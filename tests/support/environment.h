#pragma once
// Sets or removes an environment variable of this process, in the form the platform's own
// reads see (on Windows the wide environment, so non-ASCII values arrive intact).
#include <optional>
#include <string>

namespace lmc::test {

void set_env(const std::string& name, const std::optional<std::string>& value);
std::optional<std::string> get_env(const std::string& name);

// False in the Windows build: the host's own programs (/usr/bin/python3 and the like) are
// out of its reach, and the database driver does not see changes to this process's
// environment (under Wine the host's driver keeps the environment the program started with;
// the SQL Server driver reads no libpq variables at all).
bool host_environment_reachable();

}  // namespace lmc::test
