// Tokens and token keys checked against Debian's Python and its cryptography package, the
// reference reader and writer of the format: a host program, so POSIX only.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "local_state/credential_manager.h"
#include "local_state/fernet.h"
#include "platform/process.h"
#include "support/temp_data_dir.h"

namespace lmc {
namespace {

namespace fs = std::filesystem;

// A fixed path rather than a PATH lookup, so the tests run the system's interpreter and skip when
// it is absent.
constexpr const char* kPython = "/usr/bin/python3";

// The loop variable is unsigned so that a byte such as 0xC3 indexes the table at 12 and then 3,
// giving "c3"; a negative char would index before its start.
std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// With -c Python sets sys.argv[0] to "-c", so the first of args arrives as sys.argv[1]. Nothing is
// quoted, because the arguments go as a list and not through a shell.
platform::ProcessResult python(const char* script, std::vector<std::string> args) {
  std::vector<std::string> argv{kPython, "-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  return platform::run_process(argv, std::chrono::seconds(60));
}

// Arguments are the mode, the key, then the token or the plaintext. Plaintext crosses in hex both
// ways, so no locale can alter its bytes, and write() adds no newline, so the output can be
// compared exactly.
constexpr const char* kFernetScript = R"(
import sys
from cryptography.fernet import Fernet
f = Fernet(sys.argv[2].encode())
if sys.argv[1] == "decrypt":
    sys.stdout.write(f.decrypt(sys.argv[3].encode()).hex())
else:
    sys.stdout.write(f.encrypt(bytes.fromhex(sys.argv[3])).decode())
)";

TEST(Fernet, InteroperatesWithThePythonImplementation) {
  if (!fs::exists(kPython)) GTEST_SKIP() << kPython << " is not installed";
  const std::string key = Fernet::generate_key();
  Fernet f(key);
  // Two multi-byte UTF-8 characters and 112 bytes in all (12 + 100), exactly seven AES blocks, so
  // the padding must fill a whole eighth block.
  const std::string text = "token \xC3\xBC\xE2\x9C\x93 " + std::string(100, 'z');

  auto ours = python(kFernetScript, {"decrypt", key, f.encrypt(text)});
  ASSERT_TRUE(ours.started);
  ASSERT_EQ(ours.exit_code, 0) << ours.err;
  EXPECT_EQ(ours.out, hex(text));

  auto theirs = python(kFernetScript, {"encrypt", key, hex(text)});
  ASSERT_EQ(theirs.exit_code, 0) << theirs.err;
  EXPECT_EQ(f.decrypt(theirs.out), text);

  // And a token under another key is refused by both.
  auto refused = python(kFernetScript, {"decrypt", Fernet::generate_key(), f.encrypt(text)});
  // The script catches nothing, so a refusal ends Python with a non-zero code and a traceback that
  // names the exception.
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_NE(refused.err.find("InvalidToken"), std::string::npos) << refused.err;
}

// Derives the expected key independently: PBKDF2 with SHA-256, 100000 rounds and 32 bytes, then
// URL-safe base64, which makes 44 characters. The salt goes in hex because a process argument
// cannot hold a zero byte. EXPECT is used since ASSERT does not compile in a function that returns
// a value.
std::string python_key(const std::string& identity, const std::string& salt_hex) {
  const char* script =
      "import sys, hashlib, base64\n"
      "k = hashlib.pbkdf2_hmac('sha256', sys.argv[1].encode(), bytes.fromhex(sys.argv[2]), 100000, 32)\n"
      "sys.stdout.write(base64.urlsafe_b64encode(k).decode())\n";
  auto r = python(script, {identity, salt_hex});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

TEST(TokenKey, WholeKeyFileIsTheSaltWhateverItsLength) {
  if (!fs::exists(kPython)) GTEST_SKIP() << "no " << kPython;
  // Lengths 0, 3, 16 and 40. The explicit length 3 keeps the bytes after the leading zero, where a
  // plain C string would end at once.
  for (const std::string& salt : {std::string(), std::string("\x00\x01\xff", 3), std::string(16, '\x5a'),
                                 std::string(40, '\x07')}) {
    SCOPED_TRACE(salt.size());
    test::TempDataDir dir;
    fs::create_directories(dir.data_dir());
    // The temporary stream closes at the end of this statement, so the salt is on disk before a
    // CredentialManager is built below.
    std::ofstream(dir.data_dir() / ".key", std::ios::binary) << salt;
    const std::string key = python_key(CredentialManager::_get_machine_id(), hex(salt));
    EXPECT_EQ(CredentialManager::_derive_key(salt), key);
    // The whole chain: a token encrypted here opens under the key derived elsewhere.
    CredentialManager cred;
    EXPECT_EQ(Fernet(key).decrypt(cred.encrypt("t\xC3\xB6ken")), "t\xC3\xB6ken");
    EXPECT_EQ(test::read_file(dir.data_dir() / ".key"), salt) << "never rewritten";
  }
}

}  // namespace
}  // namespace lmc
