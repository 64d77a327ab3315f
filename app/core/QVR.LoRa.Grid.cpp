#include "QVR.LoRa.Grid.h"

#include "QVR.LoRa.Errors.h"

#include <algorithm>

TLoRaGrid::TLoRaGrid()
{
  FRows.resize(InitialRowCount);
  for (int Col = 0; Col < ColumnCount; ++Col)
    SetCell(0, Col, Titles[Col]);
}

TLoRaGrid::~TLoRaGrid() = default;

void TLoRaGrid::CheckCell(int ARow, int ACol) const
{
  if (ARow < 0 || ARow >= RowCount() || ACol < 0 || ACol >= ColumnCount)
    throw ELoRaArgumentOutOfRange("Grid cell (" + std::to_string(ARow) + ", " + std::to_string(ACol) +
                                  ") is out of range");
}

std::string_view TLoRaGrid::Cell(int ARow, int ACol) const
{
  CheckCell(ARow, ACol);
  const TRow& Row = FRows[ARow];
  const std::uint32_t Start = ACol == 0 ? 0 : Row.Ends[ACol - 1];
  return std::string_view(Row.Text).substr(Start, Row.Ends[ACol] - Start);
}

void TLoRaGrid::SetCell(int ARow, int ACol, std::string_view AText)
{
  if (Cell(ARow, ACol) == AText)
    return;
  TRow& Row = FRows[ARow];
  const std::uint32_t Start = ACol == 0 ? 0 : Row.Ends[ACol - 1];
  const std::uint32_t OldLength = Row.Ends[ACol] - Start;
  Row.Text.replace(Start, OldLength, AText);
  const auto Delta = static_cast<std::uint32_t>(AText.size() - OldLength); // wraps; unsigned sums come out right
  for (int Col = ACol; Col < ColumnCount; ++Col)
    Row.Ends[Col] += Delta;

  if (FUpdateCount == 0)
  {
    DoRowChanged(ARow, ACol, ACol);
    return;
  }
  if (FChangedRow != ARow)
  {
    FlushChanges();
    FChangedRow = ARow;
    FChangedFirst = FChangedLast = ACol;
  }
  FChangedFirst = std::min(FChangedFirst, ACol);
  FChangedLast = std::max(FChangedLast, ACol);
}

bool TLoRaGrid::IsRowInUse(int ARow) const
{
  CheckCell(ARow, 0);
  return FRows[ARow].Ends[0] != 0;
}

int TLoRaGrid::AppendRow()
{
  const int Row = RowCount();
  DoRowAppending(Row);
  FRows.emplace_back();
  DoRowAppended(Row);
  return Row;
}

int TLoRaGrid::TargetRow() const
{
  for (int Row = RowCount() - 1; Row >= 0; --Row)
    if (FRows[Row].Ends[0] != 0)
      return Row + 1;
  return 1;
}

void TLoRaGrid::SetSelectedRow(int ARow)
{
  CheckCell(ARow, 0);
  if (ARow == FSelectedRow)
    return;
  FSelectedRow = ARow;
  DoSelectionChanged(ARow);
}

void TLoRaGrid::BeginUpdate()
{
  ++FUpdateCount;
}

void TLoRaGrid::EndUpdate()
{
  if (FUpdateCount > 0 && --FUpdateCount == 0)
    FlushChanges();
}

void TLoRaGrid::FlushChanges()
{
  if (FChangedRow < 0)
    return;
  const int Row = FChangedRow;
  FChangedRow = -1;
  DoRowChanged(Row, FChangedFirst, FChangedLast);
}

void TLoRaGrid::DoRowAppending(int ARow)
{
  if (OnRowAppending)
    OnRowAppending(ARow);
}

void TLoRaGrid::DoRowAppended(int ARow)
{
  if (OnRowAppended)
    OnRowAppended(ARow);
}

void TLoRaGrid::DoRowChanged(int ARow, int AFirstCol, int ALastCol)
{
  if (OnRowChanged)
    OnRowChanged(ARow, AFirstCol, ALastCol);
}

void TLoRaGrid::DoSelectionChanged(int ARow)
{
  if (OnSelectionChanged)
    OnSelectionChanged(ARow);
}
