// The recorder's account of a run's links: the aligned table and summary.json.
#include "QVR.LoRa.Recorder.Summary.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace
{

// Gives the first device counters 10 and 13, so 11 and 12 count as lost: 2 lost of 4 expected
// makes the 50.00 PER the tests look for. The second device is heard once with no reception at
// all, which is the case of empty signal columns.
void AddTwoDevices(TLoRaLinkStats& AStats)
{
  const auto Add = [&](const char* ADevEUI, std::uint32_t ACounter, std::vector<TLoRaLinkReception> AReceptions)
  {
    TLoRaLinkUplink Uplink;
    Uplink.DevEUI = ADevEUI;
    Uplink.Counter = ACounter;
    Uplink.DataRate = "SF7BW125";
    Uplink.Port = 2;
    Uplink.Receptions = std::move(AReceptions);
    // All uplinks share one time, so both devices show the same last-seen text.
    AStats.Add(Uplink, TLoRaDateTime(std::chrono::milliseconds(1568179425678)));
  };
  // The quote inside the gateway name would break the JSON document if it were written unescaped.
  Add("00aa11bb22cc3301", 10, {{"gw\"1", -80, 5.5}});
  // Two gateways hear this uplink. The device's figures use -90, not -100, so its RSSI runs
  // -90/-85.0/-80 over two uplinks.
  Add("00aa11bb22cc3301", 13, {{"gw\"1", -100, -2}, {"gw2", -90, 1}});
  Add("00aa11bb22cc3302", 7, {});
}

} // namespace

TEST(RecorderSummary, TableAlignsEveryColumn)
{
  TLoRaLinkStats Stats;
  AddTwoDevices(Stats);
  const std::vector<std::string> Lines = TLoRaRecorderSummary::DeviceTable(Stats.Devices());
  // One header line and one line per device.
  ASSERT_EQ(Lines.size(), 3u);
  EXPECT_EQ(Lines[0], "devEUI            uplinks  received  lost  dup  resets   PER%  first  last  rssi min/mean/max  "
                      "snr min/mean/max  gws  data rates  ports  last seen (UTC)");
  // The SNR mean of 5.5 and 1 is 3.25, exactly halfway at one decimal, and is expected as 3.2.
  EXPECT_EQ(Lines[1], "00aa11bb22cc3301        2         2     2    0       0  50.00     10    13      -90/-85.0/-80  "
                      "     1.0/3.2/5.5    2  SF7BW125    2      2019-09-11T05:23:45.678Z");
  // Without receptions the signal columns hold a dash instead of a zero, which could pass for a
  // measurement. The uplink still counts as received.
  EXPECT_EQ(Lines[2], "00aa11bb22cc3302        1         1     0    0       0   0.00      7     7                  -  "
                      "               -    0  SF7BW125    2      2019-09-11T05:23:45.678Z");
}

// The run's figures are set by hand and do not derive from the statistics, so each part of the
// document can be checked on its own.
TEST(RecorderSummary, JsonHoldsRunDevicesAndGateways)
{
  TLoRaRunFigures Run;
  Run.Started = TLoRaDateTime(std::chrono::milliseconds(1568179400000));
  Run.Ended = TLoRaDateTime(std::chrono::milliseconds(1568179500000));
  Run.Messages = 4;
  Run.Uplinks = 3;
  Run.Files = {"/out/a \"b\".csv", "/out/a.jsonl"};
  Run.Disconnects = 2;
  // Has a second decimal on purpose: the document is expected to round it to 61.3.
  Run.DisconnectedSeconds = 61.26;
  TLoRaSessionGap Gap;
  Gap.From = TLoRaDateTime(std::chrono::milliseconds(1568179410000));
  Gap.To = TLoRaDateTime(std::chrono::milliseconds(1568179471500));
  // From 102 to 106 the frames 103, 104 and 105 are missing, hence 3. The empty optionals must
  // come out as null, not as 0.
  Gap.Devices = {{"00aa11bb22cc3301", 102, 106, 3},
                 {"00aa11bb22cc3302", 7, std::nullopt, std::nullopt},
                 {"00aa11bb22cc3303", 500, 2, std::nullopt}};
  Run.SessionLosses = {Gap};
  TLoRaLinkStats Stats;
  AddTwoDevices(Stats);
  // Parsing first compares values instead of layout, and fails outright if a quote in a path or
  // gateway name is not escaped.
  const nlohmann::json Summary = nlohmann::json::parse(TLoRaRecorderSummary::Json(Run, Stats));
  EXPECT_EQ(Summary.at("started"), "2019-09-11T05:23:20.000Z");
  EXPECT_EQ(Summary.at("ended"), "2019-09-11T05:25:00.000Z");
  EXPECT_EQ(Summary.at("messages"), 4);
  EXPECT_EQ(Summary.at("uplinks"), 3);
  EXPECT_EQ(Summary.at("files"), nlohmann::json::array({"/out/a \"b\".csv", "/out/a.jsonl"}));
  EXPECT_EQ(Summary.at("disconnects"), 2);
  EXPECT_EQ(Summary.at("disconnected_seconds"), 61.3);
  // Settled with the frames missing, not heard since, heard after a reset.
  EXPECT_EQ(Summary.at("session_losses"), nlohmann::json::parse(R"([{"from": "2019-09-11T05:23:30.000Z",
      "to": "2019-09-11T05:24:31.500Z", "devices": [
      {"devEUI": "00aa11bb22cc3301", "last_cnt": 102, "next_cnt": 106, "missing": 3},
      {"devEUI": "00aa11bb22cc3302", "last_cnt": 7, "next_cnt": null, "missing": null},
      {"devEUI": "00aa11bb22cc3303", "last_cnt": 500, "next_cnt": 2, "missing": null}]}])"));
  ASSERT_EQ(Summary.at("devices").size(), 2u);
  const nlohmann::json& First = Summary.at("devices")[0];
  EXPECT_EQ(First.at("devEUI"), "00aa11bb22cc3301");
  EXPECT_EQ(First.at("lost"), 2);
  EXPECT_EQ(First.at("per_percent"), 50.0);
  EXPECT_EQ(First.at("rssi"), nlohmann::json::parse(R"({"min":-90.0,"mean":-85.0,"max":-80.0})"));
  // Unlike the table, the document keeps both decimals of the mean.
  EXPECT_EQ(First.at("snr").at("mean"), 3.25);
  EXPECT_EQ(First.at("data_rates"), nlohmann::json::array({"SF7BW125"}));
  EXPECT_EQ(First.at("ports"), nlohmann::json::array({2}));
  EXPECT_TRUE(Summary.at("devices")[1].at("rssi").is_null());
  ASSERT_EQ(Summary.at("gateways").size(), 2u);
  EXPECT_EQ(Summary.at("gateways")[0].at("gwid"), "gw\"1");
  EXPECT_EQ(Summary.at("gateways")[0].at("uplinks"), 2);
  // A gateway's mean takes in each of its own receptions: -80 and -100 give -90, though the
  // device's figures pass over the -100.
  EXPECT_EQ(Summary.at("gateways")[0].at("rssi_mean"), -90.0);

  // Nothing recorded still makes a document.
  Run.SessionLosses.clear();
  // Only the losses are cleared. Run still holds its other figures, while the statistics are new
  // and empty.
  const nlohmann::json Empty = nlohmann::json::parse(TLoRaRecorderSummary::Json(Run, TLoRaLinkStats()));
  EXPECT_TRUE(Empty.at("session_losses").empty());
  EXPECT_TRUE(Empty.at("devices").empty());
  EXPECT_TRUE(Empty.at("gateways").empty());
}
