// qvrmqtt-cli: subscribe and print, or publish and wait for the broker's
// acknowledgements, from the command line. Flags follow the usual MQTT
// command-line clients where they overlap.
#include "QVR.BrokerOptions.h"
#include "QVR.CommandLine.h"
#include "QVR.ConnectMessages.h"
#include "QVR.MQTT.Client.h"
#include "QVR.MQTT.Logging.h"
#include "QVR.MQTT.Topics.h"
#include "QVR.System.Threading.h"
#include "QVR.ToolLogger.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <getopt.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace
{

enum TExitCode
{
  ecOK = 0,
  ecFailed = 1,
  ecUsage = 2,
  ecTimedOut = 3
};

using TClock = std::chrono::steady_clock;

struct TOptions
{
  std::string Mode;
  // As given, with the defaults below filled in once parsed.
  TQVRBrokerOptions Broker;
  std::string Host = "localhost";
  int Port = -1;
  std::string ClientId;
  int KeepAlive = 60;
  std::string Username;
  std::string Password;
  std::vector<std::string> Topics;
  TQVRMQTTQoS QoS = qosAtMostOnce;
  std::vector<std::string> Messages;
  long Count = -1;
  bool Retain = false;
  bool UseTLS = false;
  std::string CAFile;
  bool CleanSession = true;
  int ReconnectInterval = 0;
  bool Debug = false;
  long ExitAfter = -1;
  int TimeoutSeconds = -1;
  int ResendMs = -1;
  long Rate = 0;
};

void PrintUsage(FILE* AOut)
{
  std::fputs("Usage: qvrmqtt-cli sub|pub [options]\n"
             "\n"
             "  sub   subscribe to every -t filter and print each message as \"topic payload\"\n"
             "  pub   publish each message to every -t topic and wait until the broker has\n"
             "        acknowledged all of them (QoS 1/2) or they were written (QoS 0)\n"
             "\n"
             "Connection:\n",
             AOut);
  std::fputs(QVRBrokerOptions::HelpText("localhost", "1883, 8883 with TLS", "60").c_str(), AOut);
  std::fputs("\n"
             "Options:\n"
             "  -t TOPIC         topic (pub) or topic filter (sub); repeatable, at least one\n"
             "  -q QOS           0, 1 or 2 (default 0)\n"
             "  -m MESSAGE       message to publish; repeatable\n"
             "  -n COUNT         publish COUNT messages: each -m message COUNT times, or the\n"
             "                   texts 1 to COUNT when no -m is given\n"
             "  -r               publish retained\n"
             "  -c               keep the broker's session (connect without clean session);\n"
             "                   needs -i, the identifier the session is kept under\n"
             "      --reconnect S  reconnect automatically every S seconds after a loss\n"
             "      --rate N     pub: publish at most N messages a second (default: at once)\n"
             "      --resend-ms MS  resend an unacknowledged message after MS milliseconds\n"
             "                   (default 10000); it is given up after its tenth send\n"
             "  -d               debug log on standard error\n"
             "  -C COUNT         sub: exit after COUNT messages (a QoS 1 message the broker\n"
             "                   sends again is shown and counted once)\n"
             "  -W SECONDS       pub: give up after SECONDS; sub: listen for SECONDS, or with\n"
             "                   -C give up when COUNT messages have not come by then\n"
             "\n"
             "Exit status: 0 done, 1 connection refused, failed or lost, or a message\n"
             "given up or refused (each is named on standard error), 2 usage error,\n"
             "3 timed out (-W, or no answer to the connection request within 30 s).\n",
             AOut);
}

// Returns an exit code when the program should stop right away.
std::optional<int> ParseOptions(int argc, char** argv, TOptions& AOptions)
{
  enum
  {
    optReconnect = QVRBrokerOptions::LastOption,
    optResend,
    optRate
  };
  static const std::vector<option> LongOptions =
      QVRBrokerOptions::LongOptions({{"reconnect", required_argument, nullptr, optReconnect},
                                     {"resend-ms", required_argument, nullptr, optResend},
                                     {"rate", required_argument, nullptr, optRate}});
  auto Bad = [](const std::string& AText) -> std::optional<int>
  {
    std::fprintf(stderr, "qvrmqtt-cli: %s\nTry 'qvrmqtt-cli --help'.\n", AText.c_str());
    return ecUsage;
  };

  TQVRBrokerOptions Broker;
  const std::string Letters = std::string(":") + QVRBrokerOptions::ShortOptions + "t:q:m:n:rcdC:W:v";
  opterr = 0;
  int Option;
  std::optional<long long> Number;
  while ((Option = getopt_long(argc, argv, Letters.c_str(), LongOptions.data(), nullptr)) != -1)
  {
    switch (Option)
    {
    case QVRBrokerOptions::optHelp:
      PrintUsage(stdout);
      return ecOK;
    case 't':
      AOptions.Topics.emplace_back(optarg);
      break;
    case 'q':
      if (!(Number = QVRCommandLine::ParseWholeNumber(optarg, 0, 2)))
        return Bad(std::string("invalid QoS (0, 1 or 2): ") + optarg);
      AOptions.QoS = static_cast<TQVRMQTTQoS>(*Number);
      break;
    case 'm':
      AOptions.Messages.emplace_back(optarg);
      break;
    case 'n':
      if (!(Number = QVRCommandLine::ParseWholeNumber(optarg, 1, 100000000)))
        return Bad(std::string("invalid message count: ") + optarg);
      AOptions.Count = *Number;
      break;
    case 'r':
      AOptions.Retain = true;
      break;
    case 'c':
      AOptions.CleanSession = false;
      break;
    case 'd':
      AOptions.Debug = true;
      break;
    case 'v':
      // Lines always carry the topic; accepted for habit's sake.
      break;
    case 'C':
      if (!(Number = QVRCommandLine::ParseWholeNumber(optarg, 1, 1000000000)))
        return Bad(std::string("invalid message count: ") + optarg);
      AOptions.ExitAfter = *Number;
      break;
    case 'W':
      if (!(Number = QVRCommandLine::ParseWholeNumber(optarg, 1, 86400 * 365)))
        return Bad(std::string("invalid timeout: ") + optarg);
      AOptions.TimeoutSeconds = static_cast<int>(*Number);
      break;
    case optReconnect:
      if (!(Number = QVRCommandLine::ParseWholeNumber(optarg, 1, 65535)))
        return Bad(std::string("invalid reconnect interval: ") + optarg);
      AOptions.ReconnectInterval = static_cast<int>(*Number);
      break;
    case optResend:
      if (!(Number = QVRCommandLine::ParseWholeNumber(optarg, 1, 3600000)))
        return Bad(std::string("invalid resend interval: ") + optarg);
      AOptions.ResendMs = static_cast<int>(*Number);
      break;
    case optRate:
      if (!(Number = QVRCommandLine::ParseWholeNumber(optarg, 1, 1000000)))
        return Bad(std::string("invalid rate: ") + optarg);
      AOptions.Rate = static_cast<long>(*Number);
      break;
    case ':':
      return Bad(std::string("option needs a value: ") + argv[optind - 1]);
    default:
      if (const std::optional<std::string> Fault = QVRBrokerOptions::Take(Option, optarg, Broker))
      {
        if (!Fault->empty())
          return Bad(*Fault);
        break;
      }
      return Bad(std::string("unknown option: ") + argv[optind - 1]);
    }
  }
  AOptions.Host = Broker.Host.value_or(AOptions.Host);
  AOptions.Port = Broker.Port.value_or(AOptions.Port);
  AOptions.ClientId = Broker.ClientId.value_or("");
  AOptions.KeepAlive = Broker.KeepAlive.value_or(AOptions.KeepAlive);
  AOptions.Username = Broker.UserName.value_or("");
  AOptions.Password = Broker.Password.value_or("");
  AOptions.UseTLS = Broker.UseTls;
  AOptions.CAFile = Broker.CAFile;

  if (optind >= argc)
    return Bad("no mode given (sub or pub)");
  AOptions.Mode = argv[optind++];
  if (AOptions.Mode != "sub" && AOptions.Mode != "pub")
    return Bad("unknown mode: " + AOptions.Mode + " (sub or pub)");
  if (optind < argc)
    return Bad(std::string("unexpected argument: ") + argv[optind]);
  if (AOptions.Topics.empty())
    return Bad("at least one topic (-t) is needed");
  if (AOptions.Host.empty())
    return Bad("the host (-h) must not be empty");
  if (AOptions.Mode == "pub" && AOptions.Messages.empty() && AOptions.Count < 0)
    return Bad("pub needs a message (-m) or a count (-n)");
  if (AOptions.Mode == "sub" && (!AOptions.Messages.empty() || AOptions.Count >= 0 || AOptions.Retain))
    return Bad("-m, -n and -r belong to pub");
  if (AOptions.Mode == "pub" && AOptions.ExitAfter >= 0)
    return Bad("-C belongs to sub");
  if (AOptions.Mode == "sub" && AOptions.Rate > 0)
    return Bad("--rate belongs to pub");
  for (const std::string& Topic : AOptions.Topics)
  {
    if (AOptions.Mode == "pub" && !TQVRMQTTTopic::ValidateTopicName(Topic))
      return Bad("the topic \"" + Topic + "\" is not a valid topic name (no + or #)");
    if (AOptions.Mode == "sub" && !TQVRMQTTTopic::ValidateTopicFilter(Topic))
      return Bad("the topic \"" + Topic + "\" is not a valid topic filter");
  }
  // A random identifier is new at every run: the kept session could never
  // be picked up again, and would only pile up messages at the broker.
  if (!AOptions.CleanSession && AOptions.ClientId.empty())
    return Bad("-c keeps the session under the client identifier: give one with -i");
  if (AOptions.Port < 0)
    AOptions.Port = AOptions.UseTLS ? 8883 : 1883;
  Broker.Host = AOptions.Host;
  Broker.Port = AOptions.Port;
  Broker.KeepAlive = AOptions.KeepAlive;
  Broker.ClientId = AOptions.ClientId;
  Broker.UserName = AOptions.Username;
  Broker.Password = AOptions.Password;
  AOptions.Broker = Broker;
  return std::nullopt;
}

void Say(const std::string& AText)
{
  std::fprintf(stderr, "qvrmqtt-cli: %s\n", AText.c_str());
}

// Runs one mode. The program has no event loop, so the client raises its
// events on its own threads, one at a time and in order (direct events):
// what a handler shares with this thread is atomic or under FLock, and a
// handler wakes this thread when the loop has something to look at.
class TCliRun
{
public:
  explicit TCliRun(const TOptions& AOptions)
      : FOptions(AOptions), FWhere(QVRConnectMessages::Where(AOptions.Host, AOptions.Port))
  {
    if (FOptions.TimeoutSeconds > 0)
      FDeadline = TClock::now() + std::chrono::seconds(FOptions.TimeoutSeconds);
  }

  int Run()
  {
    FLogger = std::make_unique<TQVRToolLogger>(FOptions.Debug, FOptions.Password);
    FClient = std::make_unique<TQVRMQTTClient>(nullptr);
    FClient->SetDirectEvents(true);
    Configure();
    const int Result = FOptions.Mode == "sub" ? RunSubscriber() : RunPublisher();
    QVRBrokerOptions::TearDown(FClient);
    return Result;
  }

private:
  // The mode's handlers refer to its locals and stay assigned while the
  // client lives: declared after those locals, this takes the client down
  // before they go (it may still report packets while it disconnects).
  class TClientEnd
  {
  public:
    TClientEnd(std::unique_ptr<TQVRMQTTClient>& AClient, std::atomic<bool>& AEnding)
        : FClient(AClient), FEnding(AEnding)
    {
    }
    ~TClientEnd()
    {
      // The losses our own ending causes are not told as losses.
      FEnding.store(true);
      try
      {
        QVRBrokerOptions::TearDown(FClient);
      }
      catch (const std::exception& E)
      {
        Say(E.what());
        FClient.reset();
      }
    }
    TClientEnd(const TClientEnd&) = delete;
    TClientEnd& operator=(const TClientEnd&) = delete;

  private:
    std::unique_ptr<TQVRMQTTClient>& FClient;
    std::atomic<bool>& FEnding;
  };

  void Wake()
  {
    {
      std::lock_guard<std::mutex> Guard(FLock);
      FWoken = true;
    }
    FWakeUp.notify_one();
  }

  void Configure()
  {
    TQVRMQTTClient& Client = *FClient;
    QVRBrokerOptions::Configure(Client, FOptions.Broker);
    Client.KeepAliveSettings()->SetAutoReconnect(FOptions.ReconnectInterval > 0);
    if (FOptions.ReconnectInterval > 0)
      Client.KeepAliveSettings()->SetAutoReconnectInterval(static_cast<std::uint16_t>(FOptions.ReconnectInterval));
    Client.SetLogger(FLogger.get());
    if (FOptions.ResendMs > 0)
      Client.SetRetryInterval(std::chrono::milliseconds(FOptions.ResendMs));

    // The client's own status is the truth: with direct events it changes
    // before this handler runs, on another thread.
    Client.OnConnectedStatusChanged = [this, Watched = &Client](TQVRObject*, bool, TQVRMQTTConnectionStatus AStatus)
    {
      // With reconnection the run goes on: each loss and each return is a
      // line, naming the address of the link (our own Disconnect is neither).
      if (AStatus == csConnectionLost && FOptions.ReconnectInterval > 0 && !FEnding.load())
        Say(QVRConnectMessages::LostText(Watched->CurrentBrokerAddress().ToString()) + "; reconnecting every " +
            std::to_string(FOptions.ReconnectInterval) + " s");
      if (AStatus == csConnected && FConnections.fetch_add(1) > 0)
        Say("reconnected to " + Watched->CurrentBrokerAddress().ToString());
      Wake();
    };
  }

  bool TimedOut() const { return FDeadline && TClock::now() >= *FDeadline; }

  // Waits up to 100 ms for a handler's news.
  void Pump()
  {
    std::unique_lock<std::mutex> Lock(FLock);
    FWakeUp.wait_for(Lock, std::chrono::milliseconds(100), [this] { return FWoken; });
    FWoken = false;
  }

  // Connects and waits for the broker's answer; an exit code on failure.
  std::optional<int> ConnectAndWait()
  {
    const QVRBrokerOptions::TConnectResult Result = QVRBrokerOptions::ConnectAndWait(
        *FClient, FOptions.CleanSession, FWhere, FOptions.ReconnectInterval > 0, FDeadline);
    switch (Result.Outcome)
    {
    case QVRBrokerOptions::coConnected:
      return std::nullopt;
    case QVRBrokerOptions::coStopped:
      return ecOK;
    case QVRBrokerOptions::coNoAnswer:
      Say(Result.Text);
      return ecTimedOut;
    default:
      Say(Result.Text);
      return ecFailed;
    }
  }

  // While the connection is down: wait for the automatic reconnection, or
  // give up when there is none.
  std::optional<int> HandleLoss()
  {
    const TQVRMQTTConnectionStatus Status = FClient->ConnectionStatus();
    if (Status == csConnected)
      return std::nullopt;
    if (FOptions.ReconnectInterval == 0)
    {
      Say(QVRConnectMessages::LostText(FClient->CurrentBrokerAddress().ToString()));
      return ecFailed;
    }
    // The client tries an unavailable server again, but not a refused login.
    if (IsPermanentRefusal(Status))
    {
      Say(FClient->CurrentBrokerAddress().ToString() + ": " + QVRConnectMessages::RefusalText(Status));
      return ecFailed;
    }
    return std::nullopt;
  }

  int RunSubscriber()
  {
    // Only the handlers touch these, but Received, which this thread reads.
    std::atomic<long> Received{0};
    auto Show = [&](const std::string& ATopic, const TQVRMQTTBytes& APayload)
    {
      // More may arrive in the same pass than -C asked for.
      if (FOptions.ExitAfter > 0 && Received.load() >= FOptions.ExitAfter)
        return;
      std::fwrite(ATopic.data(), 1, ATopic.size(), stdout);
      std::fputc(' ', stdout);
      std::fwrite(APayload.data(), 1, APayload.size(), stdout);
      std::fputc('\n', stdout);
      std::fflush(stdout);
      if (Received.fetch_add(1) + 1 == FOptions.ExitAfter)
        Wake();
    };
    // QoS 1 is "at least once": after a lost acknowledgement the broker sends
    // a message again, flagged DUP, under the same identifier. The message
    // is held until its packet's flags are known (the packet's own event
    // follows right after, raised by the same thread), then shown unless it
    // is such a repeat of the last message received under that identifier.
    std::optional<std::pair<std::string, TQVRMQTTBytes>> Held;
    std::map<std::uint16_t, std::size_t> LastAtLeastOnce;
    auto Fingerprint = [](const std::string& ATopic, const TQVRMQTTBytes& APayload)
    {
      std::string Key = ATopic;
      Key.push_back('\0');
      Key.append(APayload.begin(), APayload.end());
      return std::hash<std::string>{}(Key);
    };
    FClient->OnPublishReceived =
        [&](TQVRObject*, std::uint16_t, const std::string& ATopic, const TQVRMQTTBytes& APayload)
    {
      if (Held)
        Show(Held->first, Held->second);
      Held.emplace(ATopic, APayload);
    };
    FClient->OnPacketReceived = [&](TQVRObject*, TQVRMQTTPacketInfo AInfo)
    {
      if (AInfo.PacketType != mtPUBLISH || !Held)
        return;
      bool Repeat = false;
      if (AInfo.PacketQos == qosAtLeastOnce)
      {
        const std::size_t Key = Fingerprint(Held->first, Held->second);
        auto [Last, Inserted] = LastAtLeastOnce.try_emplace(AInfo.PacketId, Key);
        Repeat = !Inserted && AInfo.IsDuplicate && Last->second == Key;
        Last->second = Key;
      }
      if (!Repeat)
        Show(Held->first, Held->second);
      Held.reset();
    };
    // Under FLock: the filters still asked for, and whether they go one per
    // request. A broker that refuses a subscription by closing the connection
    // refuses the whole request; one per request, the permitted ones pass.
    // The refusal comes just before the csConnected on which everything
    // still wanted is asked for again.
    std::vector<std::string> Wanted = FOptions.Topics;
    bool OnePerRequest = false;
    FClient->OnSubscriptionAcknowledged = [&](TQVRObject*, std::uint16_t, const TQVRMQTTSubscriptions& ASubscriptions)
    {
      std::unique_lock<std::mutex> Guard(FLock);
      for (const TQVRMQTTSubscription& Subscription : ASubscriptions)
      {
        if (Subscription.Accepted)
        {
          // Messages above the granted QoS arrive at the granted one.
          if (Subscription.MaxQoS < FOptions.QoS)
            std::fprintf(stderr, "qvrmqtt-cli: Subscription to %s granted QoS %d instead of %d\n",
                         Subscription.Topic.c_str(), static_cast<int>(Subscription.MaxQoS),
                         static_cast<int>(FOptions.QoS));
          continue;
        }
        // Each request still waiting for those filters is told.
        if (std::find(Wanted.begin(), Wanted.end(), Subscription.Topic) == Wanted.end())
          continue;
        if (!Subscription.Answered && ASubscriptions.size() > 1)
        {
          OnePerRequest = true;
          continue;
        }
        Say(QVRConnectMessages::SubscriptionRefusedText(Subscription.Topic) +
            (Subscription.Answered ? "" : " (it closed the connection twice instead of answering)"));
        std::erase(Wanted, Subscription.Topic);
      }
      Guard.unlock();
      Wake();
    };
    const TClientEnd End(FClient, FEnding);

    if (std::optional<int> Failure = ConnectAndWait())
      return *Failure;
    int SubscribedAtConnection = 0;
    for (;;)
    {
      // After an automatic reconnection the broker may have no session for
      // us; subscribing again is harmless when it has one.
      const int Connections = FConnections.load();
      std::vector<std::string> Topics;
      bool Separately = false;
      {
        std::lock_guard<std::mutex> Guard(FLock);
        if (Wanted.empty())
          return ecFailed; // every filter refused
        if (FClient->IsConnected() && SubscribedAtConnection != Connections)
        {
          Topics = Wanted;
          Separately = OnePerRequest;
        }
      }
      if (!Topics.empty())
      {
        if (Separately)
          for (const std::string& Topic : Topics)
            FClient->Subscribe(Topic, FOptions.QoS);
        else
          FClient->Subscribe(Topics, TQVRQosArray(Topics.size(), FOptions.QoS));
        SubscribedAtConnection = Connections;
      }
      if (FOptions.ExitAfter > 0 && Received.load() >= FOptions.ExitAfter)
        return ecOK;
      if (QVRCommandLine::StopSignal() != 0)
        return ecOK;
      if (TimedOut())
      {
        // Without -C, -W is how long to listen.
        if (FOptions.ExitAfter <= 0)
          return ecOK;
        std::fprintf(stderr, "qvrmqtt-cli: timed out after %d s with %ld of %ld messages received\n",
                     FOptions.TimeoutSeconds, Received.load(), FOptions.ExitAfter);
        return ecTimedOut;
      }
      if (std::optional<int> Failure = HandleLoss())
        return *Failure;
      Pump();
    }
  }

  std::vector<std::string> Payloads() const
  {
    std::vector<std::string> Result;
    if (FOptions.Messages.empty())
    {
      for (long I = 1; I <= FOptions.Count; ++I)
        Result.push_back(std::to_string(I));
      return Result;
    }
    const long Repeat = FOptions.Count > 0 ? FOptions.Count : 1;
    for (long I = 0; I < Repeat; ++I)
      for (const std::string& Message : FOptions.Messages)
        Result.push_back(Message);
    return Result;
  }

  int RunPublisher()
  {
    // Under FLock. Unfinished messages by packet identifier: their number
    // (from 1) in publishing order. A message may end on the reader before
    // Publish has returned its identifier here: EndedEarly keeps how (given
    // up after which packet type, or completed) until then.
    std::map<std::uint16_t, std::size_t> Pending;
    std::map<std::uint16_t, std::optional<TQVRMQTTPacketType>> EndedEarly;
    std::size_t SentAtMostOnce = 0;
    std::size_t Failed = 0;
    bool DowngradeNoted = false; // the handlers' alone
    const std::vector<std::string> Messages = Payloads();
    const std::size_t Total = Messages.size() * FOptions.Topics.size();
    auto Describe = [&](std::size_t ANumber)
    {
      const std::string& Message = Messages[(ANumber - 1) / FOptions.Topics.size()];
      const std::string& Topic = FOptions.Topics[(ANumber - 1) % FOptions.Topics.size()];
      const std::string Shown = Message.size() > 40 ? Message.substr(0, 40) + "..." : Message;
      return "Message " + std::to_string(ANumber) + " of " + std::to_string(Total) + " (\"" + Shown + "\" to " +
             (Topic.size() > 80 ? Topic.substr(0, 80) + "..." : Topic) + ")";
    };
    auto GivenUp = [&](std::size_t ANumber, TQVRMQTTPacketType AType)
    {
      std::fprintf(stderr, "qvrmqtt-cli: %s was given up: no %s came after the last send\n", Describe(ANumber).c_str(),
                   AType == mtPUBREL ? "PUBCOMP" : "acknowledgement");
      ++Failed;
    };
    auto Ended = [&](std::uint16_t AId, std::optional<TQVRMQTTPacketType> AGivenUpAfter)
    {
      {
        std::lock_guard<std::mutex> Guard(FLock);
        const auto Entry = Pending.find(AId);
        if (Entry == Pending.end())
          EndedEarly[AId] = AGivenUpAfter;
        else
        {
          if (AGivenUpAfter)
            GivenUp(Entry->second, *AGivenUpAfter);
          Pending.erase(Entry);
        }
        FWoken = true;
      }
      FWakeUp.notify_one();
    };
    FClient->OnPublishCompleted =
        [&](TQVRObject*, std::uint16_t AId, const std::string&, TQVRMQTTQoS AQos, TQVRMQTTPacketType AAcknowledgement)
    {
      Ended(AId, std::nullopt);
      if (AQos == qosExactlyOnce && AAcknowledgement == mtPUBACK && !std::exchange(DowngradeNoted, true))
        std::fprintf(stderr, "qvrmqtt-cli: The broker acknowledged QoS 2 messages with PUBACK: delivered at QoS 1\n");
    };
    FClient->OnPublishFailed = [&](TQVRObject*, std::uint16_t AId, TQVRMQTTPacketType AType, const std::string&)
    { Ended(AId, AType); };
    FClient->OnPacketSent = [&](TQVRObject*, TQVRMQTTPacketInfo AInfo)
    {
      if (AInfo.PacketType != mtPUBLISH || AInfo.PacketQos != qosAtMostOnce)
        return;
      {
        std::lock_guard<std::mutex> Guard(FLock);
        ++SentAtMostOnce;
        FWoken = true;
      }
      FWakeUp.notify_one();
    };
    const TClientEnd End(FClient, FEnding);

    if (std::optional<int> Failure = ConnectAndWait())
      return *Failure;
    const TClock::time_point Started = TClock::now();
    // How many messages are due by now at the given rate.
    auto Due = [&]
    {
      if (FOptions.Rate <= 0)
        return Total;
      const auto Elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - Started).count();
      return std::min(Total, static_cast<std::size_t>(Elapsed * FOptions.Rate / 1000 + 1));
    };
    std::size_t Published = 0;
    for (;;)
    {
      // Publish only while connected; the session keeps what is in flight
      // across a reconnection.
      while (Published < Due() && FClient->IsConnected())
      {
        const std::string& Message = Messages[Published / FOptions.Topics.size()];
        const std::string& Topic = FOptions.Topics[Published % FOptions.Topics.size()];
        std::uint16_t Id = 0;
        try
        {
          // As given, byte for byte.
          Id = FClient->Publish(Topic, TQVRMQTTBytes(Message.begin(), Message.end()), FOptions.QoS, FOptions.Retain);
        }
        catch (const EQVRMQTTOutgoingLimit&)
        {
          // Sent when the broker has caught up.
          break;
        }
        catch (const EQVRAssertionFailure&)
        {
          throw;
        }
        catch (const EQVRError& E)
        {
          std::fprintf(stderr, "qvrmqtt-cli: %s could not be sent: %s\n", Describe(Published + 1).c_str(), E.what());
          std::lock_guard<std::mutex> Guard(FLock);
          ++Failed;
          // Counted as handled, so that the run can end.
          ++SentAtMostOnce;
          ++Published;
          continue;
        }
        ++Published;
        if (FOptions.QoS != qosAtMostOnce)
        {
          std::lock_guard<std::mutex> Guard(FLock);
          const auto Early = EndedEarly.find(Id);
          if (Early == EndedEarly.end())
            Pending.emplace(Id, Published);
          else
          {
            if (Early->second)
              GivenUp(Published, *Early->second);
            EndedEarly.erase(Early);
          }
        }
      }
      {
        std::lock_guard<std::mutex> Guard(FLock);
        const bool Done =
            Published == Total && (FOptions.QoS == qosAtMostOnce ? SentAtMostOnce >= Total : Pending.empty());
        if (Done)
          return Failed > 0 ? ecFailed : ecOK;
      }
      if (QVRCommandLine::StopSignal() != 0)
      {
        Say("interrupted before every message was acknowledged");
        return ecFailed;
      }
      if (TimedOut())
      {
        std::lock_guard<std::mutex> Guard(FLock);
        std::fprintf(stderr, "qvrmqtt-cli: timed out with %zu of %zu messages unacknowledged\n",
                     Total - Published + (FOptions.QoS == qosAtMostOnce ? Published - SentAtMostOnce : Pending.size()),
                     Total);
        return ecTimedOut;
      }
      if (std::optional<int> Failure = HandleLoss())
        return *Failure;
      Pump();
    }
  }

  const TOptions& FOptions;
  const std::string FWhere;
  std::optional<TClock::time_point> FDeadline;
  // Declared before the client, so the client lets go of it first.
  std::unique_ptr<TQVRToolLogger> FLogger;
  std::unique_ptr<TQVRMQTTClient> FClient;
  std::atomic<int> FConnections{0};
  std::atomic<bool> FEnding{false};
  // What a mode's handlers share with this thread, and their wake-up call.
  std::mutex FLock;
  std::condition_variable FWakeUp;
  bool FWoken = false; // under FLock
};

} // namespace

int main(int argc, char** argv)
{
  TOptions Options;
  if (std::optional<int> Exit = ParseOptions(argc, argv, Options))
    return *Exit;

  QVRCommandLine::InstallStopSignals();

  TQVRSynchronizer::SetMainThread();
  try
  {
    TCliRun Run(Options);
    return Run.Run();
  }
  catch (const EQVRAssertionFailure& E)
  {
    // Its what() names the source line, which means nothing to a user.
    Say(E.Message());
    return ecFailed;
  }
  catch (const std::exception& E)
  {
    Say(E.what());
    return ecFailed;
  }
}
