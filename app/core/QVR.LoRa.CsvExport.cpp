#include "QVR.LoRa.CsvExport.h"

#include "QVR.LoRa.Files.h"
#include "QVR.LoRa.Grid.h"

std::filesystem::path TLoRaCsvExport::FileName(const std::filesystem::path& AFolder, TLoRaLocalDateTime ANow)
{
  return AFolder / (TLoRaFormat::FileStamp(ANow) + ".csv");
}

std::filesystem::path TLoRaCsvExport::UnusedFileName(const std::filesystem::path& AFileName)
{
  std::filesystem::path Candidate = AFileName;
  std::error_code Error;
  for (int Suffix = 2; std::filesystem::exists(std::filesystem::symlink_status(Candidate, Error)); ++Suffix)
    Candidate = AFileName.parent_path() /
                (AFileName.stem().string() + "-" + std::to_string(Suffix) + AFileName.extension().string());
  return Candidate;
}

std::string TLoRaCsvExport::Field(std::string_view ACell)
{
  if (ACell.find_first_of(",\"\r\n") == std::string_view::npos)
    return std::string(ACell);
  std::string Quoted = "\"";
  for (char Character : ACell)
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
  return static_cast<int>(RowLines.size()) - 1;
}

std::string TLoRaCsvExport::SavedMessage(int ACount)
{
  return std::to_string(ACount) + " データを保存しました．";
}
