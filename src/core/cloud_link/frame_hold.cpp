#include "cloud_link/frame_hold.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

namespace lmc {

namespace {

constexpr unsigned char kFin = 0x80;
constexpr unsigned char kReservedBits = 0x70;
constexpr unsigned char kCompressedBit = 0x40;  // on the first frame of a compressed message
constexpr unsigned char kOpcode = 0x0F;
constexpr unsigned char kMasked = 0x80;
constexpr unsigned char kLength = 0x7F;
constexpr unsigned kPing = 0x9;
constexpr unsigned kPong = 0xA;
constexpr unsigned kLastDataOpcode = 0x2;  // continuation, text, binary
constexpr std::uint64_t kLongestControlPayload = 125;
// A buffer that held a large message is given back once read, not kept for the next one; one
// the size of the reader's read-ahead is kept.
constexpr std::size_t kKeptCapacity = std::size_t{4} << 20;

}  // namespace

// The answer grows as bytes arrive: 2 until the length byte is in, then the full size. A second
// byte of 0xFE (masked, length 126) gives 2 + 2 + 4 = 8.
std::size_t FrameHold::header_size() const {
  if (header_have_ < 2) return 2;
  std::size_t size = 2;
  const unsigned length = header_[1] & kLength;
  if (length == 126) size += 2;
  if (length == 127) size += 8;
  if ((header_[1] & kMasked) != 0) size += 4;
  return size;
}

void FrameHold::take(const char* data, std::size_t size) {
  while (size > 0) {
    if (open_) {
      append_ready(data, size);
      return;
    }
    if (!in_payload_) {
      const std::size_t n = std::min(size, header_size() - header_have_);
      std::memcpy(header_ + header_have_, data, n);
      header_have_ += n;
      data += n;
      size -= n;
      // The size is asked again here because the second byte may just have raised it; `classify`
      // runs only when the extended length and mask are in too.
      if (header_have_ == header_size()) classify();
      continue;
    }
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, payload_left_));
    send(data, n);
    data += n;
    size -= n;
    payload_left_ -= n;
    if (payload_left_ == 0) frame_done();
  }
}

// How many bytes a caller may read straight into the ready buffer: never past the current frame,
// since the next header must go through `take`. Zero means the bytes have to go through `take`.
std::size_t FrameHold::direct_room() const {
  constexpr auto kAny = std::numeric_limits<std::size_t>::max();
  if (open_) return kAny;
  if (!in_payload_ || route_ != Route::ready) return 0;
  return static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, kAny));
}

char* FrameHold::direct(std::size_t size) {
  if (ready_at_ == ready_.size()) {
    ready_.clear();
    ready_at_ = 0;
  } else if (ready_at_ >= ready_.size() / 2) {
    // What was read goes before the buffer grows: growing would copy it along.
    ready_.erase(0, ready_at_);
    ready_at_ = 0;
  }
  // The offset is kept, not the pointer, so `took_direct` can cut the buffer back to the bytes
  // that really came.
  direct_at_ = ready_.size();
  ready_.resize(direct_at_ + size);
  direct_pending_ = true;
  return ready_.data() + direct_at_;
}

void FrameHold::took_direct(std::size_t got) {
  direct_pending_ = false;
  ready_.resize(direct_at_ + got);
  if (open_ || got == 0) return;
  payload_left_ -= got;
  if (payload_left_ == 0) frame_done();
}

void FrameHold::classify() {
  const unsigned char first = header_[0];
  const unsigned char second = header_[1];
  const bool fin = (first & kFin) != 0;
  const unsigned opcode = first & kOpcode;
  // Only a message's first frame (text or binary, not a continuation) may say it is compressed.
  const unsigned char allowed = compressed_ && (opcode == 0x1 || opcode == 0x2) ? kCompressedBit : 0;
  const bool reserved = (first & kReservedBits & ~allowed) != 0;
  const bool masked = (second & kMasked) != 0;  // the service never masks what it sends
  std::uint64_t length = second & kLength;
  if (length == 126) length = (std::uint64_t{header_[2]} << 8) | header_[3];
  if (length == 127) {
    length = 0;
    for (int i = 2; i < 10; ++i) length = (length << 8) | header_[i];
  }
  const bool sound_control = (opcode == kPing || opcode == kPong) && fin && !reserved && !masked &&
                             length <= kLongestControlPayload;
  const bool sound_data = opcode <= kLastDataOpcode && !reserved && !masked && length <= max_frame_bytes_;
  const char* header = reinterpret_cast<const char*>(header_);
  const std::size_t header_bytes = header_have_;
  header_have_ = 0;
  in_payload_ = true;
  payload_left_ = length;

  if (passing()) {
    route_ = Route::ready;
    append_ready(header, header_bytes);
    if (sound_data && fin) {
      allowed_ = false;
      ++messages_passed_;
    }
    // Past a frame that ends the connection the frame boundaries mean nothing: all passes.
    if (!sound_data && !sound_control) open_ = true;
  } else if (sound_control) {
    route_ = Route::ahead;
    control_.assign(header, header_bytes);
  } else {
    route_ = Route::held;
    Frame frame;
    frame.bytes.assign(header, header_bytes);
    frame.ends_message = sound_data && fin;
    frame.ends_connection = !sound_data;
    held_bytes_ += header_bytes;
    held_.push_back(std::move(frame));
    if (!sound_data) {
      ending_held_ = true;
      payload_left_ = std::numeric_limits<std::uint64_t>::max();  // everything after it waits with it
    }
  }
  if (payload_left_ == 0) frame_done();
}

void FrameHold::send(const char* data, std::size_t size) {
  switch (route_) {
    case Route::ready:
      append_ready(data, size);
      break;
    case Route::ahead:
      control_.append(data, size);
      break;
    case Route::held:
      held_.back().bytes.append(data, size);
      held_bytes_ += size;
      break;
  }
}

void FrameHold::frame_done() {
  in_payload_ = false;
  if (route_ == Route::ahead) {
    append_ready(control_.data(), control_.size());
    control_.clear();
  } else if (route_ == Route::held) {
    held_.back().complete = true;
  }
}

void FrameHold::append_ready(const char* data, std::size_t size) {
  // While a direct read is under way nothing else arrives: the frame it reads goes to the
  // reader, so nothing waits and nothing goes ahead.
  if (size == 0) return;
  if (ready_at_ == ready_.size()) {
    ready_.clear();
    ready_at_ = 0;
  }
  ready_.append(data, size);
}

std::size_t FrameHold::read(char* out, std::size_t capacity) {
  const std::size_t n = std::min(capacity, ready_bytes());
  std::memcpy(out, ready_.data() + ready_at_, n);
  ready_at_ += n;
  // During a direct read the buffer stays as it is even when drained, for the pending bytes sit at
  // `direct_at_` in it.
  if (ready_at_ == ready_.size() && !direct_pending_) {
    if (ready_.capacity() > kKeptCapacity) {
      std::string().swap(ready_);
    } else {
      ready_.clear();
    }
    ready_at_ = 0;
  }
  return n;
}

void FrameHold::allow_next_message() {
  if (open_) return;
  allowed_ = true;
  release();
}

void FrameHold::release() {
  while (allowed_ && !held_.empty()) {
    Frame& frame = held_.front();
    if (frame.ends_connection) {
      open();
      return;
    }
    const bool last = frame.ends_message;
    const bool complete = frame.complete;
    held_bytes_ -= frame.bytes.size();
    if (ready_bytes() == 0 && !direct_pending_) {
      ready_ = std::move(frame.bytes);  // a large message is handed on, not copied
      ready_at_ = 0;
    } else {
      append_ready(frame.bytes.data(), frame.bytes.size());
    }
    held_.pop_front();
    if (last) {
      allowed_ = false;
      ++messages_passed_;
    }
    if (!complete) {
      // Only the newest held frame can be incomplete, so the queue is empty now and later payload
      // bytes must not look for it there.
      route_ = Route::ready;  // the rest of the frame being read follows it
      return;
    }
  }
}

void FrameHold::open() {
  if (open_) return;
  open_ = true;
  ending_held_ = false;
  // Arrival order is kept: held frames first, then a partly read control frame, then a partly read
  // header.
  for (Frame& frame : held_) append_ready(frame.bytes.data(), frame.bytes.size());
  held_.clear();
  held_bytes_ = 0;
  append_ready(control_.data(), control_.size());
  control_.clear();
  append_ready(reinterpret_cast<const char*>(header_), header_have_);
  header_have_ = 0;
}

}  // namespace lmc
