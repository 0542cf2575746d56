#include "support/websocket_test_server.h"

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace lmc::test {

namespace tasio = boost::asio;
namespace tbeast = boost::beast;
namespace twebsocket = tbeast::websocket;

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // Past the deadline the condition is tried once more, since it may have come true during the
    // last sleep.
    if (std::chrono::steady_clock::now() > deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// ---- TLS material -----------------------------------------------------------------------

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

// Turns a failed OpenSSL step into an exception that names the step.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Gives the extension code both certificates: "hash" for the subject key identifier is computed
  // from the key in `cert`, so the public key must be set before this is called.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stored a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

Cert make_cert(const std::string& cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, bool ca,
               const std::string& san) {
  Cert cert(X509_new());
  // The field counts from zero: 2 means version 3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear the serial fits its eight bytes as a positive DER integer; a first byte
  // of 0xFF becomes 0x7F.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Valid from an hour ago until a day from now, so a small clock difference does no harm.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(cert.get(), key);
  X509* issuer_cert = issuer ? issuer : cert.get();
  add_ext(cert.get(), issuer_cert, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  add_ext(cert.get(), issuer_cert, NID_key_usage,
          ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment");
  add_ext(cert.get(), issuer_cert, NID_subject_key_identifier, "hash");
  if (!ca) add_ext(cert.get(), issuer_cert, NID_ext_key_usage, "serverAuth");
  if (!san.empty()) add_ext(cert.get(), issuer_cert, NID_subject_alt_name, san);
  // Signing comes last because the signature covers all fields and extensions set above. X509_sign
  // returns the signature's size, or 0 on failure.
  check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "sign");
  return cert;
}

std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  // The data pointer refers to memory the BIO owns, so the text is copied before the BIO is freed.
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher and no passphrase: the key is written unencrypted, and the server loads it without a
  // password callback.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

}  // namespace

// Makes a CA and a server certificate signed by it, and returns both with the server's key. The
// CA's key is dropped on return, so nothing more can be signed by that CA.
TestPki make_test_pki(const std::string& san) {
  Pkey ca_key(EVP_EC_gen("P-256"));
  Pkey server_key(EVP_EC_gen("P-256"));
  check(ca_key && server_key, "key generation");
  // A name of its own per CA, as two unrelated CAs would have.
  unsigned char tag[6];
  RAND_bytes(tag, sizeof tag);
  std::string ca_name = "Lanternmoor Test CA ";
  // Each random byte gives one hex digit from its low four bits: 0x2B gives "b".
  for (unsigned char b : tag) ca_name += "0123456789abcdef"[b % 16];
  auto ca = make_cert(ca_name, ca_key.get(), nullptr, nullptr, true, "");
  auto server = make_cert("test server", server_key.get(), ca.get(), ca_key.get(), false, san);
  return {pem_of(ca.get()), pem_of(server.get()), pem_of(server_key.get())};
}

// ---- Server -----------------------------------------------------------------------------

tasio::awaitable<void> ServerSession::sleep(std::chrono::milliseconds d) {
  tasio::steady_timer t(co_await tasio::this_coro::executor, d);
  // as_tuple turns a cancelled wait into an ordinary return instead of an exception.
  co_await t.async_wait(tasio::as_tuple(tasio::use_awaitable));
}

tasio::awaitable<void> HeardUntilClosed::listen(ServerSession& s) {
  for (;;) {
    auto message = co_await s.receive();
    if (!message) break;
    // Locked after the await and released before the next one: a lock held while the coroutine is
    // suspended would block messages() until another message came.
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(std::move(*message));
  }
  // Stored before ended_, so the code is in place by the time the end is signalled.
  close_code_ = s.close_code();
  ended_ = true;
}

std::vector<std::string> HeardUntilClosed::messages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

// Writes a frame header without a mask, as servers send it. Lengths up to 125 fit in the second
// byte; 126 there announces two length bytes and 127 eight, high byte first. A length of 300
// (0x012C) becomes 126, 0x01, 0x2C.
std::string server_frame_header(std::uint8_t first_byte, std::uint64_t length) {
  std::string h(1, static_cast<char>(first_byte));
  if (length < 126) {
    h += static_cast<char>(length);
  } else if (length <= 0xFFFF) {
    h += static_cast<char>(126);
    for (int shift = 8; shift >= 0; shift -= 8) h += static_cast<char>((length >> shift) & 0xFF);
  } else {
    h += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) h += static_cast<char>((length >> shift) & 0xFF);
  }
  return h;
}

std::string server_frame(std::uint8_t first_byte, std::string_view payload) {
  return server_frame_header(first_byte, payload.size()) + std::string(payload);
}

// Each entry pairs a broken frame with the close code RFC 6455 gives for it. In the first, 0xC3
// opens a two-byte UTF-8 sequence that 0x28 cannot continue; 0x83 is a final frame with the
// reserved opcode 3; the last announces more data than a receiver with a smaller bound may take.
std::vector<BadFrame> bad_frames() {
  return {
      {"TextWithInvalidUtf8", server_frame(0x81, "{\"action\": \"ping\", \"id\": \"\xC3\x28\"}"), 1007},
      {"ReservedOpcode", server_frame(0x83, "x"), 1002},
      // The header alone: the bound is judged before any of the payload is read.
      {"HeaderAnnouncing300MB", server_frame_header(0x82, std::uint64_t{300} * 1024 * 1024), 1009},
  };
}

// Looks a parameter up in a request target such as "/ws?token=a%20b" and returns its decoded
// value, here "a b". The answer is nullopt when the target does not parse or lacks the name; of
// duplicates the first counts.
std::optional<std::string> query_param(const std::string& target, const std::string& name) {
  auto parsed = boost::urls::parse_origin_form(target);
  if (!parsed) return std::nullopt;
  auto params = parsed->params();
  auto it = params.find(name);
  if (it == params.end()) return std::nullopt;
  return std::string((*it).value);
}

namespace {

// Shared by the counting layer, which adds to it on the loop's thread, and the session, which
// reports it; atomic so that other threads can read it too.
struct WireCounts {
  std::atomic<std::uint64_t> read{0};
  std::atomic<std::uint64_t> written{0};
};

// The layer under the WebSocket stream (or under TLS) that counts what passes over the wire.
template <class Next>
class Counted {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;
  using lowest_layer_type = typename Next::socket_type;  // what TLS above asks for

  Counted(std::shared_ptr<WireCounts> counts, Next next) : counts_(std::move(counts)), next_(std::move(next)) {}

  Next& next_layer() { return next_; }
  const Next& next_layer() const { return next_; }
  executor_type get_executor() noexcept { return next_.get_executor(); }
  // TLS above reaches the socket through this, whereas Beast's get_lowest_layer descends through
  // next_layer() and stops at the tcp_stream.
  lowest_layer_type& lowest_layer() noexcept { return next_.socket(); }
  const lowest_layer_type& lowest_layer() const noexcept { return next_.socket(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return tasio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        [this, buffers, started = false](auto& self, boost::system::error_code ec = {}, std::size_t n = 0) mutable {
          // The composed operation enters this lambda twice: first without a result, to start the
          // real read with itself as the handler, then with the outcome.
          if (!started) {
            started = true;
            next_.async_read_some(buffers, std::move(self));
            return;
          }
          // Added before the error is passed on, so bytes moved by an operation that then failed
          // count as well.
          counts_->read += n;
          self.complete(ec, n);
        },
        token, next_);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return tasio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        [this, buffers, started = false](auto& self, boost::system::error_code ec = {}, std::size_t n = 0) mutable {
          if (!started) {
            started = true;
            // The lambda holds its own copy of the buffer sequence; the memory behind it stays the
            // caller's and must last until completion.
            next_.async_write_some(buffers, std::move(self));
            return;
          }
          counts_->written += n;
          self.complete(ec, n);
        },
        token, next_);
  }

 private:
  std::shared_ptr<WireCounts> counts_;
  Next next_;
};

template <class Next>
void teardown(tbeast::role_type role, Counted<Next>& stream, boost::system::error_code& ec) {
  using twebsocket::teardown;
  // Beast chooses how to shut a stream down by overload and has none for Counted, so this pair
  // passes the work to the TCP stream beneath.
  teardown(role, stream.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(tbeast::role_type role, Counted<Next>& stream, Handler&& handler) {
  using twebsocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

using CountedTcp = Counted<tbeast::tcp_stream>;

template <typename Ws>
class Session final : public ServerSession {
 public:
  template <typename... Args>
  Session(std::string target, std::shared_ptr<WireCounts> counts, Args&&... args)
      : target_(std::move(target)), counts_(std::move(counts)), ws_(std::forward<Args>(args)...) {
    // Beast calls this only while a read is in progress, so the two counters stand still unless
    // the handler is in receive(). Beast answers pings by itself.
    ws_.control_callback([this](twebsocket::frame_type kind, tbeast::string_view) {
      if (kind == twebsocket::frame_type::pong) ++pongs_;
      if (kind == twebsocket::frame_type::ping) ++pings_;
    });
  }
  void set_compressed(bool on) { compressed_ = on; }
  Ws& ws() { return ws_; }
  const std::string& target() const override { return target_; }
  // `text` is taken by value so that it lives in the coroutine until the write ends. False means
  // that the write failed.
  tasio::awaitable<bool> send(std::string text) override {
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(tasio::buffer(text), tasio::as_tuple(tasio::use_awaitable));
    co_return !ec;
  }
  tasio::awaitable<std::optional<std::string>> receive() override {
    tbeast::flat_buffer buffer;
    auto [ec, n] = co_await ws_.async_read(buffer, tasio::as_tuple(tasio::use_awaitable));
    if (ec) {
      // The code counts even when the teardown after it fails.
      if (ws_.reason().code != twebsocket::close_code::none) close_code_ = ws_.reason().code;
      co_return std::nullopt;
    }
    co_return tbeast::buffers_to_string(buffer.data());
  }
  // Sends the close frame and waits for the peer's. A failure is ignored, and close_code_ is left
  // alone: receive() is what records the peer's code.
  tasio::awaitable<void> close(std::uint16_t code, std::string reason) override {
    twebsocket::close_reason cr(static_cast<twebsocket::close_code>(code), reason);
    co_await ws_.async_close(cr, tasio::as_tuple(tasio::use_awaitable));
  }
  // True once the ping is written; its pong shows up later in pongs(), during a receive().
  tasio::awaitable<bool> ping() override {
    auto [ec] = co_await ws_.async_ping({}, tasio::as_tuple(tasio::use_awaitable));
    co_return !ec;
  }
  tasio::awaitable<bool> send_raw(std::string bytes) override {
    // Writes beneath the WebSocket layer, so the bytes go out as they are, without a frame around
    // them, though still encrypted under TLS. No other write may be under way at the same time.
    auto [ec, n] = co_await tasio::async_write(ws_.next_layer(), tasio::buffer(bytes),
                                               tasio::as_tuple(tasio::use_awaitable));
    co_return !ec;
  }
  // Closes the TCP connection with neither a close frame nor a TLS shutdown, as a lost connection
  // looks to the client.
  void drop() override { tbeast::get_lowest_layer(ws_).close(); }
  int close_code() const override { return close_code_; }
  int pongs() const override { return pongs_; }
  int pings() const override { return pings_; }
  bool compressed() const override { return compressed_; }
  std::uint64_t bytes_read() const override { return counts_->read; }
  std::uint64_t bytes_written() const override { return counts_->written; }

 private:
  std::string target_;
  std::shared_ptr<WireCounts> counts_;
  Ws ws_;
  bool compressed_ = false;
  // Stays -1 until receive() fails after a close frame that carried a code.
  int close_code_ = -1;
  std::atomic<int> pongs_{0};
  std::atomic<int> pings_{0};
};

}  // namespace

class TestServer::Impl {
 public:
  Impl(Handler handler, Options options)
      : handler_(std::move(handler)), options_(std::move(options)), acceptor_(loop_) {
    tasio::ip::tcp::endpoint ep(tasio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(tasio::socket_base::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    // Port 0 was bound, so the real number is read back here. The socket already listens, so a
    // client may connect as soon as the constructor returns.
    port_ = acceptor_.local_endpoint().port();
    if (options_.tls) {
      tls_ = std::make_unique<tasio::ssl::context>(tasio::ssl::context::tls_server);
      tls_->use_certificate_chain(tasio::buffer(options_.tls->cert_pem));
      tls_->use_private_key(tasio::buffer(options_.tls->key_pem), tasio::ssl::context::pem);
    }
    // Queued before the thread starts: run() would return at once if it found no work.
    tasio::co_spawn(loop_, accept_loop(), tasio::detached);
    thread_ = std::thread([this] { loop_.run(); });
  }

  ~Impl() {
    // Handlers are not waited for. Coroutines still suspended are destroyed with loop_, after the
    // thread has been joined.
    loop_.stop();
    thread_.join();
  }

  // Declared before loop_ and so destroyed after it: suspended sessions may still refer to the
  // handler and the options.
  Handler handler_;
  Options options_;
  std::unique_ptr<tasio::ssl::context> tls_;  // outlives the sessions that the loop drops
  tasio::io_context loop_;                    // before the objects that live on it
  tasio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<int> sessions_{0};
  mutable std::mutex mutex_;
  // Guarded by mutex_: the loop's thread appends while a test may be reading.
  std::vector<std::string> targets_;
  std::thread thread_;

 private:
  tasio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(tasio::as_tuple(tasio::use_awaitable));
      // Closing the acceptor, as stop_listening() does, completes the pending accept with an error
      // and ends the loop here.
      if (ec) co_return;
      ++accepted_;
      // A coroutine per connection, so a slow or silent client does not hold up the next accept.
      tasio::co_spawn(loop_, serve(std::move(socket)), tasio::detached);
    }
  }

  template <typename Stream>
  tasio::awaitable<std::optional<tbeast::http::request<tbeast::http::string_body>>> read_upgrade(Stream& stream) {
    tbeast::flat_buffer buffer;
    tbeast::http::request<tbeast::http::string_body> req;
    auto [ec, n] = co_await tbeast::http::async_read(stream, buffer, req, tasio::as_tuple(tasio::use_awaitable));
    if (ec) co_return std::nullopt;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Recorded before the refusal below, so targets() lists refused attempts too.
      targets_.emplace_back(req.target());
    }
    if (options_.reject_status != 0) {
      tbeast::http::response<tbeast::http::string_body> res(static_cast<tbeast::http::status>(options_.reject_status),
                                                            req.version());
      res.body() = "refused";
      res.prepare_payload();
      co_await tbeast::http::async_write(stream, res, tasio::as_tuple(tasio::use_awaitable));
      co_return std::nullopt;
    }
    co_return req;
  }

  template <typename Ws, typename Stream>
  tasio::awaitable<void> serve_websocket(Stream&& stream, std::shared_ptr<WireCounts> counts) {
    auto req = co_await read_upgrade(stream);
    if (!req) co_return;
    // The request was read first, so its target is known here and async_accept below finishes the
    // handshake from it instead of reading again.
    Session<Ws> session(std::string(req->target()), std::move(counts), std::forward<Stream>(stream));
    // The connector's replies can be far larger than the library's default bound.
    session.ws().read_message_max(std::size_t{1} << 30);
    if (options_.deflate) {
      twebsocket::permessage_deflate pmd;
      // Compression comes into use only if the client offers it as well.
      pmd.server_enable = true;
      session.ws().set_option(pmd);
    }
    // Seen in the response: whether the offer was taken up.
    session.ws().set_option(twebsocket::stream_base::decorator([&session](twebsocket::response_type& res) {
      for (const auto& extension : tbeast::http::ext_list(res[tbeast::http::field::sec_websocket_extensions])) {
        if (tbeast::iequals(extension.first, "permessage-deflate")) session.set_compressed(true);
      }
    }));
    auto [ec] = co_await session.ws().async_accept(*req, tasio::as_tuple(tasio::use_awaitable));
    if (ec) co_return;
    // Counts completed upgrades, while accepted_ counts TCP connections: a refused upgrade or a
    // failed TLS handshake raises only the latter.
    ++sessions_;
    // The session lives in this coroutine. When the handler returns, the connection goes with it,
    // without a close frame unless the handler called close().
    co_await handler_(session);
  }

  tasio::awaitable<void> serve(tasio::ip::tcp::socket socket) {
    if (options_.never_answer) {
      // The socket stays open in this coroutine while nothing is read or sent, so the client waits
      // on a connection that never replies.
      tasio::steady_timer hold(loop_, std::chrono::minutes(10));
      co_await hold.async_wait(tasio::as_tuple(tasio::use_awaitable));
      co_return;
    }
    auto counts = std::make_shared<WireCounts>();
    CountedTcp tcp(counts, tbeast::tcp_stream(std::move(socket)));
    if (!options_.tls) {
      co_await serve_websocket<twebsocket::stream<CountedTcp>>(std::move(tcp), counts);
      co_return;
    }
    // TLS lies above the counting layer, so the counts include the handshake and the encrypted
    // records, not the plain text.
    tbeast::ssl_stream<CountedTcp> tls(std::move(tcp), *tls_);
    auto [ec] = co_await tls.async_handshake(tasio::ssl::stream_base::server, tasio::as_tuple(tasio::use_awaitable));
    if (ec) co_return;
    co_await serve_websocket<twebsocket::stream<tbeast::ssl_stream<CountedTcp>>>(std::move(tls), counts);
  }
};

TestServer::TestServer(Handler handler, Options options)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(options))) {}

TestServer::~TestServer() = default;

unsigned short TestServer::port() const { return impl_->port_; }

std::string TestServer::url(const std::string& path) const {
  return std::string(impl_->options_.tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(impl_->port_) + path;
}

int TestServer::accepted() const { return impl_->accepted_; }

int TestServer::sessions() const { return impl_->sessions_; }

std::vector<std::string> TestServer::targets() const {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  return impl_->targets_;
}

void TestServer::stop_listening() {
  // The acceptor belongs to the loop's thread, so it is closed there. The call returns without
  // waiting for that, and sessions already open go on.
  tasio::post(impl_->loop_, [impl = impl_.get()] {
    boost::system::error_code ec;
    impl->acceptor_.close(ec);
  });
}

unsigned short closed_port() {
  tasio::io_context io;
  // The system picks a free port and the acceptor lets it go on return, so connections to it are
  // refused until some program takes it.
  tasio::ip::tcp::acceptor a(io, tasio::ip::tcp::endpoint(tasio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

}  // namespace lmc::test
