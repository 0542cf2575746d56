#pragma once
// The machine-wide lock that lets one tray-mode connector run per machine.
#include <filesystem>
#include <string_view>

namespace lmc::platform {

enum class LockResult { acquired, held_elsewhere, failed };
// The environment variable that moves every machine lock of this process and of the programs it
// starts, so that a test's connectors neither meet the machine's own nor another test run's.
// POSIX: the folder of the lock files (default /run/lock, else /var/lock, else /tmp).
// Windows: the named mutex is qualified by this folder's path (default: the name alone).
inline constexpr const char* kMachineLockDirVariable = "LMC_LOCK_DIR";
// Takes the machine-wide lock of that name for this process; the system drops it when the
// process ends. POSIX: an exclusive flock on a file in a machine-wide folder.
LockResult acquire_machine_lock(std::string_view name);
// Gives up the lock that the last successful acquire_machine_lock took.
void release_machine_lock() noexcept;
// Where the lock of that name lives (POSIX: the lock file; Windows: nothing on disk, empty).
std::filesystem::path machine_lock_file(std::string_view name);

}  // namespace lmc::platform
