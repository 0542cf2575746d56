#pragma once
// The CONNECT tunnel through an HTTP proxy (see http_proxy.h for which proxy applies).
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "cloud_link/http_proxy.h"

namespace lmc {

// Asks the proxy, over `stream` (connected to it), for a tunnel to host:port and reads its
// answer. Gives an empty text once the tunnel is open, else what went wrong, naming the proxy
// by its display form only.
boost::asio::awaitable<std::string> open_proxy_tunnel(boost::beast::tcp_stream& stream, const HttpProxy& proxy,
                                                      std::string_view host, std::string_view port);

}  // namespace lmc
