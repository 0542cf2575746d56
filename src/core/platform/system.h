#pragma once
// The machine, its clock and environment, the console and the memory of this process.
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lmc::platform {

std::string host_name();
// The machine's serial as its tool or file gives it, trimmed; empty when it cannot be read.
// POSIX: the content of /etc/machine-id. Windows: what `wmic os get serialnumber` prints.
std::string machine_serial();
std::tm local_tm(std::time_t t);
// The value of an environment variable naming a folder; nullopt when unset or empty. Windows
// reads the wide environment, so a non-ASCII folder name arrives intact.
std::optional<std::filesystem::path> environment_path(const char* name);
// Standard output and input carry UTF-8 on a console (Windows: the console's code pages).
void use_utf8_console() noexcept;
void hide_console_window() noexcept;
// Tells the user why a windowed program could not open its window. The text has already gone to
// the program's output; where that leads nowhere (Windows: a program without a console, started from
// the Start menu) a message box shows it. POSIX: nothing more.
void show_startup_failure(const std::string& title, const std::string& text) noexcept;
// Text that a system tool printed, decoded from the system's code page into UTF-8 (POSIX: the
// character set of the environment's locale); bytes that do not decode become U+FFFD.
std::string decode_system_text(std::string_view bytes);

// Gives the memory this process has freed back to the system, once requests have stopped for a
// while: the many small pieces a driver freed are merged, and the pages they held go back.
// POSIX: malloc_trim where the C library has it. Windows: _heapmin.
void release_free_memory() noexcept;
// Merges, on the calling thread, the small pieces it has just freed, and keeps them for reuse.
// Called on the worker after a large result is let go: otherwise the next request's first
// larger allocation does the merging (tens of milliseconds after a million-row result).
// POSIX: one allocation above the small sizes, where the C library merges freed pieces lazily
// and lets go of the wholly free end of its heap at the next large free.
// Windows: nothing; its heap merges as pieces are freed.
void settle_freed_memory() noexcept;

}  // namespace lmc::platform
