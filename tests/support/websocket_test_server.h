#pragma once
// A real WebSocket server on 127.0.0.1 (plain or TLS, on a free port) that plays the cloud
// service in tests, and TLS material made at test time. The server is compiled once in the
// support library; a test only sees the session interface its handler drives.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace lmc::test {

// Polls until `done` holds or `limit` passes; answers the last value of `done`.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));

// ---- TLS material -----------------------------------------------------------------------

struct TestPki {
  std::string ca_pem;
  std::string cert_pem;  // server certificate, signed by the CA
  std::string key_pem;   // server key
};

// A fresh CA and a server certificate it signed for `san` ("DNS:localhost,IP:127.0.0.1").
TestPki make_test_pki(const std::string& san = "DNS:localhost,IP:127.0.0.1");

// ---- Server -----------------------------------------------------------------------------

// One accepted connector connection, driven from the server's loop.
class ServerSession {
 public:
  virtual ~ServerSession() = default;
  // The request target of the opening handshake (path and query).
  virtual const std::string& target() const = 0;
  virtual boost::asio::awaitable<bool> send(std::string text) = 0;
  // The next message; nullopt once the connection has ended (close_code() then tells the code
  // of the connector's close frame, or -1 when none came).
  virtual boost::asio::awaitable<std::optional<std::string>> receive() = 0;
  virtual boost::asio::awaitable<void> close(std::uint16_t code, std::string reason = {}) = 0;
  virtual boost::asio::awaitable<bool> ping() = 0;
  // Writes `bytes` as they are onto the connection, beneath the WebSocket layer: frames that no
  // WebSocket library would write (server_frame). Not while a send or a close is under way.
  virtual boost::asio::awaitable<bool> send_raw(std::string bytes) = 0;
  // Ends the TCP connection without a closing handshake.
  virtual void drop() = 0;
  virtual int close_code() const = 0;
  virtual int pongs() const = 0;
  virtual int pings() const = 0;  // seen while reading
  // The opening handshake negotiated per-message compression.
  virtual bool compressed() const = 0;
  // The bytes read from and written to the connection beneath the WebSocket layer (and beneath
  // TLS): what went over the wire.
  virtual std::uint64_t bytes_read() const = 0;
  virtual std::uint64_t bytes_written() const = 0;

  boost::asio::awaitable<void> sleep(std::chrono::milliseconds d);
};

// What one session heard from the connector, in order, until the connection ended; read by
// the test's thread while the server's loop listens.
class HeardUntilClosed {
 public:
  boost::asio::awaitable<void> listen(ServerSession& s);
  std::vector<std::string> messages() const;
  bool ended() const { return ended_; }
  // The code of the connector's close frame; -1 when none came. Set once ended().
  int close_code() const { return close_code_; }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
  std::atomic<int> close_code_{-1};
  std::atomic<bool> ended_{false};
};

// ---- Forged frames ------------------------------------------------------------------------

// A server frame (unmasked) as it goes on the wire: `first_byte` holds FIN, RSV and the
// opcode; the header announces `length`, whatever follows it.
std::string server_frame_header(std::uint8_t first_byte, std::uint64_t length);
std::string server_frame(std::uint8_t first_byte, std::string_view payload);

// A frame from the service that breaks the protocol, and the close code the connector owes it.
struct BadFrame {
  std::string name;
  std::string bytes;
  int close_code;
};
inline void PrintTo(const BadFrame& f, std::ostream* os) { *os << f.name; }
// Invalid UTF-8 in a text frame (1007), a reserved opcode (1002), a header announcing more than
// the connector's default message bound (1009).
std::vector<BadFrame> bad_frames();

// The query member `name` of a request target, percent-decoded; nullopt when absent.
std::optional<std::string> query_param(const std::string& target, const std::string& name);

struct TestServerOptions {
  std::optional<TestPki> tls;  // serve wss with this certificate
  int reject_status = 0;       // answer the opening handshake with this HTTP status
  bool never_answer = false;   // accept TCP, then say nothing
  // Accept the connector's offer of per-message compression, and compress every message sent.
  bool deflate = false;

  static TestServerOptions secure(TestPki pki) {
    TestServerOptions o;
    o.tls = std::move(pki);
    return o;
  }
  static TestServerOptions rejecting(int status) {
    TestServerOptions o;
    o.reject_status = status;
    return o;
  }
  static TestServerOptions silent() {
    TestServerOptions o;
    o.never_answer = true;
    return o;
  }
  static TestServerOptions compressing() {
    TestServerOptions o;
    o.deflate = true;
    return o;
  }
};

// Serves on a loop thread of its own from construction to destruction; each session runs
// `handler` on that loop.
class TestServer {
 public:
  using Handler = std::function<boost::asio::awaitable<void>(ServerSession&)>;
  using Options = TestServerOptions;

  explicit TestServer(Handler handler, Options options = Options());
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  unsigned short port() const;
  std::string url(const std::string& path = "/ws/connector") const;
  int accepted() const;
  // Handshakes completed (handler started).
  int sessions() const;
  std::vector<std::string> targets() const;
  void stop_listening();

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A port on 127.0.0.1 where nothing listens (bound once, then released).
unsigned short closed_port();

}  // namespace lmc::test
