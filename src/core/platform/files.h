#pragma once
// Files and folders written so that a reader or a crash never meets half of them.
#include <filesystem>
#include <string_view>

namespace lmc::platform {

// Machine-wide state folder used when PROGRAMDATA is not set, and always by the service
// (POSIX: /var/lib; Windows: the ProgramData known folder).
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

}  // namespace lmc::platform
