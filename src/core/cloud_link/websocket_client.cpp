#include "cloud_link/websocket_client.h"

#include <deque>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "app/constants.h"
#include "cloud_link/held_stream.h"
#include "cloud_link/http_proxy_tunnel.h"

namespace lmc {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kSendChunkBytes = 64 * 1024;

// How replies are compressed, chosen by bench_deflate_settings: level 1 deflates a large result
// several times faster than the higher levels for a few percent more bytes, and memory level 8
// shrinks mixed tables more than less memory does at no more CPU. The window is the full one
// unless the service asks for less, and the context is kept between messages (the offer does
// not give it up), which shrinks a run of small replies by a third. Below the threshold a reply
// fits one TCP segment either way and is sent as it is.
websocket::permessage_deflate compression_offer() {
  websocket::permessage_deflate pmd;
  pmd.client_enable = true;
  pmd.compLevel = 1;
  pmd.memLevel = 8;
  pmd.msg_size_threshold = 1024;
  return pmd;
}

// The service's answer to the offer: the response names the extension when it took it up.
bool compression_accepted(const websocket::response_type& response) {
  for (const auto& extension : beast::http::ext_list(response[beast::http::field::sec_websocket_extensions])) {
    if (beast::iequals(extension.first, "permessage-deflate")) return true;
  }
  return false;
}

struct WsUrl {
  bool secure = false;
  bool host_is_ip = false;
  std::string host;         // for resolution, SNI and certificate checks
  std::string port;
  std::string host_header;  // host[:port] as the URL gives it
  std::string target;       // path and query
};

// Error texts name the part that is wrong, never the URL: it carries the token.
std::optional<WsUrl> parse_ws_url(std::string_view text, std::string& error) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) {
    error = "invalid server URL (" + parsed.error().message() + ")";
    return std::nullopt;
  }
  const boost::urls::url_view u = *parsed;
  WsUrl out;
  if (u.scheme_id() == boost::urls::scheme::wss) {
    out.secure = true;
  } else if (u.scheme_id() != boost::urls::scheme::ws) {
    error = "unsupported URL scheme (ws or wss expected)";
    return std::nullopt;
  }
  out.host = u.host_address();
  if (out.host.empty()) {
    error = "server URL without a host";
    return std::nullopt;
  }
  out.host_is_ip = u.host_type() == boost::urls::host_type::ipv4 || u.host_type() == boost::urls::host_type::ipv6;
  out.port = u.has_port() ? std::string(u.port()) : (out.secure ? "443" : "80");
  out.host_header = u.encoded_host_and_port();
  out.target = u.encoded_path();
  if (out.target.empty()) out.target = "/";
  if (u.has_query()) {
    out.target += '?';
    out.target += u.encoded_query();
  }
  return out;
}

// Under the WebSocket layer, the hold that keeps what the service sends next behind the request
// under way.
using PlainWs = websocket::stream<HeldStream<beast::tcp_stream>>;
using SecureWs = websocket::stream<HeldStream<beast::ssl_stream<beast::tcp_stream>>>;

template <typename Ws>
class Connection final : public WebSocketConnection, public std::enable_shared_from_this<Connection<Ws>> {
  static constexpr bool secure = std::is_same_v<Ws, SecureWs>;

 public:
  Connection(asio::any_io_executor ex, WebSocketOptions options, std::unique_ptr<ssl::context> tls)
      : options_(std::move(options)),
        tls_(std::move(tls)),
        ws_(make_stream(ex)),
        resolver_(ex),
        open_timer_(ex),
        keepalive_timer_(ex),
        message_arrived_(ex, asio::steady_timer::time_point::max()) {}

  asio::awaitable<OpenResult> open(const WsUrl& url) {
    auto self = this->shared_from_this();
    std::weak_ptr<Connection> weak = self;
    // One deadline over every step: when it passes, whatever step is under way fails.
    open_timer_.expires_after(options_.open_timeout);
    open_timer_.async_wait([weak](error_code ec) {
      auto s = weak.lock();
      if (ec || !s) return;
      s->open_timed_out_ = true;
      s->resolver_.cancel();
      beast::get_lowest_layer(s->ws_).close();
    });

    step_ = OpenStep::resolve;  // choosing the route comes first: a proxy that cannot be used fails here
    const ProxyChoice route = choose_proxy(options_.proxy ? *options_.proxy : ProxyEnvironment::from_process(),
                                           secure, url.host, url.port);
    if (!route.error.empty()) co_return failed_with(route.error);
    const HttpProxy* proxy = route.proxy ? &*route.proxy : nullptr;
    if (proxy) proxy_display_ = proxy->display;
    auto [rec, endpoints] = co_await resolver_.async_resolve(proxy ? proxy->host : url.host,
                                                             proxy ? proxy->port : url.port, use_tuple);
    if (rec) co_return failed(proxy ? "proxy name resolution" : "name resolution", rec);
    step_ = OpenStep::connect;
    auto [cec, endpoint] = co_await beast::get_lowest_layer(ws_).async_connect(endpoints, use_tuple);
    if (cec) co_return failed(proxy ? "connect to proxy" : "connect", cec);
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), ignored);
    if (proxy) {
      step_ = OpenStep::proxy_tunnel;
      const std::string tunnel_error = co_await open_proxy_tunnel(beast::get_lowest_layer(ws_), *proxy, url.host, url.port);
      if (!tunnel_error.empty()) co_return failed_with(tunnel_error);
    }

    if constexpr (secure) {
      step_ = OpenStep::tls;
      auto& tls_stream = ws_.next_layer().next_layer();
      // SNI carries host names only; an address is checked against the certificate's IP entries.
      if (!url.host_is_ip && !SSL_set_tlsext_host_name(tls_stream.native_handle(), url.host.c_str())) {
        co_return failed("TLS", error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
      }
      tls_stream.set_verify_mode(ssl::verify_peer);
      tls_stream.set_verify_callback(ssl::host_name_verification(url.host));
      auto [hec] = co_await tls_stream.async_handshake(ssl::stream_base::client, use_tuple);
      if (hec) co_return failed("TLS handshake", hec);
    }

    step_ = OpenStep::websocket_handshake;
    if (options_.offer_compression) ws_.set_option(compression_offer());
    ws_.set_option(websocket::stream_base::decorator([offer = options_.offer_compression](websocket::request_type& req) {
      req.set(beast::http::field::user_agent, std::string("LanternmoorConnector/") + std::string(VERSION));
      // The library's offer names the server's window too ("server_max_window_bits=15"), which
      // some servers refuse with HTTP 400; the offer browsers make is the one every server takes.
      // It lets the server choose our window; its answer sets both sides.
      if (offer) req.set(beast::http::field::sec_websocket_extensions, "permessage-deflate; client_max_window_bits");
    }));
    websocket::response_type response;
    auto [wec] = co_await ws_.async_handshake(response, url.host_header, url.target, use_tuple);
    if (wec == websocket::error::upgrade_declined && !open_timed_out_) {
      open_timer_.cancel();
      co_return failed_with("WebSocket handshake declined with HTTP " + std::to_string(response.result_int()) + " " +
                            std::string(response.reason()));
    }
    if (wec) co_return failed("WebSocket handshake", wec);
    open_timer_.cancel();
    if (open_timed_out_) co_return OpenResult{OpenResult::Outcome::timed_out, nullptr, {}, step_, proxy_display_};
    compressed_ = options_.offer_compression && compression_accepted(response);

    // With compression the bound is checked as the message inflates, so a small frame that
    // would inflate past it ends the connection (1009) before it does.
    ws_.read_message_max(options_.max_message_size);
    ws_.next_layer().start_holding(options_.max_message_size, options_.max_message_size, options_.close_timeout, self,
                                   compressed_);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::pong) return;
      ++pongs_;
      if (options_.pong_listener != nullptr) options_.pong_listener->pong();
      // The pong is in: the next ping is due one interval from now, not after the time-out.
      if (awaiting_pong_) keepalive_timer_.cancel();
    });
    asio::co_spawn(ws_.get_executor(), read_loop(self), asio::detached);
    asio::co_spawn(ws_.get_executor(), keepalive_loop(self), asio::detached);
    co_return OpenResult{OpenResult::Outcome::opened, self, {}, OpenStep::opened, proxy_display_, compressed_};
  }

  asio::awaitable<std::optional<IncomingMessage>> receive() override {
    auto self = this->shared_from_this();
    // Asked for the next message: the one before it has been dealt with, unless one let through
    // is still on its way up.
    if (queue_.empty() && !closing_ && messages_read_ >= ws_.next_layer().messages_passed()) {
      ws_.next_layer().allow_next_message();
    }
    // Once closing, nothing more is handed out: no reply to it could be sent.
    while (!ended_ && (queue_.empty() || closing_)) {
      message_arrived_.expires_at(asio::steady_timer::time_point::max());
      co_await message_arrived_.async_wait(use_tuple);
      // The timer is cancelled both to wake us and when our own wait is cancelled.
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) {
        throw boost::system::system_error(asio::error::operation_aborted);
      }
    }
    if (ended_) co_return std::nullopt;
    IncomingMessage message = std::move(queue_.front());
    queue_.pop_front();
    co_return message;
  }

  asio::awaitable<error_code> send_text(WireBuffer text) override {
    if (ended_ || closing_) co_return asio::error::not_connected;
    co_return co_await write_text(std::move(text));
  }

  asio::awaitable<error_code> send_last(WireBuffer text, std::uint16_t code) override {
    if (ended_ || closing_) co_return asio::error::not_connected;
    begin_closing(code);
    co_return co_await write_text(std::move(text));
  }

  void close(std::uint16_t code) override {
    if (closing_ || ended_) return;
    begin_closing(code);
    if (!writing_) send_close();
  }

  bool has_ended() const override { return ended_; }
  const StreamEnd& end() const override { return end_; }
  asio::any_io_executor get_executor() override { return ws_.get_executor(); }

 private:
  asio::awaitable<error_code> write_text(WireBuffer text) {
    auto self = this->shared_from_this();
    writing_ = true;
    ws_.text(true);
    // Sent in fragments of 64 KiB, each masked on its way out: larger pieces than the default
    // mean fewer writes for a large reply, and pings, pongs and the close still go out between
    // fragments, so a reply that takes long to send on a slow link does not stall keep-alive.
    ws_.write_buffer_bytes(kSendChunkBytes);
    // An empty slot: a cancelled write would leave the stream unusable, even for a close.
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text.data(), text.size()),
                                             asio::bind_cancellation_slot(asio::cancellation_slot(), use_tuple));
    writing_ = false;
    // A close asked for while the message was going out follows it.
    if (closing_ && !close_sent_) send_close();
    co_return ec;
  }

  // The close time-out runs from here, over the message still to go out and the handshake.
  void begin_closing(std::uint16_t code) {
    closing_ = true;
    close_code_ = code;
    awaiting_pong_ = false;  // the timer is the closing handshake's from here on
    keepalive_timer_.cancel();
    // What waited behind the request under way is read now: the peer's close is among it.
    ws_.next_layer().open();
    auto self = this->shared_from_this();
    keepalive_timer_.expires_after(options_.close_timeout);
    keepalive_timer_.async_wait([self](error_code ec) {
      if (ec || self->ended_) return;
      self->close_timed_out_ = true;
      beast::get_lowest_layer(self->ws_).close();
    });
  }

  void send_close() {
    close_sent_ = true;
    if (ended_) return;
    auto self = this->shared_from_this();
    asio::co_spawn(
        ws_.get_executor(),
        [self, code = close_code_]() -> asio::awaitable<void> {
          auto [ec] = co_await self->ws_.async_close(websocket::close_reason(code), use_tuple);
          self->finish(ec ? ec : error_code(websocket::error::closed));
        },
        asio::detached);
  }

  Ws make_stream(asio::any_io_executor ex) {
    if constexpr (secure) {
      return Ws(ex, *tls_);
    } else {
      return Ws(ex);
    }
  }

  OpenResult failed(const char* step, error_code ec) { return failed_with(std::string(step) + ": " + ec.message()); }

  OpenResult failed_with(std::string error) {
    open_timer_.cancel();
    if (open_timed_out_) return {OpenResult::Outcome::timed_out, nullptr, {}, step_, proxy_display_};
    return {OpenResult::Outcome::failed, nullptr, std::move(error), step_, proxy_display_};
  }

  asio::awaitable<void> read_loop([[maybe_unused]] std::shared_ptr<Connection> self) {
    for (;;) {
      IncomingMessage message;
      auto [ec, n] = co_await ws_.async_read(message.buffer, use_tuple);
      if (ec) {
        finish(ec);
        co_return;
      }
      message.kind = ws_.got_text() ? MessageKind::text : MessageKind::binary;
      // The hold lets the next through only when it is asked for, so one waits here, more only
      // once the hold has opened (closing, or the wait for a frame that ends the connection ran out).
      ++messages_read_;
      queue_.push_back(std::move(message));
      message_arrived_.cancel();
    }
  }

  asio::awaitable<void> keepalive_loop([[maybe_unused]] std::shared_ptr<Connection> self) {
    for (;;) {
      keepalive_timer_.expires_after(options_.ping_interval);
      auto [wec] = co_await keepalive_timer_.async_wait(use_tuple);
      if (wec || ended_ || closing_) co_return;
      const auto pongs = pongs_;
      const auto held_pauses = ws_.next_layer().pauses();
      auto [pec] = co_await ws_.async_ping({}, use_tuple);
      if (pec || ended_ || closing_) co_return;
      // The pong can be read before our write's completion runs: it is in, the next ping is due
      // one interval from now (waiting for the time-out would hold the rhythm up).
      if (pongs_ != pongs) continue;
      keepalive_timer_.expires_after(options_.pong_timeout);
      awaiting_pong_ = true;
      co_await keepalive_timer_.async_wait(use_tuple);
      awaiting_pong_ = false;
      if (ended_ || closing_) co_return;
      // Reading stopped at the hold's bound: pongs behind it cannot be seen, no fault of the peer.
      const auto& held = ws_.next_layer();
      if (pongs_ == pongs && !held.paused() && held.pauses() == held_pauses) {
        keepalive_failed_ = true;
        beast::get_lowest_layer(ws_).close();
        co_return;
      }
    }
  }

  // The first caller decides how the connection ended.
  void finish(error_code ec) {
    if (ended_) return;
    ended_ = true;
    end_ = describe_end(ec);
    queue_.clear();
    message_arrived_.cancel();
    keepalive_timer_.cancel();
    open_timer_.cancel();
  }

  StreamEnd describe_end(error_code ec) const {
    using Kind = StreamEnd::Kind;
    if (keepalive_failed_) return {Kind::error, "keepalive ping timeout; no close frame received"};
    if (close_timed_out_) return {Kind::error, "closing handshake timed out; no close frame received"};
    if (ec == websocket::error::closed) {
      const auto& reason = ws_.reason();
      const auto code = static_cast<std::uint16_t>(reason.code);
      if (code == websocket::close_code::none) return {Kind::clean, "closed without a close code"};
      std::string text = "close code " + std::to_string(code);
      if (!reason.reason.empty()) text += " (" + std::string(reason.reason.data(), reason.reason.size()) + ")";
      if (code == websocket::close_code::normal || code == websocket::close_code::going_away) {
        return {Kind::clean, text, code};
      }
      return {Kind::error, "received " + text, code};
    }
    if (ec == websocket::error::message_too_big) {
      return {Kind::error, "message larger than " + std::to_string(options_.max_message_size) + " bytes" +
                               (compressed_ ? " once inflated" : "") + "; sent close code 1009 (message too big)"};
    }
    if (ec.category() == websocket::make_error_code(websocket::error::closed).category()) {
      return {Kind::error, ec.message()};
    }
    return {Kind::error, "no close frame received (" + ec.message() + ")"};
  }

  WebSocketOptions options_;
  std::unique_ptr<ssl::context> tls_;  // before ws_, which refers to it
  Ws ws_;
  tcp::resolver resolver_;
  asio::steady_timer open_timer_;
  asio::steady_timer keepalive_timer_;  // pings, then the closing handshake's bound
  // Messages read but not yet handed out; the timers stand in for condition variables.
  std::deque<IncomingMessage> queue_;
  std::uint64_t messages_read_ = 0;
  asio::steady_timer message_arrived_;

  OpenStep step_ = OpenStep::url;
  std::string proxy_display_;
  bool compressed_ = false;
  bool open_timed_out_ = false;
  bool closing_ = false;
  bool close_sent_ = false;
  bool writing_ = false;
  std::uint16_t close_code_ = 0;
  bool ended_ = false;
  bool keepalive_failed_ = false;
  bool close_timed_out_ = false;
  bool awaiting_pong_ = false;
  std::uint64_t pongs_ = 0;
  StreamEnd end_;
};

std::unique_ptr<ssl::context> make_tls_context(const WebSocketOptions& options, std::string& error) {
  auto tls = std::make_unique<ssl::context>(ssl::context::tls_client);
  tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  error_code ec;
  // A machine without a system store can still trust the configured CA.
  tls->set_default_verify_paths(ec);
  if (!options.extra_ca_pem.empty()) {
    tls->add_certificate_authority(asio::buffer(options.extra_ca_pem), ec);
    if (ec) {
      error = "TLS trust store: " + ec.message();
      return nullptr;
    }
  }
  tls->set_verify_mode(ssl::verify_peer);
  return tls;
}

template <typename Ws>
asio::awaitable<OpenResult> open_as(asio::any_io_executor ex, const WsUrl& url, WebSocketOptions options,
                                    std::unique_ptr<ssl::context> tls) {
  auto connection = std::make_shared<Connection<Ws>>(ex, std::move(options), std::move(tls));
  co_return co_await connection->open(url);
}

}  // namespace

std::optional<WebSocketTarget> parse_websocket_url(std::string_view url, std::string& error) {
  const auto parsed = parse_ws_url(url, error);
  if (!parsed) return std::nullopt;
  return WebSocketTarget{parsed->secure, parsed->host, parsed->port};
}

asio::awaitable<OpenResult> open_websocket(std::string url, WebSocketOptions options) {
  auto ex = co_await asio::this_coro::executor;
  std::string error;
  const auto parsed = parse_ws_url(url, error);
  if (!parsed) co_return OpenResult{OpenResult::Outcome::failed, nullptr, error, OpenStep::url, {}};

  OpenResult result;
  if (parsed->secure) {
    auto tls = make_tls_context(options, error);
    if (!tls) co_return OpenResult{OpenResult::Outcome::failed, nullptr, error, OpenStep::tls, {}};
    result = co_await open_as<SecureWs>(ex, *parsed, std::move(options), std::move(tls));
  } else {
    result = co_await open_as<PlainWs>(ex, *parsed, std::move(options), nullptr);
  }
  // An attempt cut short by cancelling the wait is no failure of the attempt.
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    if (result.connection) result.connection->close(1000);
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  co_return result;
}

}  // namespace lmc
