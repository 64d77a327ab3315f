// Saving the uplink grid as a CSV file named after the moment of the export.
#pragma once

#include "QVR.LoRa.Formats.h"

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

class TLoRaGrid;

class TLoRaCsvExport
{
public:
  TLoRaCsvExport() = delete;

  static constexpr std::string_view NoDataMessage = "データがありません．";

  // <folder>/YYYYMMDDHHNNSS.csv
  static std::filesystem::path FileName(const std::filesystem::path& AFolder, TLoRaLocalDateTime ANow);
  // AFileName when no file of that name exists, else the first free one of
  // <stem>-2<ext>, <stem>-3<ext>, ...: exports made within one second must
  // not replace each other.
  static std::filesystem::path UnusedFileName(const std::filesystem::path& AFileName);
  // The same, where a name counts as taken also when one of the files that
  // go beside it (ACompanions of the candidate) exists.
  static std::filesystem::path
  UnusedFileName(const std::filesystem::path& AFileName,
                 const std::function<std::vector<std::filesystem::path>(const std::filesystem::path&)>& ACompanions);

  // One line per row from row 0 down to the first row whose column 0 is
  // empty: the 16 cells joined by ",". A cell that starts with "=", "+", "-",
  // "@", a tab or CR and is not a number gets a leading apostrophe. A cell
  // holding a comma, a double quote, CR or LF is then quoted with its quotes
  // doubled; every other cell goes in as it is.
  static std::vector<std::string> Lines(const TLoRaGrid& AGrid);
  static std::string Field(std::string_view ACell);

  // Writes the lines, each ended by CR LF, without a byte-order mark, to
  // AFileName (replacing a file of that name), whole or not at all. Returns
  // the number of data rows written; 0 when there are fewer than two lines
  // (no row or the header alone), in which case nothing is written. Raises
  // ELoRaFileError naming the file.
  static int Export(const TLoRaGrid& AGrid, const std::filesystem::path& AFileName);

  // "<n> データを保存しました．"
  static std::string SavedMessage(int ACount);
};
