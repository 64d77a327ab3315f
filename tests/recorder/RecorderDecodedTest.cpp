// The recorder with payload formatters, against a private Mosquitto and the
// seeded simulator: every uplink's JSON line holds what the simulator's
// sensors measured, decoded by the demo formatter; a device whose formatter
// fails keeps its rows and shows the failure; the decoded CSV widens as keys
// appear. Also the decoded CSV on its own.
#include "RecorderTestSupport.h"

#include "MosquittoBroker.h"

#include "QVR.LoRa.JSFormatter.h"
#include "QVR.LoRa.Recorder.Decoded.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>

namespace
{

// The same pair goes into the broker's user list, the recorder's settings file and the simulator's
// arguments; with anonymous access off, they have to agree.
const std::string User = "demo";
const std::string Password = "s3cret-pass";

// Splits at blanks, then at the first equals sign: "temperature=21.5 counter=3" gives two entries
// and "a=b=c" gives a with "b=c". Words without an equals sign are skipped, and a repeated key
// keeps its last value.
std::map<std::string, std::string> KeyValues(const std::string& AText)
{
  std::map<std::string, std::string> Result;
  std::istringstream Words(AText);
  std::string Word;
  while (Words >> Word)
    if (const std::size_t Equals = Word.find('='); Equals != std::string::npos)
      Result[Word.substr(0, Equals)] = Word.substr(Equals + 1);
  return Result;
}

class RecorderDecodedTest : public ::testing::Test
{
protected:
  void SetUp() override { FDir = MakeTempDir("qvr-decoded"); }
  void TearDown() override
  {
    std::error_code Ignored;
    std::filesystem::remove_all(FDir, Ignored);
  }

  std::string FDir;
};

} // namespace

// Compares three accounts of the same uplinks by position: the simulator's VALUES lines, the
// recorder's JSON lines and its decoded CSV. A lost, doubled or reordered uplink would therefore
// show as a mismatch.
TEST_F(RecorderDecodedTest, EveryUplinkCarriesWhatTheSimulatorEncoded)
{
  TMosquittoOptions Options;
  Options.AllowAnonymous = false;
  Options.Users = {{User, Password}};
  TMosquittoBroker Broker(Options);
  const std::string Settings = FDir + "/tool.ini";
  WriteTextFile(Settings, "[Host]\r\nHostName=" + Broker.Host() + "\r\nPort=" + std::to_string(Broker.Port()) +
                              "\r\nUserName=" + User + "\r\nPassword=" + Password + "\r\n");
  // Device 2's own formatter throws: its rows must stay, with the reason.
  const std::string Broken = FDir + "/broken.js";
  WriteTextFile(Broken, "function decodeUplink(input) { throw new Error('broken on purpose'); }");
  const std::string DecodedCsv = FDir + "/decoded.csv";

  const int Count = 30;
  // Both formatter options are given at once: the one named for device 00aa11bb22cc3302 must win
  // over the general one, or its rows would decode normally and the checks for the failure below
  // would break.
  TChildProcess Recorder({RecorderPath, "--settings", Settings, "--csv", FDir + "/grid.csv", "--jsonl",
                          FDir + "/messages.jsonl", "--count", std::to_string(Count), "--formatter-for",
                          "00aa11bb22cc3302=" + Broken, "--formatter", QVR_DEMO_FORMATTER, "--decoded-csv", DecodedCsv},
                         FDir + "/recorder.out");
  // The simulator may start only after the subscription stands, since a broker does not hand
  // ordinary messages to a client that subscribes later. The recorder would then wait in vain for
  // its full count.
  ASSERT_TRUE(WaitForText([&] { return Recorder.Output(); },
                          [](const std::string& AText) { return Contains(AText, "subscribed lora/demo/+/#"); },
                          StartUpTimeoutMs))
      << Recorder.Output() << Broker.Output();
  TChildProcess Simulator({UplinkSimPath,
                           "--host",
                           Broker.Host(),
                           "--port",
                           std::to_string(Broker.Port()),
                           "--user",
                           User,
                           "--password",
                           Password,
                           "--count",
                           std::to_string(Count),
                           "--rate",
                           "200",
                           "--seed",
                           "11",
                           "--devices",
                           "4",
                           "--loss",
                           "10",
                           "--dup",
                           "10",
                           "--verbose"},
                          FDir + "/sim.out");
  // The simulator ends first; the recorder then ends by itself once it has its 30 uplinks, so its
  // wait needs only a short limit.
  ASSERT_EQ(Simulator.Wait(20000), 0) << Simulator.Output();
  ASSERT_EQ(Recorder.Wait(10000), 0) << Recorder.Output();

  // What the simulator published, in order, as the device measured it.
  std::vector<std::pair<std::string, std::map<std::string, std::string>>> Sent;
  for (const std::string& Line : SplitLines(Simulator.Output()))
    if (Line.starts_with("VALUES "))
    {
      // "VALUES " is 7 characters long, so the device starts at index 7. In "VALUES 00aa
      // counter=3" the next blank is at 11: the device is the 4 characters from 7, and the pairs
      // start at 12.
      const std::size_t Space = Line.find(' ', 7);
      Sent.emplace_back(Line.substr(7, Space - 7), KeyValues(Line.substr(Space + 1)));
    }
  ASSERT_EQ(Sent.size(), static_cast<std::size_t>(Count)) << Simulator.Output();

  std::vector<nlohmann::json> Messages;
  for (const std::string& Line : SplitLines(ReadTextFile(FDir + "/messages.jsonl")))
    Messages.push_back(nlohmann::json::parse(Line));
  // Equal sizes make it valid to use one index for both lists in the loop below.
  ASSERT_EQ(Messages.size(), Sent.size());
  std::set<std::string> KeysSeen;
  int Failed = 0;
  for (std::size_t I = 0; I < Messages.size(); ++I)
  {
    SCOPED_TRACE(Messages[I].dump());
    const auto& [DevEUI, Values] = Sent[I];
    ASSERT_EQ(Messages[I].at("topic"), "lora/demo/" + DevEUI + "/rx");
    // The failing device keeps its line: decoded is null instead of missing, and the reason stands
    // in decode_errors. The message carries the line number within the script.
    if (DevEUI == "00aa11bb22cc3302")
    {
      ++Failed;
      EXPECT_TRUE(Messages[I].at("decoded").is_null());
      EXPECT_EQ(Messages[I].at("decode_errors"), nlohmann::json::array({"Error: broken on purpose (line 1)"}));
      continue;
    }
    const nlohmann::json& Decoded = Messages[I].at("decoded");
    // Equal sizes together with the lookup of each sent key prove that the key sets are the same,
    // so an extra decoded member fails as well.
    ASSERT_EQ(Decoded.size(), Values.size());
    for (const auto& [Key, Text] : Values)
    {
      KeysSeen.insert(Key);
      // The same double: the script's division and the value's decimal text
      // both round to the nearest one.
      EXPECT_EQ(Decoded.at(Key).get<double>(), std::stod(Text)) << Key;
    }
    EXPECT_FALSE(Messages[I].contains("decode_errors"));
  }
  // Guards against a run in which the failing device never sent, where its branch above would have
  // tested nothing.
  EXPECT_GT(Failed, 0);
  // A single uplink need not carry all four keys; the run as a whole must have shown each of them
  // at least once on a device that decodes.
  EXPECT_EQ(KeysSeen, (std::set<std::string>{"temperature", "humidity", "batteryV", "counter"}));

  // The decoded CSV: one row per uplink, all as wide as the final header.
  const std::vector<std::string> Rows = SplitLines(ReadTextFile(DecodedCsv));
  ASSERT_EQ(Rows.size(), Sent.size() + 1);
  EXPECT_EQ(Rows[0], "time,devEUI,fPort,errors,temperature,humidity,batteryV,counter");
  for (std::size_t I = 0; I < Sent.size(); ++I)
  {
    SCOPED_TRACE(Rows[I + 1]);
    const std::vector<std::string> Cells = SplitFields(Rows[I + 1]);
    // Four fixed columns and four keys. The keys start at column 4, hence the index 4 + K below,
    // and Keys must stand in the order of the header.
    ASSERT_EQ(Cells.size(), 8u);
    EXPECT_EQ(Cells[1], Sent[I].first);
    const char* const Keys[] = {"temperature", "humidity", "batteryV", "counter"};
    for (int K = 0; K < 4; ++K)
    {
      const auto Found = Sent[I].second.find(Keys[K]);
      // A value that was not sent, or could not be decoded, must leave its cell empty. A zero
      // there would look like a measurement.
      if (Sent[I].first == "00aa11bb22cc3302" || Found == Sent[I].second.end())
        EXPECT_EQ(Cells[4 + K], "") << Keys[K];
      else
        EXPECT_EQ(std::stod(Cells[4 + K]), std::stod(Found->second)) << Keys[K];
    }
    EXPECT_EQ(Cells[3], Sent[I].first == "00aa11bb22cc3302" ? "Error: broken on purpose (line 1)" : "");
  }
  EXPECT_TRUE(Contains(Recorder.Output(), "  decoded: temperature=")) << Recorder.Output();
}

TEST_F(RecorderDecodedTest, DecodedCsvWidensAndIsTakenUpAgain)
{
  const std::string File = FDir + "/decoded.csv";
  TLoRaDecoded First;
  // The comma, quotes and line break are chosen to force quoting, in a key as well as in a value.
  First.Fields = {{"a", "1"}, {"te,\"xt", "x, \"y\"\nz"}};
  TLoRaDecoded Second;
  // The keys come in a different order than in the first record, so a writer that went by position
  // instead of by name would put 2 under a.
  Second.Fields = {{"b", "2"}, {"a", "3"}};
  Second.Errors = {"one", "two"};
  const TLoRaDateTime Moment{std::chrono::milliseconds(1568179425678)};
  {
    // The inner scope destroys the writer before the file is opened again below, as between two
    // runs.
    TLoRaDecodedCsv Csv(File);
    Csv.Append(Moment, "00aa", 5, First);
    Csv.Append(Moment, "00bb", 6, Second);
  }
  // Inner quotes are doubled and the line break in the value becomes a blank, so a record stays on
  // one line. The first row, written before b was known, ends in an empty cell for it. The two
  // errors share one cell, joined by "; ".
  EXPECT_EQ(ReadTextFile(File), "time,devEUI,fPort,errors,a,\"te,\"\"xt\",b\r\n"
                                "2019-09-11T05:23:45.678Z,00aa,5,,1,\"x, \"\"y\"\" z\",\r\n"
                                "2019-09-11T05:23:45.678Z,00bb,6,one; two,3,,2\r\n");
  // A later run appends under the same columns and widens the earlier rows.
  TLoRaDecodedCsv Again(File);
  // The keys come back from the header with their quoting undone, which lets later records find
  // their columns again.
  EXPECT_EQ(Again.Keys(), (std::vector<std::string>{"a", "te,\"xt", "b"}));
  TLoRaDecoded Third;
  Third.Fields = {{"c", "4"}};
  Again.Append(Moment, "00cc", 7, Third);
  // The writer is still open here, so Append must have brought the file up to date before it
  // returned. The earlier rows gain one empty cell for c; the new row has empty cells for errors
  // and the three older keys, then 4.
  EXPECT_EQ(ReadTextFile(File), "time,devEUI,fPort,errors,a,\"te,\"\"xt\",b,c\r\n"
                                "2019-09-11T05:23:45.678Z,00aa,5,,1,\"x, \"\"y\"\" z\",,\r\n"
                                "2019-09-11T05:23:45.678Z,00bb,6,one; two,3,,2,\r\n"
                                "2019-09-11T05:23:45.678Z,00cc,7,,,,,4\r\n");

  WriteTextFile(FDir + "/other.csv", "date(JST),date(UTC)\r\n");
  // A file with a foreign header is refused by the constructor, so rows of two formats can't end
  // up in one file.
  EXPECT_THROW(TLoRaDecodedCsv(FDir + "/other.csv"), std::exception);
}

TEST_F(RecorderDecodedTest, JsonLineGainsTheDecodedMembers)
{
  const std::string Formatter = FDir + "/f.js";
  // The threshold is picked for the payload below: hex 0c is 12, which is above 9 and so brings
  // the warning.
  WriteTextFile(Formatter, "function decodeUplink(i) { return { data: { n: i.bytes[0], port: i.fPort },"
                           " warnings: i.bytes[0] > 9 ? ['high'] : [], errors: [] }; }");
  auto Decoder = TLoRaRecorderDecoder::Create(Formatter, {}, "");
  const TLoRaDateTime Moment{std::chrono::milliseconds(0)};
  std::string Line = R"({"time":"t","topic":"lora/demo/00aa/rx","payload":"p"})"
                     "\n";
  // One call has two results: the returned text is the short form for reading, while Line itself
  // is changed in place. The port 3 reaches the script as fPort.
  EXPECT_EQ(Decoder->AddTo(Line, Moment, R"({"gw":[],"mod":{"data":"0c","devEUI":"00aa","port":3}})"),
            "n=12 port=3 warning: high");
  // The new members go inside the closing brace and the line break stays last, so the text remains
  // one JSON line. The empty errors list adds no member.
  EXPECT_EQ(Line, R"({"time":"t","topic":"lora/demo/00aa/rx","payload":"p","decoded":{"n":12,"port":3},)"
                  R"("decode_warnings":["high"]})"
                  "\n");
  // Not an uplink with hex data: the line stays as it was.
  std::string Other = "{}\n";
  // The "g" is not a hex digit, so nothing is decoded: the result is empty text, not an exception,
  // and no null member is added.
  EXPECT_EQ(Decoder->AddTo(Other, Moment, R"({"gw":[],"mod":{"data":"0g","devEUI":"00aa","port":3}})"), "");
  EXPECT_EQ(Other, "{}\n");
}
