// The client without a broker, and against the scripted fake broker for the
// exchanges a real broker does not produce on cue.
#include "ClientTestSupport.h"
#include "FakeBroker.h"
#include "TestLogger.h"
#include "TestPorts.h"
#include "TestWait.h"

#include "QVR.MQTT.Client.Session.h"
#include "QVR.MQTT.Logging.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace
{

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

// The identifier of a QoS 1 or 2 PUBLISH, which follows its topic.
std::uint16_t PublishId(const TFakePacket& APacket)
{
  const std::size_t TopicLength = (APacket.Body.at(0) << 8) | APacket.Body.at(1);
  return static_cast<std::uint16_t>((APacket.Body.at(2 + TopicLength) << 8) | APacket.Body.at(3 + TopicLength));
}

int InFlightCount(TQVRMQTTClient& AClient)
{
  return AClient.Session()->InFlightPackets().GetLock().Count();
}

// ---------------------------------------------------------------------------
// Without a broker

TEST(Client, VersionIsFixed)
{
  TQVRMQTTClient Client(nullptr);
  EXPECT_EQ(Client.Version(), "1.1.0.2");
  Client.SetVersion("9.9.9.9");
  EXPECT_EQ(Client.Version(), "1.1.0.2");
}

TEST(Client, AssignCopiesConnectionSettingsButNotIPVersionOrLogger)
{
  TQVRMQTTLogger Logger(nullptr);
  TQVRMQTTClient Source(nullptr);
  Source.SetClientID("source-id");
  Source.SetBrokerHostName("broker.example");
  Source.SetBrokerPort(8883);
  Source.SetUseSSL(true);
  Source.SetIPVersion(Id_IPv6);
  Source.SetLogger(&Logger);
  Source.Credentials()->SetUsername("alice");
  Source.Credentials()->SetPassword("secret");
  Source.KeepAliveSettings()->SetKeepAliveInterval(17);
  Source.KeepAliveSettings()->SetAutoReconnect(true);
  Source.KeepAliveSettings()->SetAutoReconnectInterval(5);
  Source.KeepAliveSettings()->SetKeepConnectionAlive(false);
  Source.LastWillSettings()->SetTopic("will/t");
  Source.LastWillSettings()->SetWillMessage("bye");
  Source.LastWillSettings()->SetRetain(true);
  Source.LastWillSettings()->SetQoS(qosExactlyOnce);

  TQVRMQTTClient Target(nullptr);
  Target.Assign(&Source);
  EXPECT_EQ(Target.ClientID(), "source-id");
  EXPECT_EQ(Target.BrokerHostName(), "broker.example");
  EXPECT_EQ(Target.BrokerPort(), 8883);
  EXPECT_TRUE(Target.UseSSL());
  EXPECT_EQ(Target.IPVersion(), Id_IPv4);
  EXPECT_EQ(Target.Logger(), nullptr);
  EXPECT_EQ(Target.Credentials()->Username(), "alice");
  EXPECT_EQ(Target.Credentials()->Password(), "secret");
  EXPECT_EQ(Target.KeepAliveSettings()->KeepAliveInterval(), 17);
  EXPECT_TRUE(Target.KeepAliveSettings()->AutoReconnect());
  EXPECT_EQ(Target.KeepAliveSettings()->AutoReconnectInterval(), 5);
  EXPECT_FALSE(Target.KeepAliveSettings()->KeepConnectionAlive());
  EXPECT_EQ(Target.LastWillSettings()->Topic(), "will/t");
  EXPECT_EQ(Target.LastWillSettings()->WillMessage(), "bye");
  EXPECT_TRUE(Target.LastWillSettings()->Retain());
  EXPECT_EQ(Target.LastWillSettings()->QoS(), qosExactlyOnce);
  // The settings stay the target's own objects.
  EXPECT_NE(Target.Credentials(), Source.Credentials());

  // Anything else is ignored without an error.
  TQVRMQTTCredentials Other;
  Other.SetUsername("bob");
  EXPECT_NO_THROW(Target.Assign(&Other));
  EXPECT_EQ(Target.Credentials()->Username(), "alice");
  EXPECT_NO_THROW(Target.KeepAliveSettings()->Assign(&Other));
  EXPECT_EQ(Target.KeepAliveSettings()->KeepAliveInterval(), 17);
}

TEST(Client, OperationsNeedAConnection)
{
  TClientProbe Probe;
  TQVRMQTTClient Client(nullptr);
  Probe.Attach(Client);
  const std::string Expected = "This action requires a connected state";
  EXPECT_EQ(AssertionFailureOf([&] { Client.Publish("a/b", "x", qosAtLeastOnce, false); }), Expected);
  EXPECT_EQ(AssertionFailureOf([&] { Client.Subscribe("a/b", qosAtMostOnce); }), Expected);
  EXPECT_EQ(AssertionFailureOf([&] { Client.Unsubscribe("a/b"); }), Expected);
  EXPECT_NO_THROW(Client.Ping());
  EXPECT_NO_THROW(Client.Disconnect());
  EXPECT_TRUE(Probe.Events().empty()) << Probe.Dump();
  // Nothing drawn: the first identifier is still 1.
  EXPECT_EQ(Client.Session()->GetNextPacketId(), 1);
}

TEST(Client, EmptyHostIsRefusedBeforeAnythingHappens)
{
  TClientProbe Probe;
  TQVRMQTTClient Client(nullptr);
  Probe.Attach(Client);
  EXPECT_EQ(AssertionFailureOf([&] { Client.Connect(true); }), "Please provide the hostname of the broker");
  EXPECT_TRUE(Probe.Events().empty()) << Probe.Dump();
  EXPECT_EQ(Client.ConnectionStatus(), csNotConnected);
  EXPECT_TRUE(Client.ClientID().empty());
}

TEST(Client, UnreachableBrokerIsReportedAsServerUnavailableWithTheReason)
{
  TCapturingLogger Logger;
  TClientProbe Probe;
  TQVRMQTTClient Client(nullptr);
  Client.SetLogger(&Logger);
  Probe.Attach(Client);
  Client.SetBrokerHostName("127.0.0.1");
  const TRefusingPort Refusing;
  Client.SetBrokerPort(Refusing.Port());

  EXPECT_NO_THROW(Client.Connect(true));
  EXPECT_EQ(Probe.Statuses(),
            (std::vector<TQVRMQTTConnectionStatus>{csConnecting, csConnectionRejected_ServerUnavailable}));
  EXPECT_FALSE(Client.IsConnected());
  EXPECT_EQ(Logger.Count("Failed to connect"), 1) << Logger.Dump();
  // The reason is the transport's, the one the log gives.
  EXPECT_FALSE(Client.LastConnectError().empty());
  EXPECT_EQ(Client.LastConnectError(), Logger.Find("Failed to connect").Error);
  // The identifier was generated for the attempt and kept.
  EXPECT_EQ(Client.ClientID().size(), 23u);
}

// Counts what it is told; the whole call runs under its lock, so that freeing
// it after a look at the count is ordered after every call that was counted.
class TCountingLogger : public TQVRMQTTLogger
{
public:
  TCountingLogger() : TQVRMQTTLogger(nullptr) { SetVerbosity(vDEBUG); }

  int Count(const std::string& AMessage) const
  {
    std::lock_guard<std::mutex> Guard(FLock);
    return static_cast<int>(std::count(FMessages.begin(), FMessages.end(), AMessage));
  }

protected:
  void DoLog(const TQVRObject*, TQVRMQTTLogLevel, const std::string& AMessage, const std::exception*) override
  {
    std::lock_guard<std::mutex> Guard(FLock);
    FMessages.push_back(AMessage);
  }

private:
  mutable std::mutex FLock;
  std::vector<std::string> FMessages;
};

TEST(Client, FreedLoggerIsDroppedEverywhere)
{
  auto* Logger = new TCountingLogger();
  TQVRMQTTClient Client(nullptr);
  Client.SetLogger(Logger);
  Client.SetBrokerHostName("127.0.0.1");
  const TRefusingPort Refusing;
  Client.SetBrokerPort(Refusing.Port());
  // The keep-alive thread and the connection now hold the logger too.
  Client.Connect(true);
  EXPECT_EQ(Logger->Count("Failed to connect"), 1);
  // Freed while no worker uses it: the keep-alive thread has started and
  // waits, having nothing to ask for without a connection.
  ASSERT_TRUE(WaitUntil([&] { return Logger->Count("Thread Started") == 1; }));

  delete Logger;
  EXPECT_EQ(Client.Logger(), nullptr);
  // Everything that logged before logs again; a stale logger would be used
  // after it was freed (the address sanitizer build reports that).
  Client.Connect(true);
  EXPECT_EQ(Client.ConnectionStatus(), csConnectionRejected_ServerUnavailable);
}

// ---------------------------------------------------------------------------
// Against the scripted broker

class ClientWithFakeBroker : public ::testing::Test
{
protected:
  void SetUp() override
  {
    Client = std::make_unique<TQVRMQTTClient>(nullptr);
    Client->SetBrokerHostName(Broker.Host());
    Client->SetBrokerPort(Broker.Port());
    Client->SetClientID("fake-broker-test");
    Client->SetLogger(&Logger);
    Probe.Attach(*Client);
  }

  void TearDown() override
  {
    TWatchdog Watchdog(CHangTimeoutMs, "destroying the client");
    Client.reset();
  }

  // Connect, CONNECT, CONNACK 0, csConnected; returns the CONNECT.
  TFakePacket ConnectAccepted(bool ACleanSession = true)
  {
    Client->Connect(ACleanSession);
    if (!Broker.Accept())
      throw std::runtime_error("the client did not connect");
    TFakePacket Connect = Broker.ExpectPacket(mtCONNECT);
    Broker.SendConnAck(0);
    if (!WaitForStatus(Probe, csConnected))
      throw std::runtime_error("no csConnected: " + Probe.Dump());
    return Connect;
  }

  // Retry, reconnect and keep-alive times then pass when the test says so.
  void UseTestClock() { Client->Session()->SetClock(&Clock); }

  TFakeBroker Broker;
  TCapturingLogger Logger;
  TClientProbe Probe;
  TTestClock Clock;
  std::unique_ptr<TQVRMQTTClient> Client;
};

TEST_F(ClientWithFakeBroker, ConnAckReturnCodesBecomeStatuses)
{
  struct TCase
  {
    std::uint8_t Code;
    TQVRMQTTConnectionStatus Status;
  };
  const TCase Cases[] = {{0, csConnected},
                         {1, csConnectionRejected_InvalidProtocolVersion},
                         {2, csConnectionRejected_InvalidIdentifier},
                         {3, csConnectionRejected_ServerUnavailable},
                         {4, csConnectionRejected_InvalidCredentials},
                         {5, csConnectionRejected_ClientNotAuthorized},
                         {6, csNotConnected}};
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE("return code " + std::to_string(Case.Code));
    TClientProbe CaseProbe;
    TQVRMQTTClient CaseClient(nullptr);
    CaseClient.SetBrokerHostName(Broker.Host());
    CaseClient.SetBrokerPort(Broker.Port());
    CaseProbe.Attach(CaseClient);
    CaseClient.Connect(true);
    ASSERT_TRUE(Broker.Accept());
    Broker.ExpectPacket(mtCONNECT);
    Broker.SendConnAck(Case.Code);
    ASSERT_TRUE(WaitUntil([&] { return CaseProbe.CountReceived(mtCONNACK) == 1; })) << CaseProbe.Dump();

    const std::vector<TStatusChange> Changes = CaseProbe.StatusChanges();
    ASSERT_EQ(Changes.size(), 2u) << CaseProbe.Dump();
    EXPECT_EQ(Changes[0].Status, csConnecting);
    EXPECT_EQ(Changes[1].Status, Case.Status);
    EXPECT_EQ(Changes[1].Connected, Case.Status == csConnected);
    EXPECT_EQ(CaseClient.IsConnected(), Case.Status == csConnected);
    EXPECT_FALSE(CaseClient.SessionPresent()) << "the broker kept no session";
    // The status comes first, then the packet event.
    EXPECT_LT(CaseProbe.IndexOf("status " + ToString(Case.Status)), CaseProbe.IndexOf("received mtCONNACK 0"));
  }
}

// Logging in again with what the broker refused could lock the account: a
// refused login ends the automatic attempts; an unavailable server does not,
// and then Disconnect ends the wait between attempts and Connect replaces it.
TEST_F(ClientWithFakeBroker, ARefusedLoginIsNotRetriedButAnUnavailableServerIs)
{
  for (const bool Direct : {false, true})
    for (const std::uint8_t Code : {1, 2, 3, 4, 5})
    {
      SCOPED_TRACE(std::string(Direct ? "direct events" : "default events") + ", return code " + std::to_string(Code));
      TCapturingLogger CaseLogger;
      TClientProbe CaseProbe;
      TQVRMQTTClient CaseClient(nullptr);
      CaseClient.SetDirectEvents(Direct);
      CaseClient.SetLogger(&CaseLogger);
      CaseClient.SetBrokerHostName(Broker.Host());
      CaseClient.SetBrokerPort(Broker.Port());
      CaseClient.Credentials()->SetUsername("first");
      CaseClient.KeepAliveSettings()->SetAutoReconnect(true);
      CaseClient.KeepAliveSettings()->SetAutoReconnectInterval(1);
      CaseClient.Session()->SetClock(&Clock);
      CaseProbe.Attach(CaseClient);
      const auto RefuseNext = [&](const char* AUser)
      {
        const TFakePacket Connect = Broker.ExpectPacket(mtCONNECT);
        EXPECT_NE(TextOf(Connect.Body).find(AUser), std::string::npos) << Connect.ToString();
        Broker.SendConnAck(Code);
        Broker.Drop();
      };
      CaseClient.Connect(true);
      ASSERT_TRUE(Broker.Accept()) << CaseLogger.Dump();
      RefuseNext("first");
      ASSERT_TRUE(WaitUntil([&] { return CaseProbe.CountReceived(mtCONNACK) == 1; })) << CaseProbe.Dump();
      ASSERT_TRUE(WaitUntil([&] { return !CaseClient.Session()->HasActiveNetworkConnection(); }));
      EXPECT_EQ(CaseClient.ConnectionStatus(), static_cast<TQVRMQTTConnectionStatus>(Code));
      EXPECT_TRUE(CaseClient.LastConnectError().empty()) << "the broker answered; the open did not fail";

      if (Code != 3)
      {
        EXPECT_FALSE(CaseClient.RetryingConnection());
        // Several intervals pass without another CONNECT.
        for (int Interval = 0; Interval < 3; ++Interval)
        {
          Clock.Advance(CaseClient, 1500ms);
          EXPECT_FALSE(Broker.Accept(500)) << "logged in again after a refusal\n" << CaseLogger.Dump();
        }
        EXPECT_EQ(CaseLogger.CountContaining("Requesting Reconnect"), 0) << CaseLogger.Dump();
        continue;
      }

      // The next interval tries again with the same fields. It counts from the
      // last write, which the report of the CONNECT stamps: that report may
      // come after the answer, and must be in before the clock moves.
      EXPECT_TRUE(CaseClient.RetryingConnection());
      ASSERT_TRUE(WaitUntil([&] { return CaseProbe.CountSent(mtCONNECT) == 1; })) << CaseProbe.Dump();
      Clock.Advance(CaseClient, 1500ms);
      ASSERT_TRUE(Broker.Accept()) << CaseLogger.Dump();
      RefuseNext("first");
      ASSERT_TRUE(WaitUntil([&] { return CaseProbe.CountReceived(mtCONNACK) == 2; })) << CaseProbe.Dump();
      ASSERT_TRUE(WaitUntil([&] { return !CaseClient.Session()->HasActiveNetworkConnection(); }));

      // Between attempts, Connect goes at once with the fields as they are now.
      CaseClient.Credentials()->SetUsername("second");
      CaseClient.Connect(true);
      ASSERT_TRUE(Broker.Accept()) << CaseLogger.Dump();
      RefuseNext("second");
      ASSERT_TRUE(WaitUntil([&] { return CaseProbe.CountReceived(mtCONNACK) == 3; })) << CaseProbe.Dump();
      ASSERT_TRUE(WaitUntil([&] { return !CaseClient.Session()->HasActiveNetworkConnection(); }));

      // And Disconnect ends the waiting.
      ASSERT_TRUE(CaseClient.RetryingConnection());
      CaseClient.Disconnect();
      EXPECT_EQ(CaseClient.ConnectionStatus(), csNotConnected);
      EXPECT_FALSE(CaseClient.RetryingConnection());
      Clock.Advance(CaseClient, 1500ms);
      EXPECT_FALSE(Broker.Accept(1000)) << "tried again after Disconnect\n" << CaseLogger.Dump();
    }
}

// Some brokers refuse a subscription by closing the connection. Once is a
// loss like any other; twice in a row for the same filters is a refusal: told
// as one, never sent again, and the filters one per request go through.
TEST_F(ClientWithFakeBroker, ASubscriptionClosedTwiceBeforeItsAnswerIsRefusedAndNotSentAgain)
{
  UseTestClock();
  Client->KeepAliveSettings()->SetAutoReconnect(true);
  Client->KeepAliveSettings()->SetAutoReconnectInterval(1);
  ConnectAccepted();
  const TQVRStringArray Both = {"allowed/#", "denied/#"};
  const TQVRQosArray Levels = {qosAtLeastOnce, qosAtLeastOnce};
  const auto TopicsOf = [](const TFakePacket& ASubscribe) { return TextOf(ASubscribe.Body); };
  std::vector<std::uint16_t> Ids;
  for (int Link = 0; Link < 2; ++Link)
  {
    SCOPED_TRACE("link " + std::to_string(Link + 1));
    // As the programs do after a reconnect, the request is made again.
    Ids.push_back(Client->Subscribe(Both, Levels));
    const TFakePacket Subscribe = Broker.ExpectPacket(mtSUBSCRIBE);
    EXPECT_NE(TopicsOf(Subscribe).find("denied/#"), std::string::npos);
    ASSERT_TRUE(WaitUntil([&] { return Probe.CountSent(mtSUBSCRIBE) == Link + 1; })) << Probe.Dump();
    Broker.Drop();
    ASSERT_TRUE(WaitUntil([&] { return !Client->IsConnected(); }));
    Clock.Advance(*Client, 1500ms);
    ASSERT_TRUE(Broker.Accept()) << Logger.Dump();
    Broker.ExpectPacket(mtCONNECT);
    Broker.SendConnAck(0, true);
    ASSERT_TRUE(WaitUntil([&] { return Client->IsConnected(); })) << Probe.Dump();
  }
  // The second close made it a refusal: every request for those filters is
  // answered as refused, without a SUBACK.
  ASSERT_TRUE(WaitUntil([&] { return Probe.SubAcks().size() == 2; })) << Probe.Dump() << Logger.Dump();
  for (const auto& [Id, Subscriptions] : Probe.SubAcks())
  {
    EXPECT_NE(std::find(Ids.begin(), Ids.end(), Id), Ids.end());
    ASSERT_EQ(Subscriptions.size(), 2u);
    for (const TQVRMQTTSubscription& Subscription : Subscriptions)
    {
      EXPECT_FALSE(Subscription.Accepted);
      EXPECT_FALSE(Subscription.Answered);
    }
  }
  EXPECT_EQ(Logger.CountContaining("taken as a refusal"), 1) << Logger.Dump();
  // Not sent again, not even when the retry interval of a request passes.
  Clock.Advance(*Client, 11s);
  Broker.ExpectSilence(500);

  // One filter per request: the permitted one goes through.
  const std::uint16_t Alone = Client->Subscribe("allowed/#", qosAtLeastOnce);
  const TFakePacket Subscribe = Broker.ExpectPacket(mtSUBSCRIBE);
  EXPECT_EQ(TopicsOf(Subscribe).find("denied/#"), std::string::npos);
  Broker.SendSubAck(Subscribe.PacketId(), {0x01});
  ASSERT_TRUE(WaitUntil([&] { return Probe.SubAcks().size() == 3; })) << Probe.Dump();
  EXPECT_EQ(Probe.SubAcks().back().first, Alone);
  EXPECT_TRUE(Probe.SubAcks().back().second.front().Accepted);
  EXPECT_TRUE(Probe.SubAcks().back().second.front().Answered);
}

TEST_F(ClientWithFakeBroker, PingRequestFromTheBrokerIsReportedButNotAnswered)
{
  ConnectAccepted();
  Broker.Send(0xC0);
  ASSERT_TRUE(WaitUntil([&] { return Probe.PingRequests() == 1; })) << Probe.Dump();
  EXPECT_EQ(Probe.CountReceived(mtPINGREQ), 1);
  EXPECT_EQ(Probe.PingResponses(), 0);
  Broker.ExpectSilence(500);
}

TEST_F(ClientWithFakeBroker, SubAckPairsCodesWithTheRequestedTopics)
{
  struct TCase
  {
    const char* Name;
    TQVRMQTTBytes Codes;
    std::vector<bool> Accepted;
    std::vector<TQVRMQTTQoS> MaxQoS;
  };
  const TCase Cases[] = {
      {"one accepted, one refused", {0x01, 0x80}, {true, false}, {qosAtLeastOnce, qosAtMostOnce}},
      {"a code missing counts as refused", {0x02}, {true, false}, {qosExactlyOnce, qosAtMostOnce}},
      {"no codes at all", {}, {false, false}, {qosAtMostOnce, qosAtMostOnce}},
      {"extra codes are ignored", {0x00, 0x01, 0x02}, {true, true}, {qosAtMostOnce, qosAtLeastOnce}},
  };
  ConnectAccepted();
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    Probe.Clear();
    const std::uint16_t Id =
        Client->Subscribe(TQVRStringArray{"first/+", "second/#"}, TQVRQosArray{qosAtLeastOnce, qosExactlyOnce});
    ASSERT_NE(Id, 0);
    EXPECT_EQ(Broker.ExpectPacket(mtSUBSCRIBE).PacketId(), Id);
    Broker.SendSubAck(Id, Case.Codes);
    ASSERT_TRUE(WaitUntil([&] { return Probe.SubAcks().size() == 1; })) << Probe.Dump();

    const auto [AckId, Subscriptions] = Probe.SubAcks()[0];
    EXPECT_EQ(AckId, Id);
    ASSERT_EQ(Subscriptions.size(), 2u);
    EXPECT_EQ(Subscriptions[0].Topic, "first/+");
    EXPECT_EQ(Subscriptions[1].Topic, "second/#");
    for (std::size_t I = 0; I < 2; ++I)
    {
      EXPECT_EQ(Subscriptions[I].Accepted, Case.Accepted[I]) << I;
      EXPECT_EQ(Subscriptions[I].MaxQoS, Case.MaxQoS[I]) << I;
    }
    // The packet event follows the subscription event.
    EXPECT_LT(Probe.IndexOf("suback " + std::to_string(Id)), Probe.IndexOf("received mtSUBACK " + std::to_string(Id)));
  }
}

TEST_F(ClientWithFakeBroker, SubAckForAnUnknownIdRaisesOnlyThePacketEvent)
{
  ConnectAccepted();
  Broker.SendSubAck(77, {0x00});
  ASSERT_TRUE(WaitUntil([&] { return Probe.CountReceived(mtSUBACK) == 1; })) << Probe.Dump();
  EXPECT_EQ(Probe.Received().back().PacketId, 77);
  EXPECT_TRUE(Probe.SubAcks().empty());
}

TEST_F(ClientWithFakeBroker, ExactlyOnceMessageIsDeliveredOnceWhileAwaitingItsRelease)
{
  ConnectAccepted();
  const TQVRMQTTBytes Payload = {0x00, 0xFF, 0x10};

  Broker.SendPublish("q2/t", Payload, 2, 5);
  EXPECT_EQ(Broker.ExpectPacket(mtPUBREC).PacketId(), 5);
  // Delivered at once, before any PUBREL.
  ASSERT_TRUE(WaitUntil([&] { return Probe.Publishes().size() == 1; })) << Probe.Dump();

  // The broker did not see our PUBREC and sends the message again.
  Broker.SendPublish("q2/t", Payload, 2, 5, false, true);
  EXPECT_EQ(Broker.ExpectPacket(mtPUBREC).PacketId(), 5);
  ASSERT_TRUE(WaitUntil([&] { return Probe.CountReceived(mtPUBLISH) == 2; })) << Probe.Dump();
  EXPECT_EQ(Probe.Publishes().size(), 1u);
  EXPECT_EQ(Probe.PublishesEx().size(), 1u);

  Broker.SendPubRel(5);
  EXPECT_EQ(Broker.ExpectPacket(mtPUBCOMP).PacketId(), 5);

  // Once released, the identifier names a new message.
  Broker.SendPublish("q2/t", {0x01}, 2, 5);
  EXPECT_EQ(Broker.ExpectPacket(mtPUBREC).PacketId(), 5);
  ASSERT_TRUE(WaitUntil([&] { return Probe.Publishes().size() == 2; })) << Probe.Dump();
  const TReceivedPublish First = Probe.Publishes()[0];
  EXPECT_EQ(First.PacketId, 5);
  EXPECT_EQ(First.Topic, "q2/t");
  EXPECT_EQ(First.Payload, Payload);
  Broker.ExpectSilence(200);
}

TEST_F(ClientWithFakeBroker, AtLeastOnceDuplicatesAreAcknowledgedAndDeliveredEachTime)
{
  ConnectAccepted();
  Broker.SendPublish("q1/t", {0x01}, 1, 9);
  Broker.SendPublish("q1/t", {0x01}, 1, 9, false, true);
  EXPECT_EQ(Broker.ExpectPacket(mtPUBACK).PacketId(), 9);
  EXPECT_EQ(Broker.ExpectPacket(mtPUBACK).PacketId(), 9);
  ASSERT_TRUE(WaitUntil([&] { return Probe.Publishes().size() == 2; })) << Probe.Dump();
  const std::vector<TQVRMQTTPacketInfo> Received = Probe.Received();
  ASSERT_EQ(Received.size(), 3u); // CONNACK and the two copies
  EXPECT_FALSE(Received[1].IsDuplicate);
  EXPECT_TRUE(Received[2].IsDuplicate);
}

TEST_F(ClientWithFakeBroker, ErrorInThePublishHandlerIsLoggedAndTheMessageStillAcknowledged)
{
  ConnectAccepted();
  Client->OnPublishReceived = [](TQVRObject*, std::uint16_t, const std::string&, const TQVRMQTTBytes&)
  { throw std::runtime_error("handler failed"); };
  Broker.SendPublish("err/t", {0x01}, 1, 3);
  EXPECT_EQ(Broker.ExpectPacket(mtPUBACK).PacketId(), 3);
  ASSERT_TRUE(WaitUntil([&] { return Probe.CountReceived(mtPUBLISH) == 1; })) << Probe.Dump();
  const TLogEntry Entry = Logger.Find("Failed to process incoming publish packet");
  EXPECT_EQ(Entry.Level, vERROR) << Logger.Dump();
  EXPECT_EQ(Entry.Error, "handler failed");
  EXPECT_TRUE(Probe.PublishesEx().empty());
  EXPECT_TRUE(Client->IsConnected());
}

TEST_F(ClientWithFakeBroker, PacketsOnlyAServerReceivesAreLoggedAsInvalid)
{
  struct TCase
  {
    std::uint8_t FirstByte;
    TQVRMQTTPacketType Type;
  };
  const TCase Cases[] = {{0x10, mtCONNECT}, {0x82, mtSUBSCRIBE}, {0xA2, mtUNSUBSCRIBE}, {0xE0, mtDISCONNECT}};
  ConnectAccepted();
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(ToString(Case.Type));
    Broker.Send(Case.FirstByte, Case.Type == mtDISCONNECT ? TQVRMQTTBytes{} : TQVRMQTTBytes{0x00, 0x01});
    ASSERT_TRUE(WaitUntil([&] { return Probe.CountReceived(Case.Type) == 1; })) << Probe.Dump();
    const TLogEntry Entry = Logger.Find("Received Packet with invalid Packet Type - " + ToString(Case.Type));
    EXPECT_EQ(Entry.Level, vERROR) << Logger.Dump();
    EXPECT_TRUE(Entry.Error.empty());
  }
  EXPECT_TRUE(Client->IsConnected());
}

TEST_F(ClientWithFakeBroker, PreconditionsOfTheOutgoingOperations)
{
  ConnectAccepted();
  const std::uint16_t First = Client->Publish("ok/t", "1", qosAtLeastOnce, false);

  EXPECT_EQ(AssertionFailureOf([&] { Client->Subscribe(TQVRStringArray{}, TQVRQosArray{}); }),
            "This is not a valid topic filter");
  EXPECT_EQ(AssertionFailureOf([&] { Client->Unsubscribe(TQVRStringArray{}); }), "This is not a valid topic filter");
  EXPECT_EQ(AssertionFailureOf(
                [&] {
                  Client->Subscribe(TQVRStringArray{"a/b", "a/b#"}, TQVRQosArray{qosAtMostOnce, qosAtMostOnce});
                }),
            "This is not a valid topic filter");
  EXPECT_EQ(AssertionFailureOf([&] { Client->Publish("ok/t", "x", qosRESERVED, false); }),
            "This is not a valid QoS level");
  // These spend an identifier each, as documented.
  EXPECT_EQ(AssertionFailureOf([&] { Client->Publish("a/+/b", "x", qosAtLeastOnce, false); }),
            "This is not a valid topic name");
  try
  {
    Client->Subscribe(TQVRStringArray{"a", "b"}, TQVRQosArray{qosAtMostOnce});
    ADD_FAILURE() << "no error for topic and QoS arrays of different lengths";
  }
  catch (const EQVRError& E)
  {
    EXPECT_STREQ(E.what(), "Error Creating subscribe packet - amount of provided Topics does not match the amount "
                           "of QoSLevels");
  }
  // The same mistake with braced lists must reach the same check, not build a
  // topic from the two texts' addresses.
  try
  {
    Client->Subscribe({"a", "b"}, {qosAtMostOnce});
    ADD_FAILURE() << "no error for braced topic and QoS lists of different lengths";
  }
  catch (const EQVRError& E)
  {
    EXPECT_STREQ(E.what(), "Error Creating subscribe packet - amount of provided Topics does not match the amount "
                           "of QoSLevels");
  }
  EXPECT_EQ(Client->Publish("ok/t", "2", qosAtLeastOnce, false), First + 4);
  EXPECT_EQ(Client->Publish("ok/t", "3", qosAtMostOnce, false), 0);

  // Only the three valid publishes went out.
  EXPECT_EQ(PublishId(Broker.ExpectPacket(mtPUBLISH)), First);
  EXPECT_EQ(PublishId(Broker.ExpectPacket(mtPUBLISH)), First + 4);
  EXPECT_EQ(Broker.ExpectPacket(mtPUBLISH).Flags(), 0x00);
  Broker.ExpectSilence(200);

  // Connect while connected changes nothing.
  const std::size_t Events = Probe.StatusChanges().size();
  Client->Connect(true);
  Broker.ExpectSilence(200);
  EXPECT_EQ(Probe.StatusChanges().size(), Events);
}

// Sends made on the application thread (the writer idle) are reported as the
// writer's are: each once, in order, from the event loop and never inside the
// call that queued the packet; an answer only after the events of its batch.
TEST_F(ClientWithFakeBroker, SendsAreReportedFromTheEventLoopInOrder)
{
  ConnectAccepted();
  const TQVRMQTTPacketEvent Recorded = Client->OnPacketSent;
  bool InsideACall = false;
  int RaisedInsideACall = 0;
  Client->OnPacketSent = [&](TQVRObject* ASender, TQVRMQTTPacketInfo AInfo)
  {
    RaisedInsideACall += InsideACall ? 1 : 0;
    Recorded(ASender, AInfo);
  };
  Probe.Clear();
  std::vector<std::uint16_t> Ids;
  for (const TQVRMQTTQoS Qos : {qosAtMostOnce, qosAtLeastOnce, qosAtMostOnce, qosExactlyOnce})
  {
    InsideACall = true;
    Ids.push_back(Client->Publish("order/t", "x", Qos, false));
    InsideACall = false;
    // Written at once or by the writer: either way in call order.
    const TFakePacket Packet = Broker.ExpectPacket(mtPUBLISH);
    EXPECT_EQ((Packet.Flags() >> 1) & 0x03, static_cast<int>(Qos));
    if (Qos != qosAtMostOnce)
    {
      EXPECT_EQ(PublishId(Packet), Ids.back());
    }
  }
  ASSERT_TRUE(WaitUntil([&] { return Probe.CountSent(mtPUBLISH) == 4; })) << Probe.Dump();
  EXPECT_EQ(RaisedInsideACall, 0);
  const std::vector<TQVRMQTTPacketInfo> Sent = Probe.Sent();
  ASSERT_EQ(Sent.size(), 4u);
  for (std::size_t I = 0; I < Sent.size(); ++I)
    EXPECT_EQ(Sent[I].PacketId, Ids[I]) << "report " << I;

  Broker.SendPublish("in/t", {0x01}, 1, 21);
  EXPECT_EQ(Broker.ExpectPacket(mtPUBACK).PacketId(), 21);
  ASSERT_TRUE(WaitUntil([&] { return Probe.CountSent(mtPUBACK) == 1; })) << Probe.Dump();
  EXPECT_LT(Probe.IndexOf("publish in/t"), Probe.IndexOf("sent mtPUBACK 21")) << Probe.Dump();
  for (const std::thread::id Thread : Probe.SentThreads())
    EXPECT_EQ(Thread, std::this_thread::get_id());
  Broker.ExpectSilence(100);
}

// With the broker gone silent, only the keep-alive exchange can tell; the
// link must then be given up so that reconnection can take over.
TEST_F(ClientWithFakeBroker, UnansweredPingClosesTheLinkAndReconnects)
{
  UseTestClock();
  Client->KeepAliveSettings()->SetKeepAliveInterval(1);
  Client->KeepAliveSettings()->SetAutoReconnect(true);
  Client->KeepAliveSettings()->SetAutoReconnectInterval(1);
  ConnectAccepted();
  ASSERT_TRUE(WaitUntil([&] { return Probe.CountSent(mtCONNECT) == 1; })) << Probe.Dump();

  // Answered pings keep it up.
  for (int I = 0; I < 2; ++I)
  {
    Clock.Advance(*Client, 1s);
    Broker.ExpectPacket(mtPINGREQ);
    Broker.SendPingResp();
    ASSERT_TRUE(WaitUntil([&] { return Probe.PingResponses() == I + 1; })) << Probe.Dump();
  }

  Clock.Advance(*Client, 1s);
  Broker.ExpectPacket(mtPINGREQ);
  // Not before a keep-alive interval has passed.
  EXPECT_FALSE(Broker.WaitForClose(300)) << Logger.Dump();
  Clock.Advance(*Client, 1s);
  ASSERT_TRUE(Broker.WaitForClose()) << Logger.Dump();
  ASSERT_TRUE(WaitForStatus(Probe, csConnectionLost)) << Probe.Dump();
  EXPECT_EQ(Logger.CountContaining("No answer to PINGREQ"), 1) << Logger.Dump();

  Clock.Advance(*Client, 1s);
  ASSERT_TRUE(Broker.Accept()) << Logger.Dump();
  Broker.ExpectPacket(mtCONNECT);
  Broker.SendConnAck(0);
  EXPECT_TRUE(WaitUntil([&] { return Client->IsConnected(); })) << Probe.Dump();
}

// A status handler told of a loss can already say why; the reason stays
// until the next loss.
TEST_F(ClientWithFakeBroker, ALostConnectionSaysWhy)
{
  struct TCase
  {
    const char* Name;
    std::function<void(TQVRMQTTClient&, TTestClock&)> Lose;
    std::string Reason; // the whole text, or its beginning when it ends in "…"
  };
  const TCase Cases[] = {
      {"the broker closes", [&](TQVRMQTTClient&, TTestClock&) { Broker.Drop(); }, "closed by the broker"},
      {"the broker vanishes", [&](TQVRMQTTClient&, TTestClock&) { Broker.Reset(); },
       "Socket read failed: Connection reset by peer"},
      {"a ping goes unanswered",
       [&](TQVRMQTTClient& AClient, TTestClock& AClock)
       {
         AClock.Advance(AClient, 6s);
         Broker.ExpectPacket(mtPINGREQ);
         AClock.Advance(AClient, 6s);
       },
       "no answer to PINGREQ within 5 s"},
      // A remaining length of five bytes.
      {"the broker sends garbage",
       [&](TQVRMQTTClient&, TTestClock&) {
         Broker.SendRaw({0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F});
       },
       "malformed packet from the broker: …"},
      {"Disconnect", [&](TQVRMQTTClient& AClient, TTestClock&) { AClient.Disconnect(); }, "closed by this client"},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    TTestClock CaseClock;
    std::mutex Lock;
    std::optional<std::string> ReasonWhenTold;
    TClientProbe CaseProbe;
    TQVRMQTTClient CaseClient(nullptr);
    CaseClient.Session()->SetClock(&CaseClock);
    CaseClient.SetBrokerHostName(Broker.Host());
    CaseClient.SetBrokerPort(Broker.Port());
    CaseClient.KeepAliveSettings()->SetKeepAliveInterval(5);
    CaseProbe.Attach(CaseClient,
                     [&](TQVRMQTTConnectionStatus AStatus)
                     {
                       std::lock_guard<std::mutex> Guard(Lock);
                       if (AStatus == csConnectionLost)
                         ReasonWhenTold = CaseClient.LastLossReason();
                     });
    EXPECT_EQ(CaseClient.LastLossReason(), "");
    CaseClient.Connect(true);
    ASSERT_TRUE(Broker.Accept());
    Broker.ExpectPacket(mtCONNECT);
    Broker.SendConnAck(0);
    ASSERT_TRUE(WaitForStatus(CaseProbe, csConnected)) << CaseProbe.Dump();
    ASSERT_TRUE(WaitUntil([&] { return CaseProbe.CountSent(mtCONNECT) == 1; })) << CaseProbe.Dump();

    Case.Lose(CaseClient, CaseClock);
    ASSERT_TRUE(WaitForStatus(CaseProbe, csConnectionLost)) << CaseProbe.Dump();
    std::lock_guard<std::mutex> Guard(Lock);
    ASSERT_TRUE(ReasonWhenTold.has_value());
    const std::string Expected = Case.Reason;
    if (Expected.ends_with("…"))
      EXPECT_TRUE(ReasonWhenTold->starts_with(Expected.substr(0, Expected.size() - std::string("…").size())))
          << *ReasonWhenTold;
    else
      EXPECT_EQ(*ReasonWhenTold, Expected);
    EXPECT_EQ(CaseClient.LastLossReason(), *ReasonWhenTold);
  }
}

TEST_F(ClientWithFakeBroker, ShortKeepAliveIntervalPingsAtTheIntervalItself)
{
  UseTestClock();
  Client->KeepAliveSettings()->SetKeepAliveInterval(2);
  Client->Connect(true);
  ASSERT_TRUE(Broker.Accept());
  Broker.ExpectPacket(mtCONNECT);
  Broker.SendConnAck(0);
  ASSERT_TRUE(WaitForStatus(Probe, csConnected)) << Probe.Dump();
  ASSERT_TRUE(WaitUntil([&] { return Probe.CountSent(mtCONNECT) == 1; })) << Probe.Dump();
  // A broker may drop the client after one and a half intervals (3 s): the
  // ping falls due at the interval itself, not a second after it.
  Clock.Advance(*Client, 1900ms);
  Broker.ExpectSilence(200);
  Clock.Advance(*Client, 100ms);
  Broker.ExpectPacket(mtPINGREQ);
}

TEST_F(ClientWithFakeBroker, LossFoundByTheReaderIsReportedOnTheReaderThread)
{
  ConnectAccepted();
  Broker.Drop();
  ASSERT_TRUE(WaitForStatus(Probe, csConnectionLost)) << Probe.Dump();
  const std::vector<TStatusChange> Changes = Probe.StatusChanges();
  EXPECT_NE(Changes.back().Thread, std::this_thread::get_id());
  EXPECT_FALSE(Changes.back().Connected);
  EXPECT_FALSE(Client->IsConnected());
  // Without automatic reconnection the client stays lost.
  PumpFor(300);
  EXPECT_EQ(Client->ConnectionStatus(), csConnectionLost);
}

// A reconnect must open with CONNECT even when a packet in flight is due for
// its resend at that moment.
TEST_F(ClientWithFakeBroker, ConnectComesFirstOnAReconnectWithPacketsInFlight)
{
  UseTestClock();
  Client->KeepAliveSettings()->SetAutoReconnect(true);
  Client->KeepAliveSettings()->SetAutoReconnectInterval(1);
  ConnectAccepted();
  const std::uint16_t Id = Client->Publish("inflight/t", "m", qosAtLeastOnce, false);
  const TFakePacket FirstSend = Broker.ExpectPacket(mtPUBLISH);
  EXPECT_EQ(FirstSend.Flags(), 0x02);
  EXPECT_EQ(PublishId(FirstSend), Id);
  // The reports of the sends stamp the last write, from which the reconnect
  // interval counts: one handled after the clock moved would put the
  // reconnect out of the clock's reach.
  ASSERT_TRUE(WaitUntil([&] { return Probe.CountSent(mtCONNECT) == 1 && Probe.CountSent(mtPUBLISH) == 1; }))
      << Probe.Dump();

  // Lose the link without an answer, and keep the broker out of reach until
  // the PUBLISH is due for its resend (10 s after its first send).
  TFakeBroker Elsewhere;
  const TRefusingPort Refusing;
  Client->SetBrokerPort(Refusing.Port());
  Broker.Drop();
  ASSERT_TRUE(WaitForStatus(Probe, csConnectionLost));
  Clock.Advance(*Client, 10500ms);
  ASSERT_TRUE(WaitUntil([&] { return Logger.CountContaining("Failed to connect") >= 1; })) << Logger.Dump();
  EXPECT_EQ(InFlightCount(*Client), 1);
  Client->SetBrokerPort(Elsewhere.Port());
  Clock.Advance(*Client, 1s);

  ASSERT_TRUE(Elsewhere.Accept()) << Logger.Dump();
  const TFakePacket Connect = Elsewhere.ExpectPacket(mtCONNECT);
  // Flags byte of the variable header: an automatic reconnect keeps the session.
  ASSERT_GE(Connect.Body.size(), 8u);
  EXPECT_EQ(Connect.Body[7] & 0x02, 0);
  Elsewhere.SendConnAck(0, true);
  const TFakePacket Resent = Elsewhere.ExpectPacket(mtPUBLISH);
  EXPECT_EQ(Resent.Flags(), 0x0A); // DUP, QoS 1
  EXPECT_EQ(PublishId(Resent), Id);
  Elsewhere.SendPubAck(Id);
  EXPECT_TRUE(WaitUntil([&] { return InFlightCount(*Client) == 0; }));
  ASSERT_TRUE(WaitUntil([&] { return Client->IsConnected(); }));
  EXPECT_TRUE(Client->SessionPresent());
}

// ---------------------------------------------------------------------------
// How our own messages end

TEST_F(ClientWithFakeBroker, MessageGivenUpAfterItsLastSendIsReported)
{
  struct TCase
  {
    const char* Name;
    TQVRMQTTQoS Qos;
    TQVRMQTTPacketType GivenUp;
  };
  const TCase Cases[] = {{"QoS 1 never acknowledged", qosAtLeastOnce, mtPUBLISH},
                         {"QoS 2 received but never released", qosExactlyOnce, mtPUBREL}};
  UseTestClock();
  // Pings would fall due as the clock races ahead.
  Client->KeepAliveSettings()->SetKeepConnectionAlive(false);
  ConnectAccepted();
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    Probe.Clear();
    const std::uint16_t Id = Client->Publish("lost/t", "m", Case.Qos, false);
    if (Case.GivenUp == mtPUBREL)
    {
      EXPECT_EQ(PublishId(Broker.ExpectPacket(mtPUBLISH)), Id);
      Broker.SendPubRec(Id);
    }
    // Ten sends, each due when the clock has passed the resend interval. A
    // send's time is taken before its report: once reported, the clock may
    // move on for the next one.
    for (int Send = 1; Send <= 10; ++Send)
    {
      if (Send > 1)
      {
        Clock.Advance(*Client, 11s);
      }
      const std::optional<TFakePacket> Packet = Broker.ReadPacket();
      ASSERT_TRUE(Packet) << "send " << Send << "\n" << Logger.Dump();
      EXPECT_EQ(Packet->Type(), Case.GivenUp);
      ASSERT_TRUE(WaitUntil([&] { return Probe.CountSent(Case.GivenUp) == Send; })) << Probe.Dump();
    }
    EXPECT_TRUE(Probe.EventsStartingWith("failed").empty()) << Probe.Dump();
    ASSERT_TRUE(WaitUntil(
        [&]
        {
          Clock.Advance(*Client, 11s);
          return !Probe.EventsStartingWith("failed").empty();
        }))
        << Probe.Dump();
    EXPECT_EQ(Probe.EventsStartingWith("failed"),
              std::vector<std::string>{"failed " + std::to_string(Id) + " " + ToString(Case.GivenUp) + " lost/t"});
    EXPECT_TRUE(Probe.EventsStartingWith("completed").empty());
    // The log line stays.
    EXPECT_EQ(Logger.CountContaining("OUT - Packet: " + std::to_string(Id) + " Qos:1 - PACKET FAILED TO SEND"), 1)
        << Logger.Dump();
    Broker.ExpectSilence(100);
  }
}

TEST_F(ClientWithFakeBroker, PacketThatCannotBeEncodedIsRefusedAndNothingQueued)
{
  ConnectAccepted();
  // A topic longer than its two-byte length field can say.
  const std::string LongTopic(70000, 't');
  for (const TQVRMQTTQoS Qos : {qosAtMostOnce, qosAtLeastOnce})
  {
    SCOPED_TRACE(ToString(Qos));
    try
    {
      Client->Publish(LongTopic, "x", Qos, false);
      ADD_FAILURE() << "Publish reported a packet it did not queue";
    }
    catch (const EQVRError& E)
    {
      EXPECT_NE(std::string(E.what()).find("Field too long"), std::string::npos) << E.what();
    }
  }
  EXPECT_EQ(Client->Subscribe(LongTopic, qosAtLeastOnce), 0);
  EXPECT_TRUE(Client->Session()->RequestedSubscriptions().empty());
  EXPECT_EQ(Client->Unsubscribe(LongTopic), 0);
  EXPECT_EQ(Client->Session()->OutgoingQueueBytes(), 0u);
  Broker.ExpectSilence(300);
  EXPECT_EQ(Probe.CountSent(mtPUBLISH), 0);
  // The client goes on.
  EXPECT_NE(Client->Publish("ok/t", "x", qosAtLeastOnce, false), 0);
  Broker.ExpectPacket(mtPUBLISH);
}

TEST_F(ClientWithFakeBroker, ExactlyOnceAnsweredWithPubAckEndsThereAndSaysSo)
{
  ConnectAccepted();
  const std::uint16_t First = Client->Publish("down/a", "1", qosExactlyOnce, false);
  const std::uint16_t Second = Client->Publish("down/b", "2", qosExactlyOnce, false);
  EXPECT_EQ(PublishId(Broker.ExpectPacket(mtPUBLISH)), First);
  EXPECT_EQ(PublishId(Broker.ExpectPacket(mtPUBLISH)), Second);
  Broker.SendPubAck(First);
  Broker.SendPubAck(Second);
  ASSERT_TRUE(WaitUntil([&] { return Probe.EventsStartingWith("completed").size() == 2; })) << Probe.Dump();
  EXPECT_EQ(Probe.EventsStartingWith("completed"),
            (std::vector<std::string>{"completed " + std::to_string(First) + " down/a qosExactlyOnce mtPUBACK",
                                      "completed " + std::to_string(Second) + " down/b qosExactlyOnce mtPUBACK"}));
  EXPECT_TRUE(WaitUntil([&] { return InFlightCount(*Client) == 0; }));
  // No PUBREL follows: the broker ended the exchange.
  Broker.ExpectSilence(300);
  int Warnings = 0;
  for (const TLogEntry& Entry : Logger.Entries())
    if (Entry.Message.find("answered a QoS 2 PUBLISH with PUBACK") != std::string::npos)
    {
      ++Warnings;
      EXPECT_EQ(Entry.Level, vWARNING);
    }
  EXPECT_EQ(Warnings, 1) << Logger.Dump();

  // A full exchange still ends with PUBCOMP, and a late PUBACK ends nothing.
  const std::uint16_t Third = Client->Publish("full/t", "3", qosExactlyOnce, false);
  EXPECT_EQ(PublishId(Broker.ExpectPacket(mtPUBLISH)), Third);
  Broker.SendPubRec(Third);
  EXPECT_EQ(Broker.ExpectPacket(mtPUBREL).PacketId(), Third);
  Broker.SendPubAck(Third);
  Broker.SendPubComp(Third);
  ASSERT_TRUE(WaitUntil([&] { return Probe.EventsStartingWith("completed").size() == 3; })) << Probe.Dump();
  EXPECT_EQ(Probe.EventsStartingWith("completed").back(),
            "completed " + std::to_string(Third) + " full/t qosExactlyOnce mtPUBCOMP");
  PumpFor(100);
  EXPECT_EQ(Probe.EventsStartingWith("completed").size(), 3u);
}

// The broker (like one with a limit on unreleased messages) drops a client
// that leaves more than 1,000 QoS 2 exchanges unreleased.
TEST_F(ClientWithFakeBroker, ReleasesGoAheadOfNewMessagesAndExchangesCountUntilComplete)
{
  constexpr int Messages = 2000;
  // A slow run must not meet resends, which would count twice here.
  UseTestClock();
  ConnectAccepted();
  for (int I = 0; I < Messages; ++I)
    Client->Publish("burst/t", std::to_string(I), qosExactlyOnce, false);
  std::set<std::uint16_t> Unreleased;
  std::size_t MostUnreleased = 0;
  int Released = 0;
  while (Released < Messages)
  {
    const std::optional<TFakePacket> Packet = Broker.ReadPacket();
    ASSERT_TRUE(Packet) << Released << " released\n" << Logger.Dump();
    if (Packet->Type() == mtPUBLISH)
    {
      Unreleased.insert(PublishId(*Packet));
      MostUnreleased = std::max(MostUnreleased, Unreleased.size());
      ASSERT_LE(Unreleased.size(), 1000u) << "the broker would drop the client here";
      Broker.SendPubRec(PublishId(*Packet));
    }
    else
    {
      ASSERT_EQ(Packet->Type(), mtPUBREL) << Packet->ToString();
      Unreleased.erase(Packet->PacketId());
      ++Released;
      Broker.SendPubComp(Packet->PacketId());
    }
  }
  EXPECT_LE(MostUnreleased, 10u);
  ASSERT_TRUE(WaitUntil([&] { return Probe.EventsStartingWith("completed").size() == Messages; }))
      << Probe.EventsStartingWith("completed").size();
  EXPECT_TRUE(WaitUntil([&] { return InFlightCount(*Client) == 0; }));
}

TEST_F(ClientWithFakeBroker, IdentifiersInUseAreSkippedAndExhaustionIsAnError)
{
  // A sanitizer build takes over 100 s here: on the real clock the exchanges
  // held open would be given up after their tenth send, freeing identifiers.
  UseTestClock();
  ConnectAccepted();
  // In use: a PUBLISH awaiting its PUBACK, a SUBSCRIBE awaiting its SUBACK,
  // and a QoS 2 exchange awaiting its PUBCOMP.
  const std::uint16_t Unacknowledged = Client->Publish("id/a", "1", qosAtLeastOnce, false);
  const std::uint16_t Subscription = Client->Subscribe("id/#", qosAtLeastOnce);
  const std::uint16_t Unreleased = Client->Publish("id/b", "2", qosExactlyOnce, false);
  EXPECT_EQ(PublishId(Broker.ExpectPacket(mtPUBLISH)), Unacknowledged);
  Broker.ExpectPacket(mtSUBSCRIBE);
  EXPECT_EQ(PublishId(Broker.ExpectPacket(mtPUBLISH)), Unreleased);
  Broker.SendPubRec(Unreleased);
  EXPECT_EQ(Broker.ExpectPacket(mtPUBREL).PacketId(), Unreleased);
  ASSERT_TRUE(WaitUntil([&] { return InFlightCount(*Client) == 3; })); // PUBLISH, SUBSCRIBE, PUBREL

  // Bring the counter round to the identifiers in use.
  while (Client->Session()->GetNextPacketId() != 65535)
  {
  }
  const std::uint16_t Next = Client->Publish("id/c", "3", qosAtLeastOnce, false);
  EXPECT_EQ(Next, std::max({Unacknowledged, Subscription, Unreleased}) + 1);
  EXPECT_EQ(PublishId(Broker.ExpectPacket(mtPUBLISH)), Next);

  // An identifier frees when its exchange ends.
  Broker.SendPubAck(Unacknowledged);
  ASSERT_TRUE(WaitUntil([&] { return InFlightCount(*Client) == 3; }));
  while (Client->Session()->GetNextPacketId() != 65535)
  {
  }
  EXPECT_EQ(Client->Publish("id/d", "4", qosAtLeastOnce, false), Unacknowledged);

  // Every identifier in use: a clear error, nothing reused.
  Client->SetMaxQueuedBytes(std::numeric_limits<std::size_t>::max());
  int Published = 0;
  try
  {
    for (; Published < 70000; ++Published)
      Client->Publish("id/e", "", qosAtLeastOnce, false);
    ADD_FAILURE() << "every identifier was handed out again";
  }
  catch (const EQVRMQTTOutgoingLimit& E)
  {
    EXPECT_STREQ(E.what(), "No packet identifier is free: all 65535 are in use by unfinished exchanges");
  }
  // Held meanwhile: the subscription, the QoS 2 exchange, id/c and id/d.
  EXPECT_EQ(Published, 65535 - 4);
}

TEST_F(ClientWithFakeBroker, FullOutgoingQueueRefusesNewPacketsButNotAcknowledgements)
{
  ConnectAccepted();
  Client->SetMaxQueuedBytes(2000);
  const std::string Payload(100, 'p');
  // Ten go in flight and are never answered; the rest wait in the queue.
  std::vector<std::uint16_t> Ids;
  for (int I = 0; I < 10; ++I)
    Ids.push_back(Client->Publish("full/t", Payload, qosAtLeastOnce, false));
  for (int I = 0; I < 10; ++I)
    Broker.ExpectPacket(mtPUBLISH);
  std::string Refusal;
  for (int I = 0; I < 100 && Refusal.empty(); ++I)
  {
    try
    {
      Ids.push_back(Client->Publish("full/t", Payload, qosAtLeastOnce, false));
    }
    catch (const EQVRMQTTOutgoingLimit& E)
    {
      Refusal = E.what();
    }
  }
  EXPECT_EQ(Refusal.rfind("The outgoing queue is full", 0), 0u) << Refusal;
  // The window's ten plus about 2000 bytes of 109-byte packets.
  EXPECT_GE(Ids.size(), 10u + 2000 / 109);
  EXPECT_LE(Ids.size(), 10u + 2000 / 109 + 1);
  EXPECT_GE(Client->Session()->OutgoingQueueBytes(), 2000u);
  EXPECT_EQ(Client->Subscribe("full/#", qosAtMostOnce), 0);
  EXPECT_EQ(Client->Unsubscribe("full/#"), 0);
  EXPECT_EQ(Logger.Count("Subscribe Failed"), 1) << Logger.Dump();
  EXPECT_EQ(Logger.Count("UnSubscribe Failed"), 1);

  // The broker's message is still acknowledged, ahead of the queued ones.
  Broker.SendPublish("in/t", {0x01}, 1, 500);
  EXPECT_EQ(Broker.ExpectPacket(mtPUBACK).PacketId(), 500);

  // Room again once the broker answers.
  for (std::size_t I = 0; I < 10; ++I)
    Broker.SendPubAck(Ids[I]);
  for (std::size_t I = 10; I < 20; ++I)
    EXPECT_EQ(PublishId(Broker.ExpectPacket(mtPUBLISH)), Ids[I]);
  EXPECT_NE(Client->Publish("full/t", Payload, qosAtLeastOnce, false), 0);
}

TEST_F(ClientWithFakeBroker, PayloadBytesAreSentUnchanged)
{
  const std::string Bytes("\xFF\xFE\x00\xC0", 4);
  ConnectAccepted();
  Client->Publish("bin/t", Bytes, qosAtMostOnce, false);
  Client->Publish("bin/t", TQVRMQTTBytes(Bytes.begin(), Bytes.end()), qosAtMostOnce, false);
  for (int I = 0; I < 2; ++I)
  {
    const TFakePacket Packet = Broker.ExpectPacket(mtPUBLISH);
    const TQVRMQTTBytes Expected = {0x00, 0x05, 'b', 'i', 'n', '/', 't', 0xFF, 0xFE, 0x00, 0xC0};
    EXPECT_EQ(Packet.Body, Expected) << Packet.ToString();
  }
}

TEST_F(ClientWithFakeBroker, GrantedQosBelowTheRequestIsAWarning)
{
  ConnectAccepted();
  const std::uint16_t Id =
      Client->Subscribe(TQVRStringArray{"low/+", "same/+", "refused/+", "more/+"},
                        TQVRQosArray{qosExactlyOnce, qosAtLeastOnce, qosExactlyOnce, qosAtMostOnce});
  EXPECT_EQ(Broker.ExpectPacket(mtSUBSCRIBE).PacketId(), Id);
  Broker.SendSubAck(Id, {0x01, 0x01, 0x80, 0x01});
  ASSERT_TRUE(WaitUntil([&] { return Probe.SubAcks().size() == 1; })) << Probe.Dump();
  const TLogEntry Entry = Logger.Find("CLIENT- Subscription to low/+ granted QoS 1 instead of 2");
  EXPECT_EQ(Entry.Level, vWARNING) << Logger.Dump();
  EXPECT_EQ(Logger.CountContaining("CLIENT- Subscription to"), 1) << Logger.Dump();
}

} // namespace
