/*
 * Makes one GET request as a chain of callbacks (connect, write, read) that run() drives on the
 * calling thread. A step that fails starts no further one, so run() returns and the answer keeps
 * its status of 0.
 */
#include "support/http_get.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace lmc::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

HttpAnswer http_get(unsigned short port, const std::string& target, std::chrono::milliseconds limit) {
  HttpAnswer answer;
  asio::io_context io;
  beast::tcp_stream stream(io);
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "127.0.0.1");
  req.keep_alive(false);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  // Set once for the whole chain: connecting, writing and reading share `limit`.
  stream.expires_after(limit);
  stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), [&](beast::error_code ec) {
    if (ec) return;
    http::async_write(stream, req, [&](beast::error_code wec, std::size_t) {
      if (wec) return;
      http::async_read(stream, buffer, res, [&](beast::error_code rec, std::size_t) {
        if (rec) return;
        answer.status = static_cast<int>(res.result_int());
        answer.content_type = std::string(res[http::field::content_type]);
        answer.body = res.body();
      });
    });
  });
  io.run();
  return answer;
}

unsigned short free_loopback_port() {
  asio::io_context io;
  // Port 0 lets the system choose; the acceptor closes on return, which frees the port for the
  // caller.
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

}  // namespace lmc::test
