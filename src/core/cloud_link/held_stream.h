#pragma once
// The layer under the WebSocket stream that applies a FrameHold to what the service sends.
//
// Until `start_holding` (the end of the opening handshake) reads go straight to the layer
// below, but never past the end of the response's header: frames the service sends right after
// it wait for the hold instead of slipping into the WebSocket layer's buffer. From then on one reader of its own keeps a read pending on the layer below at all times, so
// pings and pongs are seen whatever waits, and sorts what comes into the hold; the WebSocket
// layer reads what the hold lets through. The reader stops when the hold keeps its bound, and
// for the teardown, which then runs on the layer below alone.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

#include "cloud_link/frame_hold.h"

namespace lmc {

template <class Next>
class HeldStream {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;

  template <class... Args>
  explicit HeldStream(Args&&... args)
      : next_(std::forward<Args>(args)...),
        ready_signal_(next_.get_executor(), boost::asio::steady_timer::time_point::max()),
        room_signal_(next_.get_executor(), boost::asio::steady_timer::time_point::max()),
        stopped_signal_(next_.get_executor(), boost::asio::steady_timer::time_point::max()),
        ending_bound_(next_.get_executor()) {}

  Next& next_layer() { return next_; }
  const Next& next_layer() const { return next_; }
  executor_type get_executor() noexcept { return next_.get_executor(); }

  // From the end of the opening handshake on. `buffer_bound`: the most kept before reading
  // stops; `ending_wait`: how long a frame that ends the connection may wait; `owner` is kept
  // alive by the reader (it owns this stream) and looked up by the wait's timer. `compressed`:
  // the handshake negotiated per-message compression.
  void start_holding(std::uint64_t max_frame_bytes, std::size_t buffer_bound, std::chrono::milliseconds ending_wait,
                     std::shared_ptr<void> owner, bool compressed = false) {
    hold_.emplace(max_frame_bytes, compressed);
    hold_->take(early_.data(), early_.size());
    early_.clear();
    buffer_bound_ = buffer_bound;
    ending_wait_ = ending_wait;
    owner_ = owner;
    boost::asio::co_spawn(next_.get_executor(), pump(std::move(owner)), boost::asio::detached);
  }

  void allow_next_message() {
    if (!hold_) return;
    hold_->allow_next_message();
    changed();
  }
  void open() {
    if (!hold_) return;
    hold_->open();
    ending_bound_.cancel();
    changed();
  }

  std::uint64_t messages_passed() const { return hold_ ? hold_->messages_passed() : 0; }

  // Whether reading has stopped at the bound, and how often it has: pongs behind the bound
  // cannot be seen meanwhile.
  bool paused() const { return paused_; }
  std::uint64_t pauses() const { return pauses_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    using Signature = void(boost::system::error_code, std::size_t);
    if (!hold_) {
      return boost::asio::async_compose<Token, Signature>(HandshakeReadOp<MutableBuffers>{*this, buffers}, token,
                                                          next_);
    }
    return boost::asio::async_compose<Token, Signature>(ReadOp<MutableBuffers>{*this, buffers}, token, next_);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

  // Stops the reader and waits for it, then tears down the layer below.
  template <class Token>
  auto async_teardown_below(boost::beast::role_type role, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code)>(TeardownOp{*this, role}, token,
                                                                               next_);
  }

 private:
  // Reads of the opening handshake: straight into the caller's buffers, and what came after the
  // response's header is taken back and kept.
  template <class MutableBuffers>
  struct HandshakeReadOp {
    HeldStream& s;
    MutableBuffers buffers;
    bool reading = false;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      if (!reading) {
        reading = true;
        if (s.early_.empty()) {
          s.next_.async_read_some(buffers, std::move(self));
          return;
        }
        boost::asio::post(s.next_.get_executor(), std::move(self));
        return;
      }
      if (!s.early_.empty()) {
        const std::size_t copied = boost::asio::buffer_copy(buffers, boost::asio::buffer(s.early_));
        s.early_.erase(s.early_.begin(), s.early_.begin() + static_cast<std::ptrdiff_t>(copied));
        return self.complete({}, copied);
      }
      if (s.header_ended_) return self.complete(ec, n);  // a body after the header: all of it
      // The bytes past the header's end are copied out and not handed over.
      std::size_t at = 0;
      std::size_t keep = n;
      for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers) && at < n;
           ++it) {
        const boost::asio::mutable_buffer b = *it;
        const char* bytes = static_cast<const char*>(b.data());
        const std::size_t here = std::min(b.size(), n - at);
        for (std::size_t i = 0; i < here; ++i) {
          if (keep < n) {
            s.early_.push_back(bytes[i]);
          } else if (s.header_end_.step(bytes[i])) {
            s.header_ended_ = true;
            keep = at + i + 1;
          }
        }
        at += here;
      }
      self.complete(ec, keep);
    }
  };

  template <class MutableBuffers>
  struct ReadOp {
    HeldStream& s;
    MutableBuffers buffers;
    bool resumed = false;

    template <class Self>
    void operator()(Self& self, boost::system::error_code = {}) {
      const bool has_room = boost::asio::buffer_size(buffers) > 0;
      if (s.hold_->ready_bytes() > 0 || s.read_error_ || !has_room) {
        // Never completes inside the call that began it.
        if (!resumed) {
          resumed = true;
          boost::asio::post(s.next_.get_executor(), std::move(self));
          return;
        }
        std::size_t n = 0;
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
             ++it) {
          boost::asio::mutable_buffer b = *it;
          const std::size_t got = s.hold_->read(static_cast<char*>(b.data()), b.size());
          n += got;
          if (got < b.size()) break;
        }
        s.room_signal_.cancel();
        if (n > 0 || !has_room) return self.complete({}, n);
        // What was read first goes first; the end of the stream comes after it.
        return self.complete(s.read_error_, 0);
      }
      resumed = true;
      s.ready_signal_.expires_at(boost::asio::steady_timer::time_point::max());
      s.ready_signal_.async_wait(std::move(self));
    }
  };

  struct TeardownOp {
    HeldStream& s;
    boost::beast::role_type role;
    int step = 0;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}) {
      switch (step) {
        case 0:
          step = 1;
          if (s.hold_ && !s.pump_done_) {
            s.stopping_ = true;
            s.stopped_signal_.expires_at(boost::asio::steady_timer::time_point::max());
            s.stopped_signal_.async_wait(std::move(self));
            s.pump_cancel_.emit(boost::asio::cancellation_type::terminal);
            s.room_signal_.cancel();
            return;
          }
          boost::asio::post(s.next_.get_executor(), std::move(self));
          return;
        case 1: {
          step = 2;
          using boost::beast::websocket::async_teardown;
          async_teardown(role, s.next_, std::move(self));
          return;
        }
        default:
          self.complete(ec);
      }
    }
  };

  boost::asio::awaitable<void> pump(std::shared_ptr<void> /*owner*/) {
    std::vector<char> chunk(kChunkBytes);
    const auto tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
    while (!stopping_) {
      // Reads no further ahead of the WebSocket layer than a few chunks: a large message then
      // passes through a small buffer instead of piling up in one that grows.
      if (hold_->buffered_bytes() >= buffer_bound_ || hold_->ready_bytes() >= kReadAheadBytes) {
        paused_ = true;
        ++pauses_;
        room_signal_.expires_at(boost::asio::steady_timer::time_point::max());
        co_await room_signal_.async_wait(tuple);
        paused_ = false;
        continue;
      }
      // The rest of a frame that goes to the reader anyway is read where the reader takes it
      // from; the rest is read here and sorted.
      const std::size_t direct = std::min(hold_->direct_room(), kChunkBytes);
      const auto into = direct > 0 ? boost::asio::buffer(hold_->direct(direct), direct) : boost::asio::buffer(chunk);
      auto [ec, n] = co_await next_.async_read_some(into, boost::asio::bind_cancellation_slot(pump_cancel_.slot(), tuple));
      if (direct > 0) {
        hold_->took_direct(n);
      } else if (n > 0) {
        hold_->take(chunk.data(), n);
        if (hold_->holds_ending_frame()) bound_ending_wait();
      }
      if (ec) {
        read_error_ = ec;
        break;
      }
      changed();
    }
    pump_done_ = true;
    ending_bound_.cancel();
    stopped_signal_.cancel();
    changed();
  }

  void bound_ending_wait() {
    if (ending_bound_armed_) return;
    ending_bound_armed_ = true;
    ending_bound_.expires_after(ending_wait_);
    ending_bound_.async_wait([this, owner = std::weak_ptr<void>(owner_)](boost::system::error_code ec) {
      if (ec || !owner.lock()) return;
      open();
    });
  }

  // Wakes the WebSocket layer's read and the reader waiting for room.
  void changed() {
    ready_signal_.cancel();
    room_signal_.cancel();
  }

  static constexpr std::size_t kChunkBytes = 256 * 1024;
  static constexpr std::size_t kReadAheadBytes = 4 * kChunkBytes;

  // Finds the blank line that ends the response's header.
  struct HeaderEnd {
    int matched = 0;
    bool step(char c) {
      static constexpr char kEnd[] = "\r\n\r\n";
      matched = c == kEnd[matched] ? matched + 1 : (c == '\r' ? 1 : 0);
      return matched == 4;
    }
  };

  Next next_;
  HeaderEnd header_end_;
  bool header_ended_ = false;
  std::vector<char> early_;  // read past the header's end before the hold began
  std::optional<FrameHold> hold_;
  std::size_t buffer_bound_ = 0;
  std::chrono::milliseconds ending_wait_{0};
  std::weak_ptr<void> owner_;
  boost::system::error_code read_error_;
  boost::asio::cancellation_signal pump_cancel_;
  boost::asio::steady_timer ready_signal_;
  boost::asio::steady_timer room_signal_;
  boost::asio::steady_timer stopped_signal_;
  boost::asio::steady_timer ending_bound_;
  bool ending_bound_armed_ = false;
  bool stopping_ = false;
  bool pump_done_ = false;
  bool paused_ = false;
  std::uint64_t pauses_ = 0;
};

// Found by the WebSocket stream when it tears the connection down.
template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, HeldStream<Next>& stream, Handler&& handler) {
  stream.async_teardown_below(role, std::forward<Handler>(handler));
}

}  // namespace lmc
