#pragma once
// This process and the programs it starts.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lmc::platform {

std::int64_t current_pid();
// True when a process with that id runs (one we may not look at counts as running).
bool process_exists(std::int64_t pid);
std::filesystem::path current_executable_path();

struct ProcessResult {
  bool started = false;    // false: the program could not be started at all
  bool timed_out = false;  // the child ran past its time-out and was ended
  int exit_code = -1;
  std::string out;
  std::string err;
};
enum class ChildWindow { normal, none };
// Runs argv[0] (searched on PATH) with the remaining arguments, captures both output streams,
// and ends it, and what it started, after `timeout` when one is given. POSIX gives the output
// bytes as written; Windows gives them as UTF-8, from the ANSI code page or from UTF-16 when
// they begin with its byte-order mark; there the output is what the child wrote until it ended,
// whatever it left running with its handles. ChildWindow::none: no console window (CREATE_NO_WINDOW).
ProcessResult run_process(const std::vector<std::string>& argv,
                          std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                          ChildWindow window = ChildWindow::normal);
// Starts `program` (a path, not searched on PATH) with `args` and does not wait for it; no
// handle of it is kept and it outlives this process. ChildWindow::none starts it hidden, with
// no console window (POSIX: its standard streams on /dev/null). Throws std::runtime_error with
// the cause when it cannot be started.
void start_detached_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                            ChildWindow window = ChildWindow::normal);
// What this process holds, for its metrics; nullopt where the system does not tell.
// POSIX: the resident set from /proc/self/statm and the entries of /proc/self/fd.
// Windows: the working set and the handle count.
std::optional<std::uint64_t> resident_memory_bytes() noexcept;
std::optional<std::uint64_t> open_handle_count() noexcept;
// The file name of a program of ours (Windows: with ".exe"; POSIX: as given).
std::string executable_file_name(std::string_view base);

}  // namespace lmc::platform
