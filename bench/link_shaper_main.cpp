// The link shaper on its own, for trying a connector over a slow link by hand:
//
//   bench_link_shaper --listen PORT --to PORT --mbit N --rtt-ms N   relays 127.0.0.1:PORT to the target
//   bench_link_shaper --calibrate                                   measures it at 20 and 100 Mbit/s
//
// --mbit 0 forwards without a limit. Runs until it is interrupted.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "link_shaper.h"

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  if (argc == 2 && std::string(argv[1]) == "--calibrate") {
    std::printf("%s\n", lmc::bench::describe(lmc::bench::calibrate_shaper(100e6, 20ms, 8'000'000)).c_str());
    std::printf("%s\n", lmc::bench::describe(lmc::bench::calibrate_shaper(20e6, 20ms, 2'500'000)).c_str());
    return 0;
  }
  long listen = -1, to = -1;
  double mbit = -1, rtt_ms = -1;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const char* value = argv[i + 1];
    if (name == "--listen") listen = std::atol(value);
    else if (name == "--to") to = std::atol(value);
    else if (name == "--mbit") mbit = std::atof(value);
    else if (name == "--rtt-ms") rtt_ms = std::atof(value);
    else listen = -2;
  }
  if (listen < 0 || listen > 65535 || to <= 0 || to > 65535 || mbit < 0 || rtt_ms < 0) {
    std::fprintf(stderr, "usage: %s --listen PORT --to PORT --mbit N --rtt-ms N\n       %s --calibrate\n", argv[0],
                 argv[0]);
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Blocked before the relay's thread starts, so that only sigwait below receives them.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  lmc::bench::LinkShaper shaper(static_cast<unsigned short>(to), mbit * 1e6,
                                std::chrono::microseconds(static_cast<long>(rtt_ms * 1000)),
                                static_cast<unsigned short>(listen));
  std::printf("relaying 127.0.0.1:%u to 127.0.0.1:%ld at %g Mbit/s, %g ms round trip (bucket %zu KiB)\n",
              shaper.port(), to, mbit, rtt_ms, lmc::bench::LinkShaper::kBucketBytes / 1024);
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  std::printf("relayed %llu bytes to the target and %llu back\n",
              static_cast<unsigned long long>(shaper.bytes_to_target()),
              static_cast<unsigned long long>(shaper.bytes_from_target()));
  return 0;
}
