// Placeholders until the POSIX implementations of these facilities land.
#include <stdexcept>

#include "platform/platform.h"

namespace lmc::platform {

std::string machine_serial() { return {}; }
// The default result has started false and exit_code -1, so callers see a program that could not
// be started.
ProcessResult run_process(const std::vector<std::string>&, std::optional<std::chrono::milliseconds>, ChildWindow) { return {}; }
// Throws because false would read as an absent value.
bool autostart_value_exists(std::string_view) { throw std::runtime_error("not implemented"); }
void write_autostart_value(std::string_view, const std::string&) { throw std::runtime_error("not implemented"); }
bool delete_autostart_value(std::string_view) { throw std::runtime_error("not implemented"); }
// Not held_elsewhere, which would claim another holder; no lock is taken, so release has nothing
// to undo.
LockResult acquire_machine_lock(std::string_view) { return LockResult::failed; }
void release_machine_lock() noexcept {}

}  // namespace lmc::platform
