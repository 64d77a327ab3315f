// The client against aedes, a light broker with a bound on the QoS 2
// exchanges a client may leave unreleased (1,000 by default): past it, it
// drops the client.
#include "AedesBroker.h"
#include "BrokerTestSupport.h"
#include "TestWait.h"

#include <gtest/gtest.h>

#include <set>

namespace
{

// One broker process serves the whole suite, so each test needs its own client identifier and
// topic tree.
class Aedes : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    // The reason is kept in a static member because each test has to skip by itself in SetUp.
    FWhyNot = TAedesBroker::Missing(QVR_AEDES_DIR);
    if (FWhyNot.empty())
      FBroker = std::make_unique<TAedesBroker>(QVR_AEDES_DIR);
  }
  static void TearDownTestSuite() { FBroker.reset(); }
  void SetUp() override
  {
    if (!FWhyNot.empty())
      GTEST_SKIP() << FWhyNot;
  }

  static std::string FWhyNot;
  static std::unique_ptr<TAedesBroker> FBroker;
};

std::string Aedes::FWhyNot;
std::unique_ptr<TAedesBroker> Aedes::FBroker;

TEST_F(Aedes, QoS2RunsTheFullExchangeBothWays)
{
  TClientProbe Probe;
  auto Client = MakeClient(FBroker->Host(), FBroker->Port(), "aedes-q2", Probe);
  ASSERT_NO_FATAL_FAILURE(ConnectAndWait(*Client, Probe));
  TQVRMQTTSubscription Granted;
  ASSERT_NO_FATAL_FAILURE(SubscribeAndWait(*Client, Probe, "qvr/aedes/#", qosExactlyOnce, Granted));
  EXPECT_TRUE(Granted.Accepted);
  EXPECT_EQ(Granted.MaxQoS, qosExactlyOnce);

  // The client is subscribed to its own topic, so this one publish sets off two exchanges: ours to
  // the broker, and the broker's delivery back to us.
  const std::uint16_t Id = Client->Publish("qvr/aedes/q2", "exactly once", qosExactlyOnce, false);
  // Ours: PUBLISH, PUBREC, PUBREL, PUBCOMP.
  EXPECT_EQ(WaitForCompletion(Probe, Id), "completed " + std::to_string(Id) + " qvr/aedes/q2 qosExactlyOnce mtPUBCOMP")
      << Probe.Dump();
  EXPECT_LT(Probe.IndexOf("received mtPUBREC " + std::to_string(Id)),
            Probe.IndexOf("sent mtPUBREL " + std::to_string(Id)));
  // The broker's: PUBLISH, our PUBREC, its PUBREL, our PUBCOMP.
  ASSERT_TRUE(WaitUntil([&] { return Probe.CountSent(mtPUBCOMP) == 1; })) << Probe.Dump();
  const auto Delivered = ReceivedOfType(Probe, mtPUBLISH);
  ASSERT_EQ(Delivered.size(), 1u);
  EXPECT_EQ(Delivered[0].PacketQos, qosExactlyOnce);
  // The broker numbers its deliveries itself, so the identifier comes from the received packet and
  // not from Id.
  const std::string Inbound = std::to_string(Delivered[0].PacketId);
  EXPECT_LT(Probe.IndexOf("sent mtPUBREC " + Inbound), Probe.IndexOf("received mtPUBREL " + Inbound));
  EXPECT_LT(Probe.IndexOf("received mtPUBREL " + Inbound), Probe.IndexOf("sent mtPUBCOMP " + Inbound));
  EXPECT_EQ(Probe.Publishes().size(), 1u);
  EXPECT_TRUE(WaitUntil([&] { return InFlightCount(*Client) == 0; }));
}

// Our client leaves at most its in-flight window unreleased, so far more
// QoS 2 publishes than the broker's bound all complete, on one connection.
TEST_F(Aedes, TwoThousandQoS2PublishesStayWithinTheUnreleasedBound)
{
  // Twice the broker's default bound, so a client that left its exchanges unreleased would be
  // dropped on the way.
  constexpr int CCount = 2000;
  TClientProbe Probe;
  auto Client = MakeClient(FBroker->Host(), FBroker->Port(), "aedes-bulk", Probe);
  ASSERT_NO_FATAL_FAILURE(ConnectAndWait(*Client, Probe));
  TQVRMQTTSubscription Granted;
  ASSERT_NO_FATAL_FAILURE(SubscribeAndWait(*Client, Probe, "qvr/bulk/#", qosExactlyOnce, Granted));
  ASSERT_EQ(Granted.MaxQoS, qosExactlyOnce);

  // Nothing is awaited between the calls, so holding back what exceeds the in-flight window is
  // left to the client.
  for (int I = 0; I < CCount; ++I)
    Client->Publish("qvr/bulk/" + std::to_string(I % 10), "message " + std::to_string(I), qosExactlyOnce, false);
  const bool AllCompleted =
      WaitUntil([&] { return static_cast<int>(Probe.EventsStartingWith("completed ").size()) == CCount; }, 60000);
  EXPECT_TRUE(AllCompleted) << Probe.EventsStartingWith("completed ").size() << " of " << CCount << " completed\n"
                            << FBroker->Output();
  EXPECT_TRUE(WaitUntil([&] { return static_cast<int>(Probe.Publishes().size()) == CCount; }, 30000))
      << Probe.Publishes().size() << " of " << CCount << " delivered";
  EXPECT_FALSE(Probe.HasStatus(csConnectionLost)) << FBroker->Output();
  // The two changes belong to the first connect. More of them would mean that the connection was
  // lost or made again.
  EXPECT_EQ(Probe.StatusChanges().size(), 2u);
  // A set, because the count alone could hide a payload delivered twice in place of a lost one.
  std::set<std::string> Payloads;
  for (const TReceivedPublish& Message : Probe.Publishes())
    Payloads.insert(TextOf(Message.Payload));
  EXPECT_EQ(static_cast<int>(Payloads.size()), CCount);
  // The broker's log must not name its limit either, which would show that the bound was reached
  // even if the client had recovered.
  EXPECT_EQ(FBroker->Output().find("maxInflightInbound"), std::string::npos) << FBroker->Output();
}

} // namespace
