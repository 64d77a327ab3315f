/*
 * Turns the grid's used rows into CSV text and picks a file name that is still free. Export gets
 * one string per row from Lines, which passes each cell through Field, then joins them and hands
 * the whole text to TLoRaFiles::WriteWhole in a single call. Export writes to exactly the name it
 * is given, so a caller that must keep earlier files has to ask UnusedFileName first. Row 0 is
 * taken as the heading and is not counted as data.
 */
#include "QVR.LoRa.CsvExport.h"

#include "QVR.LoRa.Files.h"
#include "QVR.LoRa.Grid.h"

std::filesystem::path TLoRaCsvExport::FileName(const std::filesystem::path& AFolder, TLoRaLocalDateTime ANow)
{
  return AFolder / (TLoRaFormat::FileStamp(ANow) + ".csv");
}

namespace
{

// An optional sign, digits with an optional fraction ("." or ","), an
// optional exponent: what a spreadsheet reads as a number, never a formula.
bool IsNumber(std::string_view AText)
{
  // Pos only moves forward, and each part must hold at least one digit. "-1.5e3" and "+1,5" pass;
  // "-", ".5" and "1." do not.
  std::size_t Pos = 0;
  const auto Digits = [&]
  {
    const std::size_t First = Pos;
    while (Pos < AText.size() && AText[Pos] >= '0' && AText[Pos] <= '9')
      ++Pos;
    return Pos > First;
  };
  if (Pos < AText.size() && (AText[Pos] == '-' || AText[Pos] == '+'))
    ++Pos;
  if (!Digits())
    return false;
  if (Pos < AText.size() && (AText[Pos] == '.' || AText[Pos] == ','))
  {
    ++Pos;
    if (!Digits())
      return false;
  }
  if (Pos < AText.size() && (AText[Pos] == 'e' || AText[Pos] == 'E'))
  {
    ++Pos;
    if (Pos < AText.size() && (AText[Pos] == '-' || AText[Pos] == '+'))
      ++Pos;
    if (!Digits())
      return false;
  }
  // Anything left over makes the text no number: for "-5+A1" the scan stops at position 2 of 5, so
  // the cell is treated as a formula.
  return Pos == AText.size();
}

// A spreadsheet runs a cell that starts with one of these as a formula.
bool StartsLikeFormula(std::string_view ACell)
{
  // The number test keeps negative readings such as "-7.5" free of the apostrophe.
  return !ACell.empty() && std::string_view("=+-@\t\r").find(ACell.front()) != std::string_view::npos &&
         !IsNumber(ACell);
}

} // namespace

std::filesystem::path TLoRaCsvExport::UnusedFileName(const std::filesystem::path& AFileName)
{
  return UnusedFileName(AFileName, [](const std::filesystem::path&) { return std::vector<std::filesystem::path>(); });
}

std::filesystem::path TLoRaCsvExport::UnusedFileName(
    const std::filesystem::path& AFileName,
    const std::function<std::vector<std::filesystem::path>(const std::filesystem::path&)>& ACompanions)
{
  const auto Taken = [&ACompanions](const std::filesystem::path& ACandidate)
  {
    std::error_code Error;
    // symlink_status does not follow links, so a link whose target is gone still makes the name
    // count as taken.
    if (std::filesystem::exists(std::filesystem::symlink_status(ACandidate, Error)))
      return true;
    for (const std::filesystem::path& Companion : ACompanions(ACandidate))
      if (std::filesystem::exists(std::filesystem::symlink_status(Companion, Error)))
        return true;
    return false;
  };
  std::filesystem::path Candidate = AFileName;
  // Each candidate is built from AFileName, not from the previous candidate: a.csv, a-2.csv,
  // a-3.csv, and not a-2-3.csv.
  for (int Suffix = 2; Taken(Candidate); ++Suffix)
    Candidate = AFileName.parent_path() /
                (AFileName.stem().string() + "-" + std::to_string(Suffix) + AFileName.extension().string());
  return Candidate;
}

std::string TLoRaCsvExport::Field(std::string_view ACell)
{
  // Cells come from the broker's messages; an apostrophe makes a
  // formula-like one plain text when the file is opened in a spreadsheet.
  const std::string Cell = StartsLikeFormula(ACell) ? "'" + std::string(ACell) : std::string(ACell);
  // The apostrophe is already in place here, so it ends up inside the quotes: =A1,"x" becomes
  // "'=A1,""x""".
  if (Cell.find_first_of(",\"\r\n") == std::string::npos)
    return Cell;
  std::string Quoted = "\"";
  for (char Character : Cell)
  {
    if (Character == '"')
      Quoted += '"';
    Quoted += Character;
  }
  Quoted += '"';
  return Quoted;
}

std::vector<std::string> TLoRaCsvExport::Lines(const TLoRaGrid& AGrid)
{
  std::vector<std::string> Result;
  for (int Row = 0; Row < AGrid.RowCount() && AGrid.IsRowInUse(Row); ++Row)
  {
    std::string Line;
    for (int Col = 0; Col < TLoRaGrid::ColumnCount; ++Col)
    {
      // The separator depends on the column alone, so an empty cell still takes its place and
      // later columns stay aligned.
      if (Col > 0)
        Line += ',';
      Line += Field(AGrid.Cell(Row, Col));
    }
    Result.push_back(std::move(Line));
  }
  return Result;
}

int TLoRaCsvExport::Export(const TLoRaGrid& AGrid, const std::filesystem::path& AFileName)
{
  const std::vector<std::string> RowLines = Lines(AGrid);
  if (RowLines.size() < 2)
    return 0;
  std::string Text;
  for (const std::string& Line : RowLines)
  {
    Text += Line;
    Text += "\r\n";
  }
  TLoRaFiles::WriteWhole(AFileName, Text);
  // The heading line is left out of the count: four lines written give 3.
  return static_cast<int>(RowLines.size()) - 1;
}

std::string TLoRaCsvExport::SavedMessage(int ACount)
{
  return std::to_string(ACount) + " データを保存しました．";
}
