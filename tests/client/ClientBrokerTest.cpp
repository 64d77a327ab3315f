// The client end to end against a real Mosquitto on a private loopback port.
#include "ClientTestSupport.h"
#include "MosquittoBroker.h"
#include "TestLogger.h"
#include "TestProcess.h"
#include "TestWait.h"

#include "QVR.MQTT.Client.Session.h"
#include "QVR.System.Threading.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>

namespace
{

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

// AProbe watches the new client; declare it before the client.
std::unique_ptr<TQVRMQTTClient> MakeClient(const TMosquittoBroker& ABroker, const std::string& AClientId,
                                           TClientProbe& AProbe,
                                           std::function<void(TQVRMQTTConnectionStatus)> AOnStatus = {})
{
  auto Client = std::make_unique<TQVRMQTTClient>(nullptr);
  Client->SetBrokerHostName(ABroker.Host());
  Client->SetBrokerPort(ABroker.Port());
  Client->SetClientID(AClientId);
  // Attaching comes before the client is returned, and so before a test can call Connect. The
  // tests that compare the whole status list from csConnecting on depend on this.
  AProbe.Attach(*Client, std::move(AOnStatus));
  return Client;
}

// Connects and waits for the broker's acceptance.
void ConnectAndWait(TQVRMQTTClient& AClient, const TClientProbe& AProbe, bool ACleanSession = true)
{
  AClient.Connect(ACleanSession);
  // ASSERT_TRUE needs a function that returns void. On failure it leaves this helper, not the test
  // that called it, which goes on with its next statement.
  ASSERT_TRUE(WaitForStatus(AProbe, csConnected)) << AProbe.Dump();
}

// Subscribes and waits for the SUBACK.
void SubscribeAndWait(TQVRMQTTClient& AClient, const TClientProbe& AProbe, const std::string& AFilter, TQVRMQTTQoS AQoS)
{
  // The count is taken before Subscribe, so a SUBACK left over from an earlier call cannot satisfy
  // the wait, and one that arrives straight after the call still does.
  const std::size_t Before = AProbe.SubAcks().size();
  const std::uint16_t Id = AClient.Subscribe(AFilter, AQoS);
  ASSERT_TRUE(WaitUntil([&] { return AProbe.SubAcks().size() > Before; })) << AProbe.Dump();
  const auto [AckId, Subscriptions] = AProbe.SubAcks().back();
  // The newest SUBACK must carry the identifier Subscribe returned; otherwise it answers some
  // other request.
  ASSERT_EQ(AckId, Id);
  // One filter was requested, so one result is due. The size is asserted before the element is
  // read.
  ASSERT_EQ(Subscriptions.size(), 1u);
  ASSERT_TRUE(Subscriptions[0].Accepted);
}

// A snapshot: the count can change as soon as it has been read. Tests that expect a given number
// therefore poll it with WaitUntil instead of reading it once.
int InFlightCount(TQVRMQTTClient& AClient)
{
  return AClient.Session()->InFlightPackets().GetLock().Count();
}

// Linux keeps one entry per thread of the process in this directory. The main thread and any
// helper threads are counted too, so a single result says little; compare two of them.
int ThreadCount()
{
  int Count = 0;
  for ([[maybe_unused]] const auto& Entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++Count;
  return Count;
}

// With anonymous access off, a login succeeds only with the listed user and password. That lets
// one broker setup serve both the accepted and the refused login test.
TMosquittoOptions WithAlice()
{
  TMosquittoOptions Options;
  Options.AllowAnonymous = false;
  Options.Users = {{"alice", "wonderland"}};
  return Options;
}

TEST(ClientWithMosquitto, ConnectsWithCredentials)
{
  TMosquittoBroker Broker(WithAlice());
  TClientProbe Probe;
  auto Client = MakeClient(Broker, "", Probe);
  Client->Credentials()->SetUsername("alice");
  Client->Credentials()->SetPassword("wonderland");

  Client->Connect(true);
  // Waits for the CONNACK event instead of the status, because the status is recorded first: once
  // the CONNACK is there, the status list below is complete.
  ASSERT_TRUE(WaitUntil([&] { return Probe.CountReceived(mtCONNACK) == 1; })) << Probe.Dump() << Broker.Output();
  EXPECT_EQ(Probe.Statuses(), (std::vector<TQVRMQTTConnectionStatus>{csConnecting, csConnected}));
  EXPECT_TRUE(Client->IsConnected());
  EXPECT_LT(Probe.IndexOf("status csConnected"), Probe.IndexOf("received mtCONNACK 0")) << Probe.Dump();
  // The CONNACK may be handed over before the writer reports the CONNECT.
  ASSERT_TRUE(WaitUntil([&] { return Probe.CountSent(mtCONNECT) == 1; })) << Probe.Dump();
  EXPECT_EQ(Probe.Sent().front().PacketType, mtCONNECT);

  // The generated identifier is the one the broker saw.
  const std::string Id = Client->ClientID();
  // The test passed an empty identifier, so this one was made by the client. MQTT 3.1.1 obliges a
  // broker to accept identifiers of 1 to 23 letters and digits, and 23 is the longest of those.
  ASSERT_EQ(Id.size(), 23u);
  // The cast matters: isalnum is undefined for a negative char.
  EXPECT_TRUE(std::all_of(Id.begin(), Id.end(), [](char C) { return std::isalnum(static_cast<unsigned char>(C)); }));
  EXPECT_NE(Broker.Output().find(Id), std::string::npos) << Broker.Output();
}

TEST(ClientWithMosquitto, WrongPasswordIsRefused)
{
  TMosquittoBroker Broker(WithAlice());
  TClientProbe Probe;
  auto Client = MakeClient(Broker, "wrong-password", Probe);
  Client->Credentials()->SetUsername("alice");
  Client->Credentials()->SetPassword("looking-glass");

  Client->Connect(true);
  // Mosquitto answers a wrong password with return code 5.
  ASSERT_TRUE(WaitForStatus(Probe, csConnectionRejected_ClientNotAuthorized)) << Probe.Dump();
  EXPECT_EQ(Probe.Statuses().front(), csConnecting);
  EXPECT_FALSE(Client->IsConnected());
  // Even QoS 0, which expects no answer, is refused while the client is not connected.
  EXPECT_EQ(AssertionFailureOf([&] { Client->Publish("a/b", "x", qosAtMostOnce, false); }),
            "This action requires a connected state");
}

// The subscription asks for QoS 2, the highest level, so the broker does not lower the QoS on
// delivery. Each round then runs the same handshake in both directions: ours to the broker and the
// broker's to us.
TEST(ClientWithMosquitto, PublishesToItsOwnSubscriptionAtEveryQoS)
{
  TMosquittoBroker Broker;
  TClientProbe Probe;
  auto Client = MakeClient(Broker, "own-subscription", Probe);
  ConnectAndWait(*Client, Probe);
  SubscribeAndWait(*Client, Probe, "qvr/tëst/#", qosExactlyOnce);

  TQVRMQTTBytes Payload;
  for (int I = 0; I < 300; ++I)
    Payload.push_back(static_cast<std::uint8_t>(I * 7));

  for (TQVRMQTTQoS QoS : {qosAtMostOnce, qosAtLeastOnce, qosExactlyOnce})
  {
    SCOPED_TRACE(ToString(QoS));
    // The counts of exactly one below refer to this round alone. That holds because the previous
    // round waited for its acknowledgements, send reports and in-flight packets before it ended.
    Probe.Clear();
    const std::string Topic = "qvr/tëst/ü/" + std::to_string(QoS);
    const std::uint16_t Id = Client->Publish(Topic, Payload, QoS, false);
    // A QoS 0 message has no packet identifier and Publish returns 0 for it. Comparing two
    // booleans checks both directions: zero for QoS 0, non-zero for the others.
    EXPECT_EQ(Id == 0, QoS == qosAtMostOnce);

    ASSERT_TRUE(WaitUntil([&] { return Probe.Publishes().size() == 1; })) << Probe.Dump();
    const TReceivedPublish Received = Probe.Publishes()[0];
    EXPECT_EQ(Received.Topic, Topic);
    EXPECT_EQ(Received.Payload, Payload);
    EXPECT_EQ(Probe.PublishesEx()[0].Payload, Payload);

    // Our own flow: PUBACK, or PUBREC, PUBREL and PUBCOMP.
    if (QoS == qosAtLeastOnce)
    {
      EXPECT_TRUE(WaitUntil([&] { return Probe.IndexOf("received mtPUBACK " + std::to_string(Id)) >= 0; }));
    }
    if (QoS == qosExactlyOnce)
    {
      EXPECT_TRUE(WaitUntil([&] { return Probe.IndexOf("received mtPUBCOMP " + std::to_string(Id)) >= 0; }));
      // This needs a wait of its own: the broker's PUBCOMP can be handed over before the writer
      // has reported the PUBREL it answers.
      EXPECT_TRUE(WaitUntil([&] { return Probe.IndexOf("sent mtPUBREL " + std::to_string(Id)) >= 0; })) << Probe.Dump();
      EXPECT_LT(Probe.IndexOf("received mtPUBREC " + std::to_string(Id)),
                Probe.IndexOf("sent mtPUBREL " + std::to_string(Id)));
    }
    // The broker's flow towards us: PUBACK, or PUBREC then PUBCOMP after its PUBREL.
    if (QoS == qosAtLeastOnce)
    {
      EXPECT_TRUE(WaitUntil([&] { return Probe.CountSent(mtPUBACK) == 1; })) << Probe.Dump();
    }
    if (QoS == qosExactlyOnce)
    {
      EXPECT_TRUE(WaitUntil([&] { return Probe.CountSent(mtPUBCOMP) == 1; })) << Probe.Dump();
      // PUBCOMP is our last packet in the broker's flow, so after the wait above these two counts
      // are final and can be read directly.
      EXPECT_EQ(Probe.CountSent(mtPUBREC), 1);
      EXPECT_EQ(Probe.CountReceived(mtPUBREL), 1);
    }
    EXPECT_TRUE(WaitUntil([&] { return InFlightCount(*Client) == 0; })) << "in flight: " << InFlightCount(*Client);
    // The writer reports its send after the write, so the echo may be handed
    // over first.
    EXPECT_TRUE(WaitUntil([&] { return Probe.CountSent(mtPUBLISH) == 1; })) << Probe.Dump();

    // One copy serves all the checks below: the iterators must come from the same vector, and
    // later reports cannot change it.
    const std::vector<TQVRMQTTPacketInfo> Sent = Probe.Sent();
    const auto Publish =
        std::find_if(Sent.begin(), Sent.end(), [](const TQVRMQTTPacketInfo& I) { return I.PacketType == mtPUBLISH; });
    ASSERT_NE(Publish, Sent.end()) << Probe.Dump();
    EXPECT_EQ(Publish->PacketId, Id);
    EXPECT_EQ(Publish->PacketQos, QoS);
    EXPECT_FALSE(Publish->IsDuplicate);
    EXPECT_FALSE(Publish->IsRetained);
    EXPECT_EQ(
        std::count_if(Sent.begin(), Sent.end(), [](const TQVRMQTTPacketInfo& I) { return I.PacketType == mtPUBLISH; }),
        1);
  }
}

// Mosquitto 2.0's acl_file grants every subscription and filters only what
// it delivers; its dynamic-security plugin refuses one in the SUBACK.
class TRefusingBroker
{
public:
  TRefusingBroker() : FDir(MakeTempDir("qvr-dynsec-"))
  {
    const std::string Config = FDir + "/dynsec.json";
    // The configuration file with its admin account must exist before the broker starts, as the
    // plugin loads it then. This command works on the file; the later ones talk to the running
    // broker.
    Run({"mosquitto_ctrl", "dynsec", "init", Config, "admin", "admin-secret"});
    TMosquittoOptions Options;
    Options.AllowAnonymous = false;
    // This is the library directory of Debian-style x86-64 systems. On another architecture or
    // layout the path has to change.
    Options.ExtraConfig = {"plugin /usr/lib/x86_64-linux-gnu/mosquitto_dynamic_security.so",
                           "plugin_opt_config_file " + Config};
    FBroker = std::make_unique<TMosquittoBroker>(Options);
    Control({"createRole", "limited"});
    // The role gets two grants: one to subscribe below allowed/ and one to receive what is
    // published there. Nothing is granted for denied/, so a filter there is refused. The filter
    // allowed/+/c is covered, since allowed/# matches it.
    Control({"addRoleACL", "limited", "subscribePattern", "allowed/#", "allow", "5"});
    Control({"addRoleACL", "limited", "publishClientReceive", "allowed/#", "allow", "5"});
    Control({"createClient", "alice", "-p", "wonderland"});
    Control({"addClientRole", "alice", "limited", "5"});
  }
  // The broker is stopped before its directory is removed, because its configuration lies there.
  // Leaving this to the members' own destruction would be too late: that happens after this body
  // has run.
  ~TRefusingBroker()
  {
    FBroker.reset();
    std::filesystem::remove_all(FDir);
  }

  TMosquittoBroker& Broker() { return *FBroker; }

private:
  // Reports failure by throwing, since the constructor calls it and fatal gtest assertions cannot
  // be used in a constructor. The exception carries the tool's own output.
  void Run(const std::vector<std::string>& AArgs)
  {
    if (RunProcess(AArgs, FDir + "/ctrl.log", CHangTimeoutMs) != 0)
      throw std::runtime_error("mosquitto_ctrl failed: " + ReadTextFile(FDir + "/ctrl.log"));
  }
  // Puts the connection and admin login in front of a dynsec command, so {"createRole", "limited"}
  // becomes mosquitto_ctrl with host, port and login, then dynsec createRole limited. FBroker must
  // already be set.
  void Control(std::vector<std::string> ACommand)
  {
    std::vector<std::string> Args = {
        "mosquitto_ctrl", "-h", FBroker->Host(), "-p",    std::to_string(FBroker->Port()), "-u",
        "admin",          "-P", "admin-secret",  "dynsec"};
    Args.insert(Args.end(), ACommand.begin(), ACommand.end());
    Run(Args);
  }

  std::string FDir;
  std::unique_ptr<TMosquittoBroker> FBroker;
};

TEST(ClientWithMosquitto, SubscriptionResultsComeInRequestOrder)
{
  TRefusingBroker Refusing;
  TClientProbe Probe;
  auto Client = MakeClient(Refusing.Broker(), "subscriber", Probe);
  Client->Credentials()->SetUsername("alice");
  Client->Credentials()->SetPassword("wonderland");
  ConnectAndWait(*Client, Probe);

  // The refused filter stands between two accepted ones with different QoS levels, so results that
  // were shifted or swapped would fail the checks below.
  const std::uint16_t Id = Client->Subscribe(TQVRStringArray{"allowed/a", "denied/b", "allowed/+/c"},
                                             TQVRQosArray{qosAtLeastOnce, qosAtMostOnce, qosExactlyOnce});
  ASSERT_TRUE(WaitUntil([&] { return Probe.SubAcks().size() == 1; })) << Probe.Dump();
  const auto [AckId, Subscriptions] = Probe.SubAcks()[0];
  EXPECT_EQ(AckId, Id);
  ASSERT_EQ(Subscriptions.size(), 3u);
  EXPECT_EQ(Subscriptions[0].Topic, "allowed/a");
  EXPECT_EQ(Subscriptions[1].Topic, "denied/b");
  EXPECT_EQ(Subscriptions[2].Topic, "allowed/+/c");
  EXPECT_TRUE(Subscriptions[0].Accepted);
  EXPECT_EQ(Subscriptions[0].MaxQoS, qosAtLeastOnce);
  EXPECT_FALSE(Subscriptions[1].Accepted);
  EXPECT_TRUE(Subscriptions[2].Accepted);
  EXPECT_EQ(Subscriptions[2].MaxQoS, qosExactlyOnce);

  // The identifier is part of the event text searched for, so an UNSUBACK for another request
  // would not count.
  const std::uint16_t UnsubscribeId = Client->Unsubscribe("allowed/a");
  EXPECT_TRUE(WaitUntil([&] { return Probe.IndexOf("received mtUNSUBACK " + std::to_string(UnsubscribeId)) >= 0; }))
      << Probe.Dump();
}

TEST(ClientWithMosquitto, ShortKeepAlivePingsAndStaysConnected)
{
  TMosquittoBroker Broker;
  TClientProbe Probe;
  auto Client = MakeClient(Broker, "keep-alive", Probe);
  Client->KeepAliveSettings()->SetKeepAliveInterval(2);
  ConnectAndWait(*Client, Probe);
  const TClock::time_point Connected = TClock::now();

  // Mosquitto drops a client after one and a half intervals of silence: two
  // answered pings, and more than three intervals in all, show it keeps us.
  EXPECT_TRUE(WaitUntil([&] { return Probe.CountSent(mtPINGREQ) >= 2 && Probe.PingResponses() >= 2; })) << Probe.Dump();
  const auto Passed = std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - Connected);
  // Two pings take about 4 s, and the check needs more than three intervals of 2 s. If 4100 ms
  // have passed, another 2400 ms are pumped. The status checks come after that, so a late drop is
  // seen too.
  if (Passed < 6500ms)
    PumpFor(static_cast<int>((6500ms - Passed).count()));
  EXPECT_TRUE(Client->IsConnected()) << Probe.Dump();
  EXPECT_FALSE(Probe.HasStatus(csConnectionLost)) << Probe.Dump();
  EXPECT_GE(Probe.CountSent(mtPINGREQ), 2) << Probe.Dump();
  EXPECT_GE(Probe.PingResponses(), 2) << Probe.Dump();
  // This counts pings that come from the broker, not the client's own.
  EXPECT_EQ(Probe.PingRequests(), 0);

  const auto Connect = Probe.TimeOf("sent mtCONNECT 0");
  const auto FirstPing = Probe.TimeOf("sent mtPINGREQ 0");
  // Both times can be missing, so they are checked before they are dereferenced below.
  ASSERT_TRUE(Connect && FirstPing);
  // The first ping is due 2 s after the CONNECT. The lower bound leaves 100 ms for uneven
  // reporting; the upper one is the broker's limit, one and a half times 2 s.
  EXPECT_GE(*FirstPing - *Connect, 1900ms);
  EXPECT_LT(*FirstPing - *Connect, 3000ms);
}

// Loss and reconnection: the publisher reconnects by itself and every message
// that Publish accepted reaches a persistent-session subscriber.
TEST(ClientWithMosquitto, ReconnectsByItselfAndLosesNoMessage)
{
  struct TCase
  {
    const char* Name;
    // Hold the broker (SIGSTOP) while a burst goes out, so that it is still
    // in flight when the broker stops.
    bool InFlightAtLoss;
  };
  const TCase Cases[] = {{"broker stopped mid-stream", false}, {"broker stopped with packets in flight", true}};
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    TMosquittoOptions Options;
    // The broker is stopped and started again, so it has to store the subscriber's session and
    // queued messages on disk.
    Options.Persistence = true;
    TMosquittoBroker Broker(Options);

    TClientProbe SubscriberProbe;
    auto Subscriber = MakeClient(Broker, "persistent-subscriber", SubscriberProbe);
    Subscriber->KeepAliveSettings()->SetAutoReconnect(true);
    Subscriber->KeepAliveSettings()->SetAutoReconnectInterval(1);
    // Without a clean session, the broker keeps the subscription and queues QoS 1 messages while
    // the subscriber is away. With one, messages sent before it is back would be lost.
    ConnectAndWait(*Subscriber, SubscriberProbe, false);
    SubscribeAndWait(*Subscriber, SubscriberProbe, "stream/#", qosAtLeastOnce);

    TClientProbe PublisherProbe;
    // Stays -1 until the first loss, and later losses do not overwrite it. It is atomic because a
    // loss can be reported on the client's reader thread.
    std::atomic<int> InFlightAtLoss{-1};
    // The handler is built before the client exists, so it reaches the client through this
    // pointer, which is set before connecting. Both variables are captured by reference and must
    // be declared before Publisher, so that they outlive it.
    TQVRMQTTClient* Watched = nullptr;
    auto Publisher = MakeClient(Broker, "stream-publisher", PublisherProbe,
                                [&](TQVRMQTTConnectionStatus AStatus)
                                {
                                  if (AStatus == csConnectionLost && InFlightAtLoss.load() < 0)
                                    InFlightAtLoss.store(InFlightCount(*Watched));
                                });
    Watched = Publisher.get();
    Publisher->KeepAliveSettings()->SetAutoReconnect(true);
    Publisher->KeepAliveSettings()->SetAutoReconnectInterval(1);
    ConnectAndWait(*Publisher, PublisherProbe);

    std::set<std::string> Accepted;
    // Numbers each message by the size of the set, giving "message 0" to "message 59" without
    // repeats. The payload is inserted after Publish returns, so a message whose Publish throws is
    // not expected at the subscriber.
    auto PublishOne = [&]
    {
      const std::string Payload = "message " + std::to_string(Accepted.size());
      Publisher->Publish("stream/data", Payload, qosAtLeastOnce, false);
      Accepted.insert(Payload);
    };
    constexpr int CTotal = 60;
    constexpr int CStopAt = 20;
    // Must not exceed the ten packets the client keeps in flight. The rest would wait in the
    // queue, and the count awaited below would never be reached.
    constexpr int CBurst = 8;
    bool Stopped = false;
    while (static_cast<int>(Accepted.size()) < CTotal)
    {
      ASSERT_TRUE(WaitUntil([&] { return Publisher->IsConnected(); })) << PublisherProbe.Dump();
      // Stopped is needed because no message is added in the first case: the set still holds 20
      // entries when the loop comes round, and the broker would be stopped again.
      if (!Stopped && static_cast<int>(Accepted.size()) == CStopAt)
      {
        Stopped = true;
        if (Case.InFlightAtLoss)
        {
          ::kill(Broker.Pid(), SIGSTOP);
          for (int I = 0; I < CBurst; ++I)
            PublishOne();
          // The suspended broker cannot acknowledge anything, so the whole burst stays in flight.
          EXPECT_TRUE(WaitUntil([&] { return InFlightCount(*Publisher) == CBurst; }));
          // The stop request waits for the broker to continue.
          ::kill(Broker.Pid(), SIGTERM);
          ::kill(Broker.Pid(), SIGCONT);
        }
        Broker.Stop();
        // The loss must be seen before the restart. Otherwise IsConnected at the top of the loop
        // could still be true for the dead link.
        ASSERT_TRUE(WaitForStatus(PublisherProbe, csConnectionLost)) << PublisherProbe.Dump();
        PumpFor(300);
        Broker.Start();
        continue;
      }
      PublishOne();
      PumpFor(10);
    }

    // Resends of what was in flight follow 10 s after its last send.
    const bool AllArrived = WaitUntil(
        [&]
        {
          // QoS 1 allows duplicates, and a set folds them together, so the check fails on missing
          // messages but not on repeated ones. std::includes needs sorted ranges, which sets
          // provide.
          std::set<std::string> Seen;
          for (const TReceivedPublish& Message : SubscriberProbe.Publishes())
            Seen.insert(TextOf(Message.Payload));
          return std::includes(Seen.begin(), Seen.end(), Accepted.begin(), Accepted.end());
        });
    EXPECT_TRUE(AllArrived) << "received " << SubscriberProbe.Publishes().size() << " of " << Accepted.size() << "\n"
                            << PublisherProbe.Dump();
    EXPECT_TRUE(PublisherProbe.HasStatus(csReconnecting));
    EXPECT_TRUE(SubscriberProbe.HasStatus(csReconnecting));
    if (Case.InFlightAtLoss)
    {
      // Shows that the case did what its name says: -1 would mean no loss was handled, and 0 that
      // the burst had been acknowledged before it.
      EXPECT_GT(InFlightAtLoss.load(), 0);
    }
    EXPECT_TRUE(WaitUntil([&] { return InFlightCount(*Publisher) == 0; }));
  }
}

TEST(ClientWithMosquitto, DisconnectSendsDisconnectSoTheWillIsNotPublished)
{
  TMosquittoBroker Broker;
  TClientProbe WatcherProbe;
  auto Watcher = MakeClient(Broker, "will-watcher", WatcherProbe);
  ConnectAndWait(*Watcher, WatcherProbe);
  SubscribeAndWait(*Watcher, WatcherProbe, "will/#", qosAtLeastOnce);

  TClientProbe Probe;
  auto Client = MakeClient(Broker, "leaving-politely", Probe);
  // The will travels inside the CONNECT packet, so it has to be set before connecting.
  Client->LastWillSettings()->SetTopic("will/leaving-politely");
  Client->LastWillSettings()->SetWillMessage("gone");
  Client->LastWillSettings()->SetQoS(qosAtLeastOnce);
  ConnectAndWait(*Client, Probe);

  Client->Disconnect();
  // Read straight after Disconnect, without waiting: the loss and the final status must have been
  // reported by the time the call returns.
  const std::vector<TQVRMQTTConnectionStatus> Statuses = Probe.Statuses();
  // Guards the step back of three elements from the end below.
  ASSERT_GE(Statuses.size(), 3u);
  EXPECT_EQ(std::vector<TQVRMQTTConnectionStatus>(Statuses.end() - 3, Statuses.end()),
            (std::vector<TQVRMQTTConnectionStatus>{csConnected, csConnectionLost, csNotConnected}))
      << Probe.Dump();
  EXPECT_EQ(Client->ConnectionStatus(), csNotConnected);
  EXPECT_FALSE(Client->IsConnected());
  // Written directly, on the caller's thread.
  const std::vector<TQVRMQTTPacketInfo> Sent = Probe.Sent();
  ASSERT_EQ(Sent.back().PacketType, mtDISCONNECT);
  EXPECT_EQ(Probe.SentThreads().back(), std::this_thread::get_id());

  // A will that is not sent can be shown only by giving it time to arrive. The same second also
  // gives the client time for an unwanted reconnect.
  PumpFor(1000);
  EXPECT_TRUE(WatcherProbe.Publishes().empty()) << WatcherProbe.Dump();
  // No pings or reconnects after a Disconnect.
  EXPECT_EQ(Probe.Statuses().size(), Statuses.size());
}

TEST(ClientWithMosquitto, DestroyingAConnectedClientSendsNoDisconnect)
{
  TMosquittoBroker Broker;
  TClientProbe WatcherProbe;
  auto Watcher = MakeClient(Broker, "will-watcher", WatcherProbe);
  ConnectAndWait(*Watcher, WatcherProbe);
  SubscribeAndWait(*Watcher, WatcherProbe, "will/#", qosAtLeastOnce);

  // Taken once the watcher is connected, so its threads are in both counts and the difference
  // belongs to the second client.
  const int ThreadsBefore = ThreadCount();
  TClientProbe Probe;
  auto Client = MakeClient(Broker, "vanishing", Probe);
  Client->LastWillSettings()->SetTopic("will/vanishing");
  Client->LastWillSettings()->SetWillMessage("gone");
  ConnectAndWait(*Client, Probe);
  // The topic lies outside will/#, so the watcher does not receive this message and the first one
  // it records must be the will.
  Client->Publish("some/topic", "x", qosAtLeastOnce, false);
  // Shows that the client runs threads of its own; without this, the equal counts after its
  // destruction would prove nothing.
  EXPECT_GT(ThreadCount(), ThreadsBefore);

  const TClock::time_point Start = TClock::now();
  {
    // The inner block limits the watchdog to the destruction itself, so the waits that follow do
    // not use up its time.
    TWatchdog Watchdog(CHangTimeoutMs, "destroying a connected client");
    Client.reset();
  }
  EXPECT_LT(TClock::now() - Start, 2s);
  // Checked without a wait, so the client's threads must have ended by the time its destructor
  // returns.
  EXPECT_EQ(ThreadCount(), ThreadsBefore);
  EXPECT_EQ(Probe.CountSent(mtDISCONNECT), 0);

  // Confirms it from the broker's side: a broker publishes the will when a connection closes
  // without a DISCONNECT.
  ASSERT_TRUE(WaitUntil([&] { return !WatcherProbe.Publishes().empty(); })) << Broker.Output();
  EXPECT_EQ(WatcherProbe.Publishes()[0].Topic, "will/vanishing");
  EXPECT_EQ(TextOf(WatcherProbe.Publishes()[0].Payload), "gone");
}

} // namespace
