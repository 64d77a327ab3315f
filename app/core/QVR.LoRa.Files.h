// Whole-file reads and writes. A file is written whole or not at all, so a
// crash or a full disk never leaves half a CSV or settings file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

class TLoRaFiles
{
public:
  TLoRaFiles() = delete;

  // Writes a temporary file in the same folder, flushes it to disk and renames
  // it over AFileName. A file that is replaced keeps its permissions; a new
  // one gets 0666 less the umask. APrivate (a file holding secrets) makes it
  // the user's alone: 0600 from the start, and a replaced file loses its
  // group and other permissions. Raises ELoRaFileError naming AFileName.
  static void WriteWhole(const std::filesystem::path& AFileName, std::string_view AContents, bool APrivate = false);

  // The file's contents; nothing when it does not exist. Other failures raise
  // ELoRaFileError naming the file.
  static std::optional<std::string> ReadWhole(const std::filesystem::path& AFileName);

  // Creates AFolder, and any missing parent, readable by the user alone (0700).
  static void CreatePrivateFolder(const std::filesystem::path& AFolder);
};
