#include "connector_service/console_mode.h"

#include <chrono>
#include <csignal>
#include <exception>
#include <iostream>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "app/constants.h"
#include "app/json.h"
#include "app/log.h"
#include "cloud_link/connector.h"
#include "local_state/config_manager.h"

namespace lmc {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kFrame = "+---------------------------------------------------------------+";
constexpr std::size_t kServerColumns = 45;
// How long Ctrl+C waits for a database operation already under way on the worker.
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

std::string text_of(const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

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
  ConfigManager config;
  if (!config.is_configured()) {
    std::cout << "Connector not configured. Run with --configure first." << std::endl;
    return 0;
  }
  const std::string server_url = text_of(config.get("server_url"));
  const std::string token = text_of(config.get("connector_token"));
  std::cout << console_banner(server_url) << std::flush;

  asio::io_context loop;
  LanternmoorConnector connector(server_url, token);

  // Ctrl+C cancels the run where it waits; the loop stops once the run has ended.
  asio::cancellation_signal cancel_run;
  asio::signal_set signals(loop, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (!ec) cancel_run.emit(asio::cancellation_type::terminal);
  });
  asio::co_spawn(loop, connector.run(),
                 asio::bind_cancellation_slot(cancel_run.slot(), [&](std::exception_ptr failure) {
                   if (failure) {
                     try {
                       std::rethrow_exception(failure);
                     } catch (const std::exception& e) {
                       log_error("Connector error: {}", e.what());
                     } catch (...) {
                       log_error("Connector error: unexpected failure");
                     }
                   }
                   signals.cancel();
                   loop.stop();
                 }));
  loop.run();

  // A database operation on the worker is not interrupted; it gets its time to finish.
  connector.wait_for_database_idle(kDatabaseDrainLimit);
  connector.stop();
  std::cout << "\nStopped." << std::endl;
  return 0;
}

}  // namespace lmc
