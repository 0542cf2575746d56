// Threads and processes that create the key file at the same moment.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "local_state/credential_manager.h"
#include "platform/process.h"
#include "support/temp_data_dir.h"

namespace lmc {
namespace {

namespace fs = std::filesystem;

// A child of this test program that encrypts one text in the data directory it inherits.
TEST(KeyFileConcurrencyChild, DISABLED_EncryptAndPrint) {
  CredentialManager cred;
  std::printf("TOKEN=%s\n", cred.encrypt("raced").c_str());
}

TEST(KeyFileConcurrency, RacersOnAFreshDataDirectoryShareOneSalt) {
  test::TempDataDir dir;
  const std::string self = platform::current_executable_path().string();
  constexpr int kThreads = 6, kProcesses = 4;
  std::vector<std::string> tokens(kThreads + kProcesses);
  std::vector<std::thread> racers;
  for (int i = 0; i < kThreads; ++i) {
    racers.emplace_back([&tokens, i] { tokens[static_cast<std::size_t>(i)] = CredentialManager().encrypt("raced"); });
  }
  for (int i = 0; i < kProcesses; ++i) {
    racers.emplace_back([&tokens, &self, i] {
      auto r = platform::run_process({self, "--gtest_also_run_disabled_tests",
                                      "--gtest_filter=KeyFileConcurrencyChild.DISABLED_EncryptAndPrint"},
                                     std::chrono::seconds(120));
      // Plain string search: std::regex is not safe to build on several threads at once.
      const auto at = r.out.find("TOKEN=");
      if (at != std::string::npos) {
        auto token = r.out.substr(at + 6, r.out.find('\n', at) - at - 6);
        if (!token.empty() && token.back() == '\r') token.pop_back();  // a Windows text-mode line end
        tokens[static_cast<std::size_t>(kThreads + i)] = token;
      }
    });
  }
  for (auto& t : racers) t.join();
  CredentialManager after;
  for (const auto& token : tokens) {
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(after.decrypt(token), "raced");
  }
  EXPECT_EQ(fs::file_size(dir.data_dir() / ".key"), 16u);
}

}  // namespace
}  // namespace lmc
