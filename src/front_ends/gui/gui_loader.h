#pragma once
// Finds the widget-toolkit module beside the running program and loads it. The programs use
// it at start to learn whether tray mode and the configuration window can run here.
#include <filesystem>
#include <string>

#include "front_ends/gui/toolkit.h"

namespace lmc::gui {

inline constexpr const char* MODULE_BASE_NAME = "LanternmoorGui";
// What to install when the module or the toolkit behind it is missing.
#ifdef _WIN32
inline constexpr const char* TOOLKIT_INSTALL_HINT =
    "reinstall the connector, so that LanternmoorGui.dll is beside the program";
#else
inline constexpr const char* TOOLKIT_INSTALL_HINT = "apt-get install libqt6widgets6 qt6-qpa-plugins";
#endif

struct LoadedToolkit {
  Toolkit* toolkit = nullptr;  // lives for the rest of the process; null when not loaded
  std::string module_file;     // the file that was tried
  std::string problem;         // why it could not be loaded; empty when loaded
};

// The module's file in the directory of the running program.
std::filesystem::path default_module_file();

// Loads the module from `file` and asks it for its toolkit. Never throws.
LoadedToolkit load_toolkit(const std::filesystem::path& file = default_module_file());

// The toolkit that the start-up loaded (see set_loaded_toolkit), or null.
Toolkit* loaded_toolkit();
void set_loaded_toolkit(Toolkit* toolkit);

}  // namespace lmc::gui
