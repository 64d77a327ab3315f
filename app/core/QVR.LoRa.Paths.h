// Where the tool keeps its files. The settings file sits beside the
// executable (its path with ".ini") and CSV files go to the executable's
// folder; when that folder cannot be written (an installed program), the
// user's configuration folder takes the settings and the user's documents
// folder the CSV files. The window and the recorder share these rules.
#pragma once

#include <filesystem>
#include <string>

class TLoRaPaths
{
public:
  TLoRaPaths() = delete;

  // The folder, under the user's configuration folder, that holds the key
  // protecting stored passwords; shared by every program of the tool.
  static constexpr const char* ToolFolderName = "qvr-lora-test";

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
  // writable, or it is missing and the folder is writable); otherwise
  // <config>/<program>/<program>.ini.
  static std::filesystem::path SettingsFile(const std::filesystem::path& AExecutable);
  // The executable's folder when writable, otherwise the documents folder.
  static std::filesystem::path CsvFolder(const std::filesystem::path& AExecutable);
  // <config>/qvr-lora-test/password.key
  static std::filesystem::path PasswordKeyFile();
};
