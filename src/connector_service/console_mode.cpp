#include "connector_service/console_mode.h"

#include <chrono>
#include <csignal>
#include <iostream>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "app/constants.h"
#include "cloud_link/site_policy.h"
#include "connector_service/connector_run.h"

namespace lmc {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kFrame = "+---------------------------------------------------------------+";
constexpr std::size_t kServerColumns = 45;
// How long Ctrl+C waits for a database operation already under way.
constexpr auto kDatabaseDrainLimit = std::chrono::seconds(300);

// The URL cut or filled to a number of characters, not bytes, so a host name outside ASCII
// is never split inside a character.
std::string fit_columns(std::string_view text, std::size_t columns) {
  std::string out;
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const bool starts_character = (byte & 0xC0) != 0x80;
    if (starts_character && count == columns) break;
    if (starts_character) ++count;
    out += text[i];
  }
  out.append(columns - count, ' ');
  return out;
}

}  // namespace

std::string console_banner(std::string_view server_url) {
  std::string b;
  b += "\n";
  b += kFrame;
  b += "\n|           Lanternmoor Connector v" + std::string(VERSION) + "                       |\n";
  b += "|           Hollowmereworkshops                                 |\n";
  b += kFrame;
  b += "\n|  Mode: Console (Press Ctrl+C to stop)                         |\n";
  b += "|  Server: " + fit_columns(server_url, kServerColumns) + " |\n";
  b += kFrame;
  b += "\n    \n";
  return b;
}

int run_console() {
  const auto link = configured_link();
  if (!link) {
    std::cout << "Connector not configured. Run with --configure first." << std::endl;
    return 0;
  }
  // A policy file the connector cannot use stops the start: its message names the file and line.
  ConnectorSettings settings;
  settings.policy = load_site_policy();
  std::cout << console_banner(link->server_url) << std::flush;

  const auto host = make_connector_host(*link, std::move(settings));
  host->start();

  // Ctrl+C or SIGTERM: the host stops, and a database operation under way gets its time to
  // finish before the connections close.
  asio::io_context signal_loop;
  asio::signal_set signals(signal_loop, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (!ec) host->stop(RunningOperation::finish);
  });
  signal_loop.run();
  host->wait(kDatabaseDrainLimit);
  std::cout << "\nStopped." << std::endl;
  return 0;
}

}  // namespace lmc
