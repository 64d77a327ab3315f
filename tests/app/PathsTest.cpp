/*
 * Resolves where the program keeps its settings, CSV files and password key, from the executable's
 * folder, HOME and the XDG variables. A writable executable folder wins; otherwise settings are
 * written below the user's configuration folder and CSV files go to the documents folder. The
 * fixture points HOME into a test folder and overrides two XDG variables, so results depend on
 * what a test creates on disk. Lookups are repeated after adding a folder, file or variable, which
 * makes the order of the steps part of the test.
 */
#include "QVR.LoRa.Files.h"
#include "QVR.LoRa.Paths.h"

#include "AppTestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace
{

// Runs ACheck where the test's folders are not writable: as an unprivileged
// user in a child process when the tests run as root (root may write
// anywhere), otherwise in place after taking the write permission away.
void RunWithoutWriteAccess(const std::filesystem::path& AFolder, const std::function<bool()>& ACheck)
{
  // Replaces the whole mode with 0555, so a file the check needs inside the folder must be written
  // beforehand.
  std::filesystem::permissions(AFolder, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec |
                                            std::filesystem::perms::group_read | std::filesystem::perms::group_exec |
                                            std::filesystem::perms::others_read | std::filesystem::perms::others_exec);
  if (::geteuid() != 0)
  {
    EXPECT_TRUE(ACheck());
    return;
  }
  // The folder's parents must let the other user through.
  for (auto Parent = AFolder.parent_path(); Parent != Parent.root_path(); Parent = Parent.parent_path())
    std::filesystem::permissions(Parent, std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
  // Dropping root cannot be undone in the process that does it, so a child does it and the parent
  // keeps its rights. ACheck returns bool because a failed expectation inside the child would not
  // reach the parent's test result.
  const pid_t Child = ::fork();
  ASSERT_GE(Child, 0);
  if (Child == 0)
  {
    // The group goes first, since a process that has given up root may no longer change its group.
    // _exit then ends the child without running exit handlers or the destructors of objects copied
    // from the parent.
    const bool Dropped = ::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0;
    ::_exit(Dropped ? (ACheck() ? 0 : 1) : 2);
  }
  int Status = 0;
  ASSERT_EQ(::waitpid(Child, &Status, 0), Child);
  // A child killed by a signal has no exit code, so that case must fail before the code is read.
  ASSERT_TRUE(WIFEXITED(Status));
  EXPECT_EQ(WEXITSTATUS(Status), 0) << "1: a check failed, 2: could not drop privileges";
}

class PathsTest : public ::testing::Test
{
protected:
  TTestFolder FFolder;
  const std::filesystem::path FHome = FFolder / "home";
  TScopedEnvironment FHomeVariable{"HOME", FHome.c_str()};
  // Tests of the defaults need these two variables free of values from the environment the tests
  // run in.
  TScopedEnvironment FConfigVariable{"XDG_CONFIG_HOME", nullptr};
  TScopedEnvironment FDocumentsVariable{"XDG_DOCUMENTS_DIR", nullptr};
};

} // namespace

TEST_F(PathsTest, BesideAWritableExecutable)
{
  const std::filesystem::path Bin = FFolder / "bin";
  std::filesystem::create_directories(Bin);
  EXPECT_EQ(TLoRaPaths::SettingsFile(Bin / "lora-tool"), Bin / "lora-tool.ini");
  // The user's own file does not take over from a writable one beside.
  TLoRaFiles::CreatePrivateFolder(FHome / ".config" / "lora-tool");
  TLoRaFiles::WriteWhole(FHome / ".config" / "lora-tool" / "lora-tool.ini", "");
  const TLoRaSettingsLocation Location = TLoRaPaths::SettingsLocation(Bin / "lora-tool");
  EXPECT_EQ(Location.ReadFrom, Bin / "lora-tool.ini");
  EXPECT_EQ(Location.WriteTo, Bin / "lora-tool.ini");
  // The ending is dropped before ".ini" is added, so both executable names share one settings
  // file.
  EXPECT_EQ(TLoRaPaths::SettingsFile(Bin / "lora-tool.exe"), Bin / "lora-tool.ini");
  EXPECT_EQ(TLoRaPaths::CsvFolder(Bin / "lora-tool"), Bin);
  EXPECT_EQ(TLoRaPaths::ProgramName(Bin / "lora-tool.exe"), "lora-tool");
  EXPECT_TRUE(TLoRaPaths::IsFolderWritable(Bin));
  EXPECT_FALSE(TLoRaPaths::IsFolderWritable(Bin / "missing"));
  // Ties the test to the name of its own binary: renaming that target breaks this line.
  EXPECT_EQ(TLoRaPaths::ExecutablePath().filename(), "test_app_core");
}

TEST_F(PathsTest, UserFoldersFollowXDG)
{
  EXPECT_EQ(TLoRaPaths::HomeFolder(), FHome);
  EXPECT_EQ(TLoRaPaths::UserConfigFolder(), FHome / ".config");
  EXPECT_EQ(TLoRaPaths::PasswordKeyFile(), FHome / ".config" / "qvr-lora-test" / "password.key");
  {
    // A relative path is ignored and the default stays; the inner scope ends this override before
    // the next one starts.
    const TScopedEnvironment Relative("XDG_CONFIG_HOME", "relative/config");
    EXPECT_EQ(TLoRaPaths::UserConfigFolder(), FHome / ".config");
  }
  // Stays in force to the end of the test, so user-dirs.dirs is looked for in this folder further
  // down.
  const TScopedEnvironment Config("XDG_CONFIG_HOME", (FFolder / "cfg").c_str());
  EXPECT_EQ(TLoRaPaths::UserConfigFolder(), FFolder / "cfg");

  // No documents folder at all: home.
  std::filesystem::create_directories(FHome);
  EXPECT_EQ(TLoRaPaths::UserDocumentsFolder(), FHome);
  std::filesystem::create_directories(FHome / "Documents");
  EXPECT_EQ(TLoRaPaths::UserDocumentsFolder(), FHome / "Documents");
  // user-dirs.dirs names one that does not exist yet, then one that does.
  std::filesystem::create_directories(FFolder / "cfg");
  TLoRaFiles::WriteWhole(FFolder / "cfg" / "user-dirs.dirs",
                         "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
  // Dokumente is named but missing, so the existing Documents still wins.
  EXPECT_EQ(TLoRaPaths::UserDocumentsFolder(), FHome / "Documents");
  std::filesystem::create_directories(FHome / "Dokumente");
  EXPECT_EQ(TLoRaPaths::UserDocumentsFolder(), FHome / "Dokumente");
  // The environment variable goes before user-dirs.dirs, whose folder exists by now as well.
  const TScopedEnvironment Documents("XDG_DOCUMENTS_DIR", (FFolder / "docs").c_str());
  std::filesystem::create_directories(FFolder / "docs");
  EXPECT_EQ(TLoRaPaths::UserDocumentsFolder(), FFolder / "docs");
}

TEST_F(PathsTest, SettingsBesideAReadOnlyExecutableAreReadUntilTheUserSavesOwnOnes)
{
  const std::filesystem::path Bin = FFolder / "bin";
  const std::filesystem::path Own = FHome / ".config" / "lora-tool" / "lora-tool.ini";
  std::filesystem::create_directories(Bin);
  std::filesystem::create_directories(FHome);
  TLoRaFiles::WriteWhole(Bin / "lora-tool.ini", "[Host]\nHostName=shipped\n");
  // Both locations, one after the other: the file beside, then the user's own.
  const auto Check = [&](const std::filesystem::path& AReadFrom)
  {
    RunWithoutWriteAccess(Bin,
                          [&]
                          {
                            const TLoRaSettingsLocation Location = TLoRaPaths::SettingsLocation(Bin / "lora-tool");
                            // WriteTo is the user's own file in both runs, even in the first, when
                            // its folder does not exist yet.
                            return Location.ReadFrom == AReadFrom && Location.WriteTo == Own;
                          });
  };
  Check(Bin / "lora-tool.ini");
  std::filesystem::create_directories(Own.parent_path());
  TLoRaFiles::WriteWhole(Own, "[Host]\nHostName=own\n");
  Check(Own);
}

TEST_F(PathsTest, TheRecorderFindsTheWindowsExecutable)
{
  const std::filesystem::path Build = FFolder / "build" / "app";
  std::filesystem::create_directories(Build / "recorder");
  std::filesystem::create_directories(Build / "window");
  // Nothing there yet: beside the recorder.
  EXPECT_EQ(TLoRaPaths::WindowExecutable(Build / "recorder" / "lora-recorder"), Build / "recorder" / "lora-mqtt-tool");
  TLoRaFiles::WriteWhole(Build / "window" / "lora-mqtt-tool", "");
  EXPECT_EQ(TLoRaPaths::WindowExecutable(Build / "recorder" / "lora-recorder"), Build / "window" / "lora-mqtt-tool");
  // With both copies present the one beside the recorder wins.
  TLoRaFiles::WriteWhole(Build / "recorder" / "lora-mqtt-tool", "");
  EXPECT_EQ(TLoRaPaths::WindowExecutable(Build / "recorder" / "lora-recorder"), Build / "recorder" / "lora-mqtt-tool");
}

TEST_F(PathsTest, UserFoldersWhenTheExecutableFolderIsNotWritable)
{
  const std::filesystem::path Bin = FFolder / "bin";
  std::filesystem::create_directories(Bin);
  std::filesystem::create_directories(FHome / "Documents");
  RunWithoutWriteAccess(Bin,
                        [&]
                        {
                          return !TLoRaPaths::IsFolderWritable(Bin) &&
                                 TLoRaPaths::SettingsFile(Bin / "lora-tool") ==
                                     FHome / ".config" / "lora-tool" / "lora-tool.ini" &&
                                 TLoRaPaths::CsvFolder(Bin / "lora-tool") == FHome / "Documents";
                        });
}
