// Link statistics: frame counters read into loss, duplicates and resets; the
// best gateway's signal; every gateway of an uplink; the CSV files.
#include "QVR.LoRa.Files.h"
#include "QVR.LoRa.LinkStats.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

namespace
{

// The count runs from the Unix epoch, so At(1) is written as 1970-01-01T00:00:00.001Z in the CSV.
TLoRaDateTime At(std::int64_t AMillis)
{
  return TLoRaDateTime(std::chrono::milliseconds(AMillis));
}

// Builds an uplink with fixed defaults, so a test states only what matters to it. A reception is
// listed as gateway id, RSSI and SNR.
TLoRaLinkUplink Uplink(std::uint32_t ACounter, std::vector<TLoRaLinkReception> AReceptions = {{"gw1", -80, 5}},
                       std::string ADevEUI = "00aa11bb22cc3301")
{
  TLoRaLinkUplink Result;
  Result.DevEUI = std::move(ADevEUI);
  Result.Counter = ACounter;
  Result.DataRate = "SF7BW125";
  Result.Port = 10;
  Result.Receptions = std::move(AReceptions);
  return Result;
}

// One sequence of counters and the row expected from it. The error percentage is 100 * Lost /
// (Received + Lost), so duplicates do not affect it: 5 received and 6 lost give 600 / 11.
struct TCounterCase
{
  const char* Name;
  std::vector<std::uint32_t> Counters;
  std::int64_t Received, Lost, Duplicates, Resets;
  std::uint32_t First, Last;
  double PacketErrorPercent;
};

TEST(LinkStatsTest, FrameCounterSequences)
{
  // Counters are compared modulo 65536. From 65533 to 2 is five steps forward across the wrap, so
  // four frames are lost. From 501 to 0 would be 65035 steps forward, which is taken as a restart
  // of the device and not as loss, and counting goes on from the new value. In the last case 65537
  // is kept as 1, and only frame 65536 is missing.
  const TCounterCase Cases[] = {
      {"in order", {5, 6, 7, 8}, 4, 0, 0, 0, 5, 8, 0},
      {"gaps", {10, 11, 14, 15, 20}, 5, 6, 0, 0, 10, 20, 100.0 * 6 / 11},
      {"duplicates", {1, 1, 2, 3, 3, 3}, 3, 0, 3, 0, 1, 3, 0},
      {"duplicate after a gap", {1, 4, 4}, 2, 2, 1, 0, 1, 4, 50},
      {"wrap at 65536", {65534, 65535, 0, 1}, 4, 0, 0, 0, 65534, 1, 0},
      {"gap across the wrap", {65533, 2}, 2, 4, 0, 0, 65533, 2, 200.0 / 3},
      {"reset", {500, 501, 0, 1, 2}, 5, 0, 0, 1, 500, 2, 0},
      {"reset followed by a gap", {500, 501, 0, 3, 4}, 5, 2, 0, 1, 500, 4, 200.0 / 7},
      {"reset to a higher start", {4000, 4001, 1200}, 3, 0, 0, 1, 4000, 1200, 0},
      {"one frame", {42}, 1, 0, 0, 0, 42, 42, 0},
      {"counter wider than 16 bits", {65535, 65536 + 1}, 2, 1, 0, 0, 65535, 1, 100.0 / 3},
  };
  for (const TCounterCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    TLoRaLinkStats Stats;
    for (std::uint32_t Counter : Case.Counters)
      Stats.Add(Uplink(Counter), At(1000));
    const std::optional<TLoRaDeviceLinkRow> Row = Stats.Device("00aa11bb22cc3301");
    // Row is dereferenced below, so the test has to stop here when the device is unknown.
    ASSERT_TRUE(Row);
    // Uplinks counts repeated frames too, so it equals Received plus Duplicates: for 1, 1, 2, 3,
    // 3, 3 that is 3 + 3.
    EXPECT_EQ(Row->Uplinks, static_cast<std::int64_t>(Case.Counters.size()));
    EXPECT_EQ(Row->Received, Case.Received);
    EXPECT_EQ(Row->Lost, Case.Lost);
    EXPECT_EQ(Row->Duplicates, Case.Duplicates);
    EXPECT_EQ(Row->Resets, Case.Resets);
    EXPECT_EQ(Row->FirstCounter, Case.First);
    EXPECT_EQ(Row->LastCounter, Case.Last);
    EXPECT_DOUBLE_EQ(Row->PacketErrorPercent, Case.PacketErrorPercent);
  }
}

// The frames of the two devices alternate. With a shared counter the jumps between 1 and 100 would
// show as loss or resets; kept apart, "a" loses nothing and "b" misses only frame 2. Row "a" comes
// first although "b" was heard first.
TEST(LinkStatsTest, DevicesAreCountedApart)
{
  TLoRaLinkStats Stats;
  Stats.Add(Uplink(1, {{"gw1", -80, 5}}, "b"), At(1));
  Stats.Add(Uplink(100, {{"gw1", -80, 5}}, "a"), At(2));
  Stats.Add(Uplink(3, {{"gw1", -80, 5}}, "b"), At(3));
  Stats.Add(Uplink(101, {{"gw1", -80, 5}}, "a"), At(4));
  const std::vector<TLoRaDeviceLinkRow> Rows = Stats.Devices();
  ASSERT_EQ(Rows.size(), 2u);
  EXPECT_EQ(Rows[0].DevEUI, "a");
  EXPECT_EQ(Rows[0].Lost, 0);
  EXPECT_EQ(Rows[0].LastSeen, At(4));
  EXPECT_EQ(Rows[1].DevEUI, "b");
  EXPECT_EQ(Rows[1].Lost, 1);
  EXPECT_EQ(Rows[1].LastSeen, At(3));
}

TEST(LinkStatsTest, OneDeviceHeardByThreeGateways)
{
  TLoRaLinkStats Stats;
  const std::uint64_t Before = Stats.Revision();
  // The best gateway is the strongest; on equal RSSI, the better SNR.
  Stats.Add(Uplink(1, {{"gwA", -100, -2}, {"gwB", -70, 3}, {"gwC", -90, 1}}), At(1000));
  // Both gateways report -60, so the SNR decides and gwA wins with 4 against 2, even though gwC is
  // listed first.
  Stats.Add(Uplink(2, {{"gwC", -60, 2}, {"gwA", -60, 4}}), At(2000));
  Stats.Add(Uplink(3, {{"gwB", -110, -8}}), At(3000));
  EXPECT_GT(Stats.Revision(), Before);

  const TLoRaDeviceLinkRow Device = *Stats.Device("00aa11bb22cc3301");
  EXPECT_EQ(Device.GatewaysHeard, 3);
  ASSERT_TRUE(Device.HasSignal);
  EXPECT_DOUBLE_EQ(Device.Rssi.Min, -110);
  EXPECT_DOUBLE_EQ(Device.Rssi.Max, -60);
  // Only the best reception of an uplink enters the device's signal values: -70 from gwB, -60 from
  // gwA and -110 from gwB, with a mean of -80. Averaging all six receptions would give another
  // result.
  EXPECT_DOUBLE_EQ(Device.Rssi.Mean, (-70 - 60 - 110) / 3.0);
  EXPECT_DOUBLE_EQ(Device.Snr.Min, -8);
  EXPECT_DOUBLE_EQ(Device.Snr.Max, 4);
  EXPECT_DOUBLE_EQ(Device.Snr.Mean, (3 + 4 - 8) / 3.0);

  const std::vector<TLoRaGatewayLinkRow> Gateways = Stats.Gateways();
  ASSERT_EQ(Gateways.size(), 3u);
  EXPECT_EQ(Gateways[0].GatewayId, "gwA");
  EXPECT_EQ(Gateways[0].Uplinks, 2);
  EXPECT_EQ(Gateways[0].DevicesHeard, 1);
  // A gateway row uses every reception of that gateway, whether it was the best or not: gwA has
  // -100 and -60, so its mean is -80.
  EXPECT_DOUBLE_EQ(Gateways[0].RssiMean, -80);
  EXPECT_DOUBLE_EQ(Gateways[0].SnrMean, 1);
  EXPECT_DOUBLE_EQ(Gateways[0].LastRssi, -60);
  EXPECT_DOUBLE_EQ(Gateways[0].LastSnr, 4);
  EXPECT_EQ(Gateways[0].LastSeen, At(2000));
  EXPECT_EQ(Gateways[1].GatewayId, "gwB");
  EXPECT_EQ(Gateways[1].Uplinks, 2);
  EXPECT_EQ(Gateways[1].LastSeen, At(3000));
  EXPECT_EQ(Gateways[2].GatewayId, "gwC");
  EXPECT_EQ(Gateways[2].Uplinks, 2);
  EXPECT_DOUBLE_EQ(Gateways[2].LastRssi, -60);
}

TEST(LinkStatsTest, GatewayCountsEveryDeviceOnce)
{
  TLoRaLinkStats Stats;
  Stats.Add(Uplink(1, {{"gw", -80, 5}}, "a"), At(1));
  Stats.Add(Uplink(2, {{"gw", -80, 5}}, "a"), At(2));
  Stats.Add(Uplink(1, {{"gw", -80, 5}}, "b"), At(3));
  ASSERT_EQ(Stats.Gateways().size(), 1u);
  EXPECT_EQ(Stats.Gateways()[0].Uplinks, 3);
  // Three uplinks came from two devices, so a device heard again must not raise this count.
  EXPECT_EQ(Stats.Gateways()[0].DevicesHeard, 2);
}

TEST(LinkStatsTest, DataRatesAndPortsInOrderOfFirstUse)
{
  TLoRaLinkStats Stats;
  for (const auto& [Rate, Port] :
       std::vector<std::pair<std::string, int>>{{"SF10BW125", 2}, {"SF7BW125", 2}, {"SF10BW125", 15}, {"SF7BW125", 2}})
  {
    // The revision serves as a counter value that grows with the frames added, so that they are
    // not taken for duplicates.
    TLoRaLinkUplink Frame = Uplink(static_cast<std::uint32_t>(Stats.Revision()));
    Frame.DataRate = Rate;
    Frame.Port = Port;
    Stats.Add(Frame, At(1));
  }
  const TLoRaDeviceLinkRow Row = Stats.Devices().at(0);
  // Repeated values are dropped and first use sets the order: SF10 stays ahead of SF7, and the
  // ports 2, 2, 15, 2 become 2 and 15.
  EXPECT_EQ(Row.DataRates, (std::vector<std::string>{"SF10BW125", "SF7BW125"}));
  EXPECT_EQ(Row.Ports, (std::vector<int>{2, 15}));
}

TEST(LinkStatsTest, ReadsEveryGatewayOfTheDocument)
{
  // The receptions come from the "gw" array, and everything about the frame itself from the "mod"
  // object. The counter 65535 is chosen so that the next document, with 0, crosses the wrap.
  const std::string Document =
      R"({"gw":[{"date":"2019-09-11T05:23:45.678Z","rssi":-101,"snr":-3.5,"gwid":"00aa55fffe000001"},)"
      R"({"date":"2019-09-11T05:23:45.680Z","rssi":-77,"snr":7.25,"gwid":"00aa55fffe000002"}],)"
      R"("mod":{"fq":922.2,"cnt":65535,"data":"1000","mt":"UnconfirmedDataUp","devEUI":"00aa11bb22cc3301",)"
      R"("dr":"SF9BW125","port":15}})";
  const std::optional<TLoRaLinkUplink> Parsed = TLoRaLinkStats::ParseUplink(Document);
  ASSERT_TRUE(Parsed);
  EXPECT_EQ(Parsed->DevEUI, "00aa11bb22cc3301");
  EXPECT_EQ(Parsed->Counter, 65535u);
  EXPECT_EQ(Parsed->DataRate, "SF9BW125");
  EXPECT_EQ(Parsed->Port, 15);
  // The elements are indexed below, so a wrong size must end the test first.
  ASSERT_EQ(Parsed->Receptions.size(), 2u);
  EXPECT_EQ(Parsed->Receptions[0].GatewayId, "00aa55fffe000001");
  EXPECT_DOUBLE_EQ(Parsed->Receptions[0].Rssi, -101);
  EXPECT_DOUBLE_EQ(Parsed->Receptions[0].Snr, -3.5);
  EXPECT_EQ(Parsed->Receptions[1].GatewayId, "00aa55fffe000002");
  EXPECT_DOUBLE_EQ(Parsed->Receptions[1].Snr, 7.25);

  // The same scratch storage serves a shorter document next.
  TLoRaLinkStats Stats;
  ASSERT_TRUE(Stats.AddText(Document, At(1)));
  ASSERT_TRUE(
      Stats.AddText(R"({"gw":[{"rssi":-60,"snr":1,"gwid":"g3"}],"mod":{"cnt":0,"devEUI":"00aa11bb22cc3301"}})", At(2)));
  EXPECT_EQ(Stats.Gateways().size(), 3u);
  // Going from 65535 to 0 is the next frame, so nothing is lost. The second document has no data
  // rate, port or date and is still accepted; only the device and the counter are needed to place
  // a frame.
  EXPECT_EQ(Stats.Devices().at(0).Lost, 0);
  EXPECT_EQ(Stats.Devices().at(0).GatewaysHeard, 3);
}

TEST(LinkStatsTest, RefusesWhatIsNoUplink)
{
  // An uplink needs a "mod" object with a device id and a numeric counter, and these texts fail on
  // one of those points or are no such document at all.
  const char* const Texts[] = {
      "",
      "[1,2]",
      R"({"gw":[],"mod":{"cnt":1}})",
      R"({"gw":[],"mod":{"devEUI":"a"}})",
      R"({"gw":[],"mod":{"devEUI":"a","cnt":"x"}})",
      R"({"gw":[],"mod":{"devEUI":"","cnt":1}})",
      R"({"gw":[],"mod":"x"})",
  };
  TLoRaLinkStats Stats;
  for (const char* Text : Texts)
  {
    SCOPED_TRACE(Text);
    EXPECT_FALSE(TLoRaLinkStats::ParseUplink(Text));
    EXPECT_FALSE(Stats.AddText(Text, At(1)));
  }
  EXPECT_EQ(Stats.DeviceCount(), 0u);
  // A refused text must not raise the revision, or anyone watching it would see a change where
  // there was none.
  EXPECT_EQ(Stats.Revision(), 0u);
}

TEST(LinkStatsTest, GatewayWithoutSignalIsLeftOut)
{
  const std::optional<TLoRaLinkUplink> Parsed =
      TLoRaLinkStats::ParseUplink(R"({"gw":[{"rssi":"strong","snr":1,"gwid":"g1"},{"rssi":-70,"snr":2,"gwid":"g2"}],)"
                                  R"("mod":{"cnt":7,"devEUI":"d"}})");
  ASSERT_TRUE(Parsed);
  // A reception whose RSSI is not a number is dropped by itself, and the rest of the uplink is
  // kept.
  ASSERT_EQ(Parsed->Receptions.size(), 1u);
  EXPECT_EQ(Parsed->Receptions[0].GatewayId, "g2");

  TLoRaLinkStats Stats;
  // An uplink without receptions still counts for its device and its frame counter, but adds no
  // signal. Its CSV line therefore has six empty cells, for the minimum, mean and maximum of RSSI
  // and SNR.
  Stats.Add(Uplink(1, {}), At(1));
  EXPECT_FALSE(Stats.Devices().at(0).HasSignal);
  // Signal cells stay empty rather than showing a made-up zero.
  EXPECT_EQ(TLoRaLinkStats::DeviceCsvLines(Stats.Devices()).at(1),
            "00aa11bb22cc3301,1,1,1,1,0,0,0,0.00,1970-01-01T00:00:00.001Z,,,,,,,0,SF7BW125,10");
}

TEST(LinkStatsTest, HistoryKeepsTheNewestReceptionsInOrder)
{
  TLoRaLinkStats Stats;
  Stats.Add(Uplink(1, {{"gwA", -90, 1}}), At(1000));
  EXPECT_TRUE(Stats.History("00aa11bb22cc3301").empty()) << "kept only once asked for";

  // The limit counts receptions per device, not uplinks. The next two uplinks bring four
  // receptions, so the oldest, gwA at 2000, is dropped, while "other" fills a history of its own.
  Stats.SetHistoryLimit(3);
  Stats.Add(Uplink(2, {{"gwA", -91, 2}, {"gwB", -70, 3}}), At(2000));
  Stats.Add(Uplink(3, {{"gwB", -71, 4}, {"gwA", -92, 5}}), At(3000));
  Stats.Add(Uplink(1, {{"gwA", -60, 1}}, "other"), At(3500));
  // Joins time, gateway, RSSI and SNR of the samples into one line, so that content and order are
  // checked by a single comparison.
  const auto Summary = [](const std::vector<TLoRaLinkSample>& ASamples)
  {
    std::string Text;
    for (const TLoRaLinkSample& Sample : ASamples)
      Text += std::to_string(Sample.Received.time_since_epoch().count()) + " " + Sample.GatewayId + " " +
              TLoRaLinkStats::Number(Sample.Rssi, 0) + " " + TLoRaLinkStats::Number(Sample.Snr, 0) + "; ";
    return Text;
  };
  EXPECT_EQ(Summary(Stats.History("00aa11bb22cc3301")), "2000 gwB -70 3; 3000 gwB -71 4; 3000 gwA -92 5; ");
  EXPECT_EQ(Summary(Stats.History("other")), "3500 gwA -60 1; ");
  EXPECT_TRUE(Stats.History("nobody").empty());

  // Lowering the limit discards the oldest samples at once, without waiting for the next uplink.
  Stats.SetHistoryLimit(2);
  EXPECT_EQ(Summary(Stats.History("00aa11bb22cc3301")), "3000 gwB -71 4; 3000 gwA -92 5; ");
  // Raising the limit does not bring back what was dropped. Two samples are left and three more
  // arrive, so with room for four the sample of gwB at 3000 goes.
  Stats.SetHistoryLimit(4);
  Stats.Add(Uplink(4, {{"gwC", -80, 6}}), At(4000));
  Stats.Add(Uplink(5, {{"gwC", -81, 7}, {"gwA", -93, 8}}), At(5000));
  EXPECT_EQ(Summary(Stats.History("00aa11bb22cc3301")),
            "3000 gwA -92 5; 4000 gwC -80 6; 5000 gwC -81 7; 5000 gwA -93 8; ");
  // A limit of 0 turns the history off and clears what was kept.
  Stats.SetHistoryLimit(0);
  EXPECT_TRUE(Stats.History("00aa11bb22cc3301").empty());
}

// Gives each test a new folder of its own under /tmp and removes it afterwards, so runs cannot see
// each other's files.
class LinkStatsFileTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char Template[] = "/tmp/qvr-linkstats-XXXXXX";
    ASSERT_NE(::mkdtemp(Template), nullptr);
    FDir = Template;
  }
  void TearDown() override
  {
    // With an error code passed in, remove_all reports a failure there instead of throwing out of
    // TearDown.
    std::error_code Ignored;
    std::filesystem::remove_all(FDir, Ignored);
  }
  std::filesystem::path FDir;
};

TEST_F(LinkStatsFileTest, WritesBothFilesBesideTheGridCsvWithSafeCells)
{
  TLoRaLinkStats Stats;
  Stats.Add(Uplink(3, {{"=HYPERLINK(\"x\")", -80.25, -0.04}}, "dev,1"), At(1568179425678));
  Stats.Add(Uplink(5, {{"=HYPERLINK(\"x\")", -81, 2}}, "dev,1"), At(1568179426000));
  // Only the name is used, and no grid file exists here: Export puts "-devices" and "-gateways"
  // before the extension and writes into the same folder.
  const std::filesystem::path Grid = FDir / "20190911142345.csv";
  Stats.Export(Grid);

  const std::optional<std::string> Devices = TLoRaFiles::ReadWhole(FDir / "20190911142345-devices.csv");
  ASSERT_TRUE(Devices);
  // The device id is quoted because of its comma. Counters 3 and 5 leave one of three frames lost,
  // hence 33.33. Signals are rounded to one decimal, so the mean of -80.25 and -81, which is
  // -80.625, becomes -80.6, and an SNR of -0.04 is written as 0.0 without a minus sign.
  EXPECT_EQ(*Devices, "devEUI,uplinks,received,first_cnt,last_cnt,lost,duplicates,resets,per_percent,last_seen,"
                      "rssi_min,rssi_mean,rssi_max,snr_min,snr_mean,snr_max,gateways,data_rates,ports\r\n"
                      "\"dev,1\",2,2,3,5,1,0,0,33.33,2019-09-11T05:23:46.000Z,-81.0,-80.6,-80.2,0.0,1.0,2.0,1,"
                      "SF7BW125,10\r\n");
  const std::optional<std::string> Gateways = TLoRaFiles::ReadWhole(FDir / "20190911142345-gateways.csv");
  ASSERT_TRUE(Gateways);
  // A text that starts with "=" gets a leading apostrophe, so that a spreadsheet shows it instead
  // of running it as a formula. Its inner quotes are then doubled and the cell is quoted. Negative
  // numbers such as -81.0 get no apostrophe.
  EXPECT_EQ(*Gateways, "gwid,uplinks,devices,rssi_mean,snr_mean,rssi_last,snr_last,last_seen\r\n"
                       "\"'=HYPERLINK(\"\"x\"\")\",2,1,-80.6,1.0,-81.0,2.0,2019-09-11T05:23:46.000Z\r\n");
}

} // namespace
