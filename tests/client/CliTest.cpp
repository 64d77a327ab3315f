// The command-line client, run as a program against a real Mosquitto (and
// the scripted broker where it must misbehave).
#include "ClientTestSupport.h"
#include "FakeBroker.h"
#include "MosquittoBroker.h"
#include "TestPorts.h"
#include "TestProcess.h"
#include "TestWait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace
{

using namespace std::chrono_literals;

class QvrMqttCli : public ::testing::Test
{
protected:
  QvrMqttCli() : FDir(MakeTempDir("qvr-cli-")) {}
  ~QvrMqttCli() override
  {
    for (pid_t Pid : FStarted)
      if (!WaitForProcess(Pid, 0))
      {
        ::kill(Pid, SIGKILL);
        WaitForProcess(Pid, 5000);
      }
    std::filesystem::remove_all(FDir);
  }

  std::vector<std::string> Command(const std::vector<std::string>& AArgs) const
  {
    std::vector<std::string> Result = {QVR_CLI_PATH};
    Result.insert(Result.end(), AArgs.begin(), AArgs.end());
    return Result;
  }

  // Runs to the end; the exit code (-1 when it did not exit), and the output in AOutput.
  int Run(const std::vector<std::string>& AArgs, std::string& AOutput)
  {
    const std::string File = FDir + "/run" + std::to_string(++FRuns) + ".txt";
    const int Status = RunProcess(Command(AArgs), File, CHangTimeoutMs);
    AOutput = std::filesystem::exists(File) ? ReadTextFile(File) : std::string();
    return Status;
  }

  pid_t Start(const std::vector<std::string>& AArgs, const std::string& AOutputFile)
  {
    const pid_t Pid = SpawnProcess(Command(AArgs), AOutputFile);
    FStarted.push_back(Pid);
    return Pid;
  }

  // Waits until the broker has handled a SUBSCRIBE from AClientId.
  static bool Subscribed(const TMosquittoBroker& ABroker, const std::string& AClientId)
  {
    return WaitUntil([&]
                     { return ABroker.Output().find("Received SUBSCRIBE from " + AClientId) != std::string::npos; });
  }

  static int ExitCode(int AStatus) { return WIFEXITED(AStatus) ? WEXITSTATUS(AStatus) : -1; }

  std::string FDir;
  std::vector<pid_t> FStarted;
  int FRuns = 0;
};

TEST_F(QvrMqttCli, PublishedMessagesArriveAtASubscriber)
{
  TMosquittoBroker Broker;
  const std::string Port = std::to_string(Broker.Port());
  const std::string SubOutput = FDir + "/sub.txt";
  const pid_t Sub =
      Start({"sub", "-h", Broker.Host(), "-p", Port, "-i", "cli-sub", "-t", "cli/#", "-q", "1", "-C", "4"}, SubOutput);
  ASSERT_TRUE(Subscribed(Broker, "cli-sub")) << Broker.Output();

  for (const char* QoS : {"0", "2"})
  {
    SCOPED_TRACE(std::string("QoS ") + QoS);
    std::string Output;
    EXPECT_EQ(Run({"pub", "-h", Broker.Host(), "-p", Port, "-t", "cli/x", "-q", QoS, "-m", "hello world", "-m",
                   std::string("second ") + QoS},
                  Output),
              0)
        << Output;
  }
  int Status = -1;
  ASSERT_TRUE(WaitForProcess(Sub, CHangTimeoutMs, &Status)) << ReadTextFile(SubOutput);
  EXPECT_EQ(ExitCode(Status), 0);
  EXPECT_EQ(ReadTextFile(SubOutput), "cli/x hello world\ncli/x second 0\ncli/x hello world\ncli/x second 2\n");
}

TEST_F(QvrMqttCli, RefusedOrFailedConnectionsEndWithAnError)
{
  TMosquittoOptions Options;
  Options.AllowAnonymous = false;
  Options.Users = {{"alice", "wonderland"}};
  TMosquittoBroker Broker(Options);
  const std::string Port = std::to_string(Broker.Port());

  struct TCase
  {
    const char* Name;
    std::vector<std::string> Args;
    std::string Message;
    std::string Hint = {};
  };
  const TRefusingPort Refusing;
  const std::string Closed = std::to_string(Refusing.Port());
  // The recorder's words for the same failures.
  const TCase Cases[] = {
      {"wrong password",
       {"pub", "-h", Broker.Host(), "-p", Port, "-u", "alice", "-P", "nope", "-t", "a", "-m", "x"},
       "qvrmqtt-cli: 127.0.0.1:" + Port + ": connection refused: not authorised (wrong user name or password?)\n"},
      {"nobody listening",
       {"sub", "-h", "127.0.0.1", "-p", Closed, "-t", "a"},
       "qvrmqtt-cli: cannot connect to 127.0.0.1:" + Closed + ": Could not connect to 127.0.0.1 port " + Closed},
      {"TLS on a plain port",
       {"sub", "-h", "127.0.0.1", "-p", Port, "--tls", "-t", "a"},
       "qvrmqtt-cli: cannot connect to 127.0.0.1:" + Port + ": TLS handshake failed",
       "(the port may not speak TLS)"},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    std::string Output;
    EXPECT_EQ(Run(Case.Args, Output), 1) << Output;
    EXPECT_NE(Output.find(Case.Message), std::string::npos) << Output;
    EXPECT_NE(Output.find(Case.Hint), std::string::npos) << Output;
  }
}

// A node that takes the connection and never answers (paused) comes first
// in the list: the client gives up on it after its CONNACK time-out and goes
// on to the live one, instead of waiting on it for good.
TEST_F(QvrMqttCli, APausedNodeIsPassedForTheNextAddress)
{
  TMosquittoBroker Broker;
  TFakeBroker Paused; // never accepts: the kernel does, and keeps the CONNECT
  const std::string Hosts =
      "127.0.0.1:" + std::to_string(Paused.Port()) + "," + Broker.Host() + ":" + std::to_string(Broker.Port());
  const std::string SubOutput = FDir + "/sub.txt";
  const pid_t Sub = Start({"sub", "-h", Hosts, "-i", "cli-walk", "-t", "cli/#", "-C", "1"}, SubOutput);
  ASSERT_TRUE(WaitUntil([&] { return Broker.Output().find("Received SUBSCRIBE from cli-walk") != std::string::npos; }))
      << ReadTextFile(SubOutput) << Broker.Output();
  std::string Output;
  ASSERT_EQ(Run({"pub", "-h", Broker.Host(), "-p", std::to_string(Broker.Port()), "-t", "cli/x", "-m", "here"}, Output),
            0)
      << Output;
  int Status = -1;
  ASSERT_TRUE(WaitForProcess(Sub, CHangTimeoutMs, &Status)) << ReadTextFile(SubOutput);
  EXPECT_EQ(ExitCode(Status), 0);
  EXPECT_EQ(ReadTextFile(SubOutput), "cli/x here\n");
}

TEST_F(QvrMqttCli, ConnectsToAnIPv6Address)
{
  TMosquittoOptions Options;
  Options.IPv6 = true; // listens on ::1 only
  TMosquittoBroker Broker(Options);
  const std::string Host = "[::1]:" + std::to_string(Broker.Port());
  const std::string SubOutput = FDir + "/sub.txt";
  const pid_t Sub = Start({"sub", "-h", Host, "-i", "cli-v6", "-t", "cli/#", "-C", "1"}, SubOutput);
  ASSERT_TRUE(Subscribed(Broker, "cli-v6")) << ReadTextFile(SubOutput) << Broker.Output();
  std::string Output;
  ASSERT_EQ(Run({"pub", "-h", Host, "-t", "cli/x", "-m", "over six"}, Output), 0) << Output;
  int Status = -1;
  ASSERT_TRUE(WaitForProcess(Sub, CHangTimeoutMs, &Status)) << ReadTextFile(SubOutput);
  EXPECT_EQ(ExitCode(Status), 0);
  EXPECT_EQ(ReadTextFile(SubOutput), "cli/x over six\n");
}

// A broker that refuses a subscription by closing the connection (as some
// do): twice in a row is a refusal, named; the permitted filter is then
// subscribed alone and receives, and the refused one is not sent again.
TEST_F(QvrMqttCli, ASubscriptionRefusedByClosingIsNamedAndThePermittedFilterGoesThrough)
{
  TFakeBroker Broker;
  const std::string Output = FDir + "/sub.txt";
  const pid_t Sub = Start({"sub", "-h", Broker.Host(), "-p", std::to_string(Broker.Port()), "-t", "allowed/#", "-t",
                           "denied/#", "--reconnect", "1", "-C", "1"},
                          Output);
  const std::string Refused = "the broker refused the subscription to denied/#";
  int DeniedRequests = 0;
  int DeniedAfterRefusal = 0;
  bool Published = false;
  for (int Link = 0; Link < 10 && !Published; ++Link)
  {
    SCOPED_TRACE("link " + std::to_string(Link + 1));
    ASSERT_TRUE(Broker.Accept()) << ReadTextFile(Output);
    Broker.ExpectPacket(mtCONNECT);
    Broker.SendConnAck(0, Link > 0);
    bool AllowedHere = false;
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(CHangTimeoutMs);
    while (!Published && std::chrono::steady_clock::now() < Deadline)
    {
      const std::optional<TFakePacket> Packet = Broker.ReadPacket(100);
      if (!Packet)
      {
        // Told, and the permitted filter subscribed on this link: a message for it.
        if (AllowedHere && ReadTextFile(Output).find(Refused) != std::string::npos)
        {
          Broker.SendPublish("allowed/x", {'o', 'k'});
          Published = true;
        }
        continue;
      }
      if (Packet->Type() == mtPINGREQ)
        Broker.SendPingResp();
      if (Packet->Type() != mtSUBSCRIBE)
        continue;
      const std::string Body(Packet->Body.begin(), Packet->Body.end());
      if (Body.find("denied/#") != std::string::npos)
      {
        ++DeniedRequests;
        if (ReadTextFile(Output).find(Refused) != std::string::npos)
          ++DeniedAfterRefusal;
        Broker.Drop();
        break;
      }
      Broker.SendSubAck(Packet->PacketId(), {0x00});
      AllowedHere = true;
    }
  }
  ASSERT_TRUE(Published) << ReadTextFile(Output);
  int Status = -1;
  ASSERT_TRUE(WaitForProcess(Sub, CHangTimeoutMs, &Status)) << ReadTextFile(Output);
  EXPECT_EQ(ExitCode(Status), 0) << ReadTextFile(Output);
  const std::string Text = ReadTextFile(Output);
  EXPECT_NE(Text.find("allowed/x ok\n"), std::string::npos) << Text;
  EXPECT_NE(Text.find(Refused), std::string::npos) << Text;
  // Both filters together twice, then the refused one alone twice.
  EXPECT_EQ(DeniedRequests, 4) << Text;
  EXPECT_EQ(DeniedAfterRefusal, 0) << Text;
  // Each loss and return is told, naming the address.
  const std::string Where = "127.0.0.1:" + std::to_string(Broker.Port());
  EXPECT_NE(Text.find("qvrmqtt-cli: connection to " + Where + " lost; reconnecting every 1 s\n"), std::string::npos)
      << Text;
  EXPECT_NE(Text.find("qvrmqtt-cli: reconnected to " + Where + "\n"), std::string::npos) << Text;
}

TEST_F(QvrMqttCli, UsageErrorsAndHelp)
{
  std::string Output;
  EXPECT_EQ(Run({"--help"}, Output), 0);
  EXPECT_NE(Output.find("Usage: qvrmqtt-cli sub|pub"), std::string::npos) << Output;

  struct TCase
  {
    std::vector<std::string> Args;
    const char* Message;
  };
  // Port 1 of the loopback: nothing to reach, should the check come too late.
  const TCase Cases[] = {
      {{"pub", "-t", "a"}, "pub needs a message"},
      {{"sub"}, "at least one topic"},
      {{"sub", "-t", "a", "-q", "3"}, "invalid QoS"},
      {{"talk", "-t", "a"}, "unknown mode"},
      {{"sub", "-t", "a", "--bogus"}, "unknown option"},
      {{"sub", "-h", "127.0.0.1", "-p", "1", "-t", "a/#/b"}, "\"a/#/b\" is not a valid topic filter"},
      {{"sub", "-h", "127.0.0.1", "-p", "1", "-t", "a", "-t", "b+"}, "\"b+\" is not a valid topic filter"},
      {{"pub", "-h", "127.0.0.1", "-p", "1", "-t", "a/+", "-m", "x"}, "\"a/+\" is not a valid topic name"},
      {{"pub", "-h", "127.0.0.1", "-p", "1", "-t", "", "-m", "x"}, "\"\" is not a valid topic name"},
      // A random identifier would leave a session nobody can resume.
      {{"sub", "-h", "127.0.0.1", "-p", "1", "-c", "-t", "a"}, "give one with -i"},
  };
  for (const TCase& Case : Cases)
  {
    std::string Line;
    for (const std::string& Arg : Case.Args)
      Line += " " + Arg;
    SCOPED_TRACE(Line);
    EXPECT_EQ(Run(Case.Args, Output), 2) << Output;
    EXPECT_NE(Output.find(Case.Message), std::string::npos) << Output;
    EXPECT_NE(Output.find("Try 'qvrmqtt-cli --help'"), std::string::npos) << Output;
    // A user is told what is wrong, not where in our sources it was found.
    EXPECT_EQ(Output.find(".cpp"), std::string::npos) << Output;
  }
}

TEST_F(QvrMqttCli, CountsAMessageTheBrokerSendsAgainOnce)
{
  TFakeBroker Broker;
  const std::string Output = FDir + "/sub.txt";
  const pid_t Sub = Start({"sub", "-h", Broker.Host(), "-p", std::to_string(Broker.Port()), "-i", "cli-dup", "-t",
                           "t/#", "-q", "1", "-C", "3"},
                          Output);
  ASSERT_TRUE(Broker.Accept()) << ReadTextFile(Output);
  Broker.ExpectPacket(mtCONNECT);
  Broker.SendConnAck();
  const TFakePacket Subscribe = Broker.ExpectPacket(mtSUBSCRIBE);
  Broker.SendSubAck(Subscribe.PacketId(), {0x01});

  const auto Text = [](const std::string& AText) { return TQVRMQTTBytes(AText.begin(), AText.end()); };
  // Our PUBACK for "a" was lost, so the broker sends it again; "c" comes
  // flagged too, but its first copy never arrived: it is new to us. "b"
  // has an identifier used before, for another message.
  Broker.SendPublish("t/1", Text("a"), 1, 7);
  Broker.ExpectPacket(mtPUBACK);
  Broker.SendPublish("t/1", Text("a"), 1, 7, false, true);
  Broker.ExpectPacket(mtPUBACK);
  Broker.SendPublish("t/2", Text("c"), 1, 9, false, true);
  Broker.ExpectPacket(mtPUBACK);
  Broker.SendPublish("t/1", Text("b"), 1, 7);
  Broker.ExpectPacket(mtPUBACK);

  int Status = -1;
  ASSERT_TRUE(WaitForProcess(Sub, CHangTimeoutMs, &Status)) << ReadTextFile(Output);
  EXPECT_EQ(ExitCode(Status), 0);
  EXPECT_EQ(ReadTextFile(Output), "t/1 a\nt/2 c\nt/1 b\n");
}

TEST_F(QvrMqttCli, SaysSoWhenTheWaitForMessagesTimesOut)
{
  TMosquittoBroker Broker;
  std::string Output;
  EXPECT_EQ(
      Run({"sub", "-h", Broker.Host(), "-p", std::to_string(Broker.Port()), "-t", "quiet/#", "-C", "2", "-W", "1"},
          Output),
      3);
  EXPECT_EQ(Output, "qvrmqtt-cli: timed out after 1 s with 0 of 2 messages received\n");
}

TEST_F(QvrMqttCli, StopsCleanlyOnInterrupt)
{
  TMosquittoBroker Broker;
  for (int Signal : {SIGINT, SIGTERM})
  {
    SCOPED_TRACE(Signal == SIGINT ? "SIGINT" : "SIGTERM");
    const std::string Id = "cli-waiting-" + std::to_string(Signal);
    const std::string Output = FDir + "/" + Id + ".txt";
    const pid_t Sub =
        Start({"sub", "-h", Broker.Host(), "-p", std::to_string(Broker.Port()), "-i", Id, "-t", "never/#"}, Output);
    ASSERT_TRUE(Subscribed(Broker, Id)) << Broker.Output();
    const auto Start = std::chrono::steady_clock::now();
    ::kill(Sub, Signal);
    int Status = -1;
    // It polls for the signal every 100 ms; the bound leaves room for a loaded machine.
    ASSERT_TRUE(WaitForProcess(Sub, 5000, &Status)) << "still running 5 s after the signal";
    EXPECT_LT(std::chrono::steady_clock::now() - Start, 5s);
    EXPECT_EQ(ExitCode(Status), 0) << ReadTextFile(Output);
    // It said goodbye: the broker saw a DISCONNECT, not a lost connection.
    EXPECT_TRUE(WaitUntil([&] { return Broker.Output().find("Client " + Id + " disconnected.") != std::string::npos; }))
        << Broker.Output();
  }
}

// How each message ended reaches the user: a message given up is named and
// fails the run; a QoS 2 message that the broker ends with PUBACK is done.
TEST_F(QvrMqttCli, PubReportsHowItsMessagesEnded)
{
  struct TCase
  {
    const char* Name;
    const char* QoS;
    bool AnswerSecond;
    int Exit;
    const char* Message;
  };
  const TCase Cases[] = {
      {"second never acknowledged", "1", false, 1, "Message 2 of 2 (\"second\" to cli/end) was given up"},
      {"QoS 2 answered with PUBACK", "2", true, 0, "acknowledged QoS 2 messages with PUBACK"},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    TFakeBroker Broker;
    const std::string Output = FDir + "/end-" + Case.QoS + ".txt";
    const pid_t Pub = Start({"pub", "-h", Broker.Host(), "-p", std::to_string(Broker.Port()), "-t", "cli/end", "-q",
                             Case.QoS, "-m", "first", "-m", "second", "--resend-ms", "100"},
                            Output);
    ASSERT_TRUE(Broker.Accept());
    Broker.ExpectPacket(mtCONNECT);
    Broker.SendConnAck(0);
    int Status = -1;
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(CHangTimeoutMs);
    bool Ended = false;
    while (!(Ended = WaitForProcess(Pub, 0, &Status)) && std::chrono::steady_clock::now() < Deadline)
    {
      const std::optional<TFakePacket> Packet = Broker.ReadPacket(50);
      if (!Packet || Packet->Type() != mtPUBLISH)
        continue;
      // Topic, identifier, payload.
      const std::size_t TopicLength = (Packet->Body.at(0) << 8) | Packet->Body.at(1);
      const std::string Payload(Packet->Body.begin() + 4 + static_cast<std::ptrdiff_t>(TopicLength),
                                Packet->Body.end());
      const std::uint16_t Id =
          static_cast<std::uint16_t>((Packet->Body.at(2 + TopicLength) << 8) | Packet->Body.at(3 + TopicLength));
      if (Payload == "first" || Case.AnswerSecond)
        Broker.SendPubAck(Id);
    }
    ASSERT_TRUE(Ended) << ReadTextFile(Output);
    EXPECT_EQ(ExitCode(Status), Case.Exit) << ReadTextFile(Output);
    const std::string Text = ReadTextFile(Output);
    EXPECT_NE(Text.find(Case.Message), std::string::npos) << Text;
    EXPECT_EQ(Text.find("Message 1 of 2"), std::string::npos) << Text;
  }
}

} // namespace
