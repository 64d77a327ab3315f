/*
 * Exercises the text grid from its first state to its events and its handling of very long cells.
 * Text goes in through SetCell and is read back through Cell, and text in column 0 is what moves
 * the row that TargetRow gives for the next data. Handlers report appends, changes and selection,
 * while a TLoRaGridUpdate object in scope gathers cell changes into ranges. Each test builds its
 * own grid, so the tests share no state and can run in any order.
 */
#include "QVR.LoRa.Errors.h"
#include "QVR.LoRa.Grid.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(GridTest, StartsWithTitlesAndFourEmptyRows)
{
  const TLoRaGrid Grid;
  ASSERT_EQ(Grid.RowCount(), 5);
  const char* Titles[] = {"date(JST)", "date(UTC)", "rssi", "snr",  "gwid",  "fq",    "cnt",   "data",
                          "mt",        "devEUI",    "dr",   "port", "data1", "data2", "data3", "data4"};
  for (int Col = 0; Col < TLoRaGrid::ColumnCount; ++Col)
    EXPECT_EQ(Grid.Cell(0, Col), Titles[Col]);
  for (int Row = 1; Row < 5; ++Row)
    for (int Col = 0; Col < TLoRaGrid::ColumnCount; ++Col)
      EXPECT_EQ(Grid.Cell(Row, Col), "");
  EXPECT_EQ(Grid.SelectedRow(), 1);
  EXPECT_EQ(Grid.TargetRow(), 1);
  // Valid rows are 0 to 4 and valid columns 0 to 15 here, so both calls step just one past the
  // end.
  EXPECT_THROW(Grid.Cell(5, 0), ELoRaArgumentOutOfRange);
  EXPECT_THROW(Grid.Cell(1, 16), ELoRaArgumentOutOfRange);
}

TEST(GridTest, CellsOfARowStayApartWhenTheyGrowAndShrink)
{
  TLoRaGrid Grid;
  std::vector<std::string> Expected;
  for (int Col = 0; Col < TLoRaGrid::ColumnCount; ++Col)
  {
    // The texts are 1 to 16 characters long and no two are equal, so a cell that takes over part
    // of its neighbour's text fails the comparison below.
    Expected.push_back("c" + std::string(static_cast<std::size_t>(Col), 'x'));
    Grid.SetCell(2, Col, Expected.back());
  }
  const auto Set = [&](int ACol, const std::string& AText)
  {
    Grid.SetCell(2, ACol, AText);
    Expected[ACol] = AText;
  };
  Set(7, "a much longer text than before, with ünïcödé");
  Set(3, "");
  Set(0, "first");
  Set(15, "");
  Set(15, "last");
  Set(8, std::string(Grid.Cell(2, 7))); // copied from the same row
  for (int Col = 0; Col < TLoRaGrid::ColumnCount; ++Col)
  {
    SCOPED_TRACE(Col);
    EXPECT_EQ(Grid.Cell(2, Col), Expected[Col]);
    // Rows 1 and 3 border the edited row and must not pick up any of its text.
    EXPECT_EQ(Grid.Cell(1, Col), "");
    EXPECT_EQ(Grid.Cell(3, Col), "");
  }
}

TEST(GridTest, TargetIsTheRowBelowTheLastRowInUse)
{
  struct TCase
  {
    const char* Name;
    std::vector<int> RowsInUse;
    // A target of 5 is one past the rows of a new grid, so a row has to be appended before
    // anything can be written there.
    int Target;
  };
  // Gaps are not filled: with rows 1, 2 and 4 in use the target is 5, not 3.
  const TCase Cases[] = {
      {"only the header", {}, 1},
      {"rows 1 and 2", {1, 2}, 3},
      {"a gap above a row in use", {3}, 4},
      {"the last row", {4}, 5},
      {"a gap below rows in use", {1, 2, 4}, 5},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    TLoRaGrid Grid;
    for (int Row : Case.RowsInUse)
      Grid.SetCell(Row, 0, "2019/09/11 14:23:45");
    // Text in other columns does not put a row in use.
    Grid.SetCell(Case.Target < 5 ? Case.Target : 4, 5, "923.2");
    EXPECT_EQ(Grid.TargetRow(), Case.Target);
  }
}

TEST(GridTest, ReportsAppendsChangesAndSelection)
{
  TLoRaGrid Grid;
  std::vector<std::string> Events;
  Grid.OnRowAppending = [&](int ARow)
  { Events.push_back("appending " + std::to_string(ARow) + " of " + std::to_string(Grid.RowCount())); };
  Grid.OnRowAppended = [&](int ARow)
  { Events.push_back("appended " + std::to_string(ARow) + " of " + std::to_string(Grid.RowCount())); };
  Grid.OnRowChanged = [&](int ARow, int AFirst, int ALast)
  { Events.push_back("changed " + std::to_string(ARow) + " " + std::to_string(AFirst) + "-" + std::to_string(ALast)); };
  Grid.OnSelectionChanged = [&](int ARow) { Events.push_back("selected " + std::to_string(ARow)); };

  // OnRowAppending runs while RowCount is still 5 and OnRowAppended once it is 6, so only the
  // second handler may touch the new row.
  EXPECT_EQ(Grid.AppendRow(), 5);
  Grid.SetCell(5, 3, "a");
  Grid.SetCell(5, 3, "a"); // unchanged: no event
  Grid.SetSelectedRow(5);
  Grid.SetSelectedRow(5); // unchanged: no event
  {
    // While Update lives, changes to one row merge: columns 9, 2 and 11 become the range 2-11.
    // Moving on to row 1 reports row 5 at once, and row 1's range waits until Update is destroyed,
    // after "closing".
    const TLoRaGridUpdate Update(Grid);
    Grid.SetCell(5, 9, "x");
    Grid.SetCell(5, 2, "y");
    Grid.SetCell(5, 11, "z");
    Grid.SetCell(1, 0, "w");
    Grid.SetCell(1, 1, "v");
    Events.push_back("closing");
  }
  EXPECT_EQ(Events, (std::vector<std::string>{"appending 5 of 5", "appended 5 of 6", "changed 5 3-3", "selected 5",
                                              "changed 5 2-11", "closing", "changed 1 0-1"}));
  EXPECT_EQ(Grid.RowCount(), 6);
  EXPECT_THROW(Grid.SetSelectedRow(6), ELoRaArgumentOutOfRange);
  EXPECT_THROW(Grid.SetCell(6, 0, "x"), ELoRaArgumentOutOfRange);
}

TEST(GridTest, LongCellsAndCellsCopiedBetweenRows)
{
  TLoRaGrid Grid;
  const std::string Long(70000, 'L'); // a row of more than 64 KiB
  {
    const TLoRaGridUpdate Update(Grid);
    Grid.SetCell(1, 3, "three");
    Grid.SetCell(1, 7, Long);
    Grid.SetCell(1, 15, "last");
    // Views of one row's cells handed to another row, and to the same row.
    Grid.SetCell(2, 0, Grid.Cell(1, 3));
    Grid.SetCell(2, 1, Grid.Cell(1, 7));
    Grid.SetCell(1, 4, Grid.Cell(2, 0));
    // The source view lies inside the very cell being replaced, so SetCell must cope with a text
    // that overlaps its target.
    Grid.SetCell(1, 3, Grid.Cell(1, 3).substr(1));
  }
  EXPECT_EQ(Grid.Cell(1, 3), "hree");
  EXPECT_EQ(Grid.Cell(1, 4), "three");
  EXPECT_EQ(Grid.Cell(1, 7), Long);
  EXPECT_EQ(Grid.Cell(1, 15), "last");
  EXPECT_EQ(Grid.Cell(2, 0), "three");
  EXPECT_EQ(Grid.Cell(2, 1), Long);

  // Back below 64 KiB, and every cell emptied again.
  Grid.SetCell(1, 7, "seven");
  EXPECT_EQ(Grid.Cell(1, 7), "seven");
  EXPECT_EQ(Grid.Cell(1, 15), "last");
  EXPECT_EQ(Grid.Cell(1, 4), "three");
  for (int Col = 0; Col < TLoRaGrid::ColumnCount; ++Col)
    Grid.SetCell(2, Col, "");
  // Column 0 is empty again, which takes the row out of use.
  EXPECT_FALSE(Grid.IsRowInUse(2));
  for (int Col = 0; Col < TLoRaGrid::ColumnCount; ++Col)
    EXPECT_EQ(Grid.Cell(2, Col), "");
}
