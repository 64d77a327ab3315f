// The headless recorder, the uplink simulator and a private Mosquitto run
// together as separate processes: what the simulator sends is what the
// recorder writes, a downlink from the recorder reaches the simulator, and
// every failure ends with a clear message and an exit status, keeping what
// was already written.
#include "RecorderTestSupport.h"

#include "FakeBroker.h"
#include "MosquittoBroker.h"
#include "TestCA.h"

#include "QVR.LoRa.Grid.h"
#include "QVR.LoRa.Password.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>

namespace
{

// Goes to the broker's user list, the settings file and the simulator's command line. The literal
// topics "lora/demo/..." in the tests are built on this value, so it cannot change alone.
const std::string User = "demo";
// Several tests search the recorder's output for this text to show that it does not leak, so it
// must not be a word that the recorder prints for another reason.
const std::string Password = "s3cret-pass";
// The device that downlinks are addressed to. The same number stands as a literal in the tests
// that look for a device's table row or publish to its topic.
const std::string DevEUI = "00aa11bb22cc3301";

// The recorder has to fill in the <username> and <devEUI> placeholders itself; the tests then wait
// for "lora/demo/+/#". APassword goes in as given, so a test can pass a wrong or an already
// protected one. The text ends with a line end, which lets tests append a further section
// directly.
std::string SettingsText(const std::string& AHost, int APort, const std::string& APassword)
{
  return "[Host]\r\nHostName=" + AHost + "\r\nPort=" + std::to_string(APort) +
         "\r\nClientID=recorder-test\r\nUserName=" + User + "\r\nPassword=" + APassword +
         "\r\n[Gateway]\r\ndevEUI=" + DevEUI +
         "\r\n[Subscribe]\r\nTopic=lora/<username>/+/#\r\n[Publish]\r\nTopic=lora/<username>/<devEUI>/tx\r\n"
         "conf=false\r\nref=abcd1234\r\nport=15\r\ndata=1000\r\n";
}

// What the simulator's output and the recorder's CSV have in common, so that the two can be
// compared as lists. The counter stays text: it must match digit for digit, not just in value.
struct TSentUplink
{
  std::string DevEUI;
  std::string Counter;
  // Lets whole vectors be compared with one EXPECT_EQ, which checks order and repeated frames as
  // well as content.
  bool operator==(const TSentUplink&) const = default;
};

// Found by GoogleTest when a comparison of uplinks fails, so the message shows devices and
// counters instead of raw bytes.
std::ostream& operator<<(std::ostream& AStream, const TSentUplink& AUplink)
{
  return AStream << AUplink.DevEUI << " cnt=" << AUplink.Counter;
}

// Gives each test a temporary folder of its own for settings, recordings and process outputs. A
// test normally calls StartBroker first, then StartRecording, then StartSimulator: the settings
// file needs the broker's port, and the recorder must be subscribed before uplinks are sent. Tests
// with a scripted broker write the settings file themselves and leave FBroker null.
class RecorderRunTest : public ::testing::Test
{
protected:
  // Only names are set here. Making the output folder is left to the recorder, and the broker is
  // left to the test because its options differ.
  void SetUp() override
  {
    FDir = MakeTempDir("qvr-recorder");
    FOutputDir = FDir + "/out";
    FSettings = FDir + "/lora-mqtt-tool.ini";
  }
  void TearDown() override
  {
    // The overload with an error code does not throw, so a folder that cannot be removed does not
    // turn a passed test into a failed one.
    std::error_code Ignored;
    std::filesystem::remove_all(FDir, Ignored);
  }

  // Access control is imposed whatever the caller passes; the other options stay as given. A
  // second call replaces the broker and rewrites the settings file, so a test that wants its own
  // settings has to write them after this call.
  void StartBroker(TMosquittoOptions AOptions = {})
  {
    AOptions.AllowAnonymous = false;
    AOptions.Users = {{User, Password}};
    // The settings are written after this line because host and port are asked of the broker just
    // made. On a second call the new broker is constructed before the assignment destroys the old
    // one.
    FBroker = std::make_unique<TMosquittoBroker>(AOptions);
    WriteTextFile(FSettings, SettingsText(FBroker->Host(), FBroker->Port(), Password));
  }

  // Returns at once, without waiting for a connection, so it also serves runs that are meant to
  // fail. AName selects the file that takes the process output; two recorders whose outputs are
  // read apart need different names.
  std::unique_ptr<TChildProcess> StartRecorder(std::vector<std::string> AArgs, const std::string& AName = "recorder")
  {
    // The fixed options go in front of the test's own. One test gives --output-dir a second time
    // and relies on the later value winning.
    AArgs.insert(AArgs.begin(), {RecorderPath, "--settings", FSettings, "--output-dir", FOutputDir});
    return std::make_unique<TChildProcess>(AArgs, FDir + "/" + AName + ".out");
  }

  // Starts the recorder and waits until its subscription stands.
  std::unique_ptr<TChildProcess> StartRecording(std::vector<std::string> AArgs, const std::string& AName = "recorder")
  {
    // A broker does not deliver to a new subscriber what was published before it subscribed, so a
    // simulator started too early would leave rows out. Waiting for the recorder's own message
    // about the subscription closes that gap.
    auto Recorder = StartRecorder(std::move(AArgs), AName);
    // EXPECT and not ASSERT, since GoogleTest's ASSERT macros return without a value and this
    // function has one to return. On a timeout the test goes on with a recorder that is not
    // subscribed, and the outputs of both sides are shown.
    EXPECT_TRUE(WaitForText([&] { return Recorder->Output(); },
                            [](const std::string& AText) { return Contains(AText, "subscribed lora/demo/+/#"); },
                            StartUpTimeoutMs))
        << Recorder->Output() << Broker().Output();
    return Recorder;
  }

  std::unique_ptr<TChildProcess> StartSimulator(std::vector<std::string> AArgs, const std::string& AName = "sim")
  {
    // The simulator logs in as the same user as the recorder, which places its uplinks under the
    // topic the recorder subscribes to.
    AArgs.insert(AArgs.begin(), {UplinkSimPath, "--host", Broker().Host(), "--port", std::to_string(Broker().Port()),
                                 "--user", User, "--password", Password});
    return std::make_unique<TChildProcess>(AArgs, FDir + "/" + AName + ".out");
  }

  // Valid only after StartBroker; before that the pointer is null.
  TMosquittoBroker& Broker() { return *FBroker; }

  // Looks at the top level of the output folder only. The order of the result is that of the file
  // system, so callers that care about order take the names from elsewhere.
  std::vector<std::string> OutputFiles(const std::string& AExtension) const
  {
    std::vector<std::string> Found;
    std::error_code Error;
    // With the error code a folder that does not exist yet gives an empty range instead of an
    // exception, which is what polling needs while the recorder is still starting.
    for (const auto& Entry : std::filesystem::directory_iterator(FOutputDir, Error))
      if (Entry.path().extension() == AExtension)
        Found.push_back(Entry.path().string());
    return Found;
  }

  // The one CSV or JSON Lines file of a run.
  std::string OutputFile(const std::string& AExtension) const
  {
    // Zero files or several mark the test as failed, yet it continues with an empty name or the
    // first file. Since the failure is recorded at once, this is not for polling a file that may
    // not exist yet.
    const std::vector<std::string> Found = OutputFiles(AExtension);
    EXPECT_EQ(Found.size(), 1u) << "files " << AExtension << " in " << FOutputDir;
    return Found.empty() ? std::string() : Found.front();
  }

  // The CSV written so far, for polling; empty before the recorder made it.
  std::string CsvSoFar() const
  {
    // Several CSV files also give an empty text, so a wait on this cannot succeed by reading a
    // leftover file. After a rotation a test has to poll the new file by its name.
    const std::vector<std::string> Found = OutputFiles(".csv");
    return Found.size() == 1 ? ReadTextFile(Found.front()) : std::string();
  }

  static std::vector<TSentUplink> SentUplinks(const std::string& ASimulatorOutput)
  {
    std::vector<TSentUplink> Result;
    // Takes the device and the counter, as in "SENT 00aa11bb22cc3301 cnt=65535 ...". Lines that
    // begin with LOST or PAYLOAD do not match, so frames the simulator dropped on purpose stay out
    // of the list.
    const std::regex Sent(R"(^SENT (\S+) cnt=(\d+) .*)");
    std::smatch Match;
    for (const std::string& Line : SplitLines(ASimulatorOutput))
      if (std::regex_match(Line, Match, Sent))
        Result.push_back({Match[1], Match[2]});
    return Result;
  }

  // The data rows of a recorder's CSV, checked to be whole lines of 16 fields.
  static std::vector<TSentUplink> RecordedUplinks(const std::string& ACsv)
  {
    std::vector<TSentUplink> Result;
    // A recorder stopped in the middle of a row would leave a tail without its line end.
    EXPECT_TRUE(ACsv.empty() || ACsv.ends_with("\r\n")) << "the last line is whole";
    const std::vector<std::string> Lines = SplitLines(ACsv);
    EXPECT_FALSE(Lines.empty());
    for (std::size_t I = 0; I < Lines.size(); ++I)
    {
      // The first line must be the header. In the others field 9 is devEUI and field 6 is cnt, by
      // the header's order. A row with another number of fields is reported and left out, because
      // indexing it could run past its end.
      const std::vector<std::string> Fields = SplitFields(Lines[I]);
      EXPECT_EQ(Fields.size(), 16u) << "line " << I + 1 << ": " << Lines[I];
      if (I == 0)
        EXPECT_EQ(Fields[0], "date(JST)");
      else if (Fields.size() == 16)
        Result.push_back({Fields[9], Fields[6]});
    }
    // Equal counts of CR and LF reveal a bare LF inside the file, which the check of the file's
    // end cannot see.
    EXPECT_EQ(std::count(ACsv.begin(), ACsv.end(), '\n'), std::count(ACsv.begin(), ACsv.end(), '\r'))
        << "every line ends with CR LF";
    return Result;
  }

  // The JSON Lines file's messages, checked to be whole JSON objects.
  static std::vector<nlohmann::json> RecordedMessages(const std::string& AJsonl)
  {
    std::vector<nlohmann::json> Result;
    EXPECT_TRUE(AJsonl.empty() || AJsonl.ends_with("\n"));
    for (const std::string& Line : SplitLines(AJsonl))
    {
      // A broken line is reported with its text and the loop goes on, so one bad line does not
      // hide the others. The result is then shorter than the file.
      try
      {
        Result.push_back(nlohmann::json::parse(Line));
      }
      catch (const std::exception& E)
      {
        ADD_FAILURE() << "not a JSON line: " << Line << " (" << E.what() << ")";
      }
    }
    return Result;
  }

  std::string FDir;
  // Tests that run several cases delete this folder between them, so that OutputFile finds the
  // files of the current case alone.
  std::string FOutputDir;
  std::string FSettings;
  // Owned by the fixture and thus destroyed after TearDown, while the recorders and simulators are
  // locals of the test body and are gone before it.
  std::unique_ptr<TMosquittoBroker> FBroker;
};

} // namespace

TEST_F(RecorderRunTest, RecordsExactlyTheUplinksTheSimulatorSent)
{
  StartBroker();
  // Given to both programs: the recorder ends by itself on the 40th uplink, so no signal is needed
  // and its exit status shows whether it got them all.
  const int Count = 40;
  auto Recorder = StartRecording({"--count", std::to_string(Count)});

  // Losses, duplicates, a counter reset and wrapping counters, all from the seed.
  auto Simulator =
      StartSimulator({"--count", std::to_string(Count), "--rate", "200", "--seed", "7", "--devices", "3", "--gateways",
                      "3", "--loss", "15", "--dup", "15", "--reset-at", "9", "--cnt-start", "65530", "--verbose"});
  // The simulator is waited for first. If the recorder then hangs, an uplink got lost between the
  // two and the second wait fails.
  ASSERT_EQ(Simulator->Wait(20000), 0) << Simulator->Output();
  ASSERT_EQ(Recorder->Wait(10000), 0) << Recorder->Output();

  const std::string SimulatorOutput = Simulator->Output();
  const std::vector<TSentUplink> Sent = SentUplinks(SimulatorOutput);
  // Had the simulator sent fewer, the recorder would still be waiting; the exact number is also
  // what makes the indexing of Sent below valid.
  ASSERT_EQ(Sent.size(), static_cast<std::size_t>(Count)) << SimulatorOutput;
  // The scenario holds what it claims to.
  EXPECT_TRUE(Contains(SimulatorOutput, "\nLOST ")) << SimulatorOutput;
  EXPECT_TRUE(Contains(SimulatorOutput, " dup\n")) << SimulatorOutput;
  EXPECT_TRUE(Contains(SimulatorOutput, " reset\n")) << SimulatorOutput;
  // The counters start at 65530, so a device reaches 65535 with its sixth frame number and goes on
  // with 0. Seeing both values shows that the wrap took place.
  EXPECT_TRUE(Contains(SimulatorOutput, "cnt=65535 ") && Contains(SimulatorOutput, "cnt=0 ")) << SimulatorOutput;

  // One publisher, one subscriber, one broker: the order holds as well.
  EXPECT_EQ(RecordedUplinks(ReadTextFile(OutputFile(".csv"))), Sent);

  // The payload texts in the order printed; the prefix "PAYLOAD " is eight characters long.
  std::vector<std::string> Payloads;
  for (const std::string& Line : SplitLines(SimulatorOutput))
    if (Line.starts_with("PAYLOAD "))
      Payloads.push_back(Line.substr(8));
  const std::vector<nlohmann::json> Messages = RecordedMessages(ReadTextFile(OutputFile(".jsonl")));
  // The loop uses one index for messages, payloads and sent uplinks, so the counts must agree
  // first.
  ASSERT_EQ(Messages.size(), Payloads.size());
  // The time is that of the run and cannot be predicted, so its form is checked: UTC with three
  // digits of milliseconds.
  const std::regex IsoTime(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  for (std::size_t I = 0; I < Messages.size(); ++I)
  {
    SCOPED_TRACE(I);
    EXPECT_EQ(Messages[I].at("topic"), "lora/demo/" + Sent[I].DevEUI + "/rx");
    // The payload is a JSON string holding the simulator's text, so this compares character by
    // character; a document parsed and written anew would differ in spacing or key order.
    EXPECT_EQ(Messages[I].at("payload"), Payloads[I]);
    EXPECT_TRUE(std::regex_match(Messages[I].at("time").get<std::string>(), IsoTime)) << Messages[I].at("time");
  }

  const std::string RecorderOutput = Recorder->Output();
  // Repeated frames count as uplinks here: the figure equals the number of rows, not the number of
  // distinct frames.
  EXPECT_TRUE(Contains(RecorderOutput, "Recorded 40 uplinks from 3 devices in ")) << RecorderOutput;
  EXPECT_FALSE(Contains(RecorderOutput, Password));
}

TEST_F(RecorderRunTest, PerDeviceFiguresEqualWhatTheSimulatorReallyDid)
{
  StartBroker();
  const int Count = 60;
  // Repeats count towards the 60, dropped frames do not, because the recorder cannot see those. It
  // ends on the 60th row.
  auto Recorder = StartRecording({"--count", std::to_string(Count), "--quiet", "--qos", "1"});
  // Seed 4 drops frames (two in a row once, one across the wrap at 65536),
  // repeats frames, and resets a counter after the wrap, yet every device's
  // first and last frame and the frame before the reset arrive: a receiver
  // can tell all of it from the counters alone.
  const std::string Truth = FDir + "/truth.json";
  auto Simulator = StartSimulator({"--count",     std::to_string(Count),
                                   "--rate",      "300",
                                   "--seed",      "4",
                                   "--devices",   "3",
                                   "--gateways",  "3",
                                   "--loss",      "10",
                                   "--dup",       "10",
                                   "--reset-at",  "40",
                                   "--cnt-start", "65530",
                                   "--qos",       "1",
                                   "--truth",     Truth});
  // Both JSON files are read only after their writers have ended, so neither can be caught half
  // written.
  ASSERT_EQ(Simulator->Wait(20000), 0) << Simulator->Output();
  ASSERT_EQ(Recorder->Wait(10000), 0) << Recorder->Output();

  const nlohmann::json Expected = nlohmann::json::parse(ReadTextFile(Truth));
  const nlohmann::json Summary = nlohmann::json::parse(ReadTextFile(FOutputDir + "/summary.json"));
  // Three entries on both sides, since the loop below indexes both lists up to 2.
  ASSERT_EQ(Expected.at("devices").size(), 3u);
  ASSERT_EQ(Summary.at("devices").size(), 3u) << Summary.dump(2);
  int Dropped = 0, Duplicated = 0, Resets = 0;
  for (std::size_t I = 0; I < 3; ++I)
  {
    // Paired by position, which requires both programs to list the devices in the same order. The
    // comparison of devEUI catches a mismatch before the figures mislead.
    const nlohmann::json& Device = Expected.at("devices")[I];
    const nlohmann::json& Recorded = Summary.at("devices")[I];
    SCOPED_TRACE(Device.dump());
    EXPECT_EQ(Recorded.at("devEUI"), Device.at("devEUI"));
    // "received" counts distinct frames and "uplinks" also their repeats: a device with 18 frames
    // sent and 2 of them repeated must show 18 received, 2 duplicates and 20 uplinks.
    EXPECT_EQ(Recorded.at("received"), Device.at("sent"));
    EXPECT_EQ(Recorded.at("lost"), Device.at("dropped"));
    EXPECT_EQ(Recorded.at("duplicates"), Device.at("duplicated"));
    EXPECT_EQ(Recorded.at("resets"), Device.at("reset"));
    EXPECT_EQ(Recorded.at("uplinks").get<int>(), Device.at("sent").get<int>() + Device.at("duplicated").get<int>());
    // The totals are taken from the simulator's side. They guard against a change of the seed's
    // meaning that would leave nothing to detect while the comparisons above still held.
    Dropped += Device.at("dropped").get<int>();
    Duplicated += Device.at("duplicated").get<int>();
    Resets += Device.at("reset").get<int>();
  }
  // The scenario holds what it claims to.
  EXPECT_GT(Dropped, 2);
  EXPECT_GT(Duplicated, 0);
  EXPECT_EQ(Resets, 1);
  EXPECT_EQ(Summary.at("uplinks"), Count);
  EXPECT_EQ(Summary.at("gateways").size(), 3u);

  // The table on standard output has a line per device with the same figures.
  const std::string Output = Recorder->Output();
  EXPECT_TRUE(Contains(Output, "devEUI ")) << Output;
  for (const nlohmann::json& Device : Summary.at("devices"))
  {
    // The columns are uplinks, received, lost, duplicates and resets, with one or more spaces
    // between them. The newline in front ties the match to the start of a line, and the space at
    // the end keeps a 1 from matching the start of 12.
    const std::regex Line(
        "\\n" + Device.at("devEUI").get<std::string>() + " +" + std::to_string(Device.at("uplinks").get<int>()) + " +" +
        std::to_string(Device.at("received").get<int>()) + " +" + std::to_string(Device.at("lost").get<int>()) + " +" +
        std::to_string(Device.at("duplicates").get<int>()) + " +" + std::to_string(Device.at("resets").get<int>()) +
        " ");
    EXPECT_TRUE(std::regex_search(Output, Line)) << Device.dump() << "\n" << Output;
  }
}

TEST_F(RecorderRunTest, StatsEveryPrintsTheTableWhileRecording)
{
  StartBroker();
  // No --count, so the recorder stays until it is signalled and the tables must come from the
  // timer.
  auto Recorder = StartRecording({"--quiet", "--stats-every", "0.2"});
  auto Simulator = StartSimulator({"--count", "3", "--rate", "100", "--seed", "1", "--devices", "1"});
  ASSERT_EQ(Simulator->Wait(20000), 0) << Simulator->Output();
  // Tables keep coming while the recorder still runs.
  EXPECT_TRUE(WaitForText([&] { return Recorder->Output(); },
                          [](const std::string& AText)
                          {
                            std::size_t Tables = 0;
                            // Each table has one row for the single simulated device, so rows
                            // counted are tables printed. The search resumes one character on, or
                            // it would find the same row again.
                            for (std::size_t At = AText.find("\n00aa11bb22cc3301 "); At != std::string::npos;
                                 At = AText.find("\n00aa11bb22cc3301 ", At + 1))
                              ++Tables;
                            return Tables >= 2;
                          },
                          10000))
      << Recorder->Output();
  // Shows that the two tables were printed during the recording and were not a final summary.
  EXPECT_TRUE(Recorder->Running());
  Recorder->Signal(SIGTERM);
  EXPECT_EQ(Recorder->Wait(5000), 0) << Recorder->Output();
}

TEST_F(RecorderRunTest, ADownlinkFromTheRecorderReachesTheSimulator)
{
  StartBroker();
  // Without --count the simulator stays up to receive. It has to be connected before the downlink
  // goes out, because the publisher sends it once and ends.
  auto Simulator = StartSimulator({"--rate", "5"});
  ASSERT_TRUE(WaitForText([&] { return Simulator->Output(); },
                          [](const std::string& AText) { return Contains(AText, "uplink-sim: connected"); },
                          StartUpTimeoutMs))
      << Simulator->Output();

  const std::string PublisherOutput = FDir + "/publish.out";
  // In this mode the recorder publishes, ends with 0 and records nothing, so it is run to its end
  // instead of being watched.
  ASSERT_EQ(RunProcess({RecorderPath, "--settings", FSettings, "--publish-downlink"}, PublisherOutput, 20000), 0)
      << ReadTextFile(PublisherOutput);
  // Built from the [Publish] keys of the settings. conf and port become a JSON boolean and a
  // number, while data stays the string "1000" although it looks like a number.
  const std::string Document = R"({"conf":false,"ref":"abcd1234","port":15,"data":"1000"})";
  EXPECT_TRUE(Contains(ReadTextFile(PublisherOutput), "published lora/demo/" + DevEUI + "/tx " + Document));

  // The line end is part of the expectation, so nothing may follow the document.
  const std::string Expected = "DOWNLINK lora/demo/" + DevEUI + "/tx " + Document + "\n";
  EXPECT_TRUE(WaitForText([&] { return Simulator->Output(); },
                          [&](const std::string& AText) { return Contains(AText, Expected); }, 10000))
      << Simulator->Output();

  // The simulator prints its summary when it is told to end; " downlinks=1 " with its spaces then
  // shows that the downlink came once and not ten times.
  Simulator->Signal(SIGTERM);
  EXPECT_EQ(Simulator->Wait(5000), 0) << Simulator->Output();
  EXPECT_TRUE(Contains(Simulator->Output(), "SUMMARY sent=")) << Simulator->Output();
  EXPECT_TRUE(Contains(Simulator->Output(), " downlinks=1 ")) << Simulator->Output();
}

TEST_F(RecorderRunTest, ASignalStopsTheRecordingBetweenWholeLines)
{
  StartBroker();
  auto Recorder = StartRecording({});
  // Until it is killed: the second recording must not run short of uplinks.
  auto Simulator = StartSimulator({"--rate", "500", "--devices", "5"});
  // Reads whatever CSV is in the output folder at the moment of the call, so the same function
  // serves the second recorder after the folder was emptied.
  const auto RowsSoFar = [&] { return CsvSoFar(); };
  // More than 100 lines means at least 100 rows besides the header. At 500 uplinks a second the
  // signal then arrives while rows are being written.
  ASSERT_TRUE(WaitForText(
      RowsSoFar, [](const std::string& ACsv) { return SplitLines(ACsv).size() > 100; }, 15000))
      << Recorder->Output() << Simulator->Output();

  for (int Signal : {SIGINT, SIGTERM})
  {
    SCOPED_TRACE(Signal);
    if (Signal == SIGTERM)
    {
      // The first recorder ended with SIGINT, so SIGTERM needs a new one. Its predecessor's files
      // must go first: they already have enough rows to satisfy the wait, and two CSV files would
      // make CsvSoFar return nothing.
      std::filesystem::remove_all(FOutputDir);
      Recorder = StartRecording({}, "second recorder");
      ASSERT_TRUE(WaitForText(
          RowsSoFar, [](const std::string& ACsv) { return SplitLines(ACsv).size() > 100; }, 15000));
    }
    Recorder->Signal(Signal);
    ASSERT_EQ(Recorder->Wait(5000), 0) << Recorder->Output();
    // The simulator is still publishing, so the number of rows is unknown beforehand. The test
    // instead asks that CSV, JSON Lines and summary agree with one another.
    const std::vector<TSentUplink> Rows = RecordedUplinks(ReadTextFile(OutputFile(".csv")));
    const std::vector<nlohmann::json> Messages = RecordedMessages(ReadTextFile(OutputFile(".jsonl")));
    EXPECT_EQ(Messages.size(), Rows.size());
    EXPECT_TRUE(Contains(Recorder->Output(), "Recorded " + std::to_string(Rows.size()) + " uplinks from 5 devices"))
        << Recorder->Output();
  }
}

// Without reconnection, whether the settings file has none or --reconnect 0
// turns its own off.
TEST_F(RecorderRunTest, ALostConnectionEndsTheRunAndKeepsWhatWasWritten)
{
  StartBroker();
  struct TCase
  {
    const char* Name;
    std::string Section; // added to the settings file
    std::vector<std::string> Args;
    // Where the setting came from, in the words the recorder uses, so a user can see whether the
    // flag or the file decided.
    std::string From;
  };
  // In the second case the file switches reconnection on and --reconnect 0 must win over it.
  const TCase Cases[] = {
      {"default", "", {}, "the default: no [Reconnect] Enabled in " + FSettings},
      {"turned off", "[Reconnect]\r\nEnabled=true\r\nInterval=1\r\n", {"--reconnect", "0"}, "--reconnect 0"},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    std::filesystem::remove_all(FOutputDir);
    // The previous case ended by killing the broker. Its port is read anew when the settings are
    // written below.
    if (!Broker().Running())
      Broker().Start();
    WriteTextFile(FSettings, SettingsText(Broker().Host(), Broker().Port(), Password) + Case.Section);
    auto Recorder = StartRecording(Case.Args, Case.Name);
    // StartRecording has waited for the subscription, and this message must have been printed by
    // then; no further wait is needed.
    EXPECT_TRUE(Contains(Recorder->Output(), "lora-recorder: no reconnection (" + Case.From + ")"))
        << Recorder->Output();
    auto Simulator = StartSimulator({"--count", "5", "--rate", "50"}, std::string("sim ") + Case.Name);
    ASSERT_EQ(Simulator->Wait(20000), 0) << Simulator->Output();
    // Six lines are the header and five rows. The broker may be killed only once they are in the
    // file, or the comparison below would depend on timing.
    ASSERT_TRUE(WaitForText([&] { return CsvSoFar(); },
                            [](const std::string& ACsv) { return SplitLines(ACsv).size() == 6; }, 10000));

    Broker().Kill();
    // A lost connection is a failure, status 1, unlike the 0 of a run ended by a signal or by its
    // count. The files and the summary are still completed.
    EXPECT_EQ(Recorder->Wait(10000), 1) << Recorder->Output();
    EXPECT_TRUE(Contains(Recorder->Output(),
                         "lora-recorder: connection to 127.0.0.1:" + std::to_string(Broker().Port()) + " lost"))
        << Recorder->Output();
    EXPECT_EQ(RecordedUplinks(ReadTextFile(OutputFile(".csv"))), SentUplinks(Simulator->Output()));
    EXPECT_EQ(RecordedMessages(ReadTextFile(OutputFile(".jsonl"))).size(), 5u);
    EXPECT_TRUE(Contains(Recorder->Output(), "Recorded 5 uplinks from 3 devices")) << Recorder->Output();
  }
}

// Reconnection from --reconnect, or from the settings file's [Reconnect]
// section as the window writes it.
TEST_F(RecorderRunTest, WithReconnectTheRecordingOutlivesABrokerRestart)
{
  StartBroker();
  struct TCase
  {
    const char* Name;
    std::string Section; // added to the settings file
    std::vector<std::string> Args;
    std::string From;
  };
  const TCase Cases[] = {
      {"flag", "", {"--reconnect", "1"}, "--reconnect 1"},
      {"file", "[Reconnect]\r\nEnabled=true\r\nInterval=1\r\n", {}, "[Reconnect] of " + FSettings},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    std::filesystem::remove_all(FOutputDir);
    WriteTextFile(FSettings, SettingsText(Broker().Host(), Broker().Port(), Password) + Case.Section);
    auto Recorder = StartRecording(Case.Args, Case.Name);
    const auto Output = [&] { return Recorder->Output(); };
    EXPECT_TRUE(Contains(Output(), "lora-recorder: reconnecting every 1 s (" + Case.From + ")")) << Output();
    auto Before = StartSimulator({"--count", "3", "--rate", "50"}, std::string("sim before ") + Case.Name);
    ASSERT_EQ(Before->Wait(20000), 0) << Before->Output();
    // Header and three rows: the first batch is written before the broker goes down, so a row
    // absent at the end can only be due to the restart.
    ASSERT_TRUE(WaitForText([&] { return CsvSoFar(); },
                            [](const std::string& ACsv) { return SplitLines(ACsv).size() == 4; }, 10000));

    // Killed, the broker forgets our subscription: it must be made again.
    Broker().Kill();
    // Computed once and used after the restart too, since the recorder keeps trying the address it
    // was given.
    const std::string Where = "127.0.0.1:" + std::to_string(Broker().Port());
    ASSERT_TRUE(WaitForText(
        Output,
        [&](const std::string& AText)
        {
          return Contains(AText, "lora-recorder: connection to " + Where + " lost: ") &&
                 Contains(AText, "; reconnecting every 1 s");
        },
        10000))
        << Recorder->Output();
    Broker().Start();
    ASSERT_TRUE(WaitForText(
        Output,
        [&](const std::string& AText)
        {
          // The output already holds a subscription line from the start, so the search begins at
          // the reconnection message. Without that the wait would end before the new subscription
          // and the next batch could be missed.
          const std::size_t Reconnected = AText.find("Reconnected to " + Where);
          return Reconnected != std::string::npos &&
                 AText.find("subscribed lora/demo/+/#", Reconnected) != std::string::npos;
        },
        15000))
        << Recorder->Output() << Broker().Output();

    auto After = StartSimulator({"--count", "2", "--rate", "50", "--seed", "2"}, std::string("sim after ") + Case.Name);
    ASSERT_EQ(After->Wait(20000), 0) << After->Output();
    // Header, three rows from before and two from after, in one file: a reconnection continues the
    // files instead of beginning new ones, which OutputFile also checks.
    ASSERT_TRUE(WaitForText([&] { return CsvSoFar(); },
                            [](const std::string& ACsv) { return SplitLines(ACsv).size() == 6; }, 10000))
        << Recorder->Output();
    Recorder->Signal(SIGTERM);
    // The outage was overcome, so the run ends with 0.
    EXPECT_EQ(Recorder->Wait(5000), 0) << Recorder->Output();

    std::vector<TSentUplink> Sent = SentUplinks(Before->Output());
    const std::vector<TSentUplink> SentAfter = SentUplinks(After->Output());
    Sent.insert(Sent.end(), SentAfter.begin(), SentAfter.end());
    EXPECT_EQ(RecordedUplinks(ReadTextFile(OutputFile(".csv"))), Sent);
    EXPECT_EQ(RecordedMessages(ReadTextFile(OutputFile(".jsonl"))).size(), 5u);
  }
}

TEST_F(RecorderRunTest, FailuresEndWithAClearMessageAndTheirOwnStatus)
{
  StartBroker();
  // Starting a broker and stopping it again yields a port number on which nothing listens, so the
  // connection is refused at once instead of timing out.
  const int ClosedPort = [&]
  {
    TMosquittoBroker Stopped({}, false);
    Stopped.Start();
    const int Port = Stopped.Port();
    Stopped.Stop();
    return Port;
  }();

  struct TCase
  {
    const char* Name;
    std::string Settings; // the file's text; empty: none at all
    std::vector<std::string> Args;
    // 1 stands for a failed connection or login, 3 for settings that cannot be used, 4 for an
    // output folder that cannot be made.
    int Status;
    std::string Message;
  };
  const std::string Good = SettingsText(Broker().Host(), Broker().Port(), Password);
  // A plain file where a parent folder is needed: making "a-file/out" then fails with "Not a
  // directory", whichever user runs the test.
  WriteTextFile(FDir + "/a-file", "not a folder");
  // Uses a key file of its own, so what it protects is well formed but cannot be decrypted with
  // the recorder's key.
  TLoRaPasswordProtector OtherMachine(FDir + "/other/password.key");
  const std::string NotPort =
      "[Host]\nHostName=" + Broker().Host() + "\nPort=notaport\nUserName=" + User + "\nPassword=" + Password + "\n";
  const TCase Cases[] = {
      {"wrong password",
       SettingsText(Broker().Host(), Broker().Port(), "wrong-" + Password),
       {},
       1,
       "lora-recorder: 127.0.0.1:" + std::to_string(Broker().Port()) +
           ": connection refused: not authorised (wrong user name or password?)"},
      {"nobody listens",
       SettingsText(Broker().Host(), ClosedPort, Password),
       {},
       1,
       "lora-recorder: cannot connect to 127.0.0.1:" + std::to_string(ClosedPort) + ": "},
      {"output folder cannot be made", Good, {"--output-dir", FDir + "/a-file/out"}, 4, "Not a directory"},
      {"malformed settings file",
       "[Host]\nHostName=" + Broker().Host() + "\nPassword " + Password + "\n",
       {},
       3,
       "is malformed: line 3: "},
      {"missing settings file", "", {}, 3, "No such file or directory. To make it, run the window"},
      {"password from another machine",
       SettingsText(Broker().Host(), Broker().Port(), OtherMachine.Protect(Password)),
       {},
       3,
       "could not be decrypted (a settings file from another user or machine?): enter it again"},
      {"port not a number", NotPort, {}, 3, "the broker port \"notaport\" ([Host] Port) is not a port number"},
      {"a downlink without a device", Good, {"--publish-downlink", "--deveui", ""}, 3, "no device for the downlink"},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    // Without this the case that has no settings file would find the one of the case before it.
    std::filesystem::remove(FSettings);
    if (!Case.Settings.empty())
      WriteTextFile(FSettings, Case.Settings);
    // StartRecorder, because these runs end before any subscription and StartRecording would wait
    // for it until its timeout.
    auto Recorder = StartRecorder(Case.Args, Case.Name);
    EXPECT_EQ(Recorder->Wait(20000), Case.Status) << Recorder->Output();
    const std::string Output = Recorder->Output();
    EXPECT_TRUE(Contains(Output, Case.Message)) << Output;
    EXPECT_FALSE(Contains(Output, Password)) << "the password shows";
    // A run that recorded nothing leaves no files behind.
    EXPECT_TRUE(!std::filesystem::exists(FOutputDir) || std::filesystem::is_empty(FOutputDir));
  }
}

TEST_F(RecorderRunTest, WithReconnectAFirstConnectionThatFailsIsTriedAgain)
{
  StartBroker();
  // Started and stopped again, so the settings name a real port that nobody serves until the
  // broker is started below.
  Broker().Stop();
  auto Recorder = StartRecorder({"--reconnect", "1", "--count", "1"});
  ASSERT_TRUE(WaitForText(
      [&] { return Recorder->Output(); },
      [](const std::string& AText) { return Contains(AText, "lora-recorder: trying again in 1 s"); }, StartUpTimeoutMs))
      << Recorder->Output();
  Broker().Start();
  // Wait for the subscription before the one uplink is sent; at --count 1 nothing would replace it
  // if it were missed.
  ASSERT_TRUE(WaitForText([&] { return Recorder->Output(); },
                          [](const std::string& AText) { return Contains(AText, "subscribed lora/demo/+/#"); }, 15000))
      << Recorder->Output();
  auto Simulator = StartSimulator({"--count", "1"});
  ASSERT_EQ(Simulator->Wait(20000), 0) << Simulator->Output();
  ASSERT_EQ(Recorder->Wait(10000), 0) << Recorder->Output();
  // With one uplink the summary has to use the singular for uplink, device and message.
  EXPECT_TRUE(Contains(Recorder->Output(), "Recorded 1 uplink from 1 device in ")) << Recorder->Output();
  EXPECT_TRUE(Contains(Recorder->Output(), " s (1 message)\n")) << Recorder->Output();
}

// An unattended recorder whose broker never comes back still ends: --duration
// bounds the whole run, the attempts to connect included.
TEST_F(RecorderRunTest, DurationBoundsARunThatNeverConnects)
{
  StartBroker();
  Broker().Stop();
  // An attempt each second and a limit of two seconds: the limit must also apply while the
  // recorder waits between attempts, not just once it is recording.
  auto Recorder = StartRecorder({"--reconnect", "1", "--duration", "2"});
  // A run that never connected is a failure, status 1, even though it ended at the time asked for.
  ASSERT_EQ(Recorder->Wait(StartUpTimeoutMs), 1) << Recorder->Output();
  EXPECT_TRUE(Contains(Recorder->Output(), "lora-recorder: trying again in 1 s")) << Recorder->Output();
  EXPECT_TRUE(Contains(Recorder->Output(), "lora-recorder: not connected within --duration 2 s\n"))
      << Recorder->Output();
}

TEST_F(RecorderRunTest, WithoutSettingsOptionTheWindowsFileIsRead)
{
  StartBroker();
  // A recorder installed on its own; the window's settings file goes beside it.
  const std::string Bin = FDir + "/bin";
  std::filesystem::create_directories(Bin);
  // The program looks for its settings beside itself, so it is copied into an empty folder. Run
  // from its usual place it could find a file that is there for other reasons.
  std::filesystem::copy_file(RecorderPath, Bin + "/lora-recorder");
  // No --settings here, unlike in StartRecorder. --publish-downlink makes it a run that ends by
  // itself once the settings are found and used.
  const std::vector<std::string> Command = {Bin + "/lora-recorder", "--publish-downlink"};

  const std::string Missing = FDir + "/missing.out";
  EXPECT_EQ(RunProcess(Command, Missing, 20000), 3) << ReadTextFile(Missing);
  EXPECT_TRUE(Contains(ReadTextFile(Missing), "\"" + Bin + "/lora-mqtt-tool.ini\": No such file or directory"))
      << ReadTextFile(Missing);
  EXPECT_TRUE(Contains(ReadTextFile(Missing), "run the window (lora-mqtt-tool) once")) << ReadTextFile(Missing);

  // The same command as before now succeeds; the file beside the program is the only thing that
  // changed.
  WriteTextFile(Bin + "/lora-mqtt-tool.ini", SettingsText(Broker().Host(), Broker().Port(), Password));
  const std::string Shared = FDir + "/shared.out";
  EXPECT_EQ(RunProcess(Command, Shared, 20000), 0) << ReadTextFile(Shared);
  EXPECT_TRUE(Contains(ReadTextFile(Shared), "settings from " + Bin + "/lora-mqtt-tool.ini\n")) << ReadTextFile(Shared);
  EXPECT_TRUE(Contains(ReadTextFile(Shared), "published lora/demo/" + DevEUI + "/tx ")) << ReadTextFile(Shared);
}

TEST_F(RecorderRunTest, SaveSettingsStoresThePasswordProtectedOrSaysWhyNot)
{
  StartBroker();
  // The password's key goes to a configuration folder of this test's own.
  const auto SaveWith = [&](const std::string& AConfig, const std::vector<std::string>& AArgs)
  {
    // The later setenv may invalidate this pointer, so the value is copied at once. Afterwards the
    // pointer serves only to tell whether the variable was set.
    const char* const OldConfig = std::getenv("XDG_CONFIG_HOME");
    const std::string KeptConfig = OldConfig ? OldConfig : "";
    ::setenv("XDG_CONFIG_HOME", AConfig.c_str(), 1);
    std::vector<std::string> Command = {RecorderPath, "--settings", FSettings, "--save-settings"};
    Command.insert(Command.end(), AArgs.begin(), AArgs.end());
    // The child inherits the changed environment when it starts, so the variable can be put back
    // as soon as it has ended.
    const int Status = RunProcess(Command, FDir + "/save.out", 20000);
    // A variable that was unset is removed again and not set to an empty text, because programs
    // may treat the two differently.
    if (OldConfig)
      ::setenv("XDG_CONFIG_HOME", KeptConfig.c_str(), 1);
    else
      ::unsetenv("XDG_CONFIG_HOME");
    return Status;
  };

  ASSERT_EQ(SaveWith(FDir + "/config", {"--port", "1884", "--password", "other-pass"}), 0)
      << ReadTextFile(FDir + "/save.out");
  EXPECT_TRUE(std::filesystem::exists(FDir + "/config/qvr-lora-test/password.key"));
  std::string Text = ReadTextFile(FSettings);
  // The settings were written with CR LF and are saved with LF alone: "Port=1884" followed by CR
  // would not match.
  EXPECT_TRUE(Contains(Text, "Port=1884\n")) << Text;
  // The "v1:" prefix marks a protected password. The clear text must be nowhere in the file, and
  // keys that were not on the command line, such as devEUI, keep their values.
  EXPECT_TRUE(Contains(Text, "Password=v1:")) << Text;
  EXPECT_FALSE(Contains(Text, "other-pass")) << Text;
  EXPECT_TRUE(Contains(Text, "devEUI=" + DevEUI)) << Text;
  // Masks out the owner's bits and demands that nothing is left: the file holds a password, so
  // group and others get no access.
  EXPECT_EQ(std::filesystem::status(FSettings).permissions() &
                (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
            std::filesystem::perms::none);

  // The key's folder cannot be made: the rest is saved, the password stays as stored.
  const std::string Stored =
      Text.substr(Text.find("Password=v1:"), Text.find('\n', Text.find("Password=v1:")) - Text.find("Password=v1:"));
  // A file in place of the configuration folder keeps the key's folder from being made.
  WriteTextFile(FDir + "/not-a-folder", "");
  // Status 3 reports the password that was not saved, although the new port was. The caller must
  // not take a nonzero status to mean that the file is unchanged.
  EXPECT_EQ(SaveWith(FDir + "/not-a-folder", {"--port", "1885", "--password", "third-pass"}), 3);
  const std::string Output = ReadTextFile(FDir + "/save.out");
  EXPECT_TRUE(Contains(Output, "lora-recorder: The password was not saved: ")) << Output;
  Text = ReadTextFile(FSettings);
  EXPECT_TRUE(Contains(Text, "Port=1885\n")) << Text;
  EXPECT_TRUE(Contains(Text, Stored + "\n")) << Text;
  // File and output are joined so that one search covers both places where the clear password
  // could appear.
  EXPECT_FALSE(Contains(Text + Output, "third-pass"));
}

TEST_F(RecorderRunTest, RecordsThroughTLSAndRefusesAnUntrustedBroker)
{
  const TTestCA& CA = TTestCA::Shared();
  // Only the certificate options are set here; StartBroker adds the user and switches anonymous
  // access off.
  TMosquittoOptions Options;
  Options.CAFile = CA.CAFile();
  Options.CertFile = CA.Server().CertFile;
  Options.KeyFile = CA.Server().KeyFile;
  StartBroker(Options);

  // This authority did not sign the broker's certificate, so the handshake must fail before the
  // password is sent. The refused run must also leave no CSV behind, or OutputFile would find two
  // at the end.
  auto Untrusted = StartRecorder({"--cafile", CA.UntrustedCAFile()}, "untrusted");
  EXPECT_EQ(Untrusted->Wait(20000), 1) << Untrusted->Output();
  EXPECT_TRUE(Contains(Untrusted->Output(), "lora-recorder: cannot connect to 127.0.0.1:")) << Untrusted->Output();
  EXPECT_TRUE(Contains(Untrusted->Output(), "certificate")) << Untrusted->Output();

  auto Recorder = StartRecording({"--cafile", CA.CAFile(), "--count", "3"});
  // The broker takes TLS on its port, so the simulator needs the authority's certificate as well.
  auto Simulator = StartSimulator({"--cafile", CA.CAFile(), "--count", "3", "--rate", "20"});
  ASSERT_EQ(Simulator->Wait(20000), 0) << Simulator->Output();
  ASSERT_EQ(Recorder->Wait(10000), 0) << Recorder->Output();
  EXPECT_EQ(RecordedUplinks(ReadTextFile(OutputFile(".csv"))), SentUplinks(Simulator->Output()));
}

// The window's [TLS] section, against a broker that speaks TLS alone: the
// recorder records through it, and --no-tls over it tries plain TCP, which
// that broker closes.
TEST_F(RecorderRunTest, TheSettingsFilesTLSSectionConnectsThroughTLSUnlessNoTls)
{
  const TTestCA& CA = TTestCA::Shared();
  TMosquittoOptions Options;
  Options.CAFile = CA.CAFile();
  Options.CertFile = CA.Server().CertFile;
  Options.KeyFile = CA.Server().KeyFile;
  StartBroker(Options);
  // StartBroker has just written settings without a [TLS] section, so this has to come after it.
  WriteTextFile(FSettings, SettingsText(Broker().Host(), Broker().Port(), Password) +
                               "[TLS]\r\nEnabled=true\r\nCAFile=" + CA.CAFile() + "\r\n");
  const std::string Where = Broker().Host() + ":" + std::to_string(Broker().Port());

  // The flag must win over Enabled=true in the file. The broker expects a TLS handshake, gets a
  // plain CONNECT and hangs up, which ends the run with status 1.
  auto Plain = StartRecorder({"--no-tls", "--count", "1"}, "plain");
  EXPECT_EQ(Plain->Wait(20000), 1) << Plain->Output();
  EXPECT_TRUE(Contains(Plain->Output(), "lora-recorder: TLS off (--no-tls): plain TCP\n")) << Plain->Output();
  EXPECT_TRUE(Contains(Plain->Output(), "lora-recorder: " + Where + " closed the connection without answering"))
      << Plain->Output();

  // No TLS option on the command line: the connection can succeed only if the file's section is
  // applied.
  auto Recorder = StartRecording({"--count", "1"});
  // For both the switch and the CA file the recorder names the source of the value, here the
  // settings file and its key.
  EXPECT_TRUE(Contains(Recorder->Output(), "lora-recorder: TLS on ([TLS] Enabled of " + FSettings +
                                               "), trusting the authorities in " + CA.CAFile() + " ([TLS] CAFile of " +
                                               FSettings + ")\n"))
      << Recorder->Output();
  EXPECT_TRUE(Contains(Recorder->Output(), "Connected to " + Where + " as demo (TLS)\n")) << Recorder->Output();
  auto Simulator = StartSimulator({"--cafile", CA.CAFile(), "--count", "1"});
  ASSERT_EQ(Simulator->Wait(20000), 0) << Simulator->Output();
  ASSERT_EQ(Recorder->Wait(10000), 0) << Recorder->Output();
  EXPECT_EQ(RecordedUplinks(ReadTextFile(OutputFile(".csv"))), SentUplinks(Simulator->Output()));
}

// A broker restart while the simulator publishes: a batch before, a batch
// while the recorder is away (held stopped, so that it cannot be back before
// the batch is out however slow the machine), a batch after.
TEST_F(RecorderRunTest, AKeptQoS1SessionLosesNothingAcrossBrokerRestartsAndAnyOtherRunStatesTheGap)
{
  struct TCase
  {
    std::vector<std::string> Args;
    int Restarts;
    // Decides whether the batch sent during an outage is expected in the recording.
    bool KeepsAll;
    std::string Summary;
  };
  const TCase Cases[] = {
      {{"--qos", "1", "--keep-session"}, 2, true, "the broker kept the uplinks of that time"},
      {{}, 1, false, "uplinks published meanwhile are missing (--qos 1 --keep-session would keep them)"},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.KeepsAll ? "kept session" : "clean session");
    std::filesystem::remove_all(FOutputDir);
    TMosquittoOptions Options;
    // Makes the broker keep its sessions over a restart. It is on in both cases, so the difference
    // in the result comes from the recorder's options alone.
    Options.Persistence = true;
    StartBroker(Options);
    std::vector<std::string> Args = Case.Args;
    Args.insert(Args.end(), {"--reconnect", "1", "-q"});
    auto Recorder = StartRecording(Args, Case.KeepsAll ? "kept" : "clean");
    const std::string Where = "127.0.0.1:" + std::to_string(Broker().Port());
    std::vector<TSentUplink> Expected;
    // Counts what was sent, while Expected holds what should be recorded. The two part ways when a
    // batch is lost.
    std::size_t AllSent = 0;
    // Sends 15 uplinks at QoS 1 and returns them as a list. The seed also goes into the output's
    // name, so each batch has its own file.
    const auto Publish = [&](int ASeed)
    {
      auto Simulator = StartSimulator({"--count", "15", "--rate", "500", "--qos", "1", "--seed", std::to_string(ASeed)},
                                      std::string(Case.KeepsAll ? "kept" : "clean") + " sim " + std::to_string(ASeed));
      EXPECT_EQ(Simulator->Wait(20000), 0) << Simulator->Output();
      return SentUplinks(Simulator->Output());
    };
    // One line more than rows, for the header. Equality and not "at least", so rows that come
    // twice make the wait fail.
    const auto Recorded = [&](std::size_t ARows)
    {
      return WaitForText([&] { return CsvSoFar(); },
                         [&](const std::string& ACsv) { return SplitLines(ACsv).size() == ARows + 1; }, 15000);
    };
    const auto Occurrences = [](const std::string& AText, const std::string& APart)
    {
      std::size_t Count = 0;
      for (std::size_t At = AText.find(APart); At != std::string::npos; At = AText.find(APart, At + 1))
        ++Count;
      return Count;
    };
    // The first subscription is not a reconnection, hence minus one. StartRecording has already
    // seen that line, so the difference does not go below zero.
    const auto Reconnections = [&](const std::string& AText)
    { return Occurrences(AText, "subscribed lora/demo/+/#") - 1; };

    std::vector<TSentUplink> Batch = Publish(1);
    Expected = Batch;
    AllSent += Batch.size();
    ASSERT_TRUE(Recorded(Expected.size())) << Recorder->Output();
    for (int Restart = 1; Restart <= Case.Restarts; ++Restart)
    {
      SCOPED_TRACE(Restart);
      Broker().Stop();
      // The recorder must notice the loss before it is frozen, otherwise the message about it
      // would appear only after it runs again and the counts below would be off.
      ASSERT_TRUE(WaitForText([&] { return Recorder->Output(); },
                              [&](const std::string& AText) {
                                return Occurrences(AText, "connection to " + Where + " lost") ==
                                       static_cast<std::size_t>(Restart);
                              },
                              10000))
          << Recorder->Output();
      // SIGSTOP cannot be caught or ignored, so the recorder cannot reconnect until SIGCONT, while
      // the broker starts and takes the whole batch.
      Recorder->Signal(SIGSTOP);
      Broker().Start();
      Batch = Publish(10 * Restart);
      AllSent += Batch.size();
      Recorder->Signal(SIGCONT);
      // Otherwise the batch did not arrive while the recorder was away.
      ASSERT_EQ(Reconnections(Recorder->Output()), static_cast<std::size_t>(Restart - 1)) << Recorder->Output();
      // With a clean session nobody was subscribed when this batch was published, so it is not
      // expected in the file.
      if (Case.KeepsAll)
        Expected.insert(Expected.end(), Batch.begin(), Batch.end());
      ASSERT_TRUE(WaitForText(
          [&] { return Recorder->Output(); },
          [&](const std::string& AText) { return Reconnections(AText) == static_cast<std::size_t>(Restart); }, 15000))
          << Recorder->Output();
      // For the kept session this waits until the broker has delivered the stored batch. For the
      // clean one the number has not changed and the wait ends at once.
      ASSERT_TRUE(Recorded(Expected.size())) << Recorder->Output() << CsvSoFar();
    }
    // A batch sent with the recorder connected shows that recording goes on after the last
    // reconnection, and that the order is kept across the gap.
    Batch = Publish(99);
    AllSent += Batch.size();
    Expected.insert(Expected.end(), Batch.begin(), Batch.end());
    ASSERT_TRUE(Recorded(Expected.size())) << Recorder->Output();
    Recorder->Signal(SIGTERM);
    ASSERT_EQ(Recorder->Wait(5000), 0) << Recorder->Output();

    // Every uplink once, in the order sent; only the clean session lost any.
    EXPECT_EQ(RecordedUplinks(ReadTextFile(OutputFile(".csv"))), Expected);
    // True on both sides for the kept session, false on both for the clean one. It also guards the
    // scenario: an empty batch during the outage would make the clean case equal as well.
    EXPECT_EQ(Expected.size() == AllSent, Case.KeepsAll);
    EXPECT_EQ(RecordedMessages(ReadTextFile(OutputFile(".jsonl"))).size(), Expected.size());
    const std::string Disconnected =
        "Disconnected " + std::to_string(Case.Restarts) + (Case.Restarts == 1 ? " time" : " times") + " for ";
    EXPECT_TRUE(Contains(Recorder->Output(), Disconnected)) << Recorder->Output();
    EXPECT_TRUE(Contains(Recorder->Output(), Case.Summary)) << Recorder->Output();
  }
}

// A broker restarted under a recorder that keeps its session, with a batch
// published while the recorder is away (held stopped) and one after. Without
// saved sessions the broker has forgotten the session and its uplinks: the
// recorder says so as it reconnects (console, JSON Lines, summary.json), and
// the device's next uplink tells the frames lost with it. With saved sessions
// nothing is lost, and nothing of the kind is said.
TEST_F(RecorderRunTest, ABrokerThatLostTheSessionIsToldWithTheFramesMissing)
{
  for (const bool Saved : {false, true})
  {
    const std::string Name = Saved ? "sessions saved" : "sessions not saved";
    SCOPED_TRACE(Name);
    std::filesystem::remove_all(FOutputDir);
    TMosquittoOptions Options;
    Options.Persistence = Saved;
    StartBroker(Options);
    auto Recorder = StartRecording({"--qos", "1", "--keep-session", "--reconnect", "1", "-q"}, Name);
    const auto Output = [&] { return Recorder->Output(); };
    const std::string Where = "127.0.0.1:" + std::to_string(Broker().Port());
    // One device, its counters chosen by the test.
    const auto Publish = [&](int AFirstCounter, int ACount)
    {
      auto Simulator = StartSimulator({"--devices", "1", "--count", std::to_string(ACount), "--rate", "500", "--qos",
                                       "1", "--cnt-start", std::to_string(AFirstCounter)},
                                      Name + " sim " + std::to_string(AFirstCounter));
      EXPECT_EQ(Simulator->Wait(20000), 0) << Simulator->Output();
      return SentUplinks(Simulator->Output());
    };
    const auto Recorded = [&](std::size_t ARows)
    {
      return WaitForText([&] { return CsvSoFar(); },
                         [&](const std::string& ACsv) { return SplitLines(ACsv).size() == ARows + 1; }, 15000);
    };

    std::vector<TSentUplink> Expected = Publish(100, 3);
    // The frame with counter 102 must be recorded before the broker stops, because it is the last
    // one known when the gap is measured.
    ASSERT_TRUE(Recorded(3)) << Output();
    const std::string Device = Expected.front().DevEUI;
    Broker().Stop();
    ASSERT_TRUE(WaitForText(
        Output, [&](const std::string& AText) { return Contains(AText, "connection to " + Where + " lost: "); }, 10000))
        << Output();
    // Frozen until the second batch is with the broker, which then either stores it for the
    // session or has no subscriber to give it to.
    Recorder->Signal(SIGSTOP);
    Broker().Start();
    const std::vector<TSentUplink> Away = Publish(103, 3);
    Recorder->Signal(SIGCONT);
    ASSERT_TRUE(WaitForText(
        Output,
        [&](const std::string& AText)
        {
          // Searches from the reconnection message on, since the subscription line of the start is
          // in the same output.
          const std::size_t Reconnected = AText.find("Reconnected to " + Where);
          return Reconnected != std::string::npos &&
                 AText.find("subscribed lora/demo/+/#", Reconnected) != std::string::npos;
        },
        15000))
        << Output() << Broker().Output();
    if (Saved)
      Expected.insert(Expected.end(), Away.begin(), Away.end());
    // The recorder learns of the lost frames from this batch: after 102 comes 106, so 106 - 102 -
    // 1 = 3 are missing.
    const std::vector<TSentUplink> After = Publish(106, 2);
    Expected.insert(Expected.end(), After.begin(), After.end());
    ASSERT_TRUE(Recorded(Expected.size())) << Output() << CsvSoFar();
    Recorder->Signal(SIGTERM);
    ASSERT_EQ(Recorder->Wait(5000), 0) << Output();
    EXPECT_EQ(RecordedUplinks(ReadTextFile(OutputFile(".csv"))), Expected);

    const std::string Text = Output();
    // The JSON Lines file mixes messages and the recorder's own records; those with an "event" key
    // are split off, so the messages can still be counted against the CSV rows.
    std::vector<nlohmann::json> Messages, Events;
    for (const nlohmann::json& Line : RecordedMessages(ReadTextFile(OutputFile(".jsonl"))))
      (Line.contains("event") ? Events : Messages).push_back(Line);
    EXPECT_EQ(Messages.size(), Expected.size());
    const nlohmann::json Summary = nlohmann::json::parse(ReadTextFile(FOutputDir + "/summary.json"));
    EXPECT_EQ(Summary.at("disconnects"), 1);
    if (Saved)
    {
      EXPECT_FALSE(Contains(Text, "Session lost")) << Text;
      EXPECT_FALSE(Contains(Text, "Session gap")) << Text;
      // GoogleTest evaluates the streamed part only when the check fails, and then the list is not
      // empty, so front() is valid.
      EXPECT_TRUE(Events.empty()) << Events.front();
      EXPECT_TRUE(Summary.at("session_losses").empty()) << Summary;
      EXPECT_TRUE(Contains(Text, "the broker kept the uplinks of that time for this session")) << Text;
      // The rest checks how a loss is reported; with the session kept there must be no such
      // record.
      continue;
    }
    EXPECT_TRUE(Contains(Text, "Session lost: the broker at " + Where + " kept no session for recorder-test")) << Text;
    EXPECT_TRUE(Contains(Text, "Session gap " + Device + ": frames 103-105 missing (3) across the lost session"))
        << Text;
    EXPECT_TRUE(Contains(Text, "the broker lost this session 1 time: the uplinks from ")) << Text;
    EXPECT_FALSE(Contains(Text, "the broker kept the uplinks")) << Text;
    // The session's record comes as the recorder is back, before the
    // uplinks after it; the device's once its next uplink is in.
    ASSERT_EQ(Events.size(), 2u);
    const nlohmann::json& Lost = Events[0];
    EXPECT_EQ(Lost.at("event"), "session_lost");
    EXPECT_EQ(Lost.at("client_id"), "recorder-test");
    EXPECT_EQ(Lost.at("broker"), Where);
    // Compared as text, which orders times correctly as long as both are written in the same form
    // with fixed widths.
    EXPECT_LT(Lost.at("from").get<std::string>(), Lost.at("to").get<std::string>());
    const nlohmann::json& Gap = Events[1];
    EXPECT_EQ(Gap.at("event"), "session_gap");
    EXPECT_EQ(Gap.at("devEUI"), Device);
    // The device's record carries the start of the outage, which links it to the session's record
    // above.
    EXPECT_EQ(Gap.at("from"), Lost.at("from"));
    EXPECT_EQ(Gap.at("last_cnt"), 102);
    EXPECT_EQ(Gap.at("next_cnt"), 106);
    EXPECT_EQ(Gap.at("missing"), 3);
    ASSERT_EQ(Summary.at("session_losses").size(), 1u) << Summary;
    const nlohmann::json& Loss = Summary.at("session_losses")[0];
    // The summary must repeat the times of the JSON Lines record, so that the two files can be
    // matched.
    EXPECT_EQ(Loss.at("from"), Lost.at("from"));
    EXPECT_EQ(Loss.at("to"), Lost.at("to"));
    // The whole list is compared, so an extra device or key would fail as well. The order of the
    // keys does not matter to the JSON comparison.
    EXPECT_EQ(Loss.at("devices"), nlohmann::json::parse(R"([{"devEUI": ")" + Device +
                                                        R"(", "last_cnt": 102, "next_cnt": 106, "missing": 3}])"));
  }
}

// The first subscription as scripted brokers answer it. With --reconnect a
// connection lost before the answer, or an answer that does not come, is
// tried again, and the recording goes on; without, the run ends as a failed
// start does. A refusal ends it either way.
TEST_F(RecorderRunTest, TheFirstSubscriptionIsTriedAgainOnlyWithReconnect)
{
  struct TCase
  {
    const char* Name;
    bool Reconnect;
    // What the broker does with the first SUBSCRIBE.
    std::function<void(TFakeBroker&, const TFakePacket&)> Answer;
    int Status;
    std::string Message;
  };
  // The three answers a broker can give other than accepting: hanging up, staying silent with the
  // connection open, and refusing. The refusal is a SUBACK with return code 0x80, which must carry
  // the identifier of the request.
  const auto Lose = [](TFakeBroker& ABroker, const TFakePacket&) { ABroker.Drop(); };
  const auto Ignore = [](TFakeBroker&, const TFakePacket&) {};
  const auto Refuse = [](TFakeBroker& ABroker, const TFakePacket& ASubscribe)
  { ABroker.SendSubAck(ASubscribe.PacketId(), {0x80}); };
  // The expected texts tell the two modes apart by their ends: with reconnection the message goes
  // on after the same beginning, without it the line ends there.
  const TCase Cases[] = {
      {"lost, reconnecting", true, Lose, 0, " lost: closed by the broker (last traffic received "},
      {"lost", false, Lose, 1, " lost: closed by the broker\n"},
      {"unanswered, reconnecting", true, Ignore, 0,
       "lora-recorder: no answer to the subscription to lora/demo/+/# within 10 s; asking again"},
      {"unanswered", false, Ignore, 1, "lora-recorder: no answer to the subscription to lora/demo/+/# within 10 s\n"},
      {"refused, reconnecting", true, Refuse, 1, "lora-recorder: the broker refused the subscription to lora/demo/+/#"},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    std::filesystem::remove_all(FOutputDir);
    // A new broker for each case, so no connection or unread packet of the case before can be
    // taken for the current one. Its address is new too, hence the new settings.
    TFakeBroker Fake;
    WriteTextFile(FSettings, SettingsText(Fake.Host(), Fake.Port(), Password));
    const std::string Where = "127.0.0.1:" + std::to_string(Fake.Port());
    auto Recorder = StartRecorder(
        Case.Reconnect ? std::vector<std::string>{"--reconnect", "1"} : std::vector<std::string>{}, Case.Name);
    const auto Output = [&] { return Recorder->Output(); };
    ASSERT_TRUE(Fake.Accept(StartUpTimeoutMs)) << Output();
    // The client waits for CONNACK before it is connected, so the script follows the protocol's
    // order: CONNECT, CONNACK, then the SUBSCRIBE that the case answers.
    Fake.ExpectPacket(mtCONNECT, 10000);
    Fake.SendConnAck();
    Case.Answer(Fake, Fake.ExpectPacket(mtSUBSCRIBE, 10000));
    if (Case.Status != 0)
    {
      // Longer than the recorder's own limit of 10 s for an answer to the subscription.
      EXPECT_EQ(Recorder->Wait(30000), Case.Status) << Output();
      EXPECT_TRUE(Contains(Output(), Case.Message)) << Output();
      EXPECT_FALSE(Contains(Output(), "subscribed lora/demo/+/#")) << Output();
      // As a failed start: no files left behind.
      EXPECT_TRUE(!std::filesystem::exists(FOutputDir) || std::filesystem::is_empty(FOutputDir));
      continue;
    }

    // Lost: the recorder comes back and subscribes again. Unanswered: the
    // client sends the request again itself, and the recorder asks anew;
    // either answer will do.
    ASSERT_TRUE(WaitForText(
        Output, [&](const std::string& AText) { return Contains(AText, Case.Message); }, 30000))
        << Output();
    // Only a dropped link needs the second handshake. In the unanswered case the connection is
    // still up, and waiting for a new one would time out.
    if (!Fake.Connected())
    {
      ASSERT_TRUE(Fake.Accept(StartUpTimeoutMs)) << Output();
      Fake.ExpectPacket(mtCONNECT, 10000);
      Fake.SendConnAck();
    }
    const TFakePacket Again = Fake.ExpectPacket(mtSUBSCRIBE, 30000);
    // Granting QoS 0, with the identifier of the request just read; an answer to an older
    // identifier would not complete this one.
    Fake.SendSubAck(Again.PacketId(), {0});
    ASSERT_TRUE(WaitForText(
        Output, [](const std::string& AText) { return Contains(AText, "subscribed lora/demo/+/#"); }, 10000))
        << Output();
    // The topic ends in "status" and not "rx", so this is a raw message and not an uplink: it
    // appears in the JSON Lines file while the summary counts 0 uplinks.
    Fake.SendPublish("lora/demo/00aa11bb22cc3301/status", {'u', 'p'});
    ASSERT_TRUE(WaitForText(
        [&]
        {
          // Does the work of OutputFile without its check, because the file may not exist yet
          // during the first polls.
          const std::vector<std::string> Found = OutputFiles(".jsonl");
          return Found.size() == 1 ? ReadTextFile(Found.front()) : std::string();
        },
        [](const std::string& AText) { return Contains(AText, "\"up\""); }, 10000))
        << Output();
    Recorder->Signal(SIGTERM);
    EXPECT_EQ(Recorder->Wait(5000), 0) << Output();
    EXPECT_TRUE(Contains(Output(), "Recorded 0 uplinks from 0 devices in ")) << Output();
  }
}

// An outage counts from the last traffic received, not from the moment the
// loss was noticed: here the link falls silent for a while before the
// broker closes it.
TEST_F(RecorderRunTest, AnOutageCountsFromTheLastTrafficReceived)
{
  TFakeBroker Fake;
  WriteTextFile(FSettings, SettingsText(Fake.Host(), Fake.Port(), Password));
  auto Recorder = StartRecorder({"--reconnect", "1"});
  const auto Output = [&] { return Recorder->Output(); };
  ASSERT_TRUE(Fake.Accept(StartUpTimeoutMs)) << Output();
  // The default keep-alive, which notices a silent link within 42 s.
  const TFakePacket Connect = Fake.ExpectPacket(mtCONNECT, 10000);
  // Bytes 8 and 9 are read next, so the body needs at least ten.
  ASSERT_GT(Connect.Body.size(), 9u);
  // The keep-alive is a big-endian 16-bit number behind the protocol name, level and flags: 0x00
  // 0x14 is 20 seconds. A value below the silence would bring a ping and with it fresh traffic.
  EXPECT_EQ((Connect.Body[8] << 8) | Connect.Body[9], 20) << Connect.ToString();
  Fake.SendConnAck();
  const TFakePacket Subscribe = Fake.ExpectPacket(mtSUBSCRIBE, 10000);
  Fake.SendSubAck(Subscribe.PacketId(), {0});
  ASSERT_TRUE(WaitForText(
      Output, [](const std::string& AText) { return Contains(AText, "subscribed lora/demo/+/#"); }, 10000))
      << Output();
  // The last traffic the recorder receives before the silence; the outage has to be counted from
  // here.
  Fake.SendPublish("lora/demo/00aa11bb22cc3301/status", {'u', 'p'});
  ASSERT_TRUE(WaitForText([&] { return ReadTextFile(OutputFile(".jsonl")); },
                          [](const std::string& AText) { return Contains(AText, "\"up\""); }, 10000))
      << Output();
  // Silent for at least this long; the default keep-alive sends no ping meanwhile.
  const auto SilentFrom = std::chrono::steady_clock::now();
  // Three seconds are well under the keep-alive of 20 s, so neither side has a reason to send. Had
  // the recorder counted from the moment of the drop, the outage would come out shorter by this
  // time.
  Fake.ExpectSilence(3000);
  // The time that really passed, which may exceed three seconds on a slow machine. The comparison
  // below allows 0.05 s, half of the last digit written: 3.04 s may appear as 3.0.
  const double Silence = std::chrono::duration<double>(std::chrono::steady_clock::now() - SilentFrom).count();
  Fake.Drop();
  ASSERT_TRUE(Fake.Accept(StartUpTimeoutMs)) << Output();
  Fake.ExpectPacket(mtCONNECT, 10000);
  Fake.SendConnAck();
  const TFakePacket Again = Fake.ExpectPacket(mtSUBSCRIBE, 10000);
  Fake.SendSubAck(Again.PacketId(), {0});
  ASSERT_TRUE(WaitForText(
      Output, [](const std::string& AText) { return Contains(AText, "Reconnected to "); }, 10000))
      << Output();
  Recorder->Signal(SIGTERM);
  ASSERT_EQ(Recorder->Wait(5000), 0) << Output();
  const nlohmann::json Summary = nlohmann::json::parse(ReadTextFile(FOutputDir + "/summary.json"));
  EXPECT_EQ(Summary.at("disconnects"), 1);
  // Written to a tenth of a second.
  EXPECT_GE(Summary.at("disconnected_seconds").get<double>(), Silence - 0.05) << Output();
  EXPECT_TRUE(Contains(Output(), "Disconnected 1 time for ")) << Output();
}

TEST_F(RecorderRunTest, AKeptSessionNeedsAClientIdentifier)
{
  // No broker is started. Wrong options must be refused with status 2 before any connection is
  // tried, so the address does not matter.
  WriteTextFile(FSettings, SettingsText("127.0.0.1", 1883, Password));
  const std::string Out = FDir + "/usage.out";
  EXPECT_EQ(
      RunProcess({RecorderPath, "--settings", FSettings, "--keep-session", "--client-id", ""}, Out, StartUpTimeoutMs),
      2);
  EXPECT_TRUE(Contains(ReadTextFile(Out), "--keep-session needs a client identifier")) << ReadTextFile(Out);
  // The recorder takes QoS 0 and 1, so 2 is refused although MQTT knows it.
  for (const char* Bad : {"2", "x"})
    EXPECT_EQ(RunProcess({RecorderPath, "--settings", FSettings, "--qos", Bad}, Out, StartUpTimeoutMs), 2) << Bad;
  // Text that is not a rotation rule must stop the program at the start, not when the first file
  // would be due.
  for (const char* Bad : {"weekly", "0", "10X", "M"})
    EXPECT_EQ(RunProcess({RecorderPath, "--settings", FSettings, "--rotate", Bad}, Out, StartUpTimeoutMs), 2) << Bad;
}

// A QoS 1 message that comes again with DUP set (our PUBACK was lost with the
// connection) is recorded once; the same text as a new message is a new
// message, and so is a DUP the recorder never saw.
TEST_F(RecorderRunTest, AQoS1RedeliveryIsRecordedOnce)
{
  TFakeBroker Fake;
  WriteTextFile(FSettings, SettingsText(Fake.Host(), Fake.Port(), Password));
  auto Recorder = StartRecorder({"--qos", "1", "--keep-session"});
  ASSERT_TRUE(Fake.Accept(StartUpTimeoutMs)) << Recorder->Output();
  const TFakePacket Connect = Fake.ExpectPacket(mtCONNECT, 10000);
  // Protocol name (6 bytes), level, then the flags: clean session is bit 1.
  ASSERT_GT(Connect.Body.size(), 7u);
  // The bit must be clear: with clean session set the broker would discard what it stored for this
  // client.
  EXPECT_EQ(Connect.Body[7] & 0x02, 0) << Connect.ToString();
  // The broker finds a kept session by the client identifier, so the one from the settings must be
  // in the CONNECT.
  EXPECT_TRUE(Contains(std::string(Connect.Body.begin(), Connect.Body.end()), "recorder-test"));
  Fake.SendConnAck();
  const TFakePacket Subscribe = Fake.ExpectPacket(mtSUBSCRIBE, 10000);
  // The request holds one topic filter, and its QoS is the last byte of the packet.
  EXPECT_EQ(Subscribe.Body.back(), 1) << "requested QoS: " << Subscribe.ToString();
  Fake.SendSubAck(Subscribe.PacketId(), {1});

  const auto Bytes = [](const std::string& AText) { return TQVRMQTTBytes(AText.begin(), AText.end()); };
  const std::string Topic = "lora/demo/00aa11bb22cc3301/status";
  // Traced: "A" with identifier 7 is recorded; 7 again with DUP is dropped; "B" with 8 has DUP too
  // but is new to the recorder and is kept; "A" with 9 is a new message despite its text. So
  // neither the DUP flag nor the text alone may decide.
  Fake.SendPublish(Topic, Bytes("A"), 1, 7);
  Fake.SendPublish(Topic, Bytes("A"), 1, 7, false, true);
  Fake.SendPublish(Topic, Bytes("B"), 1, 8, false, true);
  Fake.SendPublish(Topic, Bytes("A"), 1, 9);
  // A marker: messages are handled in order, so once "end" is in the file the four before it have
  // been dealt with.
  Fake.SendPublish(Topic, Bytes("end"), 1, 10);
  const auto Jsonl = [&]
  {
    const std::vector<std::string> Found = OutputFiles(".jsonl");
    return Found.size() == 1 ? ReadTextFile(Found.front()) : std::string();
  };
  ASSERT_TRUE(WaitForText(
      Jsonl, [](const std::string& AText) { return Contains(AText, "\"end\""); }, 10000))
      << Recorder->Output();
  Recorder->Signal(SIGTERM);
  EXPECT_EQ(Recorder->Wait(5000), 0) << Recorder->Output();
  std::vector<std::string> Payloads;
  for (const nlohmann::json& Message : RecordedMessages(ReadTextFile(OutputFile(".jsonl"))))
    Payloads.push_back(Message.at("payload"));
  EXPECT_EQ(Payloads, (std::vector<std::string>{"A", "B", "A", "end"}));
  EXPECT_TRUE(Contains(Recorder->Output(), "Ignored 1 duplicate (QoS 1 redeliveries")) << Recorder->Output();
}

// The clock that names and rotates files is a file the test writes.
TEST_F(RecorderRunTest, FilesRotateOnTheDayAndOnTheirSizeBetweenWholeLines)
{
  StartBroker();
  const std::string ClockFile = FDir + "/clock";
  // One second before midnight, and the clock stands still until the test writes again. The day
  // therefore changes exactly between the two batches, however long they take.
  WriteTextFile(ClockFile, "2026-12-14 23:59:59\n");
  ::setenv("LORA_RECORDER_CLOCK_FILE", ClockFile.c_str(), 1);
  // The variable is inherited at the start of a process, so both recorders are started while it is
  // set and it is removed directly after them.
  auto Daily = StartRecording({"--rotate", "daily", "-q"});
  // A client identifier of its own is needed: an MQTT broker drops the older connection when a
  // second client comes with the same one. Its files lie in another folder, so they do not count
  // among those of the daily run.
  auto Recorder2 = StartRecording({"--rotate", "2K", "-q", "--client-id", "sized", "--csv", FDir + "/sized/run.csv",
                                   "--jsonl", FDir + "/sized/run.jsonl"},
                                  "sized");
  ::unsetenv("LORA_RECORDER_CLOCK_FILE");

  auto First = StartSimulator({"--count", "10", "--rate", "500", "--seed", "3"}, "first");
  ASSERT_EQ(First->Wait(20000), 0);
  // Header and ten rows. The first batch must be in its file before the clock moves on, or its
  // last rows would go to the next day.
  ASSERT_TRUE(WaitForText([&] { return CsvSoFar(); },
                          [](const std::string& ACsv) { return SplitLines(ACsv).size() == 11; }, 10000))
      << Daily->Output();
  WriteTextFile(ClockFile, "2026-12-15 00:00:00\n");
  auto Second = StartSimulator({"--count", "10", "--rate", "500", "--seed", "4"}, "second");
  ASSERT_EQ(Second->Wait(20000), 0);
  // A new file is named after the clock at the time it is opened. It is polled by this name,
  // because CsvSoFar returns nothing once there are two files.
  const std::string NextCsv = FOutputDir + "/20261215000000.csv";
  ASSERT_TRUE(WaitForText([&] { return ReadTextFile(NextCsv); },
                          [](const std::string& ACsv) { return SplitLines(ACsv).size() == 11; }, 10000))
      << Daily->Output();
  for (TChildProcess* Run : {Daily.get(), Recorder2.get()})
  {
    Run->Signal(SIGTERM);
    ASSERT_EQ(Run->Wait(5000), 0) << Run->Output();
  }

  const std::vector<TSentUplink> FirstSent = SentUplinks(First->Output());
  const std::vector<TSentUplink> SecondSent = SentUplinks(Second->Output());
  // Each file starts with its header (checked by RecordedUplinks) and holds its day.
  EXPECT_EQ(RecordedUplinks(ReadTextFile(FOutputDir + "/20261214235959.csv")), FirstSent);
  // The uplink that finds the new day must itself go to the new file, not end the old one.
  EXPECT_EQ(RecordedUplinks(ReadTextFile(NextCsv)), SecondSent);
  EXPECT_EQ(RecordedMessages(ReadTextFile(FOutputDir + "/20261214235959.jsonl")).size(), FirstSent.size());
  EXPECT_EQ(RecordedMessages(ReadTextFile(FOutputDir + "/20261215000000.jsonl")).size(), SecondSent.size());
  EXPECT_EQ(OutputFiles(".csv").size(), 2u);
  EXPECT_TRUE(Contains(Daily->Output(), "Files: " + FOutputDir + "/20261214235959.csv " + FOutputDir +
                                            "/20261214235959.jsonl " + NextCsv + " " + FOutputDir +
                                            "/20261215000000.jsonl\n"))
      << Daily->Output();

  // By size: several files, none much over 2 KiB, together every uplink in order.
  std::vector<TSentUplink> AllSent = FirstSent;
  // The recorder that rotates by size did not heed the change of day, so it should hold both
  // batches in one sequence.
  AllSent.insert(AllSent.end(), SecondSent.begin(), SecondSent.end());
  // The summary lists the files in the order written.
  std::vector<std::filesystem::path> Sized;
  for (const std::string& Line : SplitLines(Recorder2->Output()))
    if (Line.starts_with("Files: "))
    {
      // The names are separated by spaces, after the seven characters of "Files: ". This splitting
      // relies on the temporary folder's path having none.
      std::istringstream Names(Line.substr(7));
      for (std::string Name; Names >> Name;)
        Sized.push_back(Name);
    }
  // Beside the recordings, the run's summary.
  std::size_t OnDisk = 0;
  bool HasSummary = false;
  for (const auto& Entry : std::filesystem::directory_iterator(FDir + "/sized"))
    if (Entry.path().filename() == "summary.json")
      HasSummary = true;
    else
      ++OnDisk;
  EXPECT_TRUE(HasSummary);
  // The list printed and the files found must agree in number, so no file is written without being
  // listed.
  EXPECT_EQ(Sized.size(), OnDisk) << Recorder2->Output();
  std::vector<TSentUplink> Rows;
  std::size_t Messages = 0;
  for (const std::filesystem::path& Name : Sized)
  {
    SCOPED_TRACE(Name);
    const std::string Text = ReadTextFile(Name);
    // A file ends with the line that took it to 2 KiB.
    const std::size_t LastLine = Text.rfind('\n', Text.size() - 2);
    EXPECT_LT(LastLine == std::string::npos ? 0 : LastLine + 1, 2048u);
    if (Name.extension() == ".csv")
    {
      // Each part begins with its own header, which RecordedUplinks checks and leaves out, so the
      // rows of the parts join into one list.
      const std::vector<TSentUplink> Part = RecordedUplinks(Text);
      Rows.insert(Rows.end(), Part.begin(), Part.end());
    }
    else
      Messages += RecordedMessages(Text).size();
  }
  // Two kinds of file are written, so more than four in total means that at least one kind was
  // rotated more than once.
  EXPECT_GT(Sized.size(), 4u);
  // The first file bears the name given on the command line; files that follow need other names so
  // as not to overwrite it.
  EXPECT_EQ(Sized.front().filename(), "run.csv");
  EXPECT_EQ(Rows, AllSent);
  EXPECT_EQ(Messages, AllSent.size());
}

TEST_F(RecorderRunTest, RecordsThroughAnIPv6Address)
{
  TMosquittoOptions Options;
  Options.IPv6 = true; // listens on ::1 only
  StartBroker(Options);
  const std::string Port = std::to_string(Broker().Port());
  // An IPv6 address contains colons itself, so it needs brackets before a port can be appended.
  // StartBroker wrote the host in its own form, which this replaces.
  WriteTextFile(FSettings, SettingsText("[::1]:" + Port, Broker().Port(), Password));
  auto Recorder = StartRecording({"--count", "1"});
  auto Simulator = StartSimulator({"--count", "1"});
  ASSERT_EQ(Simulator->Wait(StartUpTimeoutMs), 0) << Simulator->Output();
  ASSERT_EQ(Recorder->Wait(StartUpTimeoutMs), 0) << Recorder->Output();
  // The brackets must come back in the message, to keep the address and the port apart for the
  // reader.
  EXPECT_TRUE(Contains(Recorder->Output(), "Connected to [::1]:" + Port + " as demo")) << Recorder->Output();
  EXPECT_TRUE(Contains(Recorder->Output(), "Recorded 1 uplink from 1 device in ")) << Recorder->Output();
}

TEST_F(RecorderRunTest, SeveralBrokersInHostNameAreTriedInTurn)
{
  StartBroker();
  // Made running and then stopped, so its port is known and refuses connections. As the first
  // entry it forces the recorder on to the second.
  TMosquittoBroker Down;
  Down.Stop();
  // The second entry takes the Port key's value.
  WriteTextFile(FSettings, SettingsText(Down.Host() + ":" + std::to_string(Down.Port()) + "," + Broker().Host(),
                                        Broker().Port(), Password));
  // No --reconnect is given: going through the list belongs to the first connection and does not
  // depend on reconnection.
  auto Recorder = StartRecording({"--count", "1"});
  auto Simulator = StartSimulator({"--count", "1"});
  ASSERT_EQ(Simulator->Wait(20000), 0) << Simulator->Output();
  ASSERT_EQ(Recorder->Wait(10000), 0) << Recorder->Output();
  EXPECT_TRUE(Contains(Recorder->Output(),
                       "Connected to " + Broker().Host() + ":" + std::to_string(Broker().Port()) + " as demo"))
      << Recorder->Output();

  // The first address would work, yet the list is refused as a whole because of the empty entry
  // between the commas. A typing error is thus reported at once instead of surfacing when the
  // first broker fails.
  WriteTextFile(FSettings, SettingsText(Broker().Host() + ",,other", Broker().Port(), Password));
  auto Refused = StartRecorder({"--count", "1"}, "refused");
  EXPECT_EQ(Refused->Wait(10000), 3) << Refused->Output(); // the settings status
  EXPECT_TRUE(Contains(Refused->Output(), "empty broker address")) << Refused->Output();
}
