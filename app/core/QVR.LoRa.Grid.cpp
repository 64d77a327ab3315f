/*
 * Stores each grid row as one packed block of bytes and edits rows through a single unpacked copy.
 * SetCell brings the target row into FOpenCells if it is not there yet and changes the text; the
 * row is packed again at once outside an update, otherwise when another row is opened or the
 * outermost update ends. Reads take the open row from FOpenCells and the other rows from their
 * blocks. Changes gather as one column range for one row, which is reported when another row is
 * written or the update ends.
 */
#include "QVR.LoRa.Grid.h"

#include "QVR.LoRa.Errors.h"

#include <algorithm>
#include <cstring>

namespace
{

// The layout of a packed row (TLoRaGrid::TPackedRow).
constexpr std::uint32_t WideLength = 0x10000;

bool IsWide(std::uint32_t ALength)
{
  return ALength >= WideLength;
}

// The text starts after 4 + 16 * 2 = 36 bytes in a narrow row and after 4 + 16 * 4 = 68 bytes in a
// wide one.
std::size_t HeaderSize(std::uint32_t ALength)
{
  return sizeof(std::uint32_t) +
         TLoRaGrid::ColumnCount * (IsWide(ALength) ? sizeof(std::uint32_t) : sizeof(std::uint16_t));
}

std::uint32_t PackedLength(const char* AData)
{
  std::uint32_t Length;
  std::memcpy(&Length, AData, sizeof(Length));
  return Length;
}

std::uint32_t PackedEnd(const char* AData, std::uint32_t ALength, int ACol)
{
  if (IsWide(ALength))
  {
    std::uint32_t End;
    std::memcpy(&End, AData + sizeof(std::uint32_t) + ACol * sizeof(End), sizeof(End));
    return End;
  }
  std::uint16_t End;
  std::memcpy(&End, AData + sizeof(std::uint32_t) + ACol * sizeof(End), sizeof(End));
  return End;
}

std::string_view PackedCell(const char* AData, int ACol)
{
  if (!AData)
    return {};
  const std::uint32_t Length = PackedLength(AData);
  // A cell starts where the one before it ends: the texts "ab", "" and "c" have the ends 2, 2 and
  // 3, so cell 1 is empty and cell 2 runs from 2 to 3.
  const std::uint32_t Start = ACol == 0 ? 0 : PackedEnd(AData, Length, ACol - 1);
  return std::string_view(AData + HeaderSize(Length) + Start, PackedEnd(AData, Length, ACol) - Start);
}

} // namespace

TLoRaGrid::TLoRaGrid()
{
  FRows.resize(InitialRowCount);
  for (int Col = 0; Col < ColumnCount; ++Col)
    SetCell(0, Col, Titles[Col]);
}

TLoRaGrid::~TLoRaGrid() = default;

void TLoRaGrid::OutOfRange(int ARow, int ACol)
{
  throw ELoRaArgumentOutOfRange("Grid cell (" + std::to_string(ARow) + ", " + std::to_string(ACol) +
                                ") is out of range");
}

std::string_view TLoRaGrid::Cell(int ARow, int ACol) const
{
  CheckCell(ARow, ACol);
  if (ARow == FOpenRow)
    return FOpenCells[ACol];
  return PackedCell(FRows[ARow].get(), ACol);
}

void TLoRaGrid::SetCell(int ARow, int ACol, std::string_view AText)
{
  // Cell also checks the range for this write. An equal text stops here, so it opens no row and
  // raises no event.
  if (Cell(ARow, ACol) == AText)
    return;
  if (ARow != FOpenRow)
  {
    // AText may be a cell of the open row, which packing and unpacking replace.
    if (FOpenRow >= 0)
    {
      FSwitchText.assign(AText);
      AText = FSwitchText;
    }
    OpenRow(ARow);
  }
  FOpenCells[ACol].assign(AText);

  if (FUpdateCount == 0)
  {
    // Packing comes before the event, so a handler runs with no row open.
    PackOpenRow();
    DoRowChanged(ARow, ACol, ACol);
    return;
  }
  // The range describes one row, so the old row is reported before a new range starts. Writing
  // columns 3, 7 and 5 gives 3..7, which takes in untouched columns too.
  if (FChangedRow != ARow)
  {
    FlushChanges();
    FChangedRow = ARow;
    FChangedFirst = FChangedLast = ACol;
  }
  FChangedFirst = std::min(FChangedFirst, ACol);
  FChangedLast = std::max(FChangedLast, ACol);
}

void TLoRaGrid::OpenRow(int ARow)
{
  // FOpenCells holds one row, so its texts must be packed before the loop below overwrites them.
  PackOpenRow();
  const char* Data = FRows[ARow].get();
  for (int Col = 0; Col < ColumnCount; ++Col)
  {
    const std::string_view Text = PackedCell(Data, Col);
    if (Text.empty())
      FOpenCells[Col].clear(); // the usual case: a new row
    else
      FOpenCells[Col].assign(Text);
  }
  FOpenRow = ARow;
}

void TLoRaGrid::PackOpenRow()
{
  if (FOpenRow < 0)
    return;
  const int Row = FOpenRow;
  FOpenRow = -1;
  std::size_t Total = 0;
  for (const std::string& Text : FOpenCells)
    Total += Text.size();
  // A row without text goes back to null, which PackedCell reads as empty cells.
  if (Total == 0)
  {
    FRows[Row].reset();
    return;
  }
  const auto Length = static_cast<std::uint32_t>(Total);
  const bool Wide = IsWide(Length);
  const std::size_t Header = HeaderSize(Length);
  auto Data = std::make_unique_for_overwrite<char[]>(Header + Length);
  std::memcpy(Data.get(), &Length, sizeof(Length));
  std::uint32_t End = 0;
  for (int Col = 0; Col < ColumnCount; ++Col)
  {
    const std::string& Text = FOpenCells[Col];
    std::memcpy(Data.get() + Header + End, Text.data(), Text.size());
    End += static_cast<std::uint32_t>(Text.size());
    if (Wide)
      std::memcpy(Data.get() + sizeof(Length) + Col * sizeof(End), &End, sizeof(End));
    else
    {
      // The cast loses nothing: a narrow row has at most 65535 bytes of text, and no end lies
      // beyond that.
      const auto NarrowEnd = static_cast<std::uint16_t>(End);
      std::memcpy(Data.get() + sizeof(Length) + Col * sizeof(NarrowEnd), &NarrowEnd, sizeof(NarrowEnd));
    }
  }
  FRows[Row] = std::move(Data);
}

bool TLoRaGrid::IsRowInUse(int ARow) const
{
  return !Cell(ARow, 0).empty();
}

int TLoRaGrid::AppendRow()
{
  const int Row = RowCount();
  DoRowAppending(Row);
  FRows.emplace_back();
  DoRowAppended(Row);
  return Row;
}

// Gaps are not filled: with rows 1 and 3 in use the result is 4.
int TLoRaGrid::TargetRow() const
{
  for (int Row = RowCount() - 1; Row >= 0; --Row)
    if (IsRowInUse(Row))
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
  // Updates nest, and the outermost end alone reports. A surplus call leaves the count at zero.
  if (FUpdateCount > 0 && --FUpdateCount == 0)
  {
    PackOpenRow();
    FlushChanges();
  }
}

void TLoRaGrid::FlushChanges()
{
  if (FChangedRow < 0)
    return;
  // The pending row is cleared before the event, so a flush started by a handler does not report
  // it twice.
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
