/*
 * Loads a toolkit module in steps that can each fail: open the library, find its entry point, call
 * that with this program's interface version. A failure leaves the toolkit null and its reason in
 * the result. A second, separate part keeps one process-wide pointer.
 */
#include "front_ends/gui/gui_loader.h"

#include <atomic>

#include "platform/module.h"
#include "platform/process.h"

namespace lmc::gui {

namespace {
// Set only through set_loaded_toolkit(); load_toolkit() leaves it alone, so the caller must store
// the result itself.
std::atomic<Toolkit*> the_toolkit{nullptr};
}  // namespace

std::filesystem::path default_module_file() {
  return platform::current_executable_path().parent_path() / platform::module_file_name(MODULE_BASE_NAME);
}

LoadedToolkit load_toolkit(const std::filesystem::path& file) {
  LoadedToolkit result;
  result.module_file = file.string();
  std::string error;
  void* module = platform::load_module(file, error);
  if (module == nullptr) {
    result.problem = error;
    return result;
  }
  auto entry = reinterpret_cast<LmcToolkitEntry>(platform::module_symbol(module, LMC_TOOLKIT_ENTRY_NAME));
  if (entry == nullptr) {
    result.problem = result.module_file + " has no entry point " + LMC_TOOLKIT_ENTRY_NAME;
    return result;
  }
  result.toolkit = entry(TOOLKIT_INTERFACE_VERSION);
  if (result.toolkit == nullptr) {
    result.problem = result.module_file + " was built for another version of this program";
  }
  return result;
}

Toolkit* loaded_toolkit() { return the_toolkit.load(); }
void set_loaded_toolkit(Toolkit* toolkit) { the_toolkit.store(toolkit); }

}  // namespace lmc::gui
