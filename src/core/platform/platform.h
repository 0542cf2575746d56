#pragma once
// The operating-system facilities the core needs, one function each, implemented once in
// posix/ and once in windows/; CMake picks one. Nothing outside this folder includes an OS
// header.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lmc::platform {

// --- Machine and process -------------------------------------------------------------------
std::string host_name();
// The machine's serial as its tool or file gives it, trimmed; empty when it cannot be read.
// POSIX: the content of /etc/machine-id. Windows: what `wmic os get serialnumber` prints.
std::string machine_serial();
std::int64_t current_pid();
// True when a process with that id runs (one we may not look at counts as running).
bool process_exists(std::int64_t pid);
std::filesystem::path current_executable_path();
std::tm local_tm(std::time_t t);
// The value of an environment variable naming a folder; nullopt when unset or empty. Windows
// reads the wide environment, so a non-ASCII folder name arrives intact.
std::optional<std::filesystem::path> environment_path(const char* name);
// Standard output and input carry UTF-8 on a console (Windows: the console's code pages).
void use_utf8_console() noexcept;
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

// Instance names registered on this host; "MSSQLSERVER" is the default instance.
// POSIX stand-in: "MSSQLSERVER" when a SQL Server installation exists at posix_install_dir
// (default /var/opt/mssql); Windows reads the registry and ignores the argument.
std::vector<std::string> registered_sql_server_instances(const std::filesystem::path& posix_install_dir);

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
// The file name of a program of ours (Windows: with ".exe"; POSIX: as given).
std::string executable_file_name(std::string_view base);

// --- Loadable modules ----------------------------------------------------------------------
// The file name of a loadable module (POSIX: "lib{base}.so"; Windows: "{base}.dll").
std::string module_file_name(std::string_view base);
// Loads a module for the rest of the process's life (it is never unloaded). Answers null and
// sets `error` to the loader's description when it cannot be loaded.
void* load_module(const std::filesystem::path& file, std::string& error);
// The address of an entry point of a loaded module, or null.
void* module_symbol(void* module, const char* name);

// Text that a system tool printed, decoded from the system's code page into UTF-8 (POSIX: the
// character set of the environment's locale); bytes that do not decode become U+FFFD.
std::string decode_system_text(std::string_view bytes);

// --- SQL Server on this machine ------------------------------------------------------------
// Instance names registered on this host; "MSSQLSERVER" is the default instance.
// POSIX stand-in: "MSSQLSERVER" when a SQL Server installation exists at posix_install_dir
// (default /var/opt/mssql); Windows reads the registry and ignores the argument.
std::vector<std::string> registered_sql_server_instances(const std::filesystem::path& posix_install_dir);

// --- Files ---------------------------------------------------------------------------------
// Machine-wide state folder used when PROGRAMDATA is not set (POSIX: /var/lib).
std::filesystem::path default_program_data_dir();
enum class FileAccess { standard, owner_only };
// Writes to a temporary file beside `target`, then renames it over the target, so a reader or
// a crash never meets half a file. owner_only gives mode 0600. Throws filesystem_error.
void write_file_atomically(const std::filesystem::path& target, std::string_view content,
                           FileAccess access = FileAccess::standard);
// Creates `target` with `content` only if it does not exist yet (exclusive, complete or absent).
// Returns false when another writer got there first. Throws filesystem_error on other failures.
bool create_file_exclusively(const std::filesystem::path& target, std::string_view content,
                             FileAccess access = FileAccess::standard);
// Marks the file hidden where the platform has such an attribute; failures are ignored.
void set_hidden_attribute(const std::filesystem::path& file) noexcept;
// Creates `dir` with its parents. The parents get the usual access; `dir` itself, when this
// call creates it, is open to its owner only (POSIX: 0700). An existing `dir` is left as it is.
// Throws filesystem_error.
void create_directories_owner_only(const std::filesystem::path& dir);

// The log file, appended to by every process of the system and capped by size. Each append
// writes one block at the end of the file. When an append would take the file past
// `max_bytes`, the file is first rotated: NAME.{keep-1} becomes NAME.{keep} (the oldest is
// dropped), ..., NAME becomes NAME.1, and a new NAME is started. The rotation is coordinated
// between processes, and a process whose file another one has rotated writes on into the new
// file. The file is open to its owner only (POSIX: 0600), also when it existed before.
class SharedLogFile {
 public:
  // Opens or creates `path`. Throws filesystem_error.
  SharedLogFile(std::filesystem::path path, std::uint64_t max_bytes, int keep);
  ~SharedLogFile();
  SharedLogFile(const SharedLogFile&) = delete;
  SharedLogFile& operator=(const SharedLogFile&) = delete;

  // Not thread-safe: the caller serialises. Throws filesystem_error when nothing could be written.
  void append(std::string_view data);
  void flush();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// --- Autostart (the user's log-on start entry) ---------------------------------------------
// Each throws std::runtime_error with a description when the store cannot be used.
bool autostart_value_exists(std::string_view name);
void write_autostart_value(std::string_view name, const std::string& command_line);
// Returns false when no such value existed.
bool delete_autostart_value(std::string_view name);

// --- Single instance -----------------------------------------------------------------------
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
void hide_console_window() noexcept;

}  // namespace lmc::platform
