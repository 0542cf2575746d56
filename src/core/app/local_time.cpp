/*
 * Turns a time point into local ISO text by splitting it into whole seconds and a microsecond
 * remainder.
 */
#include "app/local_time.h"

#include <ctime>
#include <cstdio>

#include "platform/system.h"

namespace lmc {

std::string format_local_timestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  auto secs = time_point_cast<seconds>(when);
  // The cast rounds toward zero. For 0.25 s before the epoch it gives 0, which is later than
  // `when`; stepping back to -1 leaves 750000 microseconds, so the remainder is not negative.
  if (secs > when) secs -= seconds(1);  // floor for times before the epoch
  auto micros = duration_cast<microseconds>(when - secs).count();
  std::time_t t = system_clock::to_time_t(secs);
  std::tm tm{};
  tm = platform::local_tm(t);
  char buf[48];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  if (micros != 0) {
    char frac[32];
    // Zero-padded to six digits: 5 microseconds give ".000005".
    std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(micros));
    out += frac;
  }
  return out;
}

std::string local_timestamp_now() { return format_local_timestamp(std::chrono::system_clock::now()); }

}  // namespace lmc
