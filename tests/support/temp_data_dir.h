#pragma once
// A fresh PROGRAMDATA for one test: the data directory is <tmp>/Lanternmoor.
#include <filesystem>
#include <optional>
#include <string>

namespace lmc::test {

class TempDataDir {
 public:
  TempDataDir();
  ~TempDataDir();
  TempDataDir(const TempDataDir&) = delete;
  TempDataDir& operator=(const TempDataDir&) = delete;

  const std::filesystem::path& program_data() const { return root_; }
  std::filesystem::path data_dir() const { return root_ / "Lanternmoor"; }

 private:
  std::filesystem::path root_;
  std::optional<std::string> previous_;
};

std::string read_file(const std::filesystem::path& p);

}  // namespace lmc::test
