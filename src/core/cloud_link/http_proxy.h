#pragma once
// The outbound HTTP proxy that a connection to the cloud service goes through, when the
// environment names one: HTTPS_PROXY / https_proxy for wss, HTTP_PROXY / http_proxy for ws,
// NO_PROXY / no_proxy for the hosts reached directly. The connection then opens an HTTP
// CONNECT tunnel through the proxy, and TLS and the WebSocket run inside it unchanged.
#include <optional>
#include <string>
#include <string_view>

namespace lmc {

// The proxy variables as the environment gives them; an empty text stands for an unset one.
struct ProxyEnvironment {
  std::string https_proxy;
  std::string http_proxy;
  std::string no_proxy;

  // From this process's environment; the upper-case name wins when both spellings are set.
  static ProxyEnvironment from_process();
};

struct HttpProxy {
  std::string host;
  std::string port;
  // "Basic ..." when the proxy URL carries a user; empty otherwise. A secret: never logged.
  std::string authorization;
  // "http://host:port", without user and password, for messages.
  std::string display;
};

struct ProxyChoice {
  std::optional<HttpProxy> proxy;  // nullopt: connect directly
  std::string error;               // set when the variable that applies cannot be used
};

// The proxy for a connection to `host` (a name or an address, without brackets) on `port`.
// NO_PROXY holds entries separated by commas or spaces: "*" for every host, a host name or
// address that must match exactly, or a domain (with or without its leading dot) whose
// subdomains match; an entry may carry ":port" to apply to that port only. Loopback
// addresses get no exemption of their own.
ProxyChoice choose_proxy(const ProxyEnvironment& env, bool secure, std::string_view host, std::string_view port);

}  // namespace lmc
