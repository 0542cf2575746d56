// The key file on Windows, where another handle may hold it without sharing reads for a
// moment: its creator marking it hidden (under Wine that open shares nothing), or a scanner.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "local_state/credential_manager.h"
#include "platform/windows/windows_api.h"
#include "support/temp_data_dir.h"

namespace lmc {
namespace {

TEST(KeyFileWindows, KeyFileHeldForAMomentIsReadOnceItIsFree) {
  test::TempDataDir dir;
  const std::string token = CredentialManager().encrypt("held");  // creates the key file
  const auto key = dir.data_dir() / ".key";
  HANDLE held = ::CreateFileW(key.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  std::thread release([held] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::CloseHandle(held);
  });
  std::string text;
  EXPECT_NO_THROW(text = CredentialManager().decrypt(token));
  release.join();
  EXPECT_EQ(text, "held");
}

}  // namespace
}  // namespace lmc
