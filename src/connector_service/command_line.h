#pragma once
// The connector program's options: the parser, its help text, and which one action runs.
#include <string>
#include <string_view>
#include <vector>

namespace lmc {

// One flag per option, set when the option is given (any number of times).
struct CommandLine {
  bool configure = false;
  bool configure_gui = false;
  bool console = false;
  bool tray = false;
  bool debug = false;
  bool status = false;
  bool enable_autostart = false;
  bool disable_autostart = false;
  bool check = false;
  // Not listed in the help: the service's own command line, and the administrator's commands
  // that install and remove it without the installer package.
  bool run_service = false;
  bool install_service = false;
  bool uninstall_service = false;
};

struct ParsedCommandLine {
  enum class Outcome { run, help, usage_error };
  Outcome outcome = Outcome::run;
  CommandLine flags;
  std::string error;  // the parser's description of a usage error
};

// `args` are the arguments after the program name. Options may be shortened to any prefix
// that fits one option only; an exact name always wins over a longer option it prefixes.
ParsedCommandLine parse_command_line(const std::vector<std::string>& args);

// "usage: NAME [-h] [--configure] ..." without a line end.
std::string usage_line(std::string_view program_name);
// Usage line, description and one entry per option, the help option first.
std::string help_text(std::string_view program_name);
// The file name of argv[0], or the program's own name when the system gave none.
std::string program_name(int argc, const char* const* argv);

// The one action a command line selects: the first set flag in this order wins.
enum class Action {
  configure,
  configure_gui,
  console,
  tray,
  status,
  enable_autostart,
  disable_autostart,
  check,
  run_service,
  install_service,
  uninstall_service,
  bare_start
};
Action select_action(const CommandLine& flags);

}  // namespace lmc
