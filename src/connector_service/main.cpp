// The connector program: start-up checks, data directory and log, then exactly one action.
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "connector_service/command_line.h"
#include "connector_service/configure.h"
#include "connector_service/console_mode.h"
#include "connector_service/gui_modes.h"
#include "connector_service/self_check.h"
#include "connector_service/startup.h"
#include "connector_service/status_command.h"
#include "app/log.h"
#include "platform/system.h"

namespace {

// Kept apart from 1, which main returns for a failed start-up check or an exception.
constexpr int kUsageError = 2;

// Printed when no action was chosen and the tray is not available; the process then still ends
// with status 0.
void print_bare_start_note(const std::string& name) {
#ifdef _WIN32
  std::cout << lmc::help_text(name) << "\n"
            << "Tray mode needs the tray-icon and image-drawing facilities (LanternmoorGui.dll) and a desktop.\n"
            << "  Reinstall the connector, so that LanternmoorGui.dll is beside the program, and start it in a "
               "desktop session.\n";
#else
  std::cout << lmc::help_text(name) << "\n"
            << "Tray mode needs the tray-icon and image-drawing facilities (Qt 6 Widgets) and a display.\n"
            << "  Install them (apt-get install libqt6widgets6 qt6-qpa-plugins) and start the connector in a desktop session.\n";
#endif
}

// Tray mode is over: a connector thread that has not finished yet ends with the process
// rather than racing the process's own clean-up.
[[noreturn]] void end_tray_mode() {
  // `_Exit` runs no destructors or exit handlers and need not flush any stream, so whatever is
  // still buffered has to be written out here first.
  std::cout.flush();
  std::cerr.flush();
  lmc::logger().flush();
  std::_Exit(0);
}

int run_action(const lmc::CommandLine& flags, const std::string& name) {
  switch (lmc::select_action(flags)) {
    case lmc::Action::configure: lmc::configure_connector(); return 0;
    case lmc::Action::configure_gui: lmc::run_configuration_window(); return 0;
    case lmc::Action::console: return lmc::run_console();
    case lmc::Action::tray: lmc::run_tray_mode(flags.debug); end_tray_mode();
    case lmc::Action::status: lmc::print_status(std::cout); return 0;
    case lmc::Action::enable_autostart: lmc::enable_autostart_command(std::cout); return 0;
    case lmc::Action::disable_autostart: lmc::disable_autostart_command(std::cout); return 0;
    case lmc::Action::check: return lmc::run_self_check(std::cout);
    case lmc::Action::run_service:
    case lmc::Action::install_service:
    case lmc::Action::uninstall_service:
      // The service mode is not part of this program yet: say so rather than do nothing.
      std::cerr << "Error: the Windows service mode is not available in this build\n";
      return 1;
    case lmc::Action::bare_start:
      if (lmc::TRAY_AVAILABLE) {
        lmc::run_tray_mode(flags.debug);
        end_tray_mode();
      } else {
        print_bare_start_note(name);
      }
      return 0;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before the first output, and outside the try block, so the error texts below are printed
  // with it in effect too.
  lmc::platform::use_utf8_console();
  try {
    // The checks and the data directory come before the arguments are parsed, so even `--help` or
    // a mistyped option passes through them.
    if (!lmc::check_facilities(std::cout)) return 1;
    lmc::prepare_data_dir_and_log();

    const std::string name = lmc::program_name(argc, argv);
    // With argc 0 or 1 both ends of the range are argv, giving an empty list without stepping past
    // the array; with argc 3 it holds the two strings after the program name.
    const std::vector<std::string> args(argc > 1 ? argv + 1 : argv, argc > 1 ? argv + argc : argv);
    const auto parsed = lmc::parse_command_line(args);
    switch (parsed.outcome) {
      case lmc::ParsedCommandLine::Outcome::usage_error:
        // Standard output goes first, so that text already written there is not overtaken by the
        // error.
        std::cout.flush();
        std::cerr << lmc::usage_line(name) << "\n" << name << ": error: " << parsed.error << "\n";
        return kUsageError;
      case lmc::ParsedCommandLine::Outcome::help:
        std::cout << lmc::help_text(name);
        return 0;
      case lmc::ParsedCommandLine::Outcome::run:
        break;
    }
    return run_action(parsed.flags, name);
  } catch (const lmc::EndOfInput& e) {
    // Ends the prompt's line so the shell does not continue on it.
    std::cout << std::endl;
    // EndOfInput is itself a std::exception, so its handler has to stand before the general one or
    // it would never be chosen.
    std::cerr << "Error: " << e.what() << "\n";
    return 1;
  } catch (const std::exception& e) {
    // Start-up and the save of --configure pass their failures here: the description, then
    // a failing status.
    std::cout.flush();
    std::cerr << "Error: " << e.what() << "\n";
    return 1;
  }
}
