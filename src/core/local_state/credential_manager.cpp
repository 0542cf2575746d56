#include "local_state/credential_manager.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "app/constants.h"
#include "platform/files.h"
#include "platform/system.h"

namespace lmc {
namespace {

std::string read_all_bytes(const std::filesystem::path& p) {
  // A folder opens as a stream and reads as nothing: it must not pass for an empty salt.
  if (std::filesystem::is_directory(p)) throw std::runtime_error("the key file " + p.string() + " is a folder");
  std::ifstream in(p, std::ios::binary);
  // The process that has just created the key file may still hold it for a moment (on Windows
  // while it marks it hidden: a sharing violation for us), so an existing file is tried again
  // for a short while before the read counts as failed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  std::error_code ec;
  while (!in && std::filesystem::exists(p, ec) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    in.clear();
    in.open(p, std::ios::binary);
  }
  if (!in) throw std::runtime_error("cannot read the key file " + p.string());
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) throw std::runtime_error("cannot read the key file " + p.string());
  return s.str();
}

bool is_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len;
    std::uint32_t cp;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2, cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3, cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4, cp = b & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace

CredentialManager::CredentialManager() : key_file_(app_data_dir() / ".key") {}

std::string CredentialManager::_get_machine_id() { return platform::host_name() + platform::machine_serial(); }

std::string CredentialManager::_derive_key(std::string_view salt) {
  const std::string identity = _get_machine_id();
  std::string key(32, '\0');
  if (PKCS5_PBKDF2_HMAC(identity.data(), static_cast<int>(identity.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), kIterations,
                        EVP_sha256(), static_cast<int>(key.size()), reinterpret_cast<unsigned char*>(key.data())) != 1)
    throw std::runtime_error("key derivation failed");
  auto text = base64url_encode(key);
  OPENSSL_cleanse(key.data(), key.size());
  return text;
}

std::string CredentialManager::_read_or_create_salt() {
  std::error_code ec;
  if (std::filesystem::exists(key_file_, ec)) return read_all_bytes(key_file_);
  std::string salt(16, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), static_cast<int>(salt.size())) != 1)
    throw std::runtime_error("the random source failed");
  // Exclusive creation: when another process or thread creates the key file at the same
  // moment, both must end up with its salt, or one of them encrypts under a key that no later
  // start can derive again.
  if (!platform::create_file_exclusively(key_file_, salt, platform::FileAccess::owner_only))
    return read_all_bytes(key_file_);
  platform::set_hidden_attribute(key_file_);
  return salt;
}

Fernet& CredentialManager::_get_fernet() {
  if (_fernet) return *_fernet;
  ensure_app_data_dir();
  const std::string salt = _read_or_create_salt();
  std::string key = _derive_key(salt);
  _fernet = std::make_unique<Fernet>(key);
  OPENSSL_cleanse(key.data(), key.size());
  return *_fernet;
}

std::string CredentialManager::encrypt(std::string_view text) { return _get_fernet().encrypt(text); }

std::string CredentialManager::decrypt(std::string_view token) {
  std::string text = _get_fernet().decrypt(token);
  if (!is_utf8(text)) {
    OPENSSL_cleanse(text.data(), text.size());
    throw std::runtime_error("the decrypted token is not UTF-8 text");
  }
  return text;
}

}  // namespace lmc
