// Protection of the stored password, bound to the current user: AES-256-GCM
// under a random key kept in a file only the user can read.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

class TLoRaPasswordProtector
{
public:
  // "v1:" + base64(nonce || ciphertext || tag).
  static constexpr std::string_view Prefix = "v1:";

  // AKeyFile: where the user's key is, or will be created (mode 0600 in a
  // folder created 0700); TLoRaPaths::PasswordKeyFile() in the programs.
  explicit TLoRaPasswordProtector(std::filesystem::path AKeyFile);
  ~TLoRaPasswordProtector();
  TLoRaPasswordProtector(const TLoRaPasswordProtector&) = delete;
  TLoRaPasswordProtector& operator=(const TLoRaPasswordProtector&) = delete;

  const std::filesystem::path& KeyFile() const { return FKeyFile; }

  // The protected form; the key is created at the first use. An empty
  // password stays empty. Raises ELoRaFileError (naming the key file, never
  // the password) when the key cannot be read or created.
  std::string Protect(std::string_view APassword);
  // The password of a protected form. A text that does not decode or decrypt
  // under the user's key (a plain password from an older file, another
  // user's key, a tampered value) is the password as it is. Never creates the
  // key, never throws for bad input.
  std::string Unprotect(std::string_view AStored);
  // As Unprotect, but nothing for a value of the protected form that does
  // not decrypt here (a settings file from another user or machine, a lost
  // key): such a value is no usable password.
  std::optional<std::string> TryUnprotect(std::string_view AStored);

private:
  static constexpr std::size_t KeySize = 32;
  using TKey = std::array<unsigned char, KeySize>;

  // Loads the key from the file, creating it first when ACreate is set; false
  // when there is none (and ACreate is not set).
  bool LoadKey(bool ACreate);
  bool ReadKeyFile();
  void CreateKeyFile();

  std::filesystem::path FKeyFile;
  TKey FKey{};
  bool FHasKey = false;
};
