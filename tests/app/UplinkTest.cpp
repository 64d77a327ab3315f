/*
 * These tests pass uplink documents in JSON to rxToSg and compare the grid row it fills, as texts,
 * with the expected one. Small helpers build the document from gateway and mod parts and read a
 * row or the whole grid back. Each test makes its own grids, so the order of the tests does not
 * matter; the time zone test alone changes process-wide state and puts it back. The last two tests
 * cover the static functions of TLoRaUplink, which need no grid.
 */
#include "QVR.LoRa.Errors.h"
#include "QVR.LoRa.Grid.h"
#include "QVR.LoRa.Uplink.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace
{

using TRowTexts = std::vector<std::string>;

// The date has no zone and is read as UTC, so 05:23:45 appears as 14:23:45 in column 0. The snr
// 7.50 loses its trailing zero in the cell.
const std::string Gateway1 = R"({"date":"2019-09-11T05:23:45","rssi":-110,"snr":7.50,"gwid":"00000aaa"})";
const std::string Gateway2 = R"({"date":"2019-09-11T05:23:46.250Z","rssi":-98,"snr":-2.25,"gwid":"00000bbb"})";
// Numbers given as strings are accepted too. The fraction .9 is cut, not rounded: the time shown
// ends in 47.
const std::string Gateway3 = R"({"date":"2019-09-11T05:23:47.9","rssi":"-87","snr":"10","gwid":"00000ccc"})";

// AData goes between the quotes as it is, so it must not contain characters that JSON wants
// escaped.
std::string Mod(const std::string& AData = "0a1B2c3")
{
  return R"({"fq":923.2,"cnt":12,"data":")" + AData +
         R"(","mt":"unconfirmed","devEUI":"00aa11bb22cc33dd","dr":"SF10BW125","port":15})";
}

// AGateways is a comma-separated list of objects, and an empty text gives an empty array. The
// gateways come before mod on purpose: rxToSg reads them from the first member.
std::string Uplink(const std::string& AGateways, const std::string& AMod = Mod())
{
  return R"({"gw":[)" + AGateways + R"(],"mod":)" + AMod + "}";
}

TRowTexts RowOf(const TLoRaGrid& AGrid, int ARow)
{
  TRowTexts Texts;
  for (int Col = 0; Col < TLoRaGrid::ColumnCount; ++Col)
    Texts.emplace_back(AGrid.Cell(ARow, Col));
  return Texts;
}

// Holds every row from row 0 on, then one extra row with the selected row number. One comparison
// thus notices a changed cell, an added row or a moved selection.
std::vector<TRowTexts> Snapshot(const TLoRaGrid& AGrid)
{
  std::vector<TRowTexts> Rows;
  for (int Row = 0; Row < AGrid.RowCount(); ++Row)
    Rows.push_back(RowOf(AGrid, Row));
  Rows.push_back({std::to_string(AGrid.SelectedRow())});
  return Rows;
}

// Columns 5 to 15 as the default Mod() fills them. 2587 is 0x0A1B, the first four characters of
// the data; the remaining "2c3" is too short for a word, so the last three columns stay empty.
const TRowTexts ModColumns = {"923.2", "12", "0a1B2c3", "unconfirmed", "00aa11bb22cc33dd", "SF10BW125", "15", "2587",
                              "",      "",   ""};

// AFirst is taken by value, so the shared ModColumns is never altered. Five gateway texts and
// eleven mod texts make the 16 columns of a row.
TRowTexts Joined(TRowTexts AFirst, const TRowTexts& ASecond)
{
  AFirst.insert(AFirst.end(), ASecond.begin(), ASecond.end());
  return AFirst;
}

} // namespace

TEST(rxToSg, DecodesGatewaysIntoTheNextRow)
{
  struct TCase
  {
    const char* Name;
    std::string Document;
    TRowTexts Expected;
  };
  // The gateway columns are filled just when the first member is an array: with mod first, or with
  // an object as gw, they stay empty while the mod columns are still written. In the last case
  // 20:00 UTC plus nine hours is 05:00 of the next day, which here also changes the year.
  const TCase Cases[] = {
      {"one gateway", Uplink(Gateway1),
       Joined({"2019/09/11 14:23:45", "2019-09-11T05:23:45", "-110", "7.5", "00000aaa"}, ModColumns)},
      {"three gateways: the last one stays", Uplink(Gateway1 + "," + Gateway2 + "," + Gateway3),
       Joined({"2019/09/11 14:23:47", "2019-09-11T05:23:47.9", "-87", "10", "00000ccc"}, ModColumns)},
      {"zero gateways", Uplink(""), Joined({"", "", "", "", ""}, ModColumns)},
      {"mod first", R"({"mod":)" + Mod() + R"(,"gw":[)" + Gateway1 + "]}", Joined({"", "", "", "", ""}, ModColumns)},
      {"first member not an array", R"({"gw":{},"mod":)" + Mod() + "}", Joined({"", "", "", "", ""}, ModColumns)},
      {"other members ignored, white space around",
       std::string("\n ") + R"({"gw":[)" + Gateway1 + R"(],"extra":{"a":[1]},"mod":)" + Mod() + "} \r\n",
       Joined({"2019/09/11 14:23:45", "2019-09-11T05:23:45", "-110", "7.5", "00000aaa"}, ModColumns)},
      {"day crossing into JST", Uplink(R"({"date":"2019-12-31T20:00:00.000Z","rssi":0,"snr":0,"gwid":""})"),
       Joined({"2020/01/01 05:00:00", "2019-12-31T20:00:00.000Z", "0", "0", ""}, ModColumns)},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    TLoRaGrid Grid;
    rxToSg(Grid, Case.Document);
    EXPECT_EQ(RowOf(Grid, 1), Case.Expected);
    EXPECT_EQ(Grid.SelectedRow(), 1);
    // A new grid has row 0 and four rows below it, and one uplink fits without appending.
    EXPECT_EQ(Grid.RowCount(), 5);
    // Row 2 stays blank even with three gateways: they overwrite each other in row 1 instead of
    // taking a row each.
    EXPECT_EQ(RowOf(Grid, 2), TRowTexts(16));
  }
}

TEST(rxToSg, CellsShowNumbersInTheLayoutAndTextsDecoded)
{
  struct TCase
  {
    const char* Name;
    std::string Gateway;
    std::string ModFq;
    TRowTexts Expected; // columns 2 to 5
  };
  // The arguments are pasted as raw JSON, so a case chooses between a number and a string by
  // including the quotes itself.
  const auto GatewayWith = [](const std::string& ARssi, const std::string& ASnr, const std::string& AGwid)
  { return R"({"date":"2019-09-11T05:23:45","rssi":)" + ARssi + R"(,"snr":)" + ASnr + R"(,"gwid":)" + AGwid + "}"; };
  const TCase Cases[] = {
      {"plain", GatewayWith("-110", "7.50", R"("g")"), "923.2", {"-110", "7.5", "g", "923.2"}},
      {"negative zero and trailing zeros", GatewayWith("-0", "-0.0", R"("g")"), "923.20", {"0", "0", "g", "923.2"}},
      {"exponents", GatewayWith("0", "1.5e-7", R"("g")"), "9.232E2", {"0", "1.5E-7", "g", "923.2"}},
      {"numbers in strings", GatewayWith(R"("+15")", R"("-.5")", R"("g")"), R"("923.")", {"15", "-0.5", "g", "923"}},
      {"many digits",
       GatewayWith("2147483647", "0.1234567890123456", R"("g")"),
       "1234567890123456",
       {"2147483647", "0.123456789012346", "g", "1.23456789012346E15"}},
      {"escaped text",
       GatewayWith("1", "1", R"("a\"b\\c\u00e9\ud83d\ude00")"),
       "1",
       {"1", "1", "a\"b\\c\xC3\xA9\xF0\x9F\x98\x80", "1"}},
      {"a number as gwid text, as written", GatewayWith("1", "1", "1.50e+1"), "1", {"1", "1", "1.50e+1", "1"}},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    TLoRaGrid Grid;
    rxToSg(Grid, Uplink(Case.Gateway,
                        R"({"fq":)" + Case.ModFq + R"(,"cnt":0,"data":"","mt":"m","devEUI":"e","dr":"d","port":1})"));
    const TRowTexts Row = RowOf(Grid, 1);
    // The end is exclusive: this takes columns 2 to 5, which are rssi, snr, gwid and fq.
    EXPECT_EQ(TRowTexts(Row.begin() + 2, Row.begin() + 6), Case.Expected);
  }
}

// The Chatham zone is offset from UTC by hours and 45 minutes, so any use of the local zone would
// show in the minutes of the result.
TEST(rxToSg, JSTDoesNotDependOnTheMachineZone)
{
  const char* Old = std::getenv("TZ");
  // Copied before setenv runs, because the pointer from getenv may no longer be valid afterwards.
  const std::string Saved = Old ? Old : "";
  ::setenv("TZ", "Pacific/Chatham", 1);
  ::tzset();
  TLoRaGrid Grid;
  rxToSg(Grid, Uplink(R"({"date":"2019-12-31T20:00:00","rssi":0,"snr":0,"gwid":""})"));
  // A variable that was not set is removed again, since an empty TZ means something else to tzset
  // than none. This is done before the check, so later tests run in the machine's own zone.
  if (Old)
    ::setenv("TZ", Saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
  EXPECT_EQ(Grid.Cell(1, 0), "2020/01/01 05:00:00");
}

// Each full group of four hexadecimal characters becomes one unsigned 16-bit number in columns 12
// to 15.
TEST(rxToSg, DataWordsFromTheDataText)
{
  struct TCase
  {
    const char* Data;
    TRowTexts Words;
  };
  // "abcd1234" gives 0xABCD = 43981 and 0x1234 = 4660. Characters left over at the end are
  // dropped: "1234567" gives one word and "123" none. Letter case makes no difference.
  const TCase Cases[] = {
      {"0a1B2c3", {"2587", "", "", ""}},
      {"1000", {"4096", "", "", ""}},
      {"abcd1234", {"43981", "4660", "", ""}},
      {"FFFF0000ffff0001", {"65535", "0", "65535", "1"}},
      {"0001000200030004ff", {"1", "2", "3", "4"}},
      {"", {"", "", "", ""}},
      {"123", {"", "", "", ""}},
      {"1234567", {"4660", "", "", ""}},
      {"1234\xC3\xA9", {"4660", "", "", ""}}, // five characters, six bytes
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Data);
    TLoRaGrid Grid;
    rxToSg(Grid, Uplink(Gateway1, Mod(Case.Data)));
    // The data column keeps the text as received, including letter case and the characters that
    // form no word.
    EXPECT_EQ(Grid.Cell(1, 7), Case.Data);
    const TRowTexts Row = RowOf(Grid, 1);
    EXPECT_EQ(TRowTexts(Row.begin() + 12, Row.end()), Case.Words);
  }
}

TEST(rxToSg, FailureKeepsTheCellsWrittenBeforeIt)
{
  struct TCase
  {
    const char* Name;
    std::string Document;
    // -1 means that nothing was written. 0 means columns 1 and 0, because the raw date goes into
    // column 1 before it is converted for column 0.
    int WrittenUpTo; // columns written before the failure, in the order of writing
    const char* Message;
  };
  // "1000" is written to column 12, then "zz00" fails, so "ffff" never gets to column 14.
  const std::string BadHex = R"({"fq":1,"cnt":2,"data":"1000zz00ffff","mt":"m","devEUI":"e","dr":"d","port":3})";
  // The message for a bad or absent value names its path, such as gw[0].rssi. When the second
  // gateway fails at its date, the cells of the first remain, so column 4 is the last one written.
  const TCase Cases[] = {
      {"date month 13", Uplink(R"({"date":"2019-13-11T05:23:45","rssi":-1,"snr":1,"gwid":"g"})"), 1,
       "'2019-13-11T05:23:45' is not a valid gateway date: the month 13 is out of range"},
      {"missing date", Uplink(R"({"rssi":-1,"snr":1,"gwid":"g"})"), -1, "JSON value not found at \"gw[0].date\""},
      {"text rssi", Uplink(R"({"date":"2019-09-11T05:23:45","rssi":"strong","snr":1,"gwid":"g"})"), 0,
       "'strong' is not a valid integer value at \"gw[0].rssi\""},
      {"object snr", Uplink(R"({"date":"2019-09-11T05:23:45","rssi":-1,"snr":{"v":1},"gwid":"g"})"), 2,
       "Cannot read a JSON object at \"gw[0].snr\" as floating point"},
      {"missing gwid", Uplink(R"({"date":"2019-09-11T05:23:45","rssi":-1,"snr":1})"), 3,
       "JSON value not found at \"gw[0].gwid\""},
      {"second gateway missing", Uplink(Gateway1 + R"(,{"rssi":1})"), 4, "JSON value not found at \"gw[1].date\""},
      {"gateway array of numbers", Uplink("1"), -1, "JSON value not found at \"gw[0].date\""},
      {"missing mod.mt", Uplink(Gateway1, R"({"fq":1,"cnt":2,"data":"1000","devEUI":"e","dr":"d","port":3})"), 7,
       "JSON value not found at \"mod.mt\""},
      {"no mod", R"({"gw":[)" + Gateway1 + "]}", 4, "JSON value not found at \"mod.fq\""},
      {"bad hex group", Uplink(Gateway1, BadHex), 12, "'zz00' is not a valid hexadecimal word"},
  };
  // The order in which rxToSg writes the columns.
  const int WriteOrder[] = {1, 0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    TLoRaGrid Grid;
    // Column 0 is left out because a row with text there counts as used, and rxToSg would then
    // take row 2 instead.
    for (int Col = 1; Col < TLoRaGrid::ColumnCount; ++Col)
      Grid.SetCell(1, Col, "old" + std::to_string(Col));
    try
    {
      rxToSg(Grid, Case.Document);
      // Without this, a document that raises nothing would slip through the block unnoticed.
      ADD_FAILURE() << "no error";
    }
    catch (const ELoRaError& Error)
    {
      EXPECT_EQ(std::string(Error.what()), Case.Message);
    }
    EXPECT_EQ(Grid.SelectedRow(), 1);
    // Tells whether the column being checked should have new text. With WrittenUpTo 2, columns 1,
    // 0 and 2 must differ from their old text and columns 3 to 15 must still have it.
    bool Written = Case.WrittenUpTo >= 0;
    for (int Col : WriteOrder)
    {
      SCOPED_TRACE("column " + std::to_string(Col));
      const std::string Old = Col == 0 ? "" : "old" + std::to_string(Col);
      if (Written)
        EXPECT_NE(Grid.Cell(1, Col), Old);
      else
        EXPECT_EQ(Grid.Cell(1, Col), Old);
      // Switched off after the check, so the column named by WrittenUpTo still counts as written.
      if (Col == Case.WrittenUpTo)
        Written = false;
    }
  }
}

// The target is the row whose column 0 is empty, whatever its other columns hold. Three uplinks in
// a row therefore land in row 1 here.
TEST(rxToSg, RowWithEmptyColumn0IsTakenAgain)
{
  TLoRaGrid Grid;
  rxToSg(Grid, Uplink("", Mod("1000"))); // no gateway: column 0 stays empty
  EXPECT_EQ(Grid.Cell(1, 12), "4096");
  // The conversion fails after the raw date is stored, so column 1 reads "bad" while column 0
  // stays empty and the row remains free.
  EXPECT_THROW(rxToSg(Grid, Uplink(R"({"date":"bad","rssi":1,"snr":1,"gwid":"g"})")), ELoRaConvertError);
  EXPECT_EQ(Grid.Cell(1, 1), "bad");
  rxToSg(Grid, Uplink(Gateway1));
  // The whole row is compared, so text left by the first two uplinks, such as 4096 in column 12,
  // would be noticed.
  EXPECT_EQ(RowOf(Grid, 1),
            Joined({"2019/09/11 14:23:45", "2019-09-11T05:23:45", "-110", "7.5", "00000aaa"}, ModColumns));
  EXPECT_EQ(Grid.Cell(2, 5), "");
  EXPECT_EQ(Grid.TargetRow(), 2);
}

TEST(rxToSg, FifthUplinkAppendsARow)
{
  TLoRaGrid Grid;
  int Appended = 0;
  std::vector<int> Selected;
  Grid.OnRowAppended = [&](int) { ++Appended; };
  Grid.OnSelectionChanged = [&](int ARow) { Selected.push_back(ARow); };
  // The loop variable hides the Uplink helper inside the loop, which is why the document is put
  // together by hand below.
  for (int Uplink = 1; Uplink <= 5; ++Uplink)
  {
    // The counter becomes the last digit of the seconds, 41 to 45, so each row can be told apart
    // later.
    const std::string Document = R"({"gw":[{"date":"2019-09-11T05:23:4)" + std::to_string(Uplink) +
                                 R"(","rssi":-110,"snr":7.50,"gwid":"g"}],"mod":)" + Mod() + "}";
    rxToSg(Grid, Document);
  }
  EXPECT_EQ(Grid.RowCount(), 6);
  EXPECT_EQ(Appended, 1);
  // No event comes for the first uplink, because row 1 is already selected in a new grid.
  EXPECT_EQ(Selected, (std::vector<int>{2, 3, 4, 5}));
  for (int Row = 1; Row <= 5; ++Row)
    EXPECT_EQ(Grid.Cell(Row, 0), "2019/09/11 14:23:4" + std::to_string(Row));
}

// The append event fires while the outer uplink is still being decoded. A second decode inside it
// must not disturb the first, so the two calls may not share working state.
TEST(rxToSg, DecodesFromInsideAGridEvent)
{
  TLoRaGrid Outer;
  TLoRaGrid Inner;
  Outer.OnRowAppended = [&](int) { rxToSg(Inner, Uplink(Gateway2)); };
  // With column 0 filled in each row, the outer uplink has to append row 5, which triggers the
  // event.
  for (int Row = 1; Row < Outer.RowCount(); ++Row)
    Outer.SetCell(Row, 0, "in use");
  rxToSg(Outer, Uplink(Gateway1));
  EXPECT_EQ(RowOf(Outer, 5),
            Joined({"2019/09/11 14:23:45", "2019-09-11T05:23:45", "-110", "7.5", "00000aaa"}, ModColumns));
  EXPECT_EQ(RowOf(Inner, 1),
            Joined({"2019/09/11 14:23:46", "2019-09-11T05:23:46.250Z", "-98", "-2.25", "00000bbb"}, ModColumns));
}

TEST(rxToSg, NotAnObjectChangesNothing)
{
  TLoRaGrid Grid;
  for (int Row = 1; Row < Grid.RowCount(); ++Row)
    Grid.SetCell(Row, 0, "in use"); // a decoded uplink would append a row
  const auto Before = Snapshot(Grid);
  // Counts events for the whole test, so a cell written and then restored would show up even
  // though the snapshots match.
  int Events = 0;
  Grid.OnRowAppending = [&](int) { ++Events; };
  Grid.OnRowChanged = [&](int, int, int) { ++Events; };
  Grid.OnSelectionChanged = [&](int) { ++Events; };
  // None of these is exactly one JSON object: an array, bare words, a string, an object with
  // something after it, two objects, one without its opening brace, and nothing at all. They are
  // ignored without an error.
  for (const std::string& Text :
       {std::string(R"(["gw","mod"])"), std::string("gw mod"), std::string(R"("gw mod")"),
        Uplink(Gateway1) + " trailing", Uplink(Gateway1) + Uplink(Gateway1), Uplink(Gateway1).substr(1), std::string()})
  {
    SCOPED_TRACE(Text);
    rxToSg(Grid, Text);
    EXPECT_EQ(Snapshot(Grid), Before);
  }
  try
  {
    // An empty object is valid JSON but has no first member to read, so it raises an error, and
    // does so before the grid is touched.
    rxToSg(Grid, " {} ");
    ADD_FAILURE() << "no error for an empty object";
  }
  catch (const ELoRaArgumentOutOfRange& Error)
  {
    EXPECT_STREQ(Error.what(), "The uplink document has no members");
  }
  EXPECT_EQ(Snapshot(Grid), Before);
  EXPECT_EQ(Events, 0);
}

TEST(UplinkTest, PaneLinesAndTheUplinkTest)
{
  using namespace std::chrono;
  // A local time without a zone, so the pane shows the same 14:23:45 and nothing is shifted.
  const TLoRaLocalDateTime Received = local_days{year{2019} / 9 / 11} + hours{14} + minutes{23} + seconds{45};
  EXPECT_EQ(
      TLoRaUplink::PaneLines(Received, "lora/alice/00aa/rx", "{\"gw\":1}"),
      (std::vector<std::string>{"", "2019/09/11 14:23:45", "Topic = lora/alice/00aa/rx", "Payload = {\"gw\":1}"}));

  struct TCase
  {
    const char* Topic;
    const char* Text;
    bool IsUplink;
  };
  // The topic must end in /rx, in lower case. The text is searched rather than parsed: "modgw"
  // passes because both words occur in it.
  const TCase Cases[] = {
      {"lora/alice/00aa/rx", R"({"gw":[],"mod":{}})", true},
      {"/rx", "modgw", true},
      {"lora/alice/00aa/tx", R"({"gw":[],"mod":{}})", false},
      {"lora/alice/00aa/RX", R"({"gw":[],"mod":{}})", false},
      {"lora/alice/00aa/rx", R"({"GW":[],"mod":{}})", false},
      {"lora/alice/00aa/rx", R"({"gw":[]})", false},
      {"lora/alice/00aa/rx", "", false},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(std::string(Case.Topic) + " " + Case.Text);
    EXPECT_EQ(TLoRaUplink::IsUplink(Case.Topic, Case.Text), Case.IsUplink);
  }
}

TEST(UplinkTest, PayloadTextReplacesIllFormedBytes)
{
  struct TCase
  {
    const char* Name;
    std::vector<std::uint8_t> Bytes;
    std::string Text;
  };
  const std::string R = "\xEF\xBF\xBD"; // U+FFFD
  // The length 4 is given because the text would otherwise end at its zero byte. A sequence cut
  // short, such as E2 82, gives one replacement for the bytes that began well, while bytes that
  // can never start or continue a valid sequence are replaced one by one: C0 AF gives two.
  const TCase Cases[] = {
      {"ASCII", {'g', 'w', 0, 'm'}, std::string("gw\0m", 4)},
      {"UTF-8 kept", {0xE3, 0x83, 0x87, 0xF0, 0x9F, 0x98, 0x80}, "\xE3\x83\x87\xF0\x9F\x98\x80"},
      {"Latin-1 byte", {'a', 0xE9, 'b'}, "a" + R + "b"},
      {"overlong", {0xC0, 0xAF}, R + R},
      {"surrogate", {0xED, 0xA0, 0x80}, R + R + R},
      {"above U+10FFFF", {0xF4, 0x90, 0x80, 0x80}, R + R + R + R},
      {"cut at the end", {'x', 0xE2, 0x82}, "x" + R},
      {"cut before ASCII", {0xE2, 'x'}, R + "x"},
      {"lone continuation", {0x80, 0xBF}, R + R},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    EXPECT_EQ(TLoRaUplink::PayloadText(Case.Bytes), Case.Text);
  }
}
