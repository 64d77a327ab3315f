// The uplink simulator's traffic, without a broker (--dry-run): the same seed
// gives the same frames, counters behave as a device's do, and every document
// is one the tool decodes.
#include "RecorderTestSupport.h"

#include "QVR.LoRa.Formats.h"
#include "QVR.LoRa.Grid.h"
#include "QVR.LoRa.Uplink.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>
#include <map>
#include <regex>
#include <set>

namespace
{

// Gives each test a temporary folder that is removed afterwards, and runs the simulator in it as a
// child process that must end with status 0 within 20 seconds.
class UplinkSimTest : public ::testing::Test
{
protected:
  void SetUp() override { FDir = MakeTempDir("qvr-uplink-sim"); }
  void TearDown() override
  {
    // The overload with an error code does not throw for a failed removal, so leftovers cannot
    // fail a test.
    std::error_code Ignored;
    std::filesystem::remove_all(FDir, Ignored);
  }

  // The simulator's output lines for a dry run with AArgs.
  std::vector<std::string> DryRun(std::vector<std::string> AArgs)
  {
    // The running number gives each run of a test its own output file.
    const std::string Output = FDir + "/run" + std::to_string(++FRuns) + ".out";
    AArgs.insert(AArgs.begin(), {UplinkSimPath, "--dry-run"});
    const int Status = RunProcess(AArgs, Output, 20000);
    // An EXPECT, because the fatal ASSERT form cannot be used in a function that returns a value.
    // The output is attached to the failure.
    EXPECT_EQ(Status, 0) << ReadTextFile(Output);
    return SplitLines(ReadTextFile(Output));
  }

  // Keeps the order of the lines, on which the counter checks depend.
  static std::vector<std::string> Starting(const std::vector<std::string>& ALines, const std::string& APrefix)
  {
    std::vector<std::string> Result;
    for (const std::string& Line : ALines)
      if (Line.starts_with(APrefix))
        Result.push_back(Line);
    return Result;
  }

  std::string FDir;
  int FRuns = 0;
};

} // namespace

TEST_F(UplinkSimTest, TheSameSeedGivesTheSameFrames)
{
  const std::vector<std::string> Args = {"--count", "60", "--devices", "4",  "--gateways", "3",
                                         "--loss",  "20", "--dup",     "20", "--seed",     "42"};
  // Gateway dates follow the clock; everything else follows the seed.
  const std::vector<std::string> First = DryRun(Args);
  const std::vector<std::string> Again = DryRun(Args);
  std::vector<std::string> Other = Args;
  // The seed's value has to stay the last argument for this to change the seed and nothing else.
  Other.back() = "43";
  const std::vector<std::string> OtherSeed = DryRun(Other);

  // Leaves only the frames sent and lost, in order, so that lines which may carry clock times do
  // not enter the comparison.
  const auto Frames = [](const std::vector<std::string>& ALines)
  {
    std::vector<std::string> Result;
    for (const std::string& Line : ALines)
      if (Line.starts_with("SENT ") || Line.starts_with("LOST "))
        Result.push_back(Line);
    return Result;
  };
  // Lost frames do not use up the count: 60 are sent and the LOST lines come on top.
  EXPECT_EQ(Starting(First, "SENT ").size(), 60u);
  EXPECT_FALSE(Starting(First, "LOST ").empty());
  EXPECT_EQ(Frames(First), Frames(Again));
  EXPECT_NE(Frames(First), Frames(OtherSeed));
}

// The 12 frames alternate between two devices, six each. Starting at 65534 takes both over the
// 16-bit end, from 65535 to 0, and the reset strikes only the first device.
TEST_F(UplinkSimTest, CountersRiseWrapAndResetPerDevice)
{
  const std::vector<std::string> Lines =
      DryRun({"--count", "12", "--devices", "2", "--cnt-start", "65534", "--reset-at", "7", "--seed", "5"});
  std::map<std::string, std::vector<std::string>> Counters;
  const std::regex Sent(R"(^SENT (\S+) cnt=(\d+) .*)");
  std::smatch Match;
  for (const std::string& Line : Starting(Lines, "SENT "))
  {
    // Match points into Line, so the counter is copied out before the next line is read.
    ASSERT_TRUE(std::regex_match(Line, Match, Sent)) << Line;
    Counters[Match[1]].push_back(Match[2]);
  }
  ASSERT_EQ(Counters.size(), 2u);
  // Frame 7 is the first device's fourth frame: it starts again at 0.
  EXPECT_EQ(Counters["00aa11bb22cc3301"], (std::vector<std::string>{"65534", "65535", "0", "0", "1", "2"}));
  EXPECT_EQ(Counters["00aa11bb22cc3302"], (std::vector<std::string>{"65534", "65535", "0", "1", "2", "3"}));
  // The first device reaches 0 twice, once by wrapping and once by the reset. Only the second may
  // be marked as a reset.
  const std::vector<std::string> Resets = Starting(Lines, "SENT 00aa11bb22cc3301 cnt=0 ");
  ASSERT_EQ(Resets.size(), 2u);
  EXPECT_FALSE(Contains(Resets[0], " reset"));
  EXPECT_TRUE(Contains(Resets[1], " reset"));
}

TEST_F(UplinkSimTest, DocumentsHaveTheOperatorsLayoutAndDecode)
{
  const std::vector<std::string> Lines =
      DryRun({"--count", "200", "--devices", "5", "--gateways", "4", "--seed", "9", "--verbose"});
  const std::vector<std::string> Payloads = Starting(Lines, "PAYLOAD ");
  ASSERT_EQ(Payloads.size(), 200u);

  std::set<double> Plan;
  // The plan has 15 channels, from 920.6 to 923.4 in steps of 0.2. Rounding removes the error of
  // the addition, since the set finds a parsed frequency only if it is exactly the same double.
  for (int Step = 0; Step <= 14; ++Step)
    Plan.insert(std::round((920.6 + 0.2 * Step) * 10) / 10);
  std::set<int> GatewayCounts;
  TLoRaGrid Grid;
  for (const std::string& Line : Payloads)
  {
    // Adds the whole payload line to any failure inside the loop.
    SCOPED_TRACE(Line);
    // Skips the 8 characters of the "PAYLOAD " prefix.
    const std::string Document = Line.substr(8);
    // The ordered type keeps the document's own key order. The plain one sorts its keys, and "gw"
    // sorts before "mod", so the check on the first key would prove nothing.
    const nlohmann::ordered_json Json = nlohmann::ordered_json::parse(Document);
    ASSERT_EQ(Json.begin().key(), "gw") << "the gateway array comes first";
    ASSERT_TRUE(Json.contains("mod"));
    const auto& Gateways = Json["gw"];
    ASSERT_TRUE(Gateways.is_array());
    GatewayCounts.insert(static_cast<int>(Gateways.size()));
    for (const auto& Gateway : Gateways)
    {
      EXPECT_NO_THROW(ParseGatewayDate(Gateway.at("date").get<std::string>()));
      const int Rssi = Gateway.at("rssi").get<int>();
      const double Snr = Gateway.at("snr").get<double>();
      EXPECT_TRUE(Rssi >= -125 && Rssi <= -40) << Rssi;
      EXPECT_TRUE(Snr >= -20 && Snr <= 12) << Snr;
    }
    const auto& Mod = Json["mod"];
    EXPECT_TRUE(Plan.contains(Mod.at("fq").get<double>())) << Mod.at("fq");
    EXPECT_TRUE(std::regex_match(Mod.at("dr").get<std::string>(), std::regex("SF(7|8|9|10|11|12)BW125")));
    // One to four groups of four hex digits, that is 2, 4, 6 or 8 bytes.
    EXPECT_TRUE(std::regex_match(Mod.at("data").get<std::string>(), std::regex("([0-9a-f]{4}){1,4}")));
    EXPECT_TRUE(std::regex_match(Mod.at("devEUI").get<std::string>(), std::regex("[0-9a-f]{16}")));

    // The window's decoding takes it whole.
    const int Row = Grid.TargetRow();
    ASSERT_NO_THROW(rxToSg(Grid, Document));
    EXPECT_EQ(Grid.Cell(Row, 6), std::to_string(Mod.at("cnt").get<int>()));
    // With several gateways the row shows the RSSI of the last one in the array.
    EXPECT_EQ(Grid.Cell(Row, 2), std::to_string(Gateways.back().at("rssi").get<int>()));
  }
  EXPECT_EQ(GatewayCounts, (std::set<int>{1, 2, 3, 4})) << "heard by one to all four gateways";
}
