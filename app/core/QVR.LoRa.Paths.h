// Where the tool keeps its files. The settings file sits beside the
// executable (its path with ".ini") and CSV files go to the executable's
// folder; when that folder cannot be written (an installed program), the
// user's configuration folder takes the settings and the user's documents
// folder the CSV files. The window and the recorder share these rules.
#pragma once

#include <filesystem>
#include <string>

// The settings file a program reads at its start and the one it saves to.
struct TLoRaSettingsLocation
{
  std::filesystem::path ReadFrom;
  std::filesystem::path WriteTo;
};

class TLoRaPaths
{
public:
  TLoRaPaths() = delete;

  // The folder, under the user's configuration folder, that holds the key
  // protecting stored passwords; shared by every program of the tool.
  static constexpr const char* ToolFolderName = "qvr-lora-test";
  // The window's program; the recorder shares its settings file.
  static constexpr const char* WindowProgramName = "lora-mqtt-tool";

  // The running program's executable (from /proc/self/exe).
  static std::filesystem::path ExecutablePath();
  // The executable's file name without its extension.
  static std::string ProgramName(const std::filesystem::path& AExecutable);

  // True when this process may create files in AFolder.
  static bool IsFolderWritable(const std::filesystem::path& AFolder);

  // $HOME, else the home folder of the user's account.
  static std::filesystem::path HomeFolder();
  // $XDG_CONFIG_HOME when it is an absolute path, else ~/.config.
  static std::filesystem::path UserConfigFolder();
  // The XDG documents folder ($XDG_DOCUMENTS_DIR or user-dirs.dirs) when it
  // exists, else ~/Documents when it exists, else the home folder.
  static std::filesystem::path UserDocumentsFolder();

  // The executable's path with ".ini" when that file can be written (it is
  // writable, or it is missing and the folder is writable), read and written.
  // Otherwise saved to <config>/<program>/<program>.ini, and read from there
  // when it exists, else from the file beside the executable when that one
  // exists (an installed program's settings placed beside it).
  static TLoRaSettingsLocation SettingsLocation(const std::filesystem::path& AExecutable);
  static std::filesystem::path SettingsFile(const std::filesystem::path& AExecutable)
  {
    return SettingsLocation(AExecutable).WriteTo;
  }
  // The window's executable that goes with AExecutable: the window program
  // beside it, else the one in the build tree's sibling folder "window",
  // else (neither there) where it would be beside AExecutable.
  static std::filesystem::path WindowExecutable(const std::filesystem::path& AExecutable);
  // The executable's folder when writable, otherwise the documents folder.
  static std::filesystem::path CsvFolder(const std::filesystem::path& AExecutable);
  // <config>/qvr-lora-test/password.key
  static std::filesystem::path PasswordKeyFile();
};
