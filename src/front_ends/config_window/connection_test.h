#pragma once
// The window's check of a token against the cloud service: can a connection with the
// authentication URL be opened, and does the service keep it.
#include <chrono>
#include <functional>
#include <string>

namespace lmc {

struct ConnectionVerdict {
  enum class Outcome {
    accepted,  // opened, and still open when the verdict wait ended
    refused,   // the service closed it with the code for a refused token
    failed,    // not opened, or closed with another code
  };
  Outcome outcome = Outcome::failed;
  std::string error;  // for `failed`: what went wrong; never the URL or the token
};

struct ConnectionTestTimes {
  // A wrong host must not freeze the window for long.
  std::chrono::milliseconds open_timeout{std::chrono::seconds(10)};
  // A service may complete the opening handshake and then refuse the token with a close.
  std::chrono::milliseconds verdict_wait{std::chrono::seconds(2)};
  std::chrono::milliseconds close_timeout{std::chrono::seconds(5)};
};

// Dials the authentication URL made from `server_url` and `token` on a short-lived event loop
// of the calling thread and blocks until the verdict; closes the connection before returning.
ConnectionVerdict test_service_connection(const std::string& server_url, const std::string& token,
                                          const ConnectionTestTimes& times = {});

// The window calls its connection test through this, so another check can stand in for it.
using ConnectionTest = std::function<ConnectionVerdict(const std::string& server_url, const std::string& token)>;

}  // namespace lmc
