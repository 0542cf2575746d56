#include "support/temp_data_dir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace lmc::test {

TempDataDir::TempDataDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "lmc-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
  if (const char* old = std::getenv("PROGRAMDATA")) previous_ = old;
  ::setenv("PROGRAMDATA", root_.c_str(), 1);
}

TempDataDir::~TempDataDir() {
  if (previous_) ::setenv("PROGRAMDATA", previous_->c_str(), 1);
  else ::unsetenv("PROGRAMDATA");
  std::error_code ec;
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
