/*
 * Turns a password into text fit for storage and back again, under a 32-byte key that lives in its
 * own file. Protect gets the key through LoadKey, which creates the file if need be, then encrypts
 * under a fresh nonce and encodes the result as base64 behind the prefix. TryUnprotect walks the
 * same path backwards but creates no key. Both directions must agree on the byte layout (nonce,
 * ciphertext, tag) and on the prefix as authenticated data. Once read, the key stays in FKey until
 * the destructor wipes it.
 */
#include "QVR.LoRa.Password.h"

#include "QVR.LoRa.Errors.h"
#include "QVR.LoRa.Files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

// 12 bytes is the nonce length OpenSSL takes for GCM by default, so neither direction sets one;
// another size would need EVP_CTRL_GCM_SET_IVLEN in both.
constexpr std::size_t NonceSize = 12;
constexpr std::size_t TagSize = 16;
constexpr char Base64Digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

using TCipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;
using TBytes = std::vector<unsigned char>;

std::string Base64Encode(const TBytes& ABytes)
{
  std::string Text;
  Text.reserve((ABytes.size() + 2) / 3 * 4);
  for (std::size_t I = 0; I < ABytes.size(); I += 3)
  {
    const std::size_t Left = ABytes.size() - I;
    // Three bytes form a 24-bit group that is cut into four 6-bit digits; absent bytes count as
    // zero and their digits become '='. A lone 0x4D gives 0x4D0000, digits 19 and 16, hence
    // "TQ==".
    const unsigned Group = (ABytes[I] << 16) | (Left > 1 ? ABytes[I + 1] << 8 : 0) | (Left > 2 ? ABytes[I + 2] : 0);
    Text += Base64Digits[(Group >> 18) & 63];
    Text += Base64Digits[(Group >> 12) & 63];
    Text += Left > 1 ? Base64Digits[(Group >> 6) & 63] : '=';
    Text += Left > 2 ? Base64Digits[Group & 63] : '=';
  }
  return Text;
}

std::optional<TBytes> Base64Decode(std::string_view AText)
{
  if (AText.size() % 4 != 0)
    return std::nullopt;
  TBytes Bytes;
  Bytes.reserve(AText.size() / 4 * 3);
  for (std::size_t I = 0; I < AText.size(); I += 4)
  {
    unsigned Group = 0;
    int Padding = 0;
    for (std::size_t J = 0; J < 4; ++J)
    {
      const char Character = AText[I + J];
      // strchr also finds the NUL that ends the digit string, so a NUL character is ruled out
      // first; otherwise it would pass as digit 64.
      const char* Digit = Character ? std::strchr(Base64Digits, Character) : nullptr;
      // Padding counts only in the last two places of the last group, and no digit may follow it:
      // "TQ==" yields one byte, "TQ=A" is refused.
      if (Character == '=' && I + 4 == AText.size() && J >= 2)
        ++Padding;
      else if (!Digit || Padding > 0)
        return std::nullopt;
      Group = (Group << 6) | (Digit ? static_cast<unsigned>(Digit - Base64Digits) : 0);
    }
    Bytes.push_back(static_cast<unsigned char>(Group >> 16));
    if (Padding < 2)
      Bytes.push_back(static_cast<unsigned char>(Group >> 8));
    if (Padding < 1)
      Bytes.push_back(static_cast<unsigned char>(Group));
  }
  return Bytes;
}

[[noreturn]] void KeyFailed(const char* AAction, const std::filesystem::path& AKeyFile, const std::string& AReason)
{
  throw ELoRaFileError(std::string("Cannot ") + AAction + " the password key file \"" + AKeyFile.string() +
                       "\": " + AReason);
}

} // namespace

TLoRaPasswordProtector::TLoRaPasswordProtector(std::filesystem::path AKeyFile) : FKeyFile(std::move(AKeyFile))
{
}

TLoRaPasswordProtector::~TLoRaPasswordProtector()
{
  // An ordinary fill of memory about to be released may be optimised away; OPENSSL_cleanse is not.
  OPENSSL_cleanse(FKey.data(), FKey.size());
}

bool TLoRaPasswordProtector::ReadKeyFile()
{
  const int Descriptor = ::open(FKeyFile.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (Descriptor < 0)
  {
    // Only a missing file gives false, which lets LoadKey create one. Any other failure to open
    // throws, so a key that exists but cannot be opened is not taken for an absent one.
    if (errno == ENOENT)
      return false;
    KeyFailed("read", FKeyFile, std::strerror(errno));
  }
  TKey Key{};
  unsigned char Extra = 0;
  const ssize_t Read = ::read(Descriptor, Key.data(), Key.size());
  // This one-byte read must meet the end of the file: a file of 33 bytes is refused just as one of
  // 31 is.
  const ssize_t More = Read == static_cast<ssize_t>(Key.size()) ? ::read(Descriptor, &Extra, 1) : 0;
  ::close(Descriptor);
  if (Read != static_cast<ssize_t>(Key.size()) || More != 0)
  {
    OPENSSL_cleanse(Key.data(), Key.size());
    KeyFailed("read", FKeyFile, "it does not hold a key");
  }
  FKey = Key;
  OPENSSL_cleanse(Key.data(), Key.size());
  FHasKey = true;
  return true;
}

void TLoRaPasswordProtector::CreateKeyFile()
{
  TLoRaFiles::CreatePrivateFolder(FKeyFile.parent_path());
  TKey Key{};
  if (RAND_bytes(Key.data(), static_cast<int>(Key.size())) != 1)
    KeyFailed("create", FKeyFile, "no random bytes");
  // The key is written under a temporary name (0600 from the start) and linked
  // into place, so no process ever sees a half-written key; a key that another
  // process linked first wins.
  const std::string Temporary = FKeyFile.string() + "." + std::to_string(::getpid()) + ".new";
  ::unlink(Temporary.c_str());
  const int Descriptor = ::open(Temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (Descriptor < 0)
    KeyFailed("create", FKeyFile, std::strerror(errno));
  const bool Written =
      ::write(Descriptor, Key.data(), Key.size()) == static_cast<ssize_t>(Key.size()) && ::fsync(Descriptor) == 0;
  const int WriteError = errno;
  OPENSSL_cleanse(Key.data(), Key.size());
  ::close(Descriptor);
  if (!Written)
  {
    ::unlink(Temporary.c_str());
    KeyFailed("create", FKeyFile, std::strerror(WriteError));
  }
  // Unlike rename, link does not replace an existing file. EEXIST therefore counts as success, and
  // LoadKey then reads back whichever key is in place rather than keeping the one generated here.
  const int Linked = ::link(Temporary.c_str(), FKeyFile.c_str());
  const int LinkError = errno;
  ::unlink(Temporary.c_str());
  if (Linked != 0 && LinkError != EEXIST)
    KeyFailed("create", FKeyFile, std::strerror(LinkError));
}

bool TLoRaPasswordProtector::LoadKey(bool ACreate)
{
  // After one successful read this object keeps using its copy; a later change of the file goes
  // unnoticed.
  if (FHasKey)
    return true;
  if (ReadKeyFile())
    return true;
  if (!ACreate)
    return false;
  CreateKeyFile();
  if (!ReadKeyFile())
    KeyFailed("read", FKeyFile, "it vanished after it was created");
  return true;
}

std::string TLoRaPasswordProtector::Protect(std::string_view APassword)
{
  if (APassword.empty())
    return {};
  LoadKey(true);
  // One buffer holds all three parts, so it can be encoded in one go. An 8-byte password takes 12
  // + 8 + 16 = 36 bytes, 48 base64 digits, 51 characters with the prefix.
  TBytes Sealed(NonceSize + APassword.size() + TagSize);
  unsigned char* Nonce = Sealed.data();
  unsigned char* Cipher = Nonce + NonceSize;
  unsigned char* Tag = Cipher + APassword.size();
  // Each call needs a new nonce: GCM loses its protection when one repeats under the same key.
  // Equal passwords thus give different texts.
  if (RAND_bytes(Nonce, NonceSize) != 1)
    throw ELoRaError("Cannot protect the password: no random bytes");

  TCipherContext Context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int Length = 0;
  int FinalLength = 0;
  // The first update has no output buffer, which makes the prefix authenticated but not encrypted
  // data. The tag can be fetched only after the final step.
  const bool Done =
      Context && EVP_EncryptInit_ex(Context.get(), EVP_aes_256_gcm(), nullptr, FKey.data(), Nonce) == 1 &&
      EVP_EncryptUpdate(Context.get(), nullptr, &Length, reinterpret_cast<const unsigned char*>(Prefix.data()),
                        static_cast<int>(Prefix.size())) == 1 &&
      EVP_EncryptUpdate(Context.get(), Cipher, &Length, reinterpret_cast<const unsigned char*>(APassword.data()),
                        static_cast<int>(APassword.size())) == 1 &&
      EVP_EncryptFinal_ex(Context.get(), Cipher + Length, &FinalLength) == 1 &&
      EVP_CIPHER_CTX_ctrl(Context.get(), EVP_CTRL_GCM_GET_TAG, TagSize, Tag) == 1;
  if (!Done)
    throw ELoRaError("Cannot protect the password: encryption failed");
  return std::string(Prefix) + Base64Encode(Sealed);
}

std::string TLoRaPasswordProtector::Unprotect(std::string_view AStored)
{
  return TryUnprotect(AStored).value_or(std::string(AStored));
}

std::optional<std::string> TLoRaPasswordProtector::TryUnprotect(std::string_view AStored)
{
  if (!AStored.starts_with(Prefix))
    return std::string(AStored);
  const std::optional<TBytes> Sealed = Base64Decode(AStored.substr(Prefix.size()));
  // Text that cannot be a protected form is taken for a plain password: "v1:abc" has three digits
  // after the prefix, not a multiple of four, and comes back unchanged.
  if (!Sealed || Sealed->size() < NonceSize + TagSize)
    return std::string(AStored);
  try
  {
    if (!LoadKey(false))
      return std::nullopt;
  }
  catch (const std::exception&)
  {
    return std::nullopt;
  }
  const unsigned char* Nonce = Sealed->data();
  const unsigned char* Cipher = Nonce + NonceSize;
  const std::size_t CipherSize = Sealed->size() - NonceSize - TagSize;
  const unsigned char* Tag = Cipher + CipherSize;

  std::string Password(CipherSize, '\0');
  auto* Plain = reinterpret_cast<unsigned char*>(Password.data());
  TCipherContext Context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int Length = 0;
  int FinalLength = 0;
  // The tag must be set before the final step, which is where it is checked; until that succeeds,
  // the bytes in Password are unverified and must not leave this method.
  const bool Opened =
      Context && EVP_DecryptInit_ex(Context.get(), EVP_aes_256_gcm(), nullptr, FKey.data(), Nonce) == 1 &&
      EVP_DecryptUpdate(Context.get(), nullptr, &Length, reinterpret_cast<const unsigned char*>(Prefix.data()),
                        static_cast<int>(Prefix.size())) == 1 &&
      EVP_DecryptUpdate(Context.get(), Plain, &Length, Cipher, static_cast<int>(CipherSize)) == 1 &&
      EVP_CIPHER_CTX_ctrl(Context.get(), EVP_CTRL_GCM_SET_TAG, TagSize, const_cast<unsigned char*>(Tag)) == 1 &&
      EVP_DecryptFinal_ex(Context.get(), Plain + Length, &FinalLength) == 1;
  if (!Opened)
  {
    OPENSSL_cleanse(Password.data(), Password.size());
    return std::nullopt;
  }
  return Password;
}
