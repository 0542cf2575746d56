/*
 * Runs ConfigManager and CredentialManager on real files in a temporary data directory and checks
 * the bytes on disk, the log lines and what a second manager loads afterwards. Neither class is
 * given a path here, so the temporary directory has to exist before a manager is built. The usual
 * path is to save or write raw bytes, build a new ConfigManager as a restarted program would, and
 * query it. The fixture's directory and log capture serve one test each, while the two token key
 * tests at the end go below the configuration to the key itself.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "app/json.h"
#include "local_state/config_manager.h"
#include "local_state/credential_manager.h"
#include "platform/system.h"
#include "support/environment.h"
#include "support/log_capture.h"
#include "support/temp_data_dir.h"

namespace lmc {
namespace {

namespace fs = std::filesystem;
using test::read_file;

// The data directory does not exist until something is saved, so its folder is made first. Binary
// mode keeps "\r\n" and invalid UTF-8 exactly as given, and the temporary stream closes at the end
// of the statement, so the bytes are complete before the next line reads them.
void write_raw(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// The token goes in as plain text under connector_token, and saving has to turn it into
// connector_token_encrypted. The fixed configured_at value lets a test match the saved text
// exactly.
Json standard_config(const std::string& url = "wss://example.test/ws/connector") {
  return Json{{"connector_token", "secret-token"}, {"server_url", url}, {"configured_at", "2026-01-02T03:04:05.000006"}};
}

class ConfigStore : public ::testing::Test {
 protected:
  fs::path config_path() const { return dir_.data_dir() / "connector_config.json"; }
  fs::path key_path() const { return dir_.data_dir() / ".key"; }
  test::TempDataDir dir_;
  test::LogCapture log_;
};

TEST_F(ConfigStore, SavedFileHasTheWindowsLayoutInPureAscii) {
  // Latin, a quote, a backslash and a character beyond the basic plane (a surrogate pair).
  const std::string url = "wss://h\xC3\xA9te.test/ws/\"q\"\\\xF0\x9F\x98\x80";
  ConfigManager cm;
  cm.save_config(standard_config(url));

  const std::string text = read_file(config_path());
  std::smatch m;
  // Each escape passes through C++ and then the regex: four backslashes before u00e9 in the source
  // are two in the pattern and one in the file. The match covers the whole text, so a line end
  // after the closing brace would fail it. The encrypted token comes last although the plain one
  // was first in the input: saving drops one key and appends the other.
  ASSERT_TRUE(std::regex_match(text, m,
                               std::regex("\\{\r\n"
                                          "  \"server_url\": \"wss://h\\\\u00e9te\\.test/ws/\\\\\"q\\\\\"\\\\\\\\"
                                          "\\\\ud83d\\\\ude00\",\r\n"
                                          "  \"configured_at\": \"2026-01-02T03:04:05\\.000006\",\r\n"
                                          "  \"connector_token_encrypted\": \"(gAAAAA[A-Za-z0-9_-]+=*)\"\r\n"
                                          "\\}")))
      << text;
  EXPECT_EQ(text.find("secret-token"), std::string::npos);
  EXPECT_TRUE(log_.contains("INFO - Configuration saved"));

  // In memory: the map as given, the plain token and no encrypted one.
  EXPECT_EQ(cm.config(), standard_config(url));

  ConfigManager reread;
  EXPECT_EQ(reread.get("server_url"), url);
  EXPECT_EQ(reread.get("connector_token"), "secret-token");
  // After a load both forms are present, the decrypted token and the encrypted text it came from,
  // unlike the map kept in memory after a save.
  EXPECT_EQ(reread.get("connector_token_encrypted"), m[1].str());
  EXPECT_TRUE(reread.is_configured());
}

TEST_F(ConfigStore, ConfigurationAndKeyFilesAreOwnerOnlyAndNothingIsLeftBeside) {
  ConfigManager().save_config(standard_config());
  // On Windows owner-only is a DACL, which the platform tests check.
  if (test::host_environment_reachable()) {
    for (const auto& p : {config_path(), key_path()}) {
      // Equality, not a mask test, so a single group or other bit fails.
      EXPECT_EQ(fs::status(p).permissions(), fs::perms::owner_read | fs::perms::owner_write) << p;
    }
  }
  EXPECT_EQ(fs::file_size(key_path()), 16u);
  // Directory order is unspecified, hence the sort. A temporary file left by either write would
  // appear as a third name.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_.data_dir())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".key", "connector_config.json"}));
}

TEST_F(ConfigStore, SavingOneTokenTwiceGivesDifferentTextsThatBothDecrypt) {
  ConfigManager cm;
  cm.save_config(standard_config());
  const std::string first = read_file(config_path());
  // This read has to come before the second save, which overwrites the first encrypted text.
  EXPECT_EQ(ConfigManager().get("connector_token"), "secret-token");
  cm.save_config(standard_config());
  const std::string second = read_file(config_path());
  EXPECT_NE(first, second);
  EXPECT_EQ(ConfigManager().get("connector_token"), "secret-token");
}

TEST_F(ConfigStore, MissingFileIsAnEmptyConfigurationAndCreatesNothing) {
  ConfigManager cm;
  EXPECT_FALSE(cm.is_configured());
  EXPECT_EQ(cm.get("server_url", "fallback"), "fallback");
  // With no fallback argument a missing key gives JSON null, which differs from an empty string.
  EXPECT_TRUE(cm.get("server_url").is_null());
  EXPECT_TRUE(log_.lines().empty());
  EXPECT_FALSE(fs::exists(dir_.data_dir()));
}

// The key file comes into being only when there is a token to encrypt, so a configuration without
// one leaves no trace of it.
TEST_F(ConfigStore, SaveWithoutTokenNeedsNoKeyFile) {
  ConfigManager().save_config(Json{{"server_url", "wss://x"}});
  EXPECT_EQ(read_file(config_path()), "{\r\n  \"server_url\": \"wss://x\"\r\n}");
  EXPECT_FALSE(fs::exists(key_path()));
  EXPECT_FALSE(ConfigManager().is_configured());
}

// One bad part discards the whole configuration: even where server_url is perfectly readable, a
// faulty encrypted token empties the map.
TEST_F(ConfigStore, UnusableFilesLogOneErrorAndGiveAnEmptyConfiguration) {
  const std::string prefix = "ERROR - Failed to load config: ";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"truncated", "{\r\n  \"server_url\": \"wss://x\",\r\n  \"connector_tok"},
      {"not JSON", "server_url=wss://x"},
      {"array", "[{\"server_url\": \"wss://x\", \"connector_token\": \"t\"}]"},
      {"string", "\"wss://x\""},
      {"encrypted token of the wrong type", "{\"server_url\": \"wss://x\", \"connector_token_encrypted\": 5}"},
      {"encrypted token that is no token", "{\"server_url\": \"wss://x\", \"connector_token_encrypted\": \"abc\"}"},
      {"bytes that are not UTF-8", "{\"server_url\": \"wss://\xFF\"}"},
  };
  for (const auto& [desc, bytes] : cases) {
    SCOPED_TRACE(desc);
    write_raw(config_path(), bytes);
    // Cleared just before the load, so the single line counted below belongs to this case.
    log_.clear();
    ConfigManager cm;
    EXPECT_TRUE(cm.config().empty());
    EXPECT_TRUE(cm.get("server_url").is_null());  // the URL is lost with the rest
    EXPECT_FALSE(cm.is_configured());
    const auto lines = log_.lines();
    ASSERT_EQ(lines.size(), 1u);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
    EXPECT_GT(lines[0].size(), prefix.size()) << "the failure is described";
    EXPECT_EQ(read_file(config_path()), bytes) << "the file is not touched";
  }
}

TEST_F(ConfigStore, TokenUnderAnotherKeyFileIsRefused) {
  ConfigManager().save_config(standard_config());
  // Sixteen bytes is the length of a real key file, so the load gets as far as checking the token
  // and fails there, not on a malformed key file.
  write_raw(key_path(), std::string(16, 'o'));  // as on another machine, or after a lost key file
  log_.clear();
  ConfigManager cm;
  EXPECT_TRUE(cm.config().empty());
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"ERROR - Failed to load config: invalid token: it was not made "
                                                   "with this key, or it is damaged"});
  // The next save encrypts under the key file now present and repairs the configuration.
  cm.save_config(standard_config());
  EXPECT_EQ(ConfigManager().get("connector_token"), "secret-token");
}

TEST_F(ConfigStore, WhichFilesCountAsConfigured) {
  struct Case {
    const char* file;
    bool configured;
  };
  const Case cases[] = {
      {R"({"server_url": "wss://x"})", false},
      {R"({"server_url": "wss://x", "connector_token": "t", "connector_token_encrypted": ""})", true},
      {R"({"server_url": "wss://x", "connector_token": "t", "connector_token_encrypted": null})", true},
      {R"({"server_url": "wss://x", "connector_token": ""})", false},
      {R"({"server_url": "", "connector_token": "t"})", false},
      {R"({"server_url": "wss://x", "connector_token": null})", false},
      {R"({"server_url": "wss://x", "connector_token": false})", false},
      {R"({"server_url": "wss://x", "connector_token": 0})", false},
      {R"({"server_url": "wss://x", "connector_token": 0.0})", false},
      {R"({"server_url": "wss://x", "connector_token": []})", false},
      {R"({"server_url": {}, "connector_token": "t"})", false},
      {R"({"server_url": "wss://x", "connector_token": 7})", true},
      {R"({"server_url": ["wss://x"], "connector_token": true})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    write_raw(config_path(), c.file);
    log_.clear();
    ConfigManager cm;
    EXPECT_EQ(cm.is_configured(), c.configured);
    EXPECT_EQ(cm.config(), Json::parse(c.file)) << "loaded as written";
    EXPECT_TRUE(log_.lines().empty());
  }
}

TEST_F(ConfigStore, EncryptedTokenReplacesAPlainOneInPlace) {
  // Encrypting here also creates the key file in the same data directory, and the manager below
  // needs that file to decrypt "fresh".
  CredentialManager cred;
  write_raw(config_path(), "{\"connector_token\": \"stale\", \"server_url\": \"wss://x\", \"connector_token_encrypted\": \"" +
                               cred.encrypt("fresh") + "\"}");
  ConfigManager cm;
  EXPECT_EQ(cm.get("connector_token"), "fresh");
  // The decrypted value takes over the existing key's position. Erasing the key and adding it
  // again would move it behind server_url.
  EXPECT_EQ(cm.config().begin().key(), "connector_token");
}

// A save that throws must change neither the file nor the map in memory, so encryption has to
// succeed before either is replaced.
TEST_F(ConfigStore, FailedSaveLeavesTheFileAsItWas) {
  ConfigManager cm;
  // Saved without a token on purpose: no key file appears, which leaves its name free for the
  // folder created below.
  cm.save_config(Json{{"server_url", "wss://before"}});
  const std::string before = read_file(config_path());
  fs::create_directory(key_path());  // the key file cannot be read or created
  EXPECT_ANY_THROW(cm.save_config(standard_config()));
  EXPECT_EQ(read_file(config_path()), before);
  EXPECT_EQ(cm.get("server_url"), "wss://before");
  EXPECT_THROW(cm.save_config(Json{{"server_url", "u"}, {"connector_token", 5}}), std::invalid_argument);
  EXPECT_EQ(read_file(config_path()), before);
}

TEST_F(ConfigStore, DataDirectoryThatIsAFileFailsTheSave) {
  // The file takes the name of the data directory itself, so the directory cannot be made. The
  // configuration has no token, which keeps key handling out of the failure.
  write_raw(dir_.program_data() / "Lanternmoor", "in the way");
  EXPECT_THROW(ConfigManager().save_config(Json{{"server_url", "wss://x"}}), fs::filesystem_error);
}

// --- The token key ---------------------------------------------------------------------------

TEST(TokenKey, MachineIdentityIsHostNameAndSerial) {
  EXPECT_EQ(CredentialManager::_get_machine_id(), platform::host_name() + platform::machine_serial());
}

TEST(TokenKey, DecryptedTextMustBeUtf8) {
  test::TempDataDir dir;
  CredentialManager cred;
  const std::string token = cred.encrypt("ok");  // creates the key file
  // Derived from the key file's content, so it must follow the encrypt call that creates the file.
  const auto key = CredentialManager::_derive_key(test::read_file(dir.data_dir() / ".key"));
  // The token is made with the right key and passes authentication, leaving only the text check to
  // refuse it: C3 opens a two-byte sequence and 28 is no continuation byte.
  EXPECT_THROW(cred.decrypt(Fernet(key).encrypt("\xC3\x28")), std::runtime_error);
  EXPECT_EQ(cred.decrypt(token), "ok");
}

}  // namespace
}  // namespace lmc
