#pragma once
// Sorts the bytes read from the cloud service into those the WebSocket layer may read now and
// those that wait.
//
// Requests are served one at a time. While one is under way, the next data message waits
// here, and so does a frame that would end the connection (a close, or one the protocol
// forbids): the request under way still gets its reply before the connection ends. Pings and
// pongs go ahead of what waits, so keep-alive carries on in both directions. Everything
// passes in the order it came once the reader is free for the next message, once the hold is
// opened, or for the frames of the message being read.
//
// Only frame headers are read here; the WebSocket layer still checks every frame itself, so a
// frame that waited is refused just as it would have been at once. Knows nothing of sockets.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

namespace lmc {

class FrameHold {
 public:
  // Data frames longer than `max_frame_bytes` are counted among those that end the connection.
  // `compressed`: the connection negotiated per-message compression, whose messages begin with
  // a frame that carries the first reserved bit.
  explicit FrameHold(std::uint64_t max_frame_bytes, bool compressed = false)
      : max_frame_bytes_(max_frame_bytes), compressed_(compressed) {}

  // Bytes read from the peer, in order.
  void take(const char* data, std::size_t size);

  // How many of the next bytes from the peer go straight to the reader (the rest of a frame
  // being let through, or anything once open); 0 when they must be sorted. Those bytes can be
  // read into `direct(n)`, a buffer n long at the end of what is ready, and kept with
  // `took_direct(got)`: a large message then passes without being copied here.
  std::size_t direct_room() const;
  char* direct(std::size_t size);
  void took_direct(std::size_t got);

  // The reader is free for one more data message (it has had every one let through so far):
  // what waited goes on, up to the end of the next message.
  void allow_next_message();
  // From here on everything passes, in the order it came (the connection is closing, or the
  // wait for a frame that ends it has run out).
  void open();

  // What the WebSocket layer may read now; `read` hands it out and lets it go.
  std::size_t ready_bytes() const { return (direct_pending_ ? direct_at_ : ready_.size()) - ready_at_; }
  std::size_t read(char* out, std::size_t capacity);

  // How many messages have been let through so far, whole or in part: the reader is free for
  // the next only once it has had them all.
  std::uint64_t messages_passed() const { return messages_passed_; }

  // Everything kept here, ready or waiting.
  std::size_t buffered_bytes() const { return ready_bytes() + held_bytes_ + control_.size() + header_have_; }
  // A frame that ends the connection is waiting (its wait needs a bound).
  bool holds_ending_frame() const { return ending_held_; }
  bool is_open() const { return open_; }

 private:
  struct Frame {
    std::string bytes;
    bool ends_message = false;  // a data frame with FIN
    bool ends_connection = false;
    bool complete = false;
  };
  enum class Route { ready, ahead, held };

  std::size_t header_size() const;
  void classify();
  void send(const char* data, std::size_t size);
  void frame_done();
  void append_ready(const char* data, std::size_t size);
  void release();
  bool passing() const { return allowed_ && held_.empty(); }

  const std::uint64_t max_frame_bytes_;
  const bool compressed_;
  bool open_ = false;
  bool allowed_ = true;  // the reader may have data frames up to the end of one message
  bool ending_held_ = false;
  std::uint64_t messages_passed_ = 0;

  std::string ready_;
  std::size_t ready_at_ = 0;
  std::size_t direct_at_ = 0;  // where the buffer handed out by `direct` begins
  bool direct_pending_ = false;  // handed out and not yet kept: ready_ may not move
  std::deque<Frame> held_;
  std::size_t held_bytes_ = 0;
  std::string control_;  // a ping or pong going ahead, until it is whole

  // The frame being read.
  unsigned char header_[14] = {};
  std::size_t header_have_ = 0;
  bool in_payload_ = false;
  std::uint64_t payload_left_ = 0;
  Route route_ = Route::ready;
};

}  // namespace lmc
