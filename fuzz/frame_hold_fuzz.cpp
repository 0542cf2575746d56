// Drives the frame hold with arbitrary bytes from the peer, cut at arbitrary points and mixed
// with the reader's turns and reads, and checks what must hold whatever comes: once opened,
// every byte taken has been read exactly once, and without pings or pongs to go ahead, in the
// order it came.
//
// Input: records of [operation][length][bytes]; take the bytes, give the reader a turn, read up
// to `length` bytes, open, or read the bytes straight into the ready ones where that is allowed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cloud_link/frame_hold.h"

namespace {

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

void read_some(lmc::FrameHold& hold, std::size_t capacity, std::string& out) {
  std::string chunk(capacity, '\0');
  const std::size_t n = hold.read(chunk.data(), chunk.size());
  if (n > capacity) broken("read more than asked");
  out.append(chunk.data(), n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A small bound, so that headers past it turn up often; an odd length, a connection that
  // negotiated compression.
  lmc::FrameHold hold(300, size % 2 == 1);
  std::string taken;
  std::string read;
  std::size_t at = 0;
  while (at + 2 <= size) {
    const unsigned operation = data[at] % 5;
    const std::size_t length = data[at + 1];
    at += 2;
    switch (operation) {
      case 0: {
        const std::size_t n = std::min(length, size - at);
        hold.take(reinterpret_cast<const char*>(data + at), n);
        taken.append(reinterpret_cast<const char*>(data + at), n);
        at += n;
        break;
      }
      case 1:
        hold.allow_next_message();
        break;
      case 4: {
        // As the reader of the socket does while a frame passes: straight into the ready bytes.
        const std::size_t n = std::min({length, size - at, hold.direct_room()});
        if (n == 0) break;
        const std::size_t ready_before = hold.ready_bytes();
        char* into = hold.direct(n);
        if (hold.ready_bytes() != ready_before) broken("a direct read's buffer counted as ready before it is filled");
        std::memcpy(into, data + at, n);
        hold.took_direct(n);
        taken.append(reinterpret_cast<const char*>(data + at), n);
        at += n;
        break;
      }
      case 2:
        read_some(hold, length, read);
        break;
      default:
        hold.open();
        break;
    }
    if (hold.buffered_bytes() != taken.size() - read.size()) broken("bytes kept do not add up");
  }
  hold.open();
  read_some(hold, hold.ready_bytes(), read);
  if (hold.buffered_bytes() != 0) broken("bytes left after opening");
  if (read.size() != taken.size()) broken("bytes lost or doubled");
  if (taken.find('\x89') == std::string::npos && taken.find('\x8A') == std::string::npos && read != taken) {
    broken("order changed without a ping or pong to go ahead");
  }
  return 0;
}
