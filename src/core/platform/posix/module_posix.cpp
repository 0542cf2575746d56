// Loadable modules through the dynamic loader.
#include <dlfcn.h>

#include <string>

#include "platform/module.h"

namespace lmc::platform {

std::string module_file_name(std::string_view base) { return "lib" + std::string(base) + ".so"; }

void* load_module(const std::filesystem::path& file, std::string& error) {
  // RTLD_LOCAL: the module's own symbols stay its own and cannot stand in for ours.
  void* module = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    const char* why = ::dlerror();
    error = why != nullptr ? why : ("cannot load " + file.string());
  }
  return module;
}

void* module_symbol(void* module, const char* name) {
  if (module == nullptr || name == nullptr) return nullptr;
  return ::dlsym(module, name);
}

}  // namespace lmc::platform
