/*
 * Checks Fernet encryption and decryption against JSON test vectors, then against damaged tokens
 * and malformed keys built on the spot. Vectors that fix the time and the IV allow exact
 * comparison of tokens, whereas tokens made without them can only be checked by decrypting or by
 * comparing them with each other.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/json.h"
#include "local_state/fernet.h"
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
  // Division truncates towards zero, so 399 is taken off a negative year to round down. Years
  // start in March here, which puts a leap day last: for 1985-10-26 era is 4, yoe 385 and doy 239.
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 4 * 146097 + 140857 - 719468 gives day 5777 for that date.
  const long long days = static_cast<long long>(era) * 146097 + doe - 719468;
  // Local time behind UTC has a negative offset, and subtracting it moves the result later: 01:20
  // at -07:00 becomes 08:20 UTC, 499162800 in all.
  const long long offset = (sign == '-' ? -1 : 1) * (oh * 3600LL + om * 60LL);
  return static_cast<std::uint64_t>(days * 86400 + h * 3600LL + mi * 60LL + s - offset);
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

// Decryption is given no age limit, so an old time stamp alone never makes it fail.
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
  // A token is a version byte, 8 bytes of time, 16 of IV, the ciphertext and a 32-byte tag. Index
  // 3 is therefore in the time stamp and 30 in the ciphertext, which for "payload" fills bytes 25
  // to 40.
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
  // 32 bytes encode to 43 characters and one '='. The 31- and 33-byte keys are well-formed Base64,
  // so only the length check can refuse them.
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
  // Padding is added even to an empty text, so it still encrypts to one block.
  EXPECT_EQ(f.decrypt(f.encrypt("")), "");
  EXPECT_EQ(f.decrypt(f.encrypt(std::string(16, 'x'))), std::string(16, 'x'));  // a whole padding block
}

}  // namespace
}  // namespace lmc
