// What the recorder writes, line by line: JSON Lines for raw messages, the
// window's CSV layout for grid rows, aligned console lines, and the check
// that refuses a settings file that is not an INI file.
#include "RecorderTestSupport.h"

#include "QVR.LoRa.CsvExport.h"
#include "QVR.LoRa.Grid.h"
#include "QVR.LoRa.Recorder.Output.h"
#include "QVR.LoRa.Recorder.Settings.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>

namespace
{

// A fixed UTC instant, so the test can demand the exact text "2019-09-11T05:23:45.678Z". The 678
// milliseconds make a fraction that is dropped or rounded show up.
TLoRaDateTime Moment()
{
  using namespace std::chrono;
  return sys_days{year{2019} / 9 / 11} + hours{5} + minutes{23} + seconds{45} + milliseconds{678};
}

} // namespace

TEST(RecorderFormat, JsonLineKeepsUTF8TextAndBase64EncodesOtherBytes)
{
  struct TCase
  {
    const char* Name;
    std::string Payload;
    std::optional<std::string> Base64; // when the payload is not UTF-8
  };
  // Worked Base64: 0xff is 111111 11; the first six bits give '/', the rest padded to 110000 is
  // 48, 'w', hence "/w==". With 0xfe added the third digit is 111000, 56, '4', hence "//4=". In
  // the last case 0xe3 opens a three-byte character of which two bytes are there, and this turns
  // the whole payload to Base64, the readable "ab" included.
  const TCase Cases[] = {
      {"uplink document", R"({"gw":[{"rssi":-110}],"mod":{"cnt":1}})", std::nullopt},
      {"quotes, backslash and control characters", "a\"b\\c\n\t\x01", std::nullopt},
      {"Japanese text", "データ", std::nullopt},
      {"empty", "", std::nullopt},
      {"one stray byte", "\xff", "/w=="},
      {"two bytes", "\xff\xfe", "//4="},
      {"three bytes", "\xff\xfe\xfd", "//79"},
      {"cut multi-byte character", "ab\xe3\x83", "YWLjgw=="},
  };
  const std::string Topic = "lora/alice/00aa11bb22cc33dd/rx";
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    const std::vector<std::uint8_t> Bytes(Case.Payload.begin(), Case.Payload.end());
    const std::string Line = TLoRaRecorderFormat::JsonLine(Moment(), Topic, Bytes);
    // Stops here on an empty line, because back() on an empty string is undefined and size() - 1
    // would wrap round.
    ASSERT_FALSE(Line.empty());
    EXPECT_EQ(Line.back(), '\n');
    // The first newline found must also be the last character, so the raw newline in the second
    // payload has to come out escaped.
    EXPECT_EQ(Line.find('\n'), Line.size() - 1) << "one message, one line";

    const nlohmann::json Object = nlohmann::json::parse(Line);
    EXPECT_EQ(Object.at("time"), "2019-09-11T05:23:45.678Z");
    EXPECT_EQ(Object.at("topic"), Topic);
    if (Case.Base64)
    {
      // The two keys exclude each other, so a reader can tell from the key alone whether to
      // decode.
      EXPECT_FALSE(Object.contains("payload"));
      EXPECT_EQ(Object.at("payload_b64"), *Case.Base64);
    }
    else
    {
      EXPECT_FALSE(Object.contains("payload_b64"));
      EXPECT_EQ(Object.at("payload"), Case.Payload);
    }
  }
}

TEST(RecorderFormat, CsvLinesAreTheWindowsExportLines)
{
  TLoRaGrid Grid;
  // One text per grid column, in the order of the header checked below. The loop reads as many
  // entries as the grid has columns, so a new column needs a new entry here. "=gw,1" holds both a
  // formula start and a comma, and another cell holds quotes.
  const char* const Cells[] = {"2019/09/11 14:23:45",
                               "2019-09-11T05:23:45",
                               "-110",
                               "7.5",
                               "=gw,1",
                               "923.2",
                               "1",
                               "say \"hi\"",
                               "up",
                               "00aa11bb22cc33dd",
                               "SF7BW125",
                               "15",
                               "4096",
                               "",
                               "",
                               ""};
  for (int Col = 0; Col < TLoRaGrid::ColumnCount; ++Col)
    Grid.SetCell(1, Col, Cells[Col]);

  const std::vector<std::string> Exported = TLoRaCsvExport::Lines(Grid);
  // Grid row 0 is the header and row 1 the data, hence two lines. Both are indexed below, so a
  // wrong count ends the test.
  ASSERT_EQ(Exported.size(), 2u);
  EXPECT_EQ(TLoRaRecorderFormat::CsvLine(Grid, 0), Exported[0] + "\r\n");
  EXPECT_EQ(TLoRaRecorderFormat::CsvLine(Grid, 1), Exported[1] + "\r\n");
  // A formula-like cell is kept from running in a spreadsheet.
  EXPECT_NE(TLoRaRecorderFormat::CsvLine(Grid, 1).find(",\"'=gw,1\","), std::string::npos);
  // The header is also compared with a literal: the comparison with the exporter alone would still
  // hold if both changed together.
  EXPECT_EQ(TLoRaRecorderFormat::CsvLine(Grid, 0),
            "date(JST),date(UTC),rssi,snr,gwid,fq,cnt,data,mt,devEUI,dr,port,data1,data2,data3,data4\r\n");
}

TEST(RecorderFormat, ConsoleColumnsLineUpWithTheHeader)
{
  TLoRaGrid Grid;
  // A narrow row and a wide one: cnt goes from "7" to "65535" and the device from "d1" to 16
  // digits. Columns sized by their content would shift between the two rows and miss the header.
  const char* const Rows[2][16] = {
      {"2019/09/11 14:23:45", "", "-5", "12", "g1", "920.6", "7", "10", "", "d1", "SF7BW125", "1", "", "", "", ""},
      {"2019/09/11 14:23:46", "", "-110", "-17.5", "00aa55fffe000001", "923.4", "65535", "abcd1234", "",
       "00aa11bb22cc33dd", "SF12BW125", "223", "", "", "", ""}};
  for (int Row = 0; Row < 2; ++Row)
    for (int Col = 0; Col < TLoRaGrid::ColumnCount; ++Col)
      Grid.SetCell(Row + 1, Col, Rows[Row][Col]);

  const std::string Header = TLoRaRecorderFormat::ConsoleHeader();
  for (int Row = 0; Row < 2; ++Row)
  {
    SCOPED_TRACE(Row + 1);
    const std::string Line = TLoRaRecorderFormat::ConsoleLine(Grid, Row + 1);
    // Left-aligned columns start under their titles, right-aligned ones end under theirs.
    EXPECT_EQ(Line.find(Rows[Row][9]), Header.find("devEUI"));
    EXPECT_EQ(Line.find(Rows[Row][4]), Header.find("gwid"));
    EXPECT_EQ(Line.find(Rows[Row][10]), Header.find("dr"));
    EXPECT_EQ(Line.find(Rows[Row][7]), Header.find("data"));
    const std::string Cnt = Rows[Row][6];
    // The spaces round the counter keep "7" from being found inside "SF7BW125". The found position
    // is that of the leading space, so adding 1 and the length gives the position just past the
    // last digit, which must equal the one just past "cnt".
    EXPECT_EQ(Line.find(" " + Cnt + " ") + 1 + Cnt.size(), Header.find("cnt") + 3);
  }
}

TEST(RecorderSettings, AcceptsOnlyWhatAnIniReaderCanRead)
{
  struct TCase
  {
    const char* Name;
    std::string Text;
    std::optional<std::string> Fault; // a part of the message, with the line number
  };
  // The binary case passes its length of 19, because a string built from the bare literal would
  // end at the NUL, after 11 characters, and the NUL would not reach the check.
  const TCase Cases[] = {
      {"the window's file", "[Host]\r\nHostName=broker\r\nPort=1883\r\n[Publish]\r\ndata=1000\r\n", std::nullopt},
      {"comments, blank lines, spaces, a byte-order mark",
       "\xEF\xBB\xBF; written by hand\n\n# also a comment\n [Host] \nHostName = broker\nPassword=\n", std::nullopt},
      {"empty file", "", std::nullopt},
      {"a line of prose", "[Host]\nHostName=broker\nthis is not a setting\n", "line 3:"},
      {"key before any section", "HostName=broker\n[Host]\n", "line 1:"},
      {"unclosed section", "[Host\nHostName=broker\n", "line 1:"},
      {"empty section name", "[]\n", "line 1:"},
      {"value without a key", "[Host]\n=broker\n", "line 2:"},
      {"binary data", std::string("[Host]\nHost\0Name=x\n", 19), "NUL"},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    const std::optional<std::string> Fault = TLoRaRecorderSettings::CheckIniText(Case.Text);
    // Both sides must agree on whether there is a fault before either message is read, so the
    // expected part can be dereferenced below.
    ASSERT_EQ(Fault.has_value(), Case.Fault.has_value()) << Fault.value_or("(accepted)");
    if (Fault)
    {
      EXPECT_TRUE(Contains(*Fault, *Case.Fault)) << *Fault;
    }
  }
}

TEST(RecorderRotationTest, ParsesWhenAndDecidesAtTheBoundary)
{
  using namespace std::chrono;
  const auto At = [](int ADay, int AHour, int AMinute) {
    return TLoRaLocalDateTime(local_days(year(2026) / 12 / ADay).time_since_epoch() + hours(AHour) + minutes(AMinute));
  };
  struct TCase
  {
    const char* When;
    TLoRaLocalDateTime Opened, Now;
    std::uintmax_t Size;
    bool Due;
  };
  // Time rules compare calendar units, not elapsed time: one minute over midnight is due, while
  // 23:59 hours within a day are not, even at 1 GiB. Size rules ignore the clock and are due on
  // reaching the limit: 10M is 10485760 bytes, one byte less is not due even six days on.
  const TCase Cases[] = {
      {"daily", At(14, 23, 59), At(15, 0, 0), 0, true},
      {"daily", At(14, 0, 0), At(14, 23, 59), 1u << 30, false},
      {"hourly", At(14, 9, 59), At(14, 10, 0), 0, true},
      {"hourly", At(14, 10, 0), At(14, 10, 59), 0, false},
      {"10M", At(14, 0, 0), At(20, 0, 0), 10 * 1024 * 1024 - 1, false},
      {"10m", At(14, 0, 0), At(14, 0, 0), 10 * 1024 * 1024, true},
      {"2K", At(14, 0, 0), At(14, 0, 0), 2048, true},
      {"1G", At(14, 0, 0), At(14, 0, 0), 1024u * 1024 * 1024 - 1, false},
      {"500", At(14, 0, 0), At(14, 0, 0), 500, true},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.When);
    const std::optional<TLoRaRotation> Rotation = TLoRaRotation::Parse(Case.When);
    ASSERT_TRUE(Rotation);
    EXPECT_EQ(Rotation->Due(Case.Opened, Case.Now, Case.Size), Case.Due);
  }
  // A size is a positive whole number with at most one unit letter, so "10MB" fails on its second
  // letter and "1.5M" on the point.
  for (const char* Bad : {"", "weekly", "0", "0K", "K", "10X", "-5", "1.5M", "10MB"})
    EXPECT_FALSE(TLoRaRotation::Parse(Bad)) << Bad;
}
