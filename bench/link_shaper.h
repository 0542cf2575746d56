#pragma once
// A site's uplink on one machine, for benchmarks: a TCP relay on loopback that forwards every
// connection made to it to a target port, at a set bandwidth and round-trip time in each
// direction, so that a run through it is repeatable.
//
// Each direction has a token bucket of kBucketBytes (32 KiB: 2.6 ms at 100 Mbit/s, 13 ms at
// 20 Mbit/s), the most it sends at once after a pause; it reads at most kChunkBytes at a time,
// less than the bucket holds, so that a late timer's credit is kept rather than lost. What has
// passed the bucket is released half the round trip after, in order, as a link's propagation
// delay would.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace lmc::bench {

class LinkShaper {
 public:
  static constexpr std::size_t kBucketBytes = 32 * 1024;
  static constexpr std::size_t kChunkBytes = 8 * 1024;

  // Listens on 127.0.0.1:listen_port (0: a free port) on a thread of its own.
  // bandwidth_bits_per_second 0 forwards without a limit.
  LinkShaper(unsigned short target_port, double bandwidth_bits_per_second, std::chrono::microseconds round_trip,
             unsigned short listen_port = 0);
  ~LinkShaper();
  LinkShaper(const LinkShaper&) = delete;
  LinkShaper& operator=(const LinkShaper&) = delete;

  unsigned short port() const;
  // Takes effect for what arrives next; meant for between transfers.
  void set_link(double bandwidth_bits_per_second, std::chrono::microseconds round_trip);
  // Bytes relayed so far, over all connections: towards the target and back from it.
  std::uint64_t bytes_to_target() const;
  std::uint64_t bytes_from_target() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The shaper measured on its own: `bytes` written through it at the given rate, from the first
// write to the last byte read at the far end, against bytes * 8 / rate + half the round trip;
// and a one-byte echo's round trip against the set one.
struct ShaperCalibration {
  double bits_per_second = 0;
  double bytes = 0;
  double seconds = 0;
  double expected_seconds = 0;
  double echo_seconds = 0;
  double round_trip_seconds = 0;
};
ShaperCalibration calibrate_shaper(double bits_per_second, std::chrono::microseconds round_trip, std::size_t bytes);
// One line: "link shaper at 100 Mbit/s, 20 ms: 8.0 MB in 0.651 s, expected 0.650 s (1.00x); echo 20.3 ms".
std::string describe(const ShaperCalibration& c);

}  // namespace lmc::bench
