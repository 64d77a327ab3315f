// The uplink grid: a header row with the column titles and one row per
// uplink. Rows only grow. A row keeps its 16 cells packed in one heap block of
// the size they need, so a grid of 100,000 uplinks stays small; a view (Qt
// model) reads the cells in place and follows the changes through the On…
// events.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class TLoRaGrid
{
public:
  static constexpr int ColumnCount = 16;
  static constexpr int InitialRowCount = 5; // the header and four empty rows
  static constexpr std::array<std::string_view, ColumnCount> Titles = {
      "date(JST)", "date(UTC)", "rssi", "snr",  "gwid",  "fq",    "cnt",   "data",
      "mt",        "devEUI",    "dr",   "port", "data1", "data2", "data3", "data4"};

  // Row 0 holds the titles; rows 1 to 4 are empty; row 1 is selected.
  TLoRaGrid();
  virtual ~TLoRaGrid();
  // Views and event handlers are bound to one grid.
  TLoRaGrid(const TLoRaGrid&) = delete;
  TLoRaGrid& operator=(const TLoRaGrid&) = delete;

  int RowCount() const { return static_cast<int>(FRows.size()); }
  // The text of a cell; the view stays valid until that row changes.
  std::string_view Cell(int ARow, int ACol) const;
  void SetCell(int ARow, int ACol, std::string_view AText);
  // A row is in use once its column 0 holds text.
  bool IsRowInUse(int ARow) const;
  // Appends an empty row and returns its index.
  int AppendRow();

  // The row the next uplink goes to: the row below the last row in use
  // (scanning column 0 from the last row up), row 1 when none is; it equals
  // RowCount() when the last row is in use.
  int TargetRow() const;

  int SelectedRow() const { return FSelectedRow; }
  void SetSelectedRow(int ARow);

  // Between BeginUpdate and the matching EndUpdate, changes to the cells of
  // one row are reported once, as one OnRowChanged over the changed columns.
  void BeginUpdate();
  void EndUpdate();

  // All events are raised on the thread that changes the grid (the window's).
  // Before and after a row is appended (a Qt model's beginInsertRows/endInsertRows).
  std::function<void(int ARow)> OnRowAppending;
  std::function<void(int ARow)> OnRowAppended;
  // Cells AFirstCol..ALastCol of ARow changed.
  std::function<void(int ARow, int AFirstCol, int ALastCol)> OnRowChanged;
  std::function<void(int ARow)> OnSelectionChanged;

protected:
  virtual void DoRowAppending(int ARow);
  virtual void DoRowAppended(int ARow);
  virtual void DoRowChanged(int ARow, int AFirstCol, int ALastCol);
  virtual void DoSelectionChanged(int ARow);

private:
  // A packed row: the text's length (32 bits), the end of each cell in the
  // text (16 bits each while the text is shorter than 64 KiB, else 32 bits),
  // then the cells' text, one after the other. Null while every cell is empty.
  using TPackedRow = std::unique_ptr<char[]>;

  void CheckCell(int ARow, int ACol) const
  {
    if (ARow < 0 || ARow >= RowCount() || ACol < 0 || ACol >= ColumnCount)
      OutOfRange(ARow, ACol);
  }
  [[noreturn]] static void OutOfRange(int ARow, int ACol);
  void FlushChanges();
  // The row being changed is unpacked into one text per cell, so that
  // writing its cells one by one costs no allocation; it is packed again
  // when the change is reported or another row is written.
  void OpenRow(int ARow);
  void PackOpenRow();

  std::vector<TPackedRow> FRows;
  int FOpenRow = -1;
  std::array<std::string, ColumnCount> FOpenCells;
  std::string FSwitchText; // a text being written while the open row changes
  int FSelectedRow = 1;
  int FUpdateCount = 0;
  int FChangedRow = -1;
  int FChangedFirst = 0;
  int FChangedLast = 0;
};

// Holds a grid's update open for a scope, so an error cannot leave it open.
class TLoRaGridUpdate
{
public:
  explicit TLoRaGridUpdate(TLoRaGrid& AGrid) : FGrid(AGrid) { FGrid.BeginUpdate(); }
  ~TLoRaGridUpdate() { FGrid.EndUpdate(); }
  TLoRaGridUpdate(const TLoRaGridUpdate&) = delete;
  TLoRaGridUpdate& operator=(const TLoRaGridUpdate&) = delete;

private:
  TLoRaGrid& FGrid;
};
