#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/json.h"
#include "local_state/fernet.h"
#include "platform/platform.h"
#include "support/environment.h"
#include "support/temp_data_dir.h"

namespace lmc {
namespace {

Json load_vectors(const std::string& name) {
  return Json::parse(test::read_file(std::filesystem::path(LMC_FIXTURES_DIR) / "fernet" / (name + ".json")));
}

// "1985-10-26T01:20:00-07:00" as seconds since the epoch.
std::uint64_t unix_time_of(const std::string& rfc3339) {
  int y, mo, d, h, mi, s, oh, om;
  char sign;
  EXPECT_EQ(std::sscanf(rfc3339.c_str(), "%d-%d-%dT%d:%d:%d%c%d:%d", &y, &mo, &d, &h, &mi, &s, &sign, &oh, &om), 9);
  // Days from the civil date (proleptic Gregorian), after H. Hinnant's algorithm.
  y -= mo <= 2;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const long long days = static_cast<long long>(era) * 146097 + doe - 719468;
  const long long offset = (sign == '-' ? -1 : 1) * (oh * 3600LL + om * 60LL);
  return static_cast<std::uint64_t>(days * 86400 + h * 3600LL + mi * 60LL + s - offset);
}

std::string to_hex(std::string_view bytes) {
  std::string out;
  char buf[3];
  for (unsigned char c : bytes) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

TEST(Fernet, GenerateVectorsGiveExactlyThePublishedToken) {
  for (const auto& v : load_vectors("generate")) {
    Fernet::Iv iv{};
    for (std::size_t i = 0; i < iv.size(); ++i) iv[i] = v["iv"][i].get<unsigned char>();
    Fernet f(v["secret"].get<std::string>());
    const auto token = f.encrypt(v["src"].get<std::string>(), unix_time_of(v["now"]), iv);
    EXPECT_EQ(token, v["token"].get<std::string>());
    EXPECT_EQ(f.decrypt(token), v["src"].get<std::string>());
  }
}

TEST(Fernet, ValidTokensDecryptWhateverTheirAge) {
  for (const auto* file : {"verify", "no-ttl"}) {
    for (const auto& v : load_vectors(file)) {
      SCOPED_TRACE(v.value("desc", std::string(file)));
      EXPECT_EQ(Fernet(v["secret"].get<std::string>()).decrypt(v["token"].get<std::string>()),
                v["src"].get<std::string>());
    }
  }
}

TEST(Fernet, InvalidTokensAreRejected) {
  auto vectors = load_vectors("invalid");
  const std::string secret = vectors[0]["secret"];
  const std::string good = Fernet(secret).encrypt("payload");
  // Damage beyond the published set: a flipped bit in each part, and text that is no token.
  std::string flipped_ts = base64url_decode(good), flipped_ct = flipped_ts, flipped_tag = flipped_ts;
  flipped_ts[3] ^= 1;
  flipped_ct[30] ^= 1;
  flipped_tag.back() ^= 1;
  for (const auto& [desc, token] : std::vector<std::pair<std::string, std::string>>{
           {"time stamp changed", base64url_encode(flipped_ts)},
           {"ciphertext changed", base64url_encode(flipped_ct)},
           {"tag changed", base64url_encode(flipped_tag)},
           {"padding removed", good.substr(0, good.find('='))},
           {"empty", ""},
           {"standard Base64 alphabet", "+/" + good.substr(2)}}) {
    vectors.push_back({{"desc", desc}, {"token", token}, {"secret", secret}});
  }
  for (const auto& v : vectors) {
    SCOPED_TRACE(v["desc"].get<std::string>());
    EXPECT_THROW(Fernet(v["secret"].get<std::string>()).decrypt(v["token"].get<std::string>()), InvalidToken);
  }
}

TEST(Fernet, KeyMustBeThirtyTwoBytesOfUrlSafeBase64) {
  const std::string good = Fernet::generate_key();
  ASSERT_EQ(good.size(), 44u);
  EXPECT_EQ(good.back(), '=');
  EXPECT_NO_THROW(Fernet{good});
  for (const std::string& bad : {std::string(), good.substr(0, 43), good.substr(0, 40) + "====",
                                base64url_encode(std::string(31, 'k')), base64url_encode(std::string(33, 'k')),
                                "!" + good.substr(1)}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(Fernet{bad}, std::invalid_argument);
  }
}

TEST(Fernet, EncryptionsOfOneTextDiffer) {
  Fernet f(Fernet::generate_key());
  const auto a = f.encrypt("same"), b = f.encrypt("same");
  EXPECT_NE(a, b);
  EXPECT_EQ(f.decrypt(a), "same");
  EXPECT_EQ(f.decrypt(b), "same");
  EXPECT_EQ(f.decrypt(f.encrypt("")), "");
  EXPECT_EQ(f.decrypt(f.encrypt(std::string(16, 'x'))), std::string(16, 'x'));  // a whole padding block
}

// Debian's Python with its cryptography package: the reference reader and writer of the format.
constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kPythonScript = R"(
import sys
from cryptography.fernet import Fernet
f = Fernet(sys.argv[2].encode())
if sys.argv[1] == "decrypt":
    sys.stdout.write(f.decrypt(sys.argv[3].encode()).hex())
else:
    sys.stdout.write(f.encrypt(bytes.fromhex(sys.argv[3])).decode())
)";

platform::ProcessResult python_fernet(const std::string& op, const std::string& key, const std::string& arg) {
  return platform::run_process({kPython, "-c", kPythonScript, op, key, arg}, std::chrono::seconds(60));
}

TEST(Fernet, InteroperatesWithThePythonImplementation) {
  if (!test::host_environment_reachable() || !std::filesystem::exists(kPython)) GTEST_SKIP() << kPython << " is not installed";
  const std::string key = Fernet::generate_key();
  Fernet f(key);
  const std::string text = "token \xC3\xBC\xE2\x9C\x93 " + std::string(100, 'z');

  auto ours = python_fernet("decrypt", key, f.encrypt(text));
  ASSERT_TRUE(ours.started);
  ASSERT_EQ(ours.exit_code, 0) << ours.err;
  EXPECT_EQ(ours.out, to_hex(text));

  auto theirs = python_fernet("encrypt", key, to_hex(text));
  ASSERT_EQ(theirs.exit_code, 0) << theirs.err;
  EXPECT_EQ(f.decrypt(theirs.out), text);

  // And a token under another key is refused by both.
  auto refused = python_fernet("decrypt", Fernet::generate_key(), f.encrypt(text));
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_NE(refused.err.find("InvalidToken"), std::string::npos) << refused.err;
}

}  // namespace
}  // namespace lmc
