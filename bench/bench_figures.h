#pragma once
// What the benchmarks print their figures with: the median of repeated measurements, and the
// machine's load beside them, since a shared machine's load moves every figure.
#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace lmc::bench {

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The load averages over 1, 5 and 15 minutes, as /proc/loadavg gives them.
inline std::string load_average() {
  std::ifstream l("/proc/loadavg");
  std::string a, b, c;
  l >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace lmc::bench
