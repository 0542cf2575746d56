/*
 * Makes and opens Fernet tokens with OpenSSL, and converts between bytes and URL-safe Base64.
 * Encryption lays out the header, appends the ciphertext, signs all of that and encodes the
 * result. Decryption goes the other way and checks the signature before it touches the cipher. The
 * two halves of the key are split once, in the constructor, and wiped in the destructor. Failures
 * caused by the token itself surface as InvalidToken, failures of the library mostly as
 * std::runtime_error.
 */
#include "local_state/fernet.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <memory>

namespace lmc {
namespace {

constexpr unsigned char kVersion = 0x80;
constexpr std::size_t kHeader = 1 + 8 + 16;  // version, time stamp, IV
constexpr std::size_t kTag = 32;
// The position of a character is its 6-bit value, and alphabet_index must stay its exact inverse.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int alphabet_index(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  // The padding sign "=" ends up here too, so padding in the middle of a text is rejected by the
  // decoder.
  return -1;
}

void random_bytes(unsigned char* out, std::size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1) throw std::runtime_error("the random source failed");
}

std::array<unsigned char, 32> sign(const std::array<unsigned char, 16>& key, std::string_view data) {
  std::array<unsigned char, 32> tag{};
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), tag.data(), &len) == nullptr ||
      len != tag.size())
    throw std::runtime_error("HMAC-SHA256 failed");
  return tag;
}

// Lets the unique_ptr free the context on every way out of aes_cbc, exceptions included.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// AES-128-CBC with PKCS7 padding, one pass. Returns false when decryption finds bad padding.
bool aes_cbc(bool encrypting, const std::array<unsigned char, 16>& key, const unsigned char* iv,
             std::string_view in, std::string& out) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw std::runtime_error("cannot allocate a cipher context");
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv, encrypting ? 1 : 0) != 1)
    throw std::runtime_error("cannot set up AES-128-CBC");
  // Padding adds 1 to 16 bytes, so 16 bytes of input become 32. The buffer is sized for the
  // largest case and cut to the real length at the end.
  out.resize(in.size() + 16);
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int n1 = 0, n2 = 0;
  if (EVP_CipherUpdate(ctx.get(), dst, &n1, reinterpret_cast<const unsigned char*>(in.data()),
                       static_cast<int>(in.size())) != 1)
    return false;
  // The last block is written behind the n1 bytes already produced; in decryption this is the step
  // that checks the padding.
  if (EVP_CipherFinal_ex(ctx.get(), dst + n1, &n2) != 1) return false;
  out.resize(static_cast<std::size_t>(n1 + n2));
  return true;
}

}  // namespace

std::string base64url_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const auto v = (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16) |
                   (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                   static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // One byte left gives two characters and "==", two bytes give three and "=": "M" (0x4D) has the
  // 6-bit values 19 and 16 and becomes "TQ==".
  if (rest > 0) {
    std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string base64url_decode(std::string_view text) {
  if (text.size() % 4 != 0) throw std::invalid_argument("Base64 text of a length that is not a multiple of 4");
  // At most two signs are taken as padding; a third stays in the body and fails the alphabet
  // check.
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  const std::string_view body = text.substr(0, text.size() - pad);
  std::string out;
  out.reserve(body.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : body) {
    const int v = alphabet_index(c);
    if (v < 0) throw std::invalid_argument("character outside the URL-safe Base64 alphabet");
    // Old bits simply shift out at the top of acc; only the lowest `bits` bits are still waiting
    // to be written.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // The bits left over must be zero, so that each byte string has one accepted text: "TQ=="
  // decodes, "TR==" is refused.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) throw std::invalid_argument("Base64 text with stray bits");
  return out;
}

Fernet::Fernet(std::string_view key_text) {
  std::string raw;
  try {
    raw = base64url_decode(key_text);
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument("a Fernet key must be 32 URL-safe Base64-encoded bytes");
  }
  if (raw.size() != 32) {
    OPENSSL_cleanse(raw.data(), raw.size());
    throw std::invalid_argument("a Fernet key must be 32 URL-safe Base64-encoded bytes");
  }
  // The order of the halves is part of the key format; swapping them would make existing tokens
  // fail verification.
  std::copy(raw.begin(), raw.begin() + 16, signing_key_.begin());
  std::copy(raw.begin() + 16, raw.end(), encryption_key_.begin());
  OPENSSL_cleanse(raw.data(), raw.size());
}

Fernet::~Fernet() {
  // OPENSSL_cleanse is used because a plain memset on memory about to be released may be optimised
  // away. Each copy of a Fernet wipes its own keys.
  OPENSSL_cleanse(signing_key_.data(), signing_key_.size());
  OPENSSL_cleanse(encryption_key_.data(), encryption_key_.size());
}

std::string Fernet::generate_key() {
  std::string raw(32, '\0');
  random_bytes(reinterpret_cast<unsigned char*>(raw.data()), raw.size());
  auto text = base64url_encode(raw);
  OPENSSL_cleanse(raw.data(), raw.size());
  return text;
}

std::string Fernet::encrypt(std::string_view plaintext) const {
  Iv iv{};
  random_bytes(iv.data(), iv.size());
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // A clock set before 1970 counts as 0, since a negative value would turn into a huge unsigned
  // one.
  return encrypt(plaintext, static_cast<std::uint64_t>(now < 0 ? 0 : now), iv);
}

std::string Fernet::encrypt(std::string_view plaintext, std::uint64_t unix_time, const Iv& iv) const {
  std::string token;
  token.reserve(kHeader + plaintext.size() + 16 + kTag);
  token += static_cast<char>(kVersion);
  // The time goes in as eight bytes, highest first: 1 becomes seven zero bytes and 0x01.
  for (int shift = 56; shift >= 0; shift -= 8) token += static_cast<char>((unix_time >> shift) & 0xFF);
  token.append(reinterpret_cast<const char*>(iv.data()), iv.size());
  std::string ciphertext;
  if (!aes_cbc(true, encryption_key_, iv.data(), plaintext, ciphertext)) throw std::runtime_error("AES encryption failed");
  token += ciphertext;
  // The tag covers version, time, IV and ciphertext, so it must be computed after all of them are
  // in place.
  const auto tag = sign(signing_key_, token);
  token.append(reinterpret_cast<const char*>(tag.data()), tag.size());
  return base64url_encode(token);
}

std::string Fernet::decrypt(std::string_view token_text) const {
  std::string data;
  try {
    data = base64url_decode(token_text);
  } catch (const std::invalid_argument&) {
    throw InvalidToken();
  }
  // The shortest token has 25 + 16 + 32 = 73 bytes, as even empty text is padded to a full block.
  // The length test comes first, which keeps data[0] and the subtraction below in range.
  if (data.size() < kHeader + 16 + kTag || static_cast<unsigned char>(data[0]) != kVersion) throw InvalidToken();
  const std::size_t signed_len = data.size() - kTag;
  const auto expected = sign(signing_key_, std::string_view(data).substr(0, signed_len));
  // The comparison takes the same time wherever the first difference lies, so timing does not
  // reveal how much of a tag matched.
  if (CRYPTO_memcmp(expected.data(), data.data() + signed_len, kTag) != 0) throw InvalidToken();
  const std::string_view ciphertext = std::string_view(data).substr(kHeader, signed_len - kHeader);
  if (ciphertext.size() % 16 != 0) throw InvalidToken();
  std::string plaintext;
  // The IV starts at offset 9, after one version byte and eight time bytes.
  if (!aes_cbc(false, encryption_key_, reinterpret_cast<const unsigned char*>(data.data()) + 9, ciphertext, plaintext))
    throw InvalidToken();
  return plaintext;
}

}  // namespace lmc
