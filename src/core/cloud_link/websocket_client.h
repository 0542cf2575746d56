#pragma once
// The client side of one WebSocket connection (ws:// and wss://) to the cloud service.
//
// After the opening handshake the connection keeps a read pending at all times, so pings from
// the service are answered and our keep-alive pongs are seen while a request is being handled.
// Messages are handed out one at a time; the next one is read only when it is asked for, so
// what arrives meanwhile (about one largest message at most) waits unread, and a frame that
// would end the connection waits with it, at most the close time-out: the request under way
// gets its reply first.
// Everything here runs on the loop that opened the connection, which must outlive it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/error_code.hpp>

#include "wire/buffer.h"
#include "cloud_link/http_proxy.h"
#include "wire/decoder.h"

namespace lmc {

// Told of each pong to our keep-alive, on the connection's loop.
class PongListener {
 public:
  virtual void pong() = 0;

 protected:
  ~PongListener() = default;
};

struct WebSocketOptions {
  std::chrono::milliseconds open_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds ping_interval{std::chrono::seconds(30)};
  std::chrono::milliseconds pong_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds close_timeout{std::chrono::seconds(5)};
  // Bounds a message as the application sees it: a compressed one once inflated.
  std::size_t max_message_size = std::size_t{256} * 1024 * 1024;
  // Offer per-message compression (permessage-deflate) in the opening handshake; the service
  // decides whether the connection uses it.
  bool offer_compression = true;
  std::string extra_ca_pem;  // trusted beside the system store for wss
  // The proxy variables; nullopt: read from this process's environment at each open.
  std::optional<ProxyEnvironment> proxy;
  // Must outlive the connection; null: none.
  PongListener* pong_listener = nullptr;
};

struct IncomingMessage {
  boost::beast::flat_buffer buffer;
  MessageKind kind = MessageKind::text;

  std::string_view data() const {
    return {static_cast<const char*>(buffer.cdata().data()), buffer.cdata().size()};
  }
};

// How a connection ended.
struct StreamEnd {
  // clean: a closing handshake with 1000, 1001 or no code. error: anything else (a close code
  // of another value, no closing handshake, a keep-alive time-out, a message over the bound).
  enum class Kind { open, clean, error };
  Kind kind = Kind::open;
  std::string description;
  std::uint16_t close_code = 0;  // the code of the peer's close frame; 0 when none came with one
};

class WebSocketConnection {
 public:
  virtual ~WebSocketConnection() = default;

  // The next message, or nullopt once the connection has ended (end() then says how);
  // messages still buffered at the end are not handed out, since no reply could reach the
  // service. One caller at a time; cancelling the wait leaves the connection as it was.
  virtual boost::asio::awaitable<std::optional<IncomingMessage>> receive() = 0;

  // Sends one text message from the buffer it is handed, which it keeps until the message has
  // gone. Not cut short by cancellation, so a reply is never half sent. Refused once closing
  // has begun.
  virtual boost::asio::awaitable<boost::system::error_code> send_text(WireBuffer text) = 0;

  // Sends one last text message and then starts the closing handshake with `code`; the close
  // time-out bounds both.
  virtual boost::asio::awaitable<boost::system::error_code> send_last(WireBuffer text, std::uint16_t code) = 0;

  // Starts the closing handshake with `code`, after the message being sent (if any) has gone;
  // the close time-out bounds both. On the loop. Does nothing once closing has begun or the
  // connection has ended.
  virtual void close(std::uint16_t code) = 0;

  virtual bool has_ended() const = 0;
  virtual const StreamEnd& end() const = 0;
  virtual boost::asio::any_io_executor get_executor() = 0;
};

// The steps of an opening, in their order.
enum class OpenStep { url, resolve, connect, proxy_tunnel, tls, websocket_handshake, opened };

struct OpenResult {
  enum class Outcome { opened, timed_out, failed };
  Outcome outcome = Outcome::failed;
  std::shared_ptr<WebSocketConnection> connection;  // when opened
  std::string error;  // when failed: the step and its cause; never the URL
  // The step under way when the attempt ended (opened once it succeeded); the earlier ones passed.
  OpenStep step = OpenStep::url;
  // The proxy the attempt went through, in its display form (no credentials); empty: direct.
  std::string proxy;
  // When opened: the service accepted the offer of per-message compression.
  bool compressed = false;
};

// Where a WebSocket URL leads: nullopt when it cannot be dialled, with the reason in `error`,
// which never quotes the URL (it may carry the token).
struct WebSocketTarget {
  bool secure = false;
  std::string host;  // a name, or an address without brackets
  std::string port;
};
std::optional<WebSocketTarget> parse_websocket_url(std::string_view url, std::string& error);

// Dials `url` on the calling coroutine's executor: name resolution, TCP (to the proxy that
// applies, then a CONNECT tunnel through it), for wss the TLS handshake with the server's
// certificate chain and host name verified (and SNI), then the WebSocket handshake, all
// within one open time-out. Cancelling the wait abandons the attempt.
boost::asio::awaitable<OpenResult> open_websocket(std::string url, WebSocketOptions options);

}  // namespace lmc
