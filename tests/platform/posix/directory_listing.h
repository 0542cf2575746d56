#pragma once
// The names in a folder, sorted: what the file tests compare to see that no temporary or
// stray file was left behind.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace lmc::test {

inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace lmc::test
