#include "connector_service/configure.h"

#include <iostream>
#include <string>
#include <string_view>

#include "app/constants.h"
#include "app/json.h"
#include "app/local_time.h"
#include "base/utf8.h"
#include "connector_service/output_marks.h"
#include "local_state/config_manager.h"

namespace lmc {

namespace {

constexpr std::string_view kFrame = "+---------------------------------------------------------------+";

std::string configuration_banner() {
  std::string b;
  b += "\n";
  b += kFrame;
  b += "\n|           Lanternmoor Connector Configuration                 |\n";
  b += "|           v" + std::string(VERSION) + "                                              |\n";
  b += kFrame;
  b += "\n    \n";
  return b;
}

std::string trimmed(const std::string& s) {
  constexpr std::string_view space = " \t\r\n\f\v";
  const auto first = s.find_first_not_of(space);
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(space) - first + 1);
}

// One answer; a last line without a line end still counts, only a prompt met by the end of
// input is refused. Bytes that are no UTF-8 text are refused too: stored, a token would be
// reported as saved yet never decrypt at the next start, and a URL would be altered.
std::string read_answer(std::istream& in, std::ostream& out, std::string_view prompt) {
  out << prompt << std::flush;
  std::string line;
  if (!std::getline(in, line)) throw EndOfInput();
  if (utf8::first_invalid(line.data(), line.size()) != std::string::npos)
    throw std::runtime_error("the answer is not UTF-8 text; nothing was saved");
  return trimmed(line);
}

}  // namespace

bool configure_connector(std::istream& in, std::ostream& out) {
  out << configuration_banner() << std::flush;
  // Loading reports an unreadable or undecryptable file in the log, after the banner.
  ConfigManager cm;

  out << "Enter your Connector Token from Lanternmoor:\n"
      << "  (Admin Panel " << ARROW << " Organization " << ARROW << " Connector Token)\n"
      << "\n";
  const std::string token = read_answer(in, out, "Connector Token: ");
  if (token.empty()) {
    out << "Error: Token is required.\n";
    return false;
  }

  const std::string default_url = default_server_url();
  std::string server_url = read_answer(in, out, "Server URL [" + default_url + "]: ");
  if (server_url.empty()) server_url = default_url;

  Json config = Json::object();
  config["connector_token"] = token;
  config["server_url"] = server_url;
  config["configured_at"] = local_timestamp_now();
  cm.save_config(config);

  out << "\n" << CHECK_MARK << " Configuration saved!\n"
      << "  Config location: " << config_file().string() << "\n"
      << "\nYou can now run the connector in tray mode or console mode.\n";
  return true;
}

bool configure_connector() { return configure_connector(std::cin, std::cout); }

}  // namespace lmc
