/*
 * Points PROGRAMDATA at a fresh temporary folder while a TempDataDir lives, then restores the
 * earlier value and deletes the folder. The variable belongs to the whole process, so overlapping
 * instances must end in reverse order for the first value to return.
 */
#include "support/temp_data_dir.h"

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "support/environment.h"

namespace lmc::test {

TempDataDir::TempDataDir() : previous_(get_env("PROGRAMDATA")) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  const auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; root_.empty(); ++attempt) {
    if (attempt == 100) throw std::runtime_error("cannot create a folder under " + base.string());
    // The mask keeps 40 random bits, so the number is below 1099511627776.
    auto candidate = base / ("lmc-test-" + std::to_string(rng() & 0xffffffffffu));
    // create_directory answers false for a folder that exists: someone else's, try another.
    if (std::filesystem::create_directory(candidate)) root_ = candidate;
  }
  std::filesystem::permissions(root_, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
  const auto u8 = root_.u8string();
  set_env("PROGRAMDATA", std::string(u8.begin(), u8.end()));
}

TempDataDir::~TempDataDir() {
  set_env("PROGRAMDATA", previous_);
  std::error_code ec;
  // Rights come back first: remove_all could not empty a folder that a test had locked.
  std::filesystem::permissions(root_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(root_, ec);
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace lmc::test
