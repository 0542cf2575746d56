#pragma once
// Loadable modules (shared libraries).
#include <filesystem>
#include <string>
#include <string_view>

namespace lmc::platform {

// The file name of a loadable module (POSIX: "lib{base}.so"; Windows: "{base}.dll").
std::string module_file_name(std::string_view base);
// Loads a module for the rest of the process's life (it is never unloaded). Answers null and
// sets `error` to the loader's description when it cannot be loaded.
void* load_module(const std::filesystem::path& file, std::string& error);
// The address of an entry point of a loaded module, or null.
void* module_symbol(void* module, const char* name);

}  // namespace lmc::platform
