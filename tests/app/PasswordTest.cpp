/*
 * Protects passwords as "v1:" text under a 32-byte key file and turns them back, in a test folder
 * made anew for each test. The key and its folders appear when the first non-empty password is
 * protected, so a test starts without a key. Two ways of reading are compared: Unprotect hands
 * back its input when it cannot decrypt, while TryUnprotect returns an empty optional for text
 * that has the protected form but does not decrypt.
 */
#include "QVR.LoRa.Errors.h"
#include "QVR.LoRa.Files.h"
#include "QVR.LoRa.Password.h"

#include "AppTestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

namespace
{

class PasswordTest : public ::testing::Test
{
protected:
  // Members are built in this order, and the key path and the protector both derive from the
  // folder, so it must stay first.
  TTestFolder FFolder;
  const std::filesystem::path FKeyFile = FFolder / "config" / "qvr-lora-test" / "password.key";
  TLoRaPasswordProtector FProtector{FKeyFile};
};

mode_t ModeOf(const std::filesystem::path& APath)
{
  struct stat Info
  {
  };
  EXPECT_EQ(::stat(APath.c_str(), &Info), 0) << APath;
  // Drops the file type bits and keeps the permission bits: a regular file's 0100600 becomes 0600.
  return Info.st_mode & 07777;
}

} // namespace

TEST_F(PasswordTest, RoundTripUnderAPrivateKeyFile)
{
  for (const std::string& Password :
       std::vector<std::string>{"s3cret", "p@ss word=;#[x]\"\\", "パスワード", std::string(3000, 'x')})
  {
    SCOPED_TRACE(Password.substr(0, 20));
    const std::string Protected = FProtector.Protect(Password);
    EXPECT_TRUE(Protected.starts_with("v1:")) << Protected;
    EXPECT_EQ(Protected.find(Password), std::string::npos);
    // Starts at index 3 because the colon of the prefix is not in the base64 alphabet.
    EXPECT_EQ(Protected.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=", 3),
              std::string::npos);
    EXPECT_NE(FProtector.Protect(Password), Protected) << "a fresh nonce every time";
    EXPECT_EQ(FProtector.Unprotect(Protected), Password);
    // Another protector reading the same key file (the next start).
    TLoRaPasswordProtector NextRun(FKeyFile);
    EXPECT_EQ(NextRun.Unprotect(Protected), Password);
  }
  EXPECT_EQ(ModeOf(FKeyFile), 0600u);
  EXPECT_EQ(ModeOf(FKeyFile.parent_path()), 0700u);
  EXPECT_EQ(ModeOf(FKeyFile.parent_path().parent_path()), 0700u);
  EXPECT_EQ(std::filesystem::file_size(FKeyFile), 32u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(FKeyFile.parent_path()), {}), 1)
      << "no temporary file left";
}

TEST_F(PasswordTest, AnythingThatDoesNotDecryptIsThePlainPassword)
{
  const std::string Protected = FProtector.Protect("s3cret");
  std::string Tampered = Protected;
  // Index 10 lies behind the three-character prefix, and the replacement differs from whatever
  // stands there, so the text stays base64 but its content changes.
  Tampered[10] = Tampered[10] == 'A' ? 'B' : 'A';
  std::string Cut = Protected.substr(0, Protected.size() - 4);

  TTestFolder OtherUser;
  TLoRaPasswordProtector Other(OtherUser / "password.key");
  // Creates this protector's key file; without it the "another key" case would test a missing key
  // instead of a wrong one.
  Other.Protect("makes a key of its own");

  struct TCase
  {
    const char* Name;
    TLoRaPasswordProtector& Protector;
    std::string Stored;
    bool Undecryptable; // of the protected form, but not ours
  };
  const TCase Cases[] = {
      {"plain", FProtector, "s3cret", false},
      {"empty", FProtector, "", false},
      {"plain base64 from another system", FProtector, "AQAAANCMnd8BFdERjHoAwE/Cl+sBAAAA", false},
      {"prefix alone", FProtector, "v1:", false},
      {"not base64", FProtector, "v1:!!!!", false},
      {"too short", FProtector, "v1:AAAA", false},
      {"tampered", FProtector, Tampered, true},
      {"cut", FProtector, Cut, true},
      {"another key", Other, Protected, true},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    EXPECT_EQ(Case.Protector.Unprotect(Case.Stored), Case.Stored);
    const std::optional<std::string> Tried = Case.Protector.TryUnprotect(Case.Stored);
    EXPECT_EQ(!Tried, Case.Undecryptable);
    if (Tried)
    {
      EXPECT_EQ(*Tried, Case.Stored);
    }
  }
  // No key at all: the protected form cannot be decrypted either.
  TTestFolder NoKey;
  EXPECT_FALSE(TLoRaPasswordProtector(NoKey / "password.key").TryUnprotect(Protected));
}

TEST_F(PasswordTest, NoKeyIsMadeWithoutAPassword)
{
  EXPECT_EQ(FProtector.Protect(""), "");
  EXPECT_EQ(FProtector.Unprotect("v1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"), "v1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
  EXPECT_FALSE(std::filesystem::exists(FKeyFile));
}

TEST_F(PasswordTest, ABrokenKeyFileIsAnErrorThatHidesThePassword)
{
  std::filesystem::create_directories(FKeyFile.parent_path());
  // Five bytes instead of 32, so Protect is expected to throw instead of encrypting under it.
  TLoRaFiles::WriteWhole(FKeyFile, "short");
  try
  {
    FProtector.Protect("s3cret");
    ADD_FAILURE() << "no error";
  }
  catch (const ELoRaFileError& Error)
  {
    const std::string Message = Error.what();
    EXPECT_NE(Message.find(FKeyFile.string()), std::string::npos) << Message;
    EXPECT_EQ(Message.find("s3cret"), std::string::npos) << Message;
  }
  // Text without the prefix comes back unchanged even while the key file is broken.
  EXPECT_EQ(FProtector.Unprotect("s3cret"), "s3cret");
}
