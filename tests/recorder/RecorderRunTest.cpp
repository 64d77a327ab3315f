// The headless recorder, the uplink simulator and a private Mosquitto run
// together as separate processes: what the simulator sends is what the
// recorder writes, a downlink from the recorder reaches the simulator, and
// every failure ends with a clear message and an exit status, keeping what
// was already written.
#include "RecorderTestSupport.h"

#include "MosquittoBroker.h"
#include "TestCA.h"

#include "QVR.LoRa.Grid.h"
#include "QVR.LoRa.Password.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <regex>

namespace
{

const std::string User = "demo";
const std::string Password = "s3cret-pass";
const std::string DevEUI = "00aa11bb22cc3301";

std::string SettingsText(const std::string& AHost, int APort, const std::string& APassword)
{
  return "[Host]\r\nHostName=" + AHost + "\r\nPort=" + std::to_string(APort) +
         "\r\nClientID=recorder-test\r\nUserName=" + User + "\r\nPassword=" + APassword +
         "\r\n[Gateway]\r\ndevEUI=" + DevEUI +
         "\r\n[Subscribe]\r\nTopic=lora/<username>/+/#\r\n[Publish]\r\nTopic=lora/<username>/<devEUI>/tx\r\n"
         "conf=false\r\nref=abcd1234\r\nport=15\r\ndata=1000\r\n";
}

struct TSentUplink
{
  std::string DevEUI;
  std::string Counter;
  bool operator==(const TSentUplink&) const = default;
};

std::ostream& operator<<(std::ostream& AStream, const TSentUplink& AUplink)
{
  return AStream << AUplink.DevEUI << " cnt=" << AUplink.Counter;
}

class RecorderRunTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    FDir = MakeTempDir("qvr-recorder");
    FOutputDir = FDir + "/out";
    FSettings = FDir + "/lora-mqtt-tool.ini";
  }
  void TearDown() override
  {
    std::error_code Ignored;
    std::filesystem::remove_all(FDir, Ignored);
  }

  void StartBroker(TMosquittoOptions AOptions = {})
  {
    AOptions.AllowAnonymous = false;
    AOptions.Users = {{User, Password}};
    FBroker = std::make_unique<TMosquittoBroker>(AOptions);
    WriteTextFile(FSettings, SettingsText(FBroker->Host(), FBroker->Port(), Password));
  }

  std::unique_ptr<TChildProcess> StartRecorder(std::vector<std::string> AArgs, const std::string& AName = "recorder")
  {
    AArgs.insert(AArgs.begin(), {RecorderPath, "--settings", FSettings, "--output-dir", FOutputDir});
    return std::make_unique<TChildProcess>(AArgs, FDir + "/" + AName + ".out");
  }

  // Starts the recorder and waits until its subscription stands.
  std::unique_ptr<TChildProcess> StartRecording(std::vector<std::string> AArgs, const std::string& AName = "recorder")
  {
    auto Recorder = StartRecorder(std::move(AArgs), AName);
    EXPECT_TRUE(WaitForText([&] { return Recorder->Output(); },
                            [](const std::string& AText) { return Contains(AText, "subscribed lora/demo/+/#"); },
                            10000))
        << Recorder->Output() << Broker().Output();
    return Recorder;
  }

  std::unique_ptr<TChildProcess> StartSimulator(std::vector<std::string> AArgs, const std::string& AName = "sim")
  {
    AArgs.insert(AArgs.begin(), {UplinkSimPath, "--host", Broker().Host(), "--port", std::to_string(Broker().Port()),
                                 "--user", User, "--password", Password});
    return std::make_unique<TChildProcess>(AArgs, FDir + "/" + AName + ".out");
  }

  TMosquittoBroker& Broker() { return *FBroker; }

  std::vector<std::string> OutputFiles(const std::string& AExtension) const
  {
    std::vector<std::string> Found;
    std::error_code Error;
    for (const auto& Entry : std::filesystem::directory_iterator(FOutputDir, Error))
      if (Entry.path().extension() == AExtension)
        Found.push_back(Entry.path().string());
    return Found;
  }

  // The one CSV or JSON Lines file of a run.
  std::string OutputFile(const std::string& AExtension) const
  {
    const std::vector<std::string> Found = OutputFiles(AExtension);
    EXPECT_EQ(Found.size(), 1u) << "files " << AExtension << " in " << FOutputDir;
    return Found.empty() ? std::string() : Found.front();
  }

  // The CSV written so far, for polling; empty before the recorder made it.
  std::string CsvSoFar() const
  {
    const std::vector<std::string> Found = OutputFiles(".csv");
    return Found.size() == 1 ? ReadTextFile(Found.front()) : std::string();
  }

  static std::vector<TSentUplink> SentUplinks(const std::string& ASimulatorOutput)
  {
    std::vector<TSentUplink> Result;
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
    EXPECT_TRUE(ACsv.empty() || ACsv.ends_with("\r\n")) << "the last line is whole";
    const std::vector<std::string> Lines = SplitLines(ACsv);
    EXPECT_FALSE(Lines.empty());
    for (std::size_t I = 0; I < Lines.size(); ++I)
    {
      const std::vector<std::string> Fields = SplitFields(Lines[I]);
      EXPECT_EQ(Fields.size(), 16u) << "line " << I + 1 << ": " << Lines[I];
      if (I == 0)
        EXPECT_EQ(Fields[0], "date(JST)");
      else if (Fields.size() == 16)
        Result.push_back({Fields[9], Fields[6]});
    }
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
  std::string FOutputDir;
  std::string FSettings;
  std::unique_ptr<TMosquittoBroker> FBroker;
};

} // namespace

TEST_F(RecorderRunTest, RecordsExactlyTheUplinksTheSimulatorSent)
{
  StartBroker();
  const int Count = 40;
  auto Recorder = StartRecording({"--count", std::to_string(Count)});

  // Losses, duplicates, a counter reset and wrapping counters, all from the seed.
  auto Simulator =
      StartSimulator({"--count", std::to_string(Count), "--rate", "200", "--seed", "7", "--devices", "3", "--gateways",
                      "3", "--loss", "15", "--dup", "15", "--reset-at", "9", "--cnt-start", "65530", "--verbose"});
  ASSERT_EQ(Simulator->Wait(20000), 0) << Simulator->Output();
  ASSERT_EQ(Recorder->Wait(10000), 0) << Recorder->Output();

  const std::string SimulatorOutput = Simulator->Output();
  const std::vector<TSentUplink> Sent = SentUplinks(SimulatorOutput);
  ASSERT_EQ(Sent.size(), static_cast<std::size_t>(Count)) << SimulatorOutput;
  // The scenario holds what it claims to.
  EXPECT_TRUE(Contains(SimulatorOutput, "\nLOST ")) << SimulatorOutput;
  EXPECT_TRUE(Contains(SimulatorOutput, " dup\n")) << SimulatorOutput;
  EXPECT_TRUE(Contains(SimulatorOutput, " reset\n")) << SimulatorOutput;
  EXPECT_TRUE(Contains(SimulatorOutput, "cnt=65535 ") && Contains(SimulatorOutput, "cnt=0 ")) << SimulatorOutput;

  // One publisher, one subscriber, one broker: the order holds as well.
  EXPECT_EQ(RecordedUplinks(ReadTextFile(OutputFile(".csv"))), Sent);

  std::vector<std::string> Payloads;
  for (const std::string& Line : SplitLines(SimulatorOutput))
    if (Line.starts_with("PAYLOAD "))
      Payloads.push_back(Line.substr(8));
  const std::vector<nlohmann::json> Messages = RecordedMessages(ReadTextFile(OutputFile(".jsonl")));
  ASSERT_EQ(Messages.size(), Payloads.size());
  const std::regex IsoTime(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  for (std::size_t I = 0; I < Messages.size(); ++I)
  {
    SCOPED_TRACE(I);
    EXPECT_EQ(Messages[I].at("topic"), "lora/demo/" + Sent[I].DevEUI + "/rx");
    EXPECT_EQ(Messages[I].at("payload"), Payloads[I]);
    EXPECT_TRUE(std::regex_match(Messages[I].at("time").get<std::string>(), IsoTime)) << Messages[I].at("time");
  }

  const std::string RecorderOutput = Recorder->Output();
  EXPECT_TRUE(Contains(RecorderOutput, "Recorded 40 uplinks from 3 devices in ")) << RecorderOutput;
  EXPECT_FALSE(Contains(RecorderOutput, Password));
}

TEST_F(RecorderRunTest, ADownlinkFromTheRecorderReachesTheSimulator)
{
  StartBroker();
  auto Simulator = StartSimulator({"--rate", "5", "--duration", "60"});
  ASSERT_TRUE(WaitForText([&] { return Simulator->Output(); },
                          [](const std::string& AText) { return Contains(AText, "uplink-sim: connected"); }, 10000))
      << Simulator->Output();

  const std::string PublisherOutput = FDir + "/publish.out";
  ASSERT_EQ(RunProcess({RecorderPath, "--settings", FSettings, "--publish-downlink"}, PublisherOutput, 20000), 0)
      << ReadTextFile(PublisherOutput);
  const std::string Document = R"({"conf":false,"ref":"abcd1234","port":15,"data":"1000"})";
  EXPECT_TRUE(Contains(ReadTextFile(PublisherOutput), "published lora/demo/" + DevEUI + "/tx " + Document));

  const std::string Expected = "DOWNLINK lora/demo/" + DevEUI + "/tx " + Document + "\n";
  EXPECT_TRUE(WaitForText([&] { return Simulator->Output(); },
                          [&](const std::string& AText) { return Contains(AText, Expected); }, 10000))
      << Simulator->Output();

  Simulator->Signal(SIGTERM);
  EXPECT_EQ(Simulator->Wait(5000), 0) << Simulator->Output();
  EXPECT_TRUE(Contains(Simulator->Output(), "SUMMARY sent=")) << Simulator->Output();
  EXPECT_TRUE(Contains(Simulator->Output(), " downlinks=1 ")) << Simulator->Output();
}

TEST_F(RecorderRunTest, ASignalStopsTheRecordingBetweenWholeLines)
{
  StartBroker();
  auto Recorder = StartRecording({});
  auto Simulator = StartSimulator({"--rate", "500", "--duration", "60", "--devices", "5"});
  const auto RowsSoFar = [&] { return CsvSoFar(); };
  ASSERT_TRUE(WaitForText(
      RowsSoFar, [](const std::string& ACsv) { return SplitLines(ACsv).size() > 100; }, 15000))
      << Recorder->Output() << Simulator->Output();

  for (int Signal : {SIGINT, SIGTERM})
  {
    SCOPED_TRACE(Signal);
    if (Signal == SIGTERM)
    {
      std::filesystem::remove_all(FOutputDir);
      Recorder = StartRecording({}, "second recorder");
      ASSERT_TRUE(WaitForText(
          RowsSoFar, [](const std::string& ACsv) { return SplitLines(ACsv).size() > 100; }, 15000));
    }
    Recorder->Signal(Signal);
    ASSERT_EQ(Recorder->Wait(5000), 0) << Recorder->Output();
    const std::vector<TSentUplink> Rows = RecordedUplinks(ReadTextFile(OutputFile(".csv")));
    const std::vector<nlohmann::json> Messages = RecordedMessages(ReadTextFile(OutputFile(".jsonl")));
    EXPECT_EQ(Messages.size(), Rows.size());
    EXPECT_TRUE(Contains(Recorder->Output(), "Recorded " + std::to_string(Rows.size()) + " uplinks from 5 devices"))
        << Recorder->Output();
  }
}

TEST_F(RecorderRunTest, ALostConnectionEndsTheRunAndKeepsWhatWasWritten)
{
  StartBroker();
  auto Recorder = StartRecording({});
  auto Simulator = StartSimulator({"--count", "5", "--rate", "50"});
  ASSERT_EQ(Simulator->Wait(20000), 0) << Simulator->Output();
  ASSERT_TRUE(WaitForText([&] { return CsvSoFar(); },
                          [](const std::string& ACsv) { return SplitLines(ACsv).size() == 6; }, 10000));

  Broker().Kill();
  EXPECT_EQ(Recorder->Wait(10000), 1) << Recorder->Output();
  EXPECT_TRUE(Contains(Recorder->Output(),
                       "lora-recorder: connection to 127.0.0.1:" + std::to_string(Broker().Port()) + " lost"))
      << Recorder->Output();
  EXPECT_EQ(RecordedUplinks(ReadTextFile(OutputFile(".csv"))), SentUplinks(Simulator->Output()));
  EXPECT_EQ(RecordedMessages(ReadTextFile(OutputFile(".jsonl"))).size(), 5u);
  EXPECT_TRUE(Contains(Recorder->Output(), "Recorded 5 uplinks from 3 devices")) << Recorder->Output();
}

TEST_F(RecorderRunTest, WithReconnectTheRecordingOutlivesABrokerRestart)
{
  StartBroker();
  auto Recorder = StartRecording({"--reconnect", "1"});
  const auto Output = [&] { return Recorder->Output(); };
  auto Before = StartSimulator({"--count", "3", "--rate", "50"}, "sim before");
  ASSERT_EQ(Before->Wait(20000), 0) << Before->Output();
  ASSERT_TRUE(WaitForText([&] { return CsvSoFar(); },
                          [](const std::string& ACsv) { return SplitLines(ACsv).size() == 4; }, 10000));

  // Killed, the broker forgets our subscription: it must be made again.
  Broker().Kill();
  const std::string Where = "127.0.0.1:" + std::to_string(Broker().Port());
  ASSERT_TRUE(WaitForText(
      Output,
      [&](const std::string& AText)
      { return Contains(AText, "lora-recorder: connection to " + Where + " lost; reconnecting every 1 s"); },
      10000))
      << Recorder->Output();
  Broker().Start();
  ASSERT_TRUE(WaitForText(
      Output,
      [&](const std::string& AText)
      {
        const std::size_t Reconnected = AText.find("Reconnected to " + Where);
        return Reconnected != std::string::npos &&
               AText.find("subscribed lora/demo/+/#", Reconnected) != std::string::npos;
      },
      15000))
      << Recorder->Output() << Broker().Output();

  auto After = StartSimulator({"--count", "2", "--rate", "50", "--seed", "2"}, "sim after");
  ASSERT_EQ(After->Wait(20000), 0) << After->Output();
  ASSERT_TRUE(WaitForText([&] { return CsvSoFar(); },
                          [](const std::string& ACsv) { return SplitLines(ACsv).size() == 6; }, 10000))
      << Recorder->Output();
  Recorder->Signal(SIGTERM);
  EXPECT_EQ(Recorder->Wait(5000), 0) << Recorder->Output();

  std::vector<TSentUplink> Sent = SentUplinks(Before->Output());
  const std::vector<TSentUplink> SentAfter = SentUplinks(After->Output());
  Sent.insert(Sent.end(), SentAfter.begin(), SentAfter.end());
  EXPECT_EQ(RecordedUplinks(ReadTextFile(OutputFile(".csv"))), Sent);
  EXPECT_EQ(RecordedMessages(ReadTextFile(OutputFile(".jsonl"))).size(), 5u);
}

TEST_F(RecorderRunTest, FailuresEndWithAClearMessageAndTheirOwnStatus)
{
  StartBroker();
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
    int Status;
    std::string Message;
  };
  const std::string Good = SettingsText(Broker().Host(), Broker().Port(), Password);
  WriteTextFile(FDir + "/a-file", "not a folder");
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
    std::filesystem::remove(FSettings);
    if (!Case.Settings.empty())
      WriteTextFile(FSettings, Case.Settings);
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
  Broker().Stop();
  auto Recorder = StartRecorder({"--reconnect", "1", "--count", "1"});
  ASSERT_TRUE(WaitForText(
      [&] { return Recorder->Output(); },
      [](const std::string& AText) { return Contains(AText, "lora-recorder: trying again in 1 s"); }, 15000))
      << Recorder->Output();
  Broker().Start();
  ASSERT_TRUE(WaitForText([&] { return Recorder->Output(); },
                          [](const std::string& AText) { return Contains(AText, "subscribed lora/demo/+/#"); }, 15000))
      << Recorder->Output();
  auto Simulator = StartSimulator({"--count", "1"});
  ASSERT_EQ(Simulator->Wait(20000), 0) << Simulator->Output();
  ASSERT_EQ(Recorder->Wait(10000), 0) << Recorder->Output();
  EXPECT_TRUE(Contains(Recorder->Output(), "Recorded 1 uplink from 1 device in ")) << Recorder->Output();
  EXPECT_TRUE(Contains(Recorder->Output(), " s (1 message)\n")) << Recorder->Output();
}

TEST_F(RecorderRunTest, WithoutSettingsOptionTheWindowsFileIsRead)
{
  StartBroker();
  // A recorder installed on its own; the window's settings file goes beside it.
  const std::string Bin = FDir + "/bin";
  std::filesystem::create_directories(Bin);
  std::filesystem::copy_file(RecorderPath, Bin + "/lora-recorder");
  const std::vector<std::string> Command = {Bin + "/lora-recorder", "--publish-downlink"};

  const std::string Missing = FDir + "/missing.out";
  EXPECT_EQ(RunProcess(Command, Missing, 20000), 3) << ReadTextFile(Missing);
  EXPECT_TRUE(Contains(ReadTextFile(Missing), "\"" + Bin + "/lora-mqtt-tool.ini\": No such file or directory"))
      << ReadTextFile(Missing);
  EXPECT_TRUE(Contains(ReadTextFile(Missing), "run the window (lora-mqtt-tool) once")) << ReadTextFile(Missing);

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
    const char* const OldConfig = std::getenv("XDG_CONFIG_HOME");
    const std::string KeptConfig = OldConfig ? OldConfig : "";
    ::setenv("XDG_CONFIG_HOME", AConfig.c_str(), 1);
    std::vector<std::string> Command = {RecorderPath, "--settings", FSettings, "--save-settings"};
    Command.insert(Command.end(), AArgs.begin(), AArgs.end());
    const int Status = RunProcess(Command, FDir + "/save.out", 20000);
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
  EXPECT_TRUE(Contains(Text, "Port=1884\n")) << Text;
  EXPECT_TRUE(Contains(Text, "Password=v1:")) << Text;
  EXPECT_FALSE(Contains(Text, "other-pass")) << Text;
  EXPECT_TRUE(Contains(Text, "devEUI=" + DevEUI)) << Text;
  EXPECT_EQ(std::filesystem::status(FSettings).permissions() &
                (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
            std::filesystem::perms::none);

  // The key's folder cannot be made: the rest is saved, the password stays as stored.
  const std::string Stored =
      Text.substr(Text.find("Password=v1:"), Text.find('\n', Text.find("Password=v1:")) - Text.find("Password=v1:"));
  WriteTextFile(FDir + "/not-a-folder", "");
  EXPECT_EQ(SaveWith(FDir + "/not-a-folder", {"--port", "1885", "--password", "third-pass"}), 3);
  const std::string Output = ReadTextFile(FDir + "/save.out");
  EXPECT_TRUE(Contains(Output, "lora-recorder: The password was not saved: ")) << Output;
  Text = ReadTextFile(FSettings);
  EXPECT_TRUE(Contains(Text, "Port=1885\n")) << Text;
  EXPECT_TRUE(Contains(Text, Stored + "\n")) << Text;
  EXPECT_FALSE(Contains(Text + Output, "third-pass"));
}

TEST_F(RecorderRunTest, RecordsThroughTLSAndRefusesAnUntrustedBroker)
{
  const TTestCA& CA = TTestCA::Shared();
  TMosquittoOptions Options;
  Options.CAFile = CA.CAFile();
  Options.CertFile = CA.Server().CertFile;
  Options.KeyFile = CA.Server().KeyFile;
  StartBroker(Options);

  auto Untrusted = StartRecorder({"--cafile", CA.UntrustedCAFile()}, "untrusted");
  EXPECT_EQ(Untrusted->Wait(20000), 1) << Untrusted->Output();
  EXPECT_TRUE(Contains(Untrusted->Output(), "lora-recorder: cannot connect to 127.0.0.1:")) << Untrusted->Output();
  EXPECT_TRUE(Contains(Untrusted->Output(), "certificate")) << Untrusted->Output();

  auto Recorder = StartRecording({"--cafile", CA.CAFile(), "--count", "3"});
  auto Simulator = StartSimulator({"--cafile", CA.CAFile(), "--count", "3", "--rate", "20"});
  ASSERT_EQ(Simulator->Wait(20000), 0) << Simulator->Output();
  ASSERT_EQ(Recorder->Wait(10000), 0) << Recorder->Output();
  EXPECT_EQ(RecordedUplinks(ReadTextFile(OutputFile(".csv"))), SentUplinks(Simulator->Output()));
}
