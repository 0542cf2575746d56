#pragma once
// Runs a program as a child process the way a user or another program would start it:
// chosen arguments, environment overrides, text on standard input, both outputs captured.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace lmc::test {

struct ChildRun {
  std::filesystem::path program;
  std::vector<std::string> args;
  // Variables to set (a value) or to remove (nullopt); the rest of this process's
  // environment is inherited.
  std::map<std::string, std::optional<std::string>> env;
  std::string stdin_text;  // written whole, then standard input is closed
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
};

struct ChildResult {
  bool started = false;    // false: the program could not be started (see `out` for why)
  bool timed_out = false;  // it outlived the time-out and was killed
  int exit_code = -1;
  std::string out;
  std::string err;
};

ChildResult run_child(const ChildRun& run);

}  // namespace lmc::test
