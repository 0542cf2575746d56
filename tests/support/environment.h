#pragma once
// Sets or removes an environment variable of this process, in the form the platform's own
// reads see (on Windows the wide environment, so non-ASCII values arrive intact).
#include <filesystem>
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

// The folder of this test program's machine locks, named in its environment for the programs
// it starts (a connector in tray mode among them): a test never meets the lock of a connector
// running on this machine, nor another test program's. Chosen and set on first use, at the
// start of every test program (support/startup); a test program that inherits the setting,
// as a child of another test, keeps its parent's folder.
std::filesystem::path private_lock_dir();

}  // namespace lmc::test
