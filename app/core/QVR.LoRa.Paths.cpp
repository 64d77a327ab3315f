/*
 * Works out the folders and files a program uses from the environment, the user's account and the
 * executable's own path. SettingsLocation and CsvFolder prefer the executable's folder and turn to
 * the user's folders when IsFolderWritable refuses it. The user's folders all rest on HomeFolder,
 * with the XDG variables and user-dirs.dirs able to override it. Nothing is created or cached
 * here: each call looks at the file system again, so an answer can change between calls.
 */
#include "QVR.LoRa.Paths.h"

#include "QVR.LoRa.Files.h"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <pwd.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

std::string Environment(const char* AName)
{
  const char* Value = std::getenv(AName);
  // An unset variable and an empty one look the same to the callers, which treat both as not
  // given.
  return Value ? Value : "";
}

bool IsFolder(const std::filesystem::path& APath)
{
  struct stat Info
  {
  };
  return !APath.empty() && ::stat(APath.c_str(), &Info) == 0 && S_ISDIR(Info.st_mode);
}

// A value of user-dirs.dirs: "$HOME/Documents" or an absolute path, in quotes.
std::filesystem::path UserDirsValue(std::string_view AValue, const std::filesystem::path& AHome)
{
  if (AValue.size() >= 2 && AValue.front() == '"' && AValue.back() == '"')
    AValue = AValue.substr(1, AValue.size() - 2);
  if (AValue.starts_with("$HOME"))
  {
    // The slashes must go before joining: AHome / "/Documents" would drop AHome and give
    // "/Documents". With them removed, "$HOME/Documents" becomes /home/user/Documents.
    std::string_view Rest = AValue.substr(5);
    while (Rest.starts_with('/'))
      Rest.remove_prefix(1);
    return Rest.empty() ? AHome : AHome / Rest;
  }
  if (AValue.starts_with('/'))
    return std::filesystem::path(AValue);
  // A relative value yields an empty path, which IsFolder rejects, so UserDocumentsFolder moves on
  // to its next choice.
  return {};
}

std::filesystem::path XDGDocumentsFolder(const std::filesystem::path& AHome)
{
  const std::string FromEnvironment = Environment("XDG_DOCUMENTS_DIR");
  // A variable that is set settles the matter even if its value is unusable; user-dirs.dirs is
  // then not consulted.
  if (!FromEnvironment.empty())
    return UserDirsValue(FromEnvironment, AHome);
  std::optional<std::string> Contents;
  try
  {
    Contents = TLoRaFiles::ReadWhole(TLoRaPaths::UserConfigFolder() / "user-dirs.dirs");
  }
  catch (const std::exception&)
  {
    return {};
  }
  if (!Contents)
    return {};
  std::string_view Rest(*Contents);
  while (!Rest.empty())
  {
    // find gives npos on a last line without a line break; both min calls keep the cut within the
    // text, so that line is read too and the loop ends.
    const std::size_t End = std::min(Rest.find('\n'), Rest.size());
    std::string_view Line = Rest.substr(0, End);
    Rest.remove_prefix(std::min(End + 1, Rest.size()));
    constexpr std::string_view Key = "XDG_DOCUMENTS_DIR=";
    if (Line.starts_with(Key))
      return UserDirsValue(Line.substr(Key.size()), AHome);
  }
  return {};
}

} // namespace

std::filesystem::path TLoRaPaths::ExecutablePath()
{
  std::error_code Error;
  // With the error_code overload a failure gives an empty path instead of an exception.
  return std::filesystem::read_symlink("/proc/self/exe", Error);
}

std::string TLoRaPaths::ProgramName(const std::filesystem::path& AExecutable)
{
  return AExecutable.stem().string();
}

bool TLoRaPaths::IsFolderWritable(const std::filesystem::path& AFolder)
{
  // Creating a file in a folder takes search permission as well as write permission. AT_EACCESS
  // tests the effective user, the one under which files are really opened.
  return IsFolder(AFolder) && ::faccessat(AT_FDCWD, AFolder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

std::filesystem::path TLoRaPaths::HomeFolder()
{
  const std::string Home = Environment("HOME");
  if (!Home.empty())
    return Home;
  if (const passwd* Account = ::getpwuid(::geteuid()); Account && Account->pw_dir)
    return Account->pw_dir;
  return "/";
}

std::filesystem::path TLoRaPaths::UserConfigFolder()
{
  const std::filesystem::path Configured = Environment("XDG_CONFIG_HOME");
  if (Configured.is_absolute())
    return Configured;
  return HomeFolder() / ".config";
}

std::filesystem::path TLoRaPaths::UserDocumentsFolder()
{
  const std::filesystem::path Home = HomeFolder();
  if (const std::filesystem::path Documents = XDGDocumentsFolder(Home); IsFolder(Documents))
    return Documents;
  if (IsFolder(Home / "Documents"))
    return Home / "Documents";
  return Home;
}

TLoRaSettingsLocation TLoRaPaths::SettingsLocation(const std::filesystem::path& AExecutable)
{
  std::filesystem::path Beside = AExecutable;
  Beside.replace_extension(".ini");
  const std::filesystem::path Folder = Beside.has_parent_path() ? Beside.parent_path() : ".";
  // Written through a temporary file in the same folder, so the folder must take it.
  const bool Exists = ::access(Beside.c_str(), F_OK) == 0;
  // For /opt/t/tool this tests /opt/t/tool.ini. A writable folder is not enough when the file
  // itself is read-only.
  if (IsFolderWritable(Folder) && (!Exists || ::faccessat(AT_FDCWD, Beside.c_str(), W_OK, AT_EACCESS) == 0))
    return {Beside, Beside};
  const std::string Program = ProgramName(AExecutable);
  const std::filesystem::path Own = UserConfigFolder() / Program / (Program + ".ini");
  // Once the user saved settings of their own, they win over the shipped ones.
  const bool OwnExists = ::access(Own.c_str(), F_OK) == 0;
  // Reading and writing part ways in one case only: a file beside the executable and none of the
  // user's own yet. The first save creates Own, and from then on both name it.
  return {OwnExists || !Exists ? Own : Beside, Own};
}

std::filesystem::path TLoRaPaths::WindowExecutable(const std::filesystem::path& AExecutable)
{
  const std::filesystem::path Folder = AExecutable.has_parent_path() ? AExecutable.parent_path() : ".";
  const std::filesystem::path Beside = Folder / WindowProgramName;
  if (::access(Beside.c_str(), F_OK) == 0)
    return Beside;
  // From build/recorder/program this looks at build/window.
  const std::filesystem::path InBuildTree = Folder.parent_path() / "window" / WindowProgramName;
  if (::access(InBuildTree.c_str(), F_OK) == 0)
    return InBuildTree;
  // Callers cannot take the result as proof that the file exists.
  return Beside;
}

std::filesystem::path TLoRaPaths::CsvFolder(const std::filesystem::path& AExecutable)
{
  const std::filesystem::path Folder = AExecutable.has_parent_path() ? AExecutable.parent_path() : ".";
  return IsFolderWritable(Folder) ? Folder : UserDocumentsFolder();
}

std::filesystem::path TLoRaPaths::PasswordKeyFile()
{
  return UserConfigFolder() / ToolFolderName / "password.key";
}
