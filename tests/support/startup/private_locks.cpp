// Part of every test program: its machine locks go to a private folder before any test runs.
#include <filesystem>

#include "platform/machine_lock.h"
#include "support/environment.h"

namespace {

struct PrivateLocks {
  ~PrivateLocks() {
    std::error_code ec;
    if (!inherited) std::filesystem::remove_all(dir, ec);  // an inherited folder is the parent's
  }
  bool inherited = lmc::test::get_env(lmc::platform::kMachineLockDirVariable).has_value();
  std::filesystem::path dir = lmc::test::private_lock_dir();
} private_locks;

}  // namespace
