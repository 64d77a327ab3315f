// The command-line client, run as a program against a real Mosquitto (and
// the scripted broker where it must misbehave).
#include "ClientTestSupport.h"
#include "FakeBroker.h"
#include "MosquittoBroker.h"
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
    const int Status = RunProcess(Command(AArgs), File, 20000);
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
    return WaitUntil([&] { return ABroker.Output().find("Received SUBSCRIBE from " + AClientId) != std::string::npos; },
                     10000);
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
  ASSERT_TRUE(WaitForProcess(Sub, 10000, &Status)) << ReadTextFile(SubOutput);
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
    const char* Message;
  };
  const TCase Cases[] = {
      {"wrong password",
       {"pub", "-h", Broker.Host(), "-p", Port, "-u", "alice", "-P", "nope", "-t", "a", "-m", "x"},
       "Connection refused: not authorised"},
      {"nobody listening",
       {"sub", "-h", "127.0.0.1", "-p", std::to_string(UnusedPort()), "-t", "a"},
       "Connection failed: could not reach 127.0.0.1"},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    std::string Output;
    EXPECT_EQ(Run(Case.Args, Output), 1) << Output;
    EXPECT_NE(Output.find(Case.Message), std::string::npos) << Output;
  }
}

TEST_F(QvrMqttCli, UsageErrorsAndHelp)
{
  std::string Output;
  EXPECT_EQ(Run({"--help"}, Output), 0);
  EXPECT_NE(Output.find("Usage: qvrmqtt-cli sub|pub"), std::string::npos) << Output;

  const std::vector<std::vector<std::string>> Wrong = {
      {"pub", "-t", "a"}, {"sub"}, {"sub", "-t", "a", "-q", "3"}, {"talk", "-t", "a"}, {"sub", "-t", "a", "--bogus"}};
  for (const std::vector<std::string>& Args : Wrong)
  {
    SCOPED_TRACE(Args[0] + " " + (Args.size() > 1 ? Args.back() : ""));
    EXPECT_EQ(Run(Args, Output), 2) << Output;
    EXPECT_NE(Output.find("Try 'qvrmqtt-cli --help'"), std::string::npos) << Output;
  }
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
    ASSERT_TRUE(WaitForProcess(Sub, 1000, &Status)) << "still running 1 s after the signal";
    EXPECT_LT(std::chrono::steady_clock::now() - Start, 1s);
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
    ASSERT_TRUE(Broker.Accept(10000));
    Broker.ExpectPacket(mtCONNECT);
    Broker.SendConnAck(0);
    int Status = -1;
    const auto Deadline = std::chrono::steady_clock::now() + 20s;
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
