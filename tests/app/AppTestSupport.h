/*
 * Two scope guards for tests: one owns a fresh folder on disk, the other overrides one environment
 * variable. Each makes its change in the constructor and undoes it in the destructor, so a test
 * that returns early still leaves nothing behind. Neither can be copied, because a second owner
 * would undo the same change twice.
 */
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

// A private temporary folder, removed with everything in it at the end of a test.
class TTestFolder
{
public:
  TTestFolder()
  {
    std::string Pattern = (std::filesystem::temp_directory_path() / "qvr-lora-core-XXXXXX").string();
    // mkdtemp writes the final name over the six X, so Pattern is usable only after this call.
    if (!::mkdtemp(Pattern.data()))
      throw std::runtime_error("mkdtemp failed");
    FPath = Pattern;
  }
  ~TTestFolder()
  {
    std::error_code Ignored;
    // Owner rights come back first, since remove_all cannot empty a folder its owner may not write
    // to.
    std::filesystem::permissions(FPath, std::filesystem::perms::owner_all, Ignored);
    std::filesystem::remove_all(FPath, Ignored);
  }
  TTestFolder(const TTestFolder&) = delete;
  TTestFolder& operator=(const TTestFolder&) = delete;

  const std::filesystem::path& Path() const { return FPath; }
  std::filesystem::path operator/(const std::string& AName) const { return FPath / AName; }

private:
  std::filesystem::path FPath;
};

// Sets (or with nullptr removes) an environment variable for one scope.
class TScopedEnvironment
{
public:
  TScopedEnvironment(const char* AName, const char* AValue) : FName(AName)
  {
    // Copied before the change, because setenv may invalidate the pointer from getenv.
    if (const char* Old = std::getenv(AName))
      FOld = Old;
    if (AValue)
      ::setenv(AName, AValue, 1);
    else
      ::unsetenv(AName);
  }
  ~TScopedEnvironment()
  {
    if (FOld)
      ::setenv(FName.c_str(), FOld->c_str(), 1);
    else
      ::unsetenv(FName.c_str());
  }
  TScopedEnvironment(const TScopedEnvironment&) = delete;
  TScopedEnvironment& operator=(const TScopedEnvironment&) = delete;

private:
  std::string FName;
  std::optional<std::string> FOld;
};
