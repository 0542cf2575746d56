/*
 * Decides whether a connection goes through an HTTP proxy and opens the CONNECT tunnel when it
 * does. The environment's texts are first copied into a plain struct, so the choice itself depends
 * on its arguments alone. The exclusion list is consulted before the proxy URL is parsed, and a
 * URL that passes the checks becomes an HttpProxy holding ready-made credentials and a
 * password-free display form. The tunnel step sends that to the proxy over a stream already
 * connected to it. Failures in both steps come back as texts, not exceptions, and those texts name
 * the proxy by its display form or its variable.
 */
#include "cloud_link/http_proxy.h"
#include "cloud_link/http_proxy_tunnel.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <openssl/evp.h>

#include "app/constants.h"

namespace lmc {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char above 127 can be.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string env_value(const char* upper, const char* lower_name) {
  for (const char* name : {upper, lower_name}) {
    const char* v = std::getenv(name);
    // A variable set to an empty text counts as unset, so the lower-case spelling still gets its
    // turn.
    if (v != nullptr && *v != '\0') return v;
  }
  return {};
}

std::string base64(std::string_view bytes) {
  // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
  // writes: 5 bytes need 8 + 1 = 9. The returned length leaves out the NUL, and the resize below
  // drops it.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// host:port as an authority: an IPv6 address goes in brackets.
std::string authority(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out = "[" + std::string(host) + "]";
  } else {
    out = host;
  }
  return out + ":" + std::string(port);
}

struct NoProxyEntry {
  std::string host;  // lower case, without brackets, leading dot or "*."
  std::string port;  // empty: any port
};

// Gives nullopt for an entry that names no host, such as an empty text, "." or ":443", or whose
// bracket is never closed; the caller skips it and goes on with the list.
std::optional<NoProxyEntry> parse_no_proxy_entry(std::string_view text) {
  NoProxyEntry e;
  std::string t = lower(text);
  if (t.empty()) return std::nullopt;
  if (t.front() == '[') {
    const auto close = t.find(']');
    if (close == std::string::npos) return std::nullopt;
    e.host = t.substr(1, close - 1);
    if (close + 1 < t.size() && t[close + 1] == ':') e.port = t.substr(close + 2);
    return e;
  }
  const auto colon = t.find(':');
  // Only a single colon separates a port. "example.com:8080" is split, while "::1" has more than
  // one and stays whole as an address; an IPv6 address with a port needs brackets.
  if (colon != std::string::npos && t.find(':', colon + 1) == std::string::npos) {
    e.port = t.substr(colon + 1);
    t.resize(colon);
  }
  if (t.rfind("*.", 0) == 0) t.erase(0, 2);
  else if (t.rfind('.', 0) == 0) t.erase(0, 1);
  e.host = t;
  if (e.host.empty()) return std::nullopt;
  return e;
}

bool bypasses_proxy(std::string_view no_proxy, std::string_view host, std::string_view port) {
  const std::string h = lower(host);
  std::size_t at = 0;
  while (at < no_proxy.size()) {
    const auto end = no_proxy.find_first_of(", \t", at);
    const auto item = no_proxy.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    // Stepping past one separator at a time makes ", " yield an empty item, which the parser turns
    // down.
    at = end == std::string_view::npos ? no_proxy.size() : end + 1;
    if (item == "*") return true;
    const auto entry = parse_no_proxy_entry(item);
    if (!entry) continue;
    // Ports are compared as text.
    if (!entry->port.empty() && entry->port != port) continue;
    if (h == entry->host) return true;
    // A domain covers the hosts under it.
    if (h.size() > entry->host.size() && h.ends_with(entry->host) && h[h.size() - entry->host.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

}  // namespace

// The order of the values must follow the field order of ProxyEnvironment.
ProxyEnvironment ProxyEnvironment::from_process() {
  return {env_value("HTTPS_PROXY", "https_proxy"), env_value("HTTP_PROXY", "http_proxy"),
          env_value("NO_PROXY", "no_proxy")};
}

// An empty result means a direct connection, and a host on the exclusion list gets it even when
// the proxy variable is malformed.
ProxyChoice choose_proxy(const ProxyEnvironment& env, bool secure, std::string_view host, std::string_view port) {
  const std::string& setting = secure ? env.https_proxy : env.http_proxy;
  if (setting.empty() || bypasses_proxy(env.no_proxy, host, port)) return {};
  const char* variable = secure ? "HTTPS_PROXY" : "HTTP_PROXY";
  // "host:port" alone is common in these variables and means an HTTP proxy.
  std::string text = setting;
  // Without a scheme, "proxy.local:3128" would parse with "proxy.local" as its scheme.
  if (text.find("://") == std::string::npos) text = "http://" + text;
  // Error texts never repeat the value: it may hold the proxy's password.
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return {std::nullopt, std::string(variable) + " is not a valid proxy URL"};
  // The view points into `text`, which therefore has to stay alive and unchanged until the fields
  // are copied out.
  const boost::urls::url_view u = *parsed;
  if (u.scheme_id() != boost::urls::scheme::http) {
    return {std::nullopt, std::string(variable) + ": only http:// proxies are supported"};
  }
  HttpProxy proxy;
  // An IPv6 address comes without its brackets here; authority() puts them back for display.
  proxy.host = u.host_address();
  if (proxy.host.empty()) return {std::nullopt, std::string(variable) + " names no proxy host"};
  proxy.port = u.has_port() ? std::string(u.port()) : "80";
  if (u.has_userinfo()) {
    // user() and password() decode percent escapes, so "p%40ss" in the URL is sent as "p@ss".
    proxy.authorization = "Basic " + base64(std::string(u.user()) + ":" + std::string(u.password()));
  }
  proxy.display = "http://" + authority(proxy.host, proxy.port);
  return {std::move(proxy), {}};
}

asio::awaitable<std::string> open_proxy_tunnel(beast::tcp_stream& stream, const HttpProxy& proxy, std::string_view host,
                                               std::string_view port) {
  // Errors arrive as values in the tuple, so each can be turned into a text.
  constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
  const std::string target = authority(host, port);
  http::request<http::empty_body> request(http::verb::connect, target, 11);
  request.set(http::field::host, target);
  request.set(http::field::user_agent, std::string("LanternmoorConnector/") + std::string(VERSION));
  request.set(http::field::proxy_connection, "keep-alive");
  if (!proxy.authorization.empty()) request.set(http::field::proxy_authorization, proxy.authorization);
  auto [wec, written] = co_await http::async_write(stream, request, use_tuple);
  if (wec) co_return "proxy " + proxy.display + ": " + wec.message();

  // The read may take in more than the response's header; the surplus stays in this local buffer
  // and would be lost to whoever uses the stream next, hence the size check before success.
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a tunnel's answer has no body: what follows belongs to the tunnel
  auto [rec, read] = co_await http::async_read(stream, buffer, parser, use_tuple);
  if (rec) co_return "proxy " + proxy.display + " gave no answer to CONNECT (" + rec.message() + ")";
  const auto& response = parser.get();
  const auto status = response.result_int();
  const std::string answer = "HTTP " + std::to_string(status) + " " + std::string(response.reason());
  // 407 is the proxy's own refusal; some proxies answer a wrong password with 401.
  if (status == 407 || (status == 401 && !proxy.authorization.empty())) {
    co_return "proxy " + proxy.display + (proxy.authorization.empty() ? " requires authentication (" : " refused the credentials (") +
        answer + "); give user and password in the proxy URL";
  }
  if (status < 200 || status > 299) co_return "proxy " + proxy.display + " refused the tunnel to " + target + " (" + answer + ")";
  // The cloud service speaks only after our TLS or WebSocket hello, so nothing may be left over.
  if (buffer.size() != 0) co_return "proxy " + proxy.display + " sent data before the tunnel was used";
  co_return std::string();
}

}  // namespace lmc
