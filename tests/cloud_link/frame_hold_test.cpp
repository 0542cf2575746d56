// What the hold lets the WebSocket layer read while a request is under way, fed as the peer's
// bytes come: whole, and one byte at a time.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cloud_link/frame_hold.h"

namespace lmc {
namespace {

constexpr std::uint64_t kMax = 1000;

// One frame as the service sends it (unmasked).
std::string frame(unsigned opcode, const std::string& payload, bool fin = true, unsigned char extra_bits = 0) {
  std::string f;
  f += static_cast<char>((fin ? 0x80 : 0x00) | extra_bits | opcode);
  if (payload.size() < 126) {
    f += static_cast<char>(payload.size());
  } else {
    f += static_cast<char>(126);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xFF);
  }
  return f + payload;
}
std::string text(const std::string& p, bool fin = true) { return frame(0x1, p, fin); }
std::string more(const std::string& p, bool fin = true) { return frame(0x0, p, fin); }
std::string ping(const std::string& p = "k") { return frame(0x9, p); }
std::string pong(const std::string& p = "k") { return frame(0xA, p); }
std::string close_frame() { return frame(0x8, std::string("\x03\xE8", 2)); }
// A header announcing more than the largest frame accepted, with a little of its payload.
std::string oversized() {
  std::string f = "\x82\x7F";
  for (int i = 7; i >= 0; --i) f += static_cast<char>(((kMax + 1) >> (8 * i)) & 0xFF);
  return f + "xyz";
}

std::string drain(FrameHold& hold) {
  std::string out(hold.ready_bytes(), '\0');
  out.resize(hold.read(out.data(), out.size()));
  return out;
}

struct Step {
  enum Kind { take, allow, open } kind;
  std::string bytes;
  std::string readable;  // what can be read right after the step
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  bool ending_held_at_end = false;
  bool compressed = false;  // the connection negotiated per-message compression
};

Step take(std::string bytes, std::string readable) { return {Step::take, std::move(bytes), std::move(readable)}; }
Step allow(std::string readable) { return {Step::allow, {}, std::move(readable)}; }
Step open(std::string readable) { return {Step::open, {}, std::move(readable)}; }

const std::vector<Case>& cases() {
  static const std::string bad_utf8 = text("\xC3\x28");
  static const std::string reserved = frame(0x3, "r");
  static const std::vector<Case> all = {
      {"the first message passes at once", {take(text("A") + ping(), text("A") + ping())}},
      {"the next message waits for the reader; a ping behind it goes ahead",
       {take(text("A"), text("A")), take(text("B") + ping() + pong(), ping() + pong()), allow(text("B"))}},
      {"one message per turn, in order",
       {take(text("A") + text("B") + text("C"), text("A")), allow(text("B")), allow(text("C")), allow("")}},
      {"the frames of the message being read pass, with control frames between them",
       {take(text("A", false) + ping() + more("a", false) + more("b") + text("B"),
             text("A", false) + ping() + more("a", false) + more("b")),
        allow(text("B"))}},
      // Text with invalid UTF-8 is a data frame here; the WebSocket layer refuses it in its turn.
      {"a message with invalid text waits its turn like any other",
       {take(text("A") + bad_utf8, text("A")), allow(bad_utf8)}},
      {"a reserved opcode waits, and everything behind it stays behind it",
       {take(text("A") + reserved + ping(), text("A")), allow(reserved + ping())},
       false},
      {"a close waits behind the request under way", {take(text("A") + close_frame(), text("A")), allow(close_frame())}},
      {"a header past the largest frame waits", {take(text("A") + oversized(), text("A")), allow(oversized())}},
      {"a masked frame waits",
       {take(text("A") + std::string("\x81\x81mask", 6) + "z", text("A")), allow(std::string("\x81\x81mask", 6) + "z")}},
      {"reserved bits make a frame wait",
       {take(text("A") + frame(0x1, "c", true, 0x40), text("A")), allow(frame(0x1, "c", true, 0x40))}},
      {"a ping too long for a control frame waits",
       {take(text("A") + frame(0x9, std::string(126, 'p')), text("A")), allow(frame(0x9, std::string(126, 'p')))}},
      {"the waiting frame that ends the connection is counted as such",
       {take(text("A") + ping() + reserved, text("A") + ping())},
       true},
      {"a message ahead of a frame that ends the connection is served first",
       {take(text("A") + text("B") + reserved, text("A")), allow(text("B")), allow(reserved)}},
      {"opening lets everything pass in its order",
       {take(text("A") + text("B") + ping() + reserved + text("C"), text("A") + ping()),
        open(text("B") + reserved + text("C")), take(text("D"), text("D"))}},
      // Compressed messages begin with a frame marked by the first reserved bit; nothing else may be.
      {"on a compressed connection a marked first frame is a message like any other",
       {take(frame(0x1, "A", false, 0x40) + ping() + more("a") + frame(0x2, "B", true, 0x40) + ping(),
             frame(0x1, "A", false, 0x40) + ping() + more("a") + ping()),
        allow(frame(0x2, "B", true, 0x40))},
       false,
       true},
      {"on a compressed connection a marked continuation ends the connection",
       {take(text("A", false) + frame(0x0, "a", true, 0x40) + text("B"), text("A", false) + frame(0x0, "a", true, 0x40) + text("B"))},
       false,
       true},
      {"on a compressed connection the other reserved bits still make a frame wait",
       {take(text("A") + frame(0x1, "c", true, 0x60) + ping(), text("A")), allow(frame(0x1, "c", true, 0x60) + ping())},
       false,
       true},
      {"a message released while still arriving is followed by the rest of it",
       {take(text("A") + text("B" + std::string(200, 'b')).substr(0, 50), text("A")),
        allow(text("B" + std::string(200, 'b')).substr(0, 50)),
        take(text("B" + std::string(200, 'b')).substr(50) + text("C"), text("B" + std::string(200, 'b')).substr(50)),
        allow(text("C"))}},
      {"past a frame that ends the connection while idle, everything passes",
       {take(reserved + text("A") + text("B"), reserved + text("A") + text("B"))}},
  };
  return all;
}

void run(const Case& c, bool byte_at_a_time) {
  FrameHold hold(kMax, c.compressed);
  std::string readable;
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    const Step& step = c.steps[i];
    switch (step.kind) {
      case Step::take:
        if (byte_at_a_time) {
          for (char b : step.bytes) {
            hold.take(&b, 1);
            readable += drain(hold);
          }
        } else {
          hold.take(step.bytes.data(), step.bytes.size());
        }
        break;
      case Step::allow:
        hold.allow_next_message();
        break;
      case Step::open:
        hold.open();
        break;
    }
    readable += drain(hold);
    EXPECT_EQ(readable, step.readable) << c.name << ", step " << i << (byte_at_a_time ? ", byte by byte" : "");
    readable.clear();
  }
  EXPECT_EQ(hold.holds_ending_frame(), c.ending_held_at_end) << c.name;
}

TEST(FrameHold, LetsThroughWhatTheReaderMayHaveAndKeepsTheRestInOrder) {
  for (const Case& c : cases()) {
    run(c, false);
    run(c, true);
  }
}

TEST(FrameHold, CountsWhatItKeepsAndTheMessagesItLetThrough) {
  FrameHold hold(kMax);
  const std::string a = text("A"), b = text(std::string(300, 'b'));
  hold.take(a.data(), a.size());
  hold.take(b.data(), b.size());
  EXPECT_EQ(hold.buffered_bytes(), a.size() + b.size());
  EXPECT_EQ(hold.messages_passed(), 1u);
  drain(hold);
  EXPECT_EQ(hold.buffered_bytes(), b.size()) << "the waiting message counts until it is read";
  hold.allow_next_message();
  EXPECT_EQ(hold.messages_passed(), 2u) << "counted as it is let through, before it is read";
  drain(hold);
  EXPECT_EQ(hold.buffered_bytes(), 0u);
}

}  // namespace
}  // namespace lmc
