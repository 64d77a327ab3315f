/*
 * Checks the CSV export of the grid by writing real files into a temporary folder and comparing
 * their whole content, line ends included. Several tests fill a grid from uplink JSON or cell by
 * cell, export it, read the file back and compare it with text built by hand. The helpers for the
 * input and for the expected line take the same digit, so both sides stay in step. The other tests
 * cover file names, the escaping of single fields, the search for a free name and the error for a
 * missing folder.
 */
#include "QVR.LoRa.CsvExport.h"
#include "QVR.LoRa.Errors.h"
#include "QVR.LoRa.Files.h"
#include "QVR.LoRa.Grid.h"
#include "QVR.LoRa.Uplink.h"

#include "AppTestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace
{

const std::string HeaderLine =
    "date(JST),date(UTC),rssi,snr,gwid,fq,cnt,data,mt,devEUI,dr,port,data1,data2,data3,data4";

// ASecond is both the last digit of the seconds and the cnt value, so it must be a single digit: 1
// gives 05:23:41 and cnt 1.
std::string Uplink(int ASecond)
{
  return R"({"gw":[{"date":"2019-09-11T05:23:4)" + std::to_string(ASecond) +
         R"(","rssi":-110,"snr":7.50,"gwid":"00000aaa"}],"mod":{"fq":923.2,"cnt":)" + std::to_string(ASecond) +
         R"(,"data":"abcd1234","mt":"unconfirmed","devEUI":"00aa11bb22cc33dd","dr":"SF10BW125","port":15}})";
}

// The row expected for Uplink(ASecond). The first date is nine hours after the second, 7.50 has
// become 7.5, and the data is split into 16-bit words with the high byte first: abcd is 43981 and
// 1234 is 4660. Four data bytes fill two words, so the last two columns stay empty.
std::string DataLine(int ASecond)
{
  return "2019/09/11 14:23:4" + std::to_string(ASecond) + ",2019-09-11T05:23:4" + std::to_string(ASecond) +
         ",-110,7.5,00000aaa,923.2," + std::to_string(ASecond) +
         ",abcd1234,unconfirmed,00aa11bb22cc33dd,SF10BW125,15,43981,4660,,";
}

class CsvExportTest : public ::testing::Test
{
protected:
  // Checks the count, then reads the file back for the caller to compare. The substitute text
  // tells a file that was not written from one that is empty.
  std::string Export(const TLoRaGrid& AGrid, int AExpectedCount)
  {
    EXPECT_EQ(TLoRaCsvExport::Export(AGrid, FFile), AExpectedCount);
    return TLoRaFiles::ReadWhole(FFile).value_or("<no file>");
  }

  TTestFolder FFolder;
  // Built from FFolder, so it must stay declared after it: members are initialised in the order of
  // their declaration.
  const std::filesystem::path FFile = FFolder / "20190911142305.csv";
};

} // namespace

TEST(CsvExportNameTest, FolderAndLocalTime)
{
  using namespace std::chrono;
  const TLoRaLocalDateTime Now = local_days{year{2019} / 9 / 11} + hours{14} + minutes{23} + seconds{5};
  EXPECT_EQ(TLoRaCsvExport::FileName("/opt/tool", Now), "/opt/tool/20190911142305.csv");
  // A slash at the end of the folder must not lead to a double one.
  EXPECT_EQ(TLoRaCsvExport::FileName("/opt/tool/", Now), "/opt/tool/20190911142305.csv");
  EXPECT_EQ(TLoRaCsvExport::SavedMessage(3), "3 データを保存しました．");
  EXPECT_EQ(TLoRaCsvExport::NoDataMessage, "データがありません．");
}

TEST_F(CsvExportTest, HeaderOnlyWritesNothing)
{
  TLoRaGrid Grid;
  // Row 1 stays empty, so the export stops before it reaches this row and does not even create a
  // file for the header.
  Grid.SetCell(2, 0, "below an empty row 1");
  EXPECT_EQ(Export(Grid, 0), "<no file>");
}

TEST_F(CsvExportTest, ThreeUplinksGiveFourLines)
{
  TLoRaGrid Grid;
  for (int Second = 1; Second <= 3; ++Second)
    rxToSg(Grid, Uplink(Second));
  // The last line ends with CR LF too.
  EXPECT_EQ(Export(Grid, 3), HeaderLine + "\r\n" + DataLine(1) + "\r\n" + DataLine(2) + "\r\n" + DataLine(3) + "\r\n");
}

TEST_F(CsvExportTest, EmptyColumn0EndsTheExport)
{
  TLoRaGrid Grid;
  rxToSg(Grid, Uplink(1));
  Grid.SetCell(3, 0, "row 3, below the empty row 2");
  // Row 2 has text here but none in column 0, so it still ends the export and row 3 is not
  // reached.
  Grid.SetCell(2, 5, "column 5 alone does not count");
  EXPECT_EQ(Export(Grid, 1), HeaderLine + "\r\n" + DataLine(1) + "\r\n");
}

TEST_F(CsvExportTest, CellsWithSeparatorsAreQuoted)
{
  TLoRaGrid Grid;
  // One text for each of the 16 columns. A comma, double quote, CR or LF forces quotes around the
  // cell, and a quote inside is doubled, so a lone quote becomes four. Single quotes, outer blanks
  // and non-ASCII bytes do not need quoting.
  const char* Cells[] = {"a,b",          "say \"hi\"", "cr\r", "lf\nx", "plain", "", "'single'", " spaced ",
                         "\xE3\x83\x87", "\"",         "",     "",      "",      "", "",         "end"};
  for (int Col = 0; Col < TLoRaGrid::ColumnCount; ++Col)
    Grid.SetCell(1, Col, Cells[Col]);
  EXPECT_EQ(Export(Grid, 1), HeaderLine + "\r\n" +
                                 "\"a,b\",\"say \"\"hi\"\"\",\"cr\r\",\"lf\nx\",plain,,'single', spaced ,"
                                 "\xE3\x83\x87,\"\"\"\",,,,,,end\r\n");
}

TEST(CsvExportFieldTest, FormulaLikeCellsBecomeTextNumbersStay)
{
  struct TCase
  {
    const char* Cell;
    const char* Field;
  };
  // A cell that a spreadsheet could take for a formula gets a leading apostrophe, unless it is a
  // signed number: -67 stays, -2+3 does not. The apostrophe goes in before the quoting, so it
  // stands inside the quotes when =1,2 is written. An equals sign further in, as in a=b, changes
  // nothing.
  const TCase Cases[] = {
      {"=HYPERLINK(\"http://x.invalid\")", "\"'=HYPERLINK(\"\"http://x.invalid\"\")\""},
      {"+cmd|' /C calc'!A0", "'+cmd|' /C calc'!A0"},
      {"-2+3", "'-2+3"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\t=1", "'\t=1"},
      {"\r=1", "\"'\r=1\""},
      {"=1,2", "\"'=1,2\""},
      {"-", "'-"},
      {"-67", "-67"},
      {"-5.5", "-5.5"},
      {"+7", "+7"},
      {"-1.5e-3", "-1.5e-3"},
      {"-5,5", "\"-5,5\""},
      {"a=b", "a=b"},
      {"00aa11bb22cc33dd", "00aa11bb22cc33dd"},
  };
  for (const TCase& Case : Cases)
    EXPECT_EQ(TLoRaCsvExport::Field(Case.Cell), Case.Field) << Case.Cell;
}

TEST_F(CsvExportTest, FormulaLikeUplinkTextsReachTheFileAsText)
{
  TLoRaGrid Grid;
  // The delimiter J is needed because the gwid text holds a parenthesis followed by a quote, which
  // would end a plain raw string.
  rxToSg(Grid, R"J({"gw":[{"date":"2019-09-11T05:23:41","rssi":-67,"snr":-5.5,"gwid":"=HYPERLINK(1)"}],)J"
               R"J("mod":{"fq":923.2,"cnt":1,"data":"@1","mt":"up","devEUI":"+cmd","dr":"SF10BW125","port":15}})J");
  // The grid keeps the texts as received.
  EXPECT_EQ(Grid.Cell(1, 4), "=HYPERLINK(1)");
  // Only the texts get the apostrophe; rssi and snr keep their minus sign as numbers. The data @1
  // gives no words, so the last four columns are empty.
  EXPECT_EQ(Export(Grid, 1), HeaderLine + "\r\n" +
                                 "2019/09/11 14:23:41,2019-09-11T05:23:41,-67,-5.5,'=HYPERLINK(1),923.2,1,'@1,up,"
                                 "'+cmd,SF10BW125,15,,,,\r\n");
}

TEST_F(CsvExportTest, ReplacesAFileOfTheSameName)
{
  TLoRaGrid Grid;
  rxToSg(Grid, Uplink(1));
  // Far longer than the export, so any rest of the old content would show after the new lines.
  TLoRaFiles::WriteWhole(FFile, std::string(10000, 'x'));
  EXPECT_EQ(Export(Grid, 1), HeaderLine + "\r\n" + DataLine(1) + "\r\n");
  // Nothing but the CSV file is left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(FFolder.Path()), {}), 1);
}

TEST_F(CsvExportTest, UnusedFileNameAddsASuffixWhileTheNameIsTaken)
{
  // Suffixes start at 2, as the plain name counts as the first.
  const std::filesystem::path Second = FFolder / "20190911142305-2.csv";
  const std::filesystem::path Third = FFolder / "20190911142305-3.csv";
  EXPECT_EQ(TLoRaCsvExport::UnusedFileName(FFile), FFile);
  TLoRaFiles::WriteWhole(FFile, "first");
  EXPECT_EQ(TLoRaCsvExport::UnusedFileName(FFile), Second);
  TLoRaFiles::WriteWhole(Second, "second");
  EXPECT_EQ(TLoRaCsvExport::UnusedFileName(FFile), Third);
  // A dangling link is a taken name too: writing there would follow it.
  std::filesystem::create_symlink(FFolder / "nowhere", Third);
  EXPECT_EQ(TLoRaCsvExport::UnusedFileName(FFile), FFolder / "20190911142305-4.csv");
  // The search for a free name must leave the taken file as it was.
  EXPECT_EQ(TLoRaFiles::ReadWhole(FFile), "first");
}

TEST_F(CsvExportTest, UnusedFileNameSkipsANameWhoseCompanionIsTaken)
{
  // Names the files that must be free together with AName. They are built from its stem, so a
  // suffix carries over: 20190911142305-2.csv leads to 20190911142305-2-devices.csv.
  const auto Companions = [](const std::filesystem::path& AName)
  {
    return std::vector<std::filesystem::path>{AName.parent_path() / (AName.stem().string() + "-devices.csv"),
                                              AName.parent_path() / (AName.stem().string() + "-gateways.csv")};
  };
  EXPECT_EQ(TLoRaCsvExport::UnusedFileName(FFile, Companions), FFile);
  // The grid's file of that second is gone, but a companion saved with it is not.
  TLoRaFiles::WriteWhole(FFolder / "20190911142305-gateways.csv", "kept");
  // One taken companion is enough to refuse the name, although FFile itself does not exist.
  EXPECT_EQ(TLoRaCsvExport::UnusedFileName(FFile, Companions), FFolder / "20190911142305-2.csv");
  TLoRaFiles::WriteWhole(FFolder / "20190911142305-2-devices.csv", "kept");
  EXPECT_EQ(TLoRaCsvExport::UnusedFileName(FFile, Companions), FFolder / "20190911142305-3.csv");
}

TEST_F(CsvExportTest, MissingFolderRaisesAnErrorNamingTheFile)
{
  TLoRaGrid Grid;
  rxToSg(Grid, Uplink(1));
  const std::filesystem::path File = FFolder / "missing" / "20190911142305.csv";
  try
  {
    TLoRaCsvExport::Export(Grid, File);
    ADD_FAILURE() << "no error";
  }
  catch (const ELoRaFileError& Error)
  {
    // The message joins the full path with the system's own text for the error.
    EXPECT_EQ(std::string(Error.what()), "Cannot create file \"" + File.string() + "\": No such file or directory");
  }
}
