#pragma once
// The token key of this machine: PBKDF2-HMAC-SHA256 over the machine identity (host name and
// serial), salted with the bytes of the hidden key file in the data directory. A token
// encrypted here cannot be decrypted on another machine or under another key file.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "local_state/fernet.h"

namespace lmc {

class CredentialManager {
 public:
  static constexpr int kIterations = 100000;

  // Touches no file: the key file is read or created at the first encrypt or decrypt.
  CredentialManager();

  // Fernet token text of the UTF-8 text. Throws on a data directory or key file failure.
  std::string encrypt(std::string_view text);
  // The text a token of this machine's key holds. Throws InvalidToken when the token fails
  // verification, std::runtime_error when its content is not UTF-8 text.
  std::string decrypt(std::string_view token);

  const std::filesystem::path& key_file() const { return key_file_; }

  // Host name followed by the machine's serial; the host name alone when there is no serial.
  static std::string _get_machine_id();
  // The token key in its 44-character text form.
  static std::string _derive_key(std::string_view salt);

 private:
  Fernet& _get_fernet();
  std::string _read_or_create_salt();

  std::filesystem::path key_file_;
  std::unique_ptr<Fernet> _fernet;
};

}  // namespace lmc
