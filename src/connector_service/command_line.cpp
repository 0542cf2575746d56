/*
 * Turns a program's arguments into flags, then into one action, and builds the usage and help
 * texts. Two tables tie each option name to a flag; the parser and the texts loop over them, so a
 * new option needs an entry there, plus a branch in the action choice if it is to select one.
 * Parser errors come back as an outcome with a message, so the outcome has to be looked at before
 * the flags are acted on.
 */
#include "connector_service/command_line.h"

#include <filesystem>
#include <sstream>

#include <boost/program_options.hpp>

namespace lmc {

namespace po = boost::program_options;

namespace {

struct OptionEntry {
  const char* name;
  const char* help;
  // A pointer to member, so that one loop can set whichever flag the matched entry names.
  bool CommandLine::*flag;
};

// The order here is the order in the usage line and the help. A new name can make a working
// abbreviation ambiguous: --s means status only while no other option starts with s.
constexpr OptionEntry kOptions[] = {
    {"configure", "Configure the connector (CLI)", &CommandLine::configure},
    {"configure-gui", "Open configuration GUI", &CommandLine::configure_gui},
    {"console", "Run in console mode", &CommandLine::console},
    {"tray", "Run in system tray", &CommandLine::tray},
    {"debug", "Show console window for debugging", &CommandLine::debug},
    {"status", "Check connector status", &CommandLine::status},
    {"enable-autostart", "Enable auto-start with Windows", &CommandLine::enable_autostart},
    {"disable-autostart", "Disable auto-start with Windows", &CommandLine::disable_autostart},
    {"check", "Check set-up and connection, and say what to fix", &CommandLine::check},
};

// Accepted, not shown. Their first letters are no existing option's, so every prefix that
// named an option before still names it alone.
constexpr OptionEntry kHiddenOptions[] = {
    {"run-service", "Run under the Windows service control manager", &CommandLine::run_service},
    {"install-service", "Install and start the Windows service", &CommandLine::install_service},
    {"uninstall-service", "Stop and remove the Windows service", &CommandLine::uninstall_service},
};

constexpr const char* kDescription = "Lanternmoor Connector";
constexpr const char* kHelpOption = "help";

po::options_description option_table() {
  po::options_description table;
  auto add = table.add_options();
  add("help,h", "show this help message and exit");
  for (const auto& o : kOptions) add(o.name, o.help);
  return table;
}

// Adds the hidden options to a fresh copy of the shown table, so they parse but stay out of the
// help, which prints the shown table alone.
po::options_description parsed_table() {
  po::options_description table = option_table();
  auto add = table.add_options();
  for (const auto& o : kHiddenOptions) add(o.name, o.help);
  return table;
}

}  // namespace

ParsedCommandLine parse_command_line(const std::vector<std::string>& args) {
  ParsedCommandLine result;
  const auto table = parsed_table();
  // Prefixes are guessed; Boost prefers an exact name over the options it is a prefix of.
  const int style = po::command_line_style::default_style | po::command_line_style::allow_guessing;
  // No positional arguments are accepted: without this, Boost drops them silently.
  const po::positional_options_description no_positionals;
  try {
    const auto parsed = po::command_line_parser(args).options(table).style(style).positional(no_positionals).run();
    // The parsed options are read directly rather than stored: storing rejects a repeated
    // flag, and repeating one is harmless.
    bool help = false;
    // Boost has already replaced an abbreviation or -h with the full long name, so --stat arrives
    // as "status" and whole names can be compared.
    for (const auto& opt : parsed.options) {
      if (opt.string_key == kHelpOption) {
        help = true;
        continue;
      }
      for (const auto& o : kOptions) {
        if (opt.string_key == o.name) result.flags.*(o.flag) = true;
      }
      for (const auto& o : kHiddenOptions) {
        if (opt.string_key == o.name) result.flags.*(o.flag) = true;
      }
    }
    // Help wins wherever it stands: --status --help gives the help outcome, with the status flag
    // still set.
    if (help) result.outcome = ParsedCommandLine::Outcome::help;
  } catch (const po::error& e) {
    // The parser throws before the loop above starts, so no flag is set on a usage error.
    result.outcome = ParsedCommandLine::Outcome::usage_error;
    result.error = e.what();
  }
  return result;
}

std::string usage_line(std::string_view name) {
  std::string line = "usage: " + std::string(name) + " [-h]";
  for (const auto& o : kOptions) line += std::string(" [--") + o.name + "]";
  return line;
}

std::string help_text(std::string_view name) {
  std::ostringstream text;
  text << usage_line(name) << "\n\n" << kDescription << "\n\noptions:\n" << option_table();
  return text.str();
}

// The fallback name also covers a path that ends in a separator, whose file name is empty.
std::string program_name(int argc, const char* const* argv) {
  if (argc > 0 && argv != nullptr && argv[0] != nullptr && argv[0][0] != '\0') {
    auto file = std::filesystem::path(argv[0]).filename().string();
    if (!file.empty()) return file;
  }
  return "LanternmoorConnector";
}

// The first match wins, not the order typed: --tray --console runs the console. Debug selects
// nothing, so --debug alone gives a bare start.
Action select_action(const CommandLine& f) {
  if (f.configure) return Action::configure;
  if (f.configure_gui) return Action::configure_gui;
  if (f.console) return Action::console;
  if (f.tray) return Action::tray;
  if (f.status) return Action::status;
  if (f.enable_autostart) return Action::enable_autostart;
  if (f.disable_autostart) return Action::disable_autostart;
  if (f.check) return Action::check;
  if (f.run_service) return Action::run_service;
  if (f.install_service) return Action::install_service;
  if (f.uninstall_service) return Action::uninstall_service;
  return Action::bare_start;
}

}  // namespace lmc
