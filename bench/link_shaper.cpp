/*
 * Relays loopback TCP connections to a target port, pacing each direction with a token bucket and
 * then holding data back for the link's delay. All coroutines run on the one thread the
 * constructor starts, so queues, buckets and timers need no lock; the link's settings and the byte
 * counters are atomic because callers reach them from other threads. For each accepted connection,
 * accept_loop dials the target and starts a reader and a writer per direction, which meet at a
 * queue of chunks stamped with release times. calibrate_shaper times such a relay from outside
 * with blocking sockets.
 */
#include "link_shaper.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace lmc::bench {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// Errors come back as the first element of a tuple instead of being thrown, so a cancelled timer
// simply resumes its waiter.
constexpr auto kNoError = asio::as_tuple(asio::use_awaitable);

tcp::endpoint loopback(unsigned short port) { return {asio::ip::make_address("127.0.0.1"), port}; }

struct Link {
  std::atomic<double> bytes_per_second{0};
  std::atomic<std::int64_t> one_way_ns{0};
};

// One direction of one relayed connection: what has passed the bucket waits here for its
// release time, in order.
struct Direction {
  struct Chunk {
    std::vector<char> data;  // empty: the sender has finished
    Clock::time_point release;
  };
  explicit Direction(const asio::any_io_executor& ex) : wake(ex), delay(ex), pace(ex) {}
  std::deque<Chunk> queue;
  asio::steady_timer wake;   // the writer waits on it while the queue is empty
  asio::steady_timer delay;  // until the front chunk's release time
  asio::steady_timer pace;   // until the bucket has enough
  // Starts full. The bucket belongs to one direction of one connection, so two connections at once
  // each get the whole set rate.
  double tokens = LinkShaper::kBucketBytes;
  Clock::time_point filled = Clock::now();
};

struct Connection {
  Connection(tcp::socket in, tcp::socket out)
      : near(std::move(in)), far(std::move(out)), up(near.get_executor()), down(near.get_executor()) {}
  // Declared before up and down, whose timers are built from this socket's executor.
  tcp::socket near;  // the side that connected to the shaper
  tcp::socket far;   // the target
  Direction up;
  Direction down;
  // Closing the sockets makes pending reads and writes fail; cancelling wake frees a writer that
  // waits on an empty queue, which then sees its socket closed. Delay and pace simply run out, and
  // a second call does no harm.
  void close() {
    boost::system::error_code ec;
    near.close(ec);
    far.close(ec);
    up.wake.cancel();
    down.wake.cancel();
  }
};

// Waits until the bucket holds n bytes, then takes them.
asio::awaitable<void> take(Direction& d, const Link& link, std::size_t n) {
  for (;;) {
    // Read again on each turn, so a changed rate counts from the next wake-up.
    const double rate = link.bytes_per_second.load();
    const auto now = Clock::now();
    if (rate <= 0) co_return;
    // The cap limits the credit of a long pause to one bucket. At 100 Mbit/s (12,500,000 bytes/s)
    // a full bucket passes four 8 KiB chunks at once, and a fifth right behind them waits about
    // 0.66 ms.
    d.tokens = std::min<double>(LinkShaper::kBucketBytes,
                                d.tokens + std::chrono::duration<double>(now - d.filled).count() * rate);
    d.filled = now;
    // Reachable only while n is no more than kBucketBytes; a larger n would loop forever.
    if (d.tokens >= static_cast<double>(n)) {
      d.tokens -= static_cast<double>(n);
      co_return;
    }
    d.pace.expires_after(std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>((static_cast<double>(n) - d.tokens) / rate)));
    co_await d.pace.async_wait(kNoError);
  }
}

// Both sides hold the connection (the unnamed first parameter) until they are done.
asio::awaitable<void> read_side(std::shared_ptr<Connection>, tcp::socket& from, Direction& d, const Link& link,
                                std::atomic<std::uint64_t>& counted) {
  for (;;) {
    std::vector<char> buf(LinkShaper::kChunkBytes);
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), kNoError);
    if (ec) {
      // The end goes through the queue too, so the writer sends what was read earlier before it
      // shuts down.
      d.queue.push_back({{}, Clock::now()});
      d.wake.cancel();
      co_return;
    }
    buf.resize(n);
    // Nothing more is read during this wait, so the sender is slowed by TCP's own flow control.
    co_await take(d, link, n);
    counted += n;
    d.queue.push_back({std::move(buf), Clock::now() + std::chrono::nanoseconds(link.one_way_ns.load())});
    // Does nothing if the writer is busy; it looks at the queue again before it next waits.
    d.wake.cancel();
  }
}

asio::awaitable<void> write_side(std::shared_ptr<Connection> c, tcp::socket& to, Direction& d) {
  for (;;) {
    while (d.queue.empty()) {
      if (!to.is_open()) co_return;
      // A timer that never expires serves as a condition variable: read_side and close() wake it
      // by cancelling.
      d.wake.expires_at(Clock::time_point::max());
      co_await d.wake.async_wait(kNoError);
    }
    Direction::Chunk chunk = std::move(d.queue.front());
    d.queue.pop_front();
    if (chunk.data.empty()) {
      // Half-close, as the sender did; the other direction goes on.
      boost::system::error_code ec;
      to.shutdown(tcp::socket::shutdown_send, ec);
      co_return;
    }
    if (chunk.release > Clock::now()) {
      d.delay.expires_at(chunk.release);
      co_await d.delay.async_wait(kNoError);
    }
    auto [ec, n] = co_await asio::async_write(to, asio::buffer(chunk.data), kNoError);
    if (ec) {
      // Ends both directions, since the other one could otherwise go on waiting on a live socket.
      c->close();
      co_return;
    }
  }
}

}  // namespace

struct LinkShaper::Impl {
  // First, so that it outlives the acceptor built on it.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  unsigned short target = 0;
  Link link;
  std::atomic<std::uint64_t> to_target{0};
  std::atomic<std::uint64_t> from_target{0};
  std::thread thread;

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, in] = co_await acceptor.async_accept(kNoError);
      if (ec) co_return;
      tcp::socket out(io);
      auto [cec] = co_await out.async_connect(loopback(target), kNoError);
      if (cec) continue;  // the near side sees its connection closed
      in.set_option(tcp::no_delay(true));
      out.set_option(tcp::no_delay(true));
      auto c = std::make_shared<Connection>(std::move(in), std::move(out));
      // Each of the four coroutines holds c, so the sockets and queues last until the final one
      // ends.
      asio::co_spawn(io, read_side(c, c->near, c->up, link, to_target), asio::detached);
      asio::co_spawn(io, write_side(c, c->far, c->up), asio::detached);
      asio::co_spawn(io, read_side(c, c->far, c->down, link, from_target), asio::detached);
      asio::co_spawn(io, write_side(c, c->near, c->down), asio::detached);
    }
  }
};

LinkShaper::LinkShaper(unsigned short target_port, double bandwidth_bits_per_second,
                       std::chrono::microseconds round_trip, unsigned short listen_port)
    : impl_(std::make_unique<Impl>()) {
  impl_->target = target_port;
  set_link(bandwidth_bits_per_second, round_trip);
  impl_->acceptor.open(tcp::v4());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(loopback(listen_port));
  impl_->acceptor.listen();
  // Spawned before the thread starts: the pending accept is the work that keeps run() from
  // returning at once.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

LinkShaper::~LinkShaper() {
  // Drops whatever is still queued. The join must come before impl_ is destroyed, as the thread is
  // running inside its io_context.
  impl_->io.stop();
  impl_->thread.join();
}

unsigned short LinkShaper::port() const { return impl_->acceptor.local_endpoint().port(); }

void LinkShaper::set_link(double bandwidth_bits_per_second, std::chrono::microseconds round_trip) {
  // Bits to bytes, and the round trip halved for each way: 20 Mbit/s and 20 ms become 2,500,000
  // bytes/s and 10,000,000 ns. A bandwidth of 0 stays 0, which take() lets through unpaced.
  impl_->link.bytes_per_second = bandwidth_bits_per_second / 8;
  impl_->link.one_way_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(round_trip).count() / 2;
}

std::uint64_t LinkShaper::bytes_to_target() const { return impl_->to_target.load(); }
std::uint64_t LinkShaper::bytes_from_target() const { return impl_->from_target.load(); }

ShaperCalibration calibrate_shaper(double bits_per_second, std::chrono::microseconds round_trip, std::size_t bytes) {
  ShaperCalibration c;
  c.bits_per_second = bits_per_second;
  c.bytes = static_cast<double>(bytes);
  c.round_trip_seconds = std::chrono::duration<double>(round_trip).count();
  // 2,500,000 bytes at 20 Mbit/s and 20 ms: 1 s + 0.01 s = 1.01 s. The rate is a divisor here, so
  // it must be above 0.
  c.expected_seconds = c.bytes * 8 / bits_per_second + c.round_trip_seconds / 2;

  asio::io_context io;
  tcp::acceptor sink(io, loopback(0));
  LinkShaper shaper(sink.local_endpoint().port(), bits_per_second, round_trip);
  tcp::socket sender(io);
  sender.connect(loopback(shaper.port()));
  sender.set_option(tcp::no_delay(true));
  tcp::socket receiver = sink.accept();

  // The echo first: one byte there and back.
  char byte = 'x';
  auto start = Clock::now();
  asio::write(sender, asio::buffer(&byte, 1));
  asio::read(receiver, asio::buffer(&byte, 1));
  asio::write(receiver, asio::buffer(&byte, 1));
  asio::read(sender, asio::buffer(&byte, 1));
  c.echo_seconds = std::chrono::duration<double>(Clock::now() - start).count();

  // Then the transfer, read at the far end as fast as it arrives.
  std::thread reader([&] {
    std::vector<char> buf(64 * 1024);
    std::size_t got = 0;
    boost::system::error_code ec;
    while (got < bytes && !ec) got += receiver.read_some(asio::buffer(buf), ec);
  });
  const std::vector<char> data(bytes, 'd');
  // Taken after the data is built, so that filling the buffer is not timed.
  start = Clock::now();
  asio::write(sender, asio::buffer(data));
  // The write returns once the last bytes are in the kernel's buffer; only the reader's end marks
  // their arrival.
  reader.join();
  c.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return c;
}

std::string describe(const ShaperCalibration& c) {
  char line[256];
  // The ratio is measured over expected time, so above 1 means slower than the formula.
  std::snprintf(line, sizeof line,
                "link shaper at %g Mbit/s, %g ms: %.1f MB in %.3f s, expected %.3f s (%.3fx); "
                "one-byte echo %.1f ms",
                c.bits_per_second / 1e6, c.round_trip_seconds * 1000, c.bytes / 1e6, c.seconds, c.expected_seconds,
                c.seconds / c.expected_seconds, c.echo_seconds * 1000);
  return line;
}

}  // namespace lmc::bench
