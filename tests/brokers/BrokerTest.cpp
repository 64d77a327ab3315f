// The client against each broker implementation our users meet. What every
// broker does alike runs against all of them; where one differs, its own
// suite says how in the test's name.
#include "BrokerTestSupport.h"
#include "TestWait.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

namespace
{

// A suite bound to one shared broker; skipped with the reason when that
// broker cannot run here.
class TBrokerFixture : public ::testing::Test
{
protected:
  // Must be called from SetUp: GTEST_SKIP leaves just this function, and it is the skip recorded
  // during SetUp that keeps the test body from running with a null FBroker.
  void UseBroker(TBrokerKind AKind)
  {
    FKind = AKind;
    std::string WhyNot;
    FBroker = SharedBroker(AKind, WhyNot);
    if (!FBroker)
      GTEST_SKIP() << WhyNot;
  }
  // Client identifiers and topics of one test, apart from every other test's.
  static std::string TestName()
  {
    const std::string Test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // A parameterised test is named like "Test/RabbitMQ". The part from the slash on is cut, or it
    // would add a level to the topics. Without a slash, find gives npos and the whole name is
    // kept.
    return Test.substr(0, Test.find('/'));
  }
  // Short enough for any broker's identifier limit; the hash keeps tests
  // whose names start alike apart.
  static std::string Name(const std::string& ASuffix)
  {
    const std::string Test = TestName();
    // Ten characters, at most five digits and the suffix: "QoS0And1Re", a number and "-own" make
    // 19 characters or fewer. The result is the same for each call in a test, so a later client
    // can take up the session of an earlier one by asking for the same suffix.
    return Test.substr(0, 10) + std::to_string(std::hash<std::string>{}(Test) % 100000) + "-" + ASuffix;
  }
  std::string Topic(const std::string& ASuffix) const
  {
    // The broker's name is part of the topic, so the two runs of a parameterised test use
    // different topics. The suffix may hold wildcards: "#" gives a filter for everything below
    // this test.
    return "qvr/" + NameOf(FKind) + "/" + TestName() + "/" + ASuffix;
  }

  // Topic() reads this, so it gives the right name only after UseBroker has run.
  TBrokerKind FKind = TBrokerKind::Mosquitto;
  // Not owned by the fixture. Other tests use the same broker, so a test must clean up any session
  // it leaves there.
  TSharedBroker* FBroker = nullptr;
};

class BrokerTest : public TBrokerFixture, public ::testing::WithParamInterface<TBrokerKind>
{
protected:
  // The parameter picks the broker, so the tests below need no branches except where the brokers
  // answer differently.
  void SetUp() override { UseBroker(GetParam()); }
};

// Mosquitto answers 5 (not authorised), RabbitMQ 4 (bad user name or
// password): either way the user sees a refusal, not a lost connection.
TEST_P(BrokerTest, RefusesWrongCredentialsWithCode5OnMosquittoAnd4OnRabbitMQ)
{
  const TQVRMQTTConnectionStatus Refusal = GetParam() == TBrokerKind::Mosquitto
                                               ? csConnectionRejected_ClientNotAuthorized
                                               : csConnectionRejected_InvalidCredentials;
  struct TCase
  {
    const char* Name;
    std::string User;
    std::string Password;
    TQVRMQTTConnectionStatus Expected;
  };
  // The first case proves that the same setup connects with the right details, so the refusals in
  // the others come from the credentials.
  const TCase Cases[] = {{"right", FBroker->User(), FBroker->Password(), csConnected},
                         {"wrong password", FBroker->User(), "not-" + FBroker->Password(), Refusal},
                         {"unknown user", "nobody-" + FBroker->User(), FBroker->Password(), Refusal},
                         {"no credentials", "", "", Refusal}};
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    TClientProbe Probe;
    auto Client = MakeClient(*FBroker, Name("login"), Probe);
    // Set for every case before Connect, because they are sent in the CONNECT packet.
    Client->Credentials()->SetUsername(Case.User);
    Client->Credentials()->SetPassword(Case.Password);
    Client->Connect(true);
    // The first status reports the start of the attempt and the second its outcome, hence the
    // index 1 below.
    ASSERT_TRUE(WaitUntil([&] { return Probe.Statuses().size() >= 2; }, 10000)) << Probe.Dump();
    EXPECT_EQ(Probe.Statuses()[1], Case.Expected) << Probe.Dump();
    EXPECT_EQ(Client->IsConnected(), Case.Expected == csConnected);
  }
}

TEST_P(BrokerTest, QoS0And1ReachTheOwnSubscriptionAtTheirQoS)
{
  TClientProbe Probe;
  auto Client = MakeClient(*FBroker, Name("own"), Probe);
  ASSERT_NO_FATAL_FAILURE(ConnectAndWait(*Client, Probe));
  TQVRMQTTSubscription Granted;
  // A delivery uses the lower of the published and the granted QoS. With 1 granted, a message at 0
  // arrives at 0 and one at 1 arrives at 1.
  ASSERT_NO_FATAL_FAILURE(SubscribeAndWait(*Client, Probe, Topic("#"), qosAtLeastOnce, Granted));
  EXPECT_TRUE(Granted.Accepted);
  EXPECT_EQ(Granted.MaxQoS, qosAtLeastOnce);

  for (TQVRMQTTQoS QoS : {qosAtMostOnce, qosAtLeastOnce})
  {
    SCOPED_TRACE(ToString(QoS));
    // The counts of one below are per round; events from the QoS 0 round would spoil those of QoS
    // 1.
    Probe.Clear();
    const std::string Subject = Topic(ToString(QoS));
    const std::uint16_t Id = Client->Publish(Subject, "payload at " + ToString(QoS), QoS, false);
    ASSERT_TRUE(WaitUntil([&] { return Probe.Publishes().size() == 1; }, 10000)) << Probe.Dump();
    EXPECT_EQ(Probe.Publishes()[0].Topic, Subject);
    EXPECT_EQ(TextOf(Probe.Publishes()[0].Payload), "payload at " + ToString(QoS));
    ASSERT_EQ(ReceivedOfType(Probe, mtPUBLISH).size(), 1u);
    EXPECT_EQ(ReceivedOfType(Probe, mtPUBLISH)[0].PacketQos, QoS);
    // A QoS 0 publish is never acknowledged, so there is nothing to wait for. At QoS 1 there are
    // two acknowledgements: the broker's, which completes our publish, and ours for the message
    // delivered back.
    if (QoS == qosAtLeastOnce)
    {
      EXPECT_EQ(WaitForCompletion(Probe, Id),
                "completed " + std::to_string(Id) + " " + Subject + " qosAtLeastOnce mtPUBACK")
          << Probe.Dump();
      EXPECT_TRUE(WaitUntil([&] { return Probe.CountSent(mtPUBACK) == 1; })) << Probe.Dump();
    }
    EXPECT_TRUE(WaitUntil([&] { return InFlightCount(*Client) == 0; }));
  }
}

TEST_P(BrokerTest, RetainedMessageReachesALaterSubscriberOfItsTopic)
{
  const std::string Subject = Topic("state");
  {
    TClientProbe Probe;
    auto Publisher = MakeClient(*FBroker, Name("pub"), Probe);
    ASSERT_NO_FATAL_FAILURE(ConnectAndWait(*Publisher, Probe));
    const std::uint16_t Id = Publisher->Publish(Subject, "last known", qosAtLeastOnce, true);
    // The acknowledgement shows that the broker has taken the message. Leaving earlier could let
    // the subscriber arrive before it.
    ASSERT_FALSE(WaitForCompletion(Probe, Id).empty()) << Probe.Dump();
    Publisher->Disconnect();
  }

  TClientProbe Probe;
  auto Subscriber = MakeClient(*FBroker, Name("sub"), Probe);
  ASSERT_NO_FATAL_FAILURE(ConnectAndWait(*Subscriber, Probe));
  TQVRMQTTSubscription Granted;
  ASSERT_NO_FATAL_FAILURE(SubscribeAndWait(*Subscriber, Probe, Subject, qosAtLeastOnce, Granted));
  ASSERT_TRUE(WaitUntil([&] { return Probe.Publishes().size() == 1; }, 10000)) << Probe.Dump();
  EXPECT_EQ(Probe.Publishes()[0].Topic, Subject);
  EXPECT_EQ(TextOf(Probe.Publishes()[0].Payload), "last known");
  // The flag is set because the message comes from the broker's store; a live delivery to an
  // existing subscription would not have it.
  EXPECT_TRUE(ReceivedOfType(Probe, mtPUBLISH).at(0).IsRetained);
}

TEST_P(BrokerTest, PersistentSessionGetsWhatWasPublishedWhileAway)
{
  // The broker finds a stored session by the client identifier, so all three clients that take
  // this role must use the same one.
  const std::string Id = Name("away");
  const std::string Subject = Topic("news");
  {
    TClientProbe Probe;
    auto Subscriber = MakeClient(*FBroker, Id, Probe);
    // The last argument asks for no clean session. With a clean one the broker would drop the
    // subscription at the disconnect and queue nothing.
    ASSERT_NO_FATAL_FAILURE(ConnectAndWait(*Subscriber, Probe, false));
    TQVRMQTTSubscription Granted;
    ASSERT_NO_FATAL_FAILURE(SubscribeAndWait(*Subscriber, Probe, Subject, qosAtLeastOnce, Granted));
    EXPECT_EQ(Granted.MaxQoS, qosAtLeastOnce);
    Subscriber->Disconnect();
  }

  std::set<std::string> Sent;
  {
    TClientProbe Probe;
    auto Publisher = MakeClient(*FBroker, Name("pub"), Probe);
    ASSERT_NO_FATAL_FAILURE(ConnectAndWait(*Publisher, Probe));
    for (int I = 0; I < 5; ++I)
    {
      const std::string Payload = "while away " + std::to_string(I);
      const std::uint16_t PacketId = Publisher->Publish(Subject, Payload, qosAtLeastOnce, false);
      // Waiting for each acknowledgement makes sure that the broker holds all five messages before
      // the subscriber returns.
      ASSERT_FALSE(WaitForCompletion(Probe, PacketId).empty()) << Probe.Dump();
      Sent.insert(Payload);
    }
    Publisher->Disconnect();
  }

  // A new client object with the same identifier, as after a restart of the
  // program: it does not subscribe again.
  TClientProbe Probe;
  auto Subscriber = MakeClient(*FBroker, Id, Probe);
  ASSERT_NO_FATAL_FAILURE(ConnectAndWait(*Subscriber, Probe, false));
  // At least, not exactly: QoS 1 allows a message to be delivered more than once. The set below
  // leaves such repeats out of the comparison.
  ASSERT_TRUE(WaitUntil([&] { return Probe.Publishes().size() >= Sent.size(); }, 10000)) << Probe.Dump();
  std::set<std::string> Received;
  for (const TReceivedPublish& Message : Probe.Publishes())
    Received.insert(TextOf(Message.Payload));
  EXPECT_EQ(Received, Sent);
  // The messages are acknowledged before the disconnect, so the broker does not keep them for
  // another delivery.
  EXPECT_TRUE(WaitUntil([&] { return Probe.CountSent(mtPUBACK) == static_cast<int>(Sent.size()); })) << Probe.Dump();
  Subscriber->Disconnect();

  // A clean session ends the stored one.
  TClientProbe CleanProbe;
  auto Clean = MakeClient(*FBroker, Id, CleanProbe);
  // Otherwise the shared broker would go on queueing messages for this identifier after the test.
  ASSERT_NO_FATAL_FAILURE(ConnectAndWait(*Clean, CleanProbe, true));
}

TEST_P(BrokerTest, ReconnectingSubscriberCarriesOnAfterABrokerRestart)
{
  const std::string Subject = Topic("live");
  TClientProbe Probe;
  auto Subscriber = MakeClient(*FBroker, Name("sub"), Probe);
  Subscriber->KeepAliveSettings()->SetAutoReconnect(true);
  Subscriber->KeepAliveSettings()->SetAutoReconnectInterval(1);
  // The session is kept and the test subscribes just once, so the arrival of "after" shows that
  // the subscription outlived the restart.
  ASSERT_NO_FATAL_FAILURE(ConnectAndWait(*Subscriber, Probe, false));
  TQVRMQTTSubscription Granted;
  ASSERT_NO_FATAL_FAILURE(SubscribeAndWait(*Subscriber, Probe, Subject, qosAtLeastOnce, Granted));

  TClientProbe PublisherProbe;
  auto Publisher = MakeClient(*FBroker, Name("pub"), PublisherProbe);
  Publisher->KeepAliveSettings()->SetAutoReconnect(true);
  Publisher->KeepAliveSettings()->SetAutoReconnectInterval(1);
  // The publisher may use a clean session, as it has no subscription to lose.
  ASSERT_NO_FATAL_FAILURE(ConnectAndWait(*Publisher, PublisherProbe));
  Publisher->Publish(Subject, "before", qosAtLeastOnce, false);
  // Proves that the path works before the restart, so a later failure points to the reconnect.
  ASSERT_TRUE(WaitUntil([&] { return Probe.Publishes().size() == 1; }, 10000)) << Probe.Dump();

  FBroker->Restart();
  ASSERT_TRUE(WaitForStatus(Probe, csReconnecting, 10000)) << Probe.Dump();
  // Counts how often the client became connected. The first connect is one, so two means one
  // successful reconnect; asking IsConnected could not tell the new connection from the old.
  auto ConnectedCount = [](const TClientProbe& AProbe)
  {
    const auto Statuses = AProbe.Statuses();
    return std::count(Statuses.begin(), Statuses.end(), csConnected);
  };
  // The broker accepts connections once started, so one reconnect interval
  // (plus a loaded machine's slack) is enough.
  ASSERT_TRUE(WaitUntil([&] { return ConnectedCount(Probe) == 2; }, 20000)) << Probe.Dump() << FBroker->Output();
  // The publisher reconnects on its own schedule and has to be back as well before it publishes.
  ASSERT_TRUE(WaitUntil([&] { return ConnectedCount(PublisherProbe) == 2; }, 20000)) << PublisherProbe.Dump();

  const std::uint16_t Id = Publisher->Publish(Subject, "after", qosAtLeastOnce, false);
  EXPECT_FALSE(WaitForCompletion(PublisherProbe, Id).empty()) << PublisherProbe.Dump();
  ASSERT_TRUE(WaitUntil([&] { return Probe.Publishes().size() >= 2; }, 10000)) << Probe.Dump();
  // "before" may come a second time if its acknowledgement was lost in the restart, so the last
  // message is checked and not the second.
  EXPECT_EQ(TextOf(Probe.Publishes().back().Payload), "after");
  EXPECT_TRUE(Subscriber->IsConnected());
  // Disconnected before the next client takes its identifier. A broker closes the older of two
  // connections with the same identifier, and this client would then try to reconnect.
  Subscriber->Disconnect();
  TClientProbe CleanProbe;
  auto Clean = MakeClient(*FBroker, Name("sub"), CleanProbe);
  ASSERT_NO_FATAL_FAILURE(ConnectAndWait(*Clean, CleanProbe, true));
}

// The generator puts the broker's name after the slash in place of an index, so a failure shows
// which broker it concerns.
INSTANTIATE_TEST_SUITE_P(Broker, BrokerTest, ::testing::Values(TBrokerKind::Mosquitto, TBrokerKind::RabbitMQ),
                         [](const ::testing::TestParamInfo<TBrokerKind>& AInfo) { return NameOf(AInfo.param); });

class MosquittoOnly : public TBrokerFixture
{
protected:
  void SetUp() override { UseBroker(TBrokerKind::Mosquitto); }
};

class RabbitMQOnly : public TBrokerFixture
{
protected:
  void SetUp() override { UseBroker(TBrokerKind::RabbitMQ); }
};

TEST_F(MosquittoOnly, GrantsQoS2AndRunsTheFullExchangeBothWays)
{
  TClientProbe Probe;
  auto Client = MakeClient(*FBroker, Name("own"), Probe);
  ASSERT_NO_FATAL_FAILURE(ConnectAndWait(*Client, Probe));
  TQVRMQTTSubscription Granted;
  // The client receives its own message, so both directions of the exchange run on one connection.
  ASSERT_NO_FATAL_FAILURE(SubscribeAndWait(*Client, Probe, Topic("#"), qosExactlyOnce, Granted));
  EXPECT_TRUE(Granted.Accepted);
  EXPECT_EQ(Granted.MaxQoS, qosExactlyOnce);

  const std::uint16_t Id = Client->Publish(Topic("q2"), "exactly once", qosExactlyOnce, false);
  EXPECT_EQ(WaitForCompletion(Probe, Id),
            "completed " + std::to_string(Id) + " " + Topic("q2") + " qosExactlyOnce mtPUBCOMP")
      << Probe.Dump();
  // Our PUBCOMP is the last packet of the incoming exchange, so the counts below are final once it
  // is sent.
  ASSERT_TRUE(WaitUntil([&] { return Probe.CountSent(mtPUBCOMP) == 1; })) << Probe.Dump();
  EXPECT_EQ(Probe.Publishes().size(), 1u);
  EXPECT_EQ(ReceivedOfType(Probe, mtPUBLISH).at(0).PacketQos, qosExactlyOnce);
  // One PUBREL belongs to our publish and one PUBREC to the delivery. A higher count would mean
  // that a step was repeated.
  EXPECT_EQ(Probe.CountSent(mtPUBREL), 1);
  EXPECT_EQ(Probe.CountSent(mtPUBREC), 1);
}

TEST_F(MosquittoOnly, RetainedMessageAlsoReachesAWildcardSubscriber)
{
  TClientProbe Probe;
  auto Client = MakeClient(*FBroker, Name("both"), Probe);
  ASSERT_NO_FATAL_FAILURE(ConnectAndWait(*Client, Probe));
  // Published before the subscription exists, so the message can come from the retained store
  // alone.
  const std::uint16_t Id = Client->Publish(Topic("a/state"), "kept", qosAtLeastOnce, true);
  ASSERT_FALSE(WaitForCompletion(Probe, Id).empty()) << Probe.Dump();
  TQVRMQTTSubscription Granted;
  // The plus sign stands for exactly one level, here the "a" of "a/state".
  ASSERT_NO_FATAL_FAILURE(SubscribeAndWait(*Client, Probe, Topic("+/state"), qosAtLeastOnce, Granted));
  ASSERT_TRUE(WaitUntil([&] { return Probe.Publishes().size() == 1; }, 10000)) << Probe.Dump();
  EXPECT_EQ(Probe.Publishes()[0].Topic, Topic("a/state"));
  EXPECT_TRUE(ReceivedOfType(Probe, mtPUBLISH).at(0).IsRetained);
}

TEST_F(RabbitMQOnly, GrantsQoS2AsQoS1AndAnswersAQoS2PublishWithPubAck)
{
  TClientProbe Probe;
  auto Client = MakeClient(*FBroker, Name("own"), Probe);
  ASSERT_NO_FATAL_FAILURE(ConnectAndWait(*Client, Probe));
  TQVRMQTTSubscription Granted;
  ASSERT_NO_FATAL_FAILURE(SubscribeAndWait(*Client, Probe, Topic("#"), qosExactlyOnce, Granted));
  EXPECT_TRUE(Granted.Accepted);
  // The broker accepts the request but grants less than was asked, so Accepted alone does not tell
  // the QoS in force.
  EXPECT_EQ(Granted.MaxQoS, qosAtLeastOnce);

  // The exchange ends at the PUBACK: no PUBREL, nothing left in flight, and
  // the message still arrives, once, at the granted QoS.
  const std::uint16_t Id = Client->Publish(Topic("q2"), "exactly once asked", qosExactlyOnce, false);
  // The completion still names the QoS asked for, while the packet that ended it is the PUBACK of
  // a QoS 1 exchange.
  EXPECT_EQ(WaitForCompletion(Probe, Id),
            "completed " + std::to_string(Id) + " " + Topic("q2") + " qosExactlyOnce mtPUBACK")
      << Probe.Dump();
  ASSERT_TRUE(WaitUntil([&] { return Probe.Publishes().size() == 1; }, 10000)) << Probe.Dump();
  EXPECT_EQ(TextOf(Probe.Publishes()[0].Payload), "exactly once asked");
  EXPECT_EQ(ReceivedOfType(Probe, mtPUBLISH).at(0).PacketQos, qosAtLeastOnce);
  EXPECT_TRUE(WaitUntil([&] { return Probe.CountSent(mtPUBACK) == 1; })) << Probe.Dump();
  EXPECT_TRUE(WaitUntil([&] { return InFlightCount(*Client) == 0; }));
  // Gives a stray PUBREL or a second delivery time to show up; checked at once, their absence
  // would prove little.
  PumpFor(300);
  EXPECT_EQ(Probe.CountSent(mtPUBREL), 0) << Probe.Dump();
  EXPECT_EQ(Probe.Publishes().size(), 1u);
  EXPECT_TRUE(Client->IsConnected());
}

TEST_F(RabbitMQOnly, RetainedMessageReachesOnlyAnExactTopicSubscriber)
{
  TClientProbe Probe;
  auto Client = MakeClient(*FBroker, Name("both"), Probe);
  ASSERT_NO_FATAL_FAILURE(ConnectAndWait(*Client, Probe));
  const std::uint16_t Id = Client->Publish(Topic("a/state"), "kept", qosAtLeastOnce, true);
  ASSERT_FALSE(WaitForCompletion(Probe, Id).empty()) << Probe.Dump();
  TQVRMQTTSubscription Granted;
  ASSERT_NO_FATAL_FAILURE(SubscribeAndWait(*Client, Probe, Topic("+/state"), qosAtLeastOnce, Granted));
  // That nothing arrives can only be shown by waiting, here for one second.
  PumpFor(1000);
  EXPECT_TRUE(Probe.Publishes().empty()) << Probe.Dump();
  // The same client then gets the message through the exact topic, so it was stored all along and
  // just not sent for the wildcard.
  ASSERT_NO_FATAL_FAILURE(SubscribeAndWait(*Client, Probe, Topic("a/state"), qosAtLeastOnce, Granted));
  ASSERT_TRUE(WaitUntil([&] { return Probe.Publishes().size() == 1; }, 10000)) << Probe.Dump();
  EXPECT_EQ(Probe.Publishes()[0].Topic, Topic("a/state"));
}

TEST_F(RabbitMQOnly, RefusedSubscriptionClosesTheConnection)
{
  struct TCase
  {
    const char* Name;
    // Reconnect by itself to its stored session, or be connected again anew.
    bool AutoReconnect;
  };
  for (const TCase Case : {TCase{"connected again", false}, TCase{"reconnecting by itself", true}})
  {
    SCOPED_TRACE(Case.Name);
    TClientProbe Probe;
    // A different identifier per case, so neither finds the session of the other.
    auto Client = MakeClient(*FBroker, Name(Case.AutoReconnect ? "auto" : "manual"), Probe);
    Client->Credentials()->SetUsername(CLimitedUser);
    Client->Credentials()->SetPassword(CLimitedPassword);
    Client->KeepAliveSettings()->SetAutoReconnect(Case.AutoReconnect);
    Client->KeepAliveSettings()->SetAutoReconnectInterval(1);
    // The client that reconnects by itself keeps its session, the other starts with a clean one.
    // This decides below who has to subscribe again.
    ASSERT_NO_FATAL_FAILURE(ConnectAndWait(*Client, Probe, !Case.AutoReconnect));
    TQVRMQTTSubscription Granted;
    ASSERT_NO_FATAL_FAILURE(SubscribeAndWait(*Client, Probe, "allowed/a", qosAtLeastOnce, Granted));
    EXPECT_TRUE(Granted.Accepted);

    // No SUBACK 0x80: the broker closes the connection instead.
    Client->Subscribe("denied/b", qosAtLeastOnce);
    ASSERT_TRUE(WaitForStatus(Probe, csConnectionLost, 10000)) << Probe.Dump();
    // The one SUBACK is for "allowed/a"; the refused request got no answer other than the closed
    // connection.
    EXPECT_EQ(Probe.SubAcks().size(), 1u) << Probe.Dump();

    if (!Case.AutoReconnect)
    {
      EXPECT_FALSE(Client->IsConnected());
      // Forgets the first connection, so the waits below cannot be satisfied by its events.
      Probe.Clear();
      ASSERT_NO_FATAL_FAILURE(ConnectAndWait(*Client, Probe));
      // The clean session took the first subscription with it, so it has to be made again.
      ASSERT_NO_FATAL_FAILURE(SubscribeAndWait(*Client, Probe, "allowed/a", qosAtLeastOnce, Granted));
    }
    else
    {
      // The refused SUBSCRIBE is not sent again, or the client would be
      // thrown out after every reconnect.
      ASSERT_TRUE(WaitForStatus(Probe, csReconnecting, 10000)) << Probe.Dump();
      ASSERT_TRUE(WaitUntil([&] { return Client->IsConnected(); }, 10000)) << Probe.Dump();
      // Leaves time for the broker to close the connection once more, which it would do if the
      // refused request were repeated.
      PumpFor(1500);
      EXPECT_TRUE(Client->IsConnected()) << Probe.Dump();
      // The two are "allowed/a" and "denied/b" from before the loss. The probe is not cleared in
      // this branch, so a repeated SUBSCRIBE would make it three.
      EXPECT_EQ(Probe.CountSent(mtSUBSCRIBE), 2) << Probe.Dump();
    }
    // The allowed subscription delivers (kept in the stored session when
    // reconnecting by itself).
    Client->Publish("allowed/a", "still here", qosAtLeastOnce, false);
    // Exactly one delivery: the message goes out once, and the client holds one subscription that
    // matches it.
    ASSERT_TRUE(WaitUntil([&] { return Probe.Publishes().size() == 1; }, 10000)) << Probe.Dump();
    EXPECT_EQ(TextOf(Probe.Publishes()[0].Payload), "still here");
    EXPECT_TRUE(Client->IsConnected());
  }
}

} // namespace
