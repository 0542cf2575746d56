#pragma once
// What the wire buffer tests share: contents that show a byte out of place.
#include <cstddef>
#include <string>

namespace lmc::test {

inline constexpr std::size_t kMiB = std::size_t{1} << 20;

// n bytes cycling up from seed: a piece written by one thread differs from another's.
inline std::string pattern(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + static_cast<char>(i % 23));
  return s;
}

}  // namespace lmc::test
