#pragma once
// Fernet tokens (version 0x80): AES-128-CBC with PKCS7 padding, signed with HMAC-SHA256,
// carried as URL-safe Base64 with padding. The key is 32 bytes in the same text form: the
// first half signs, the second half encrypts.
#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace lmc {

// A token that is malformed or fails verification under this key.
class InvalidToken : public std::runtime_error {
 public:
  InvalidToken() : std::runtime_error("invalid token: it was not made with this key, or it is damaged") {}
};

std::string base64url_encode(std::string_view bytes);
// Strict: only the URL-safe alphabet, with the padding the length requires. Throws
// std::invalid_argument otherwise.
std::string base64url_decode(std::string_view text);

class Fernet {
 public:
  using Iv = std::array<unsigned char, 16>;

  // Throws std::invalid_argument when the text is not 32 bytes in URL-safe Base64.
  explicit Fernet(std::string_view key_text);
  ~Fernet();
  Fernet(const Fernet&) = default;
  Fernet& operator=(const Fernet&) = default;

  // 32 fresh random bytes in the key's text form.
  static std::string generate_key();

  // Time stamp now and a fresh random IV.
  std::string encrypt(std::string_view plaintext) const;
  // Fixed time stamp (seconds since the epoch) and IV, for reproducible tokens.
  std::string encrypt(std::string_view plaintext, std::uint64_t unix_time, const Iv& iv) const;
  // Verifies the signature before it decrypts; the token's age is not limited. Throws
  // InvalidToken.
  std::string decrypt(std::string_view token) const;

 private:
  std::array<unsigned char, 16> signing_key_{};
  std::array<unsigned char, 16> encryption_key_{};
};

}  // namespace lmc
