// Several broker addresses: the text form users type, and the order in which
// connects and reconnects try them.
#include "ClientTestSupport.h"
#include "FakeBroker.h"
#include "MosquittoBroker.h"
#include "SilentListener.h"
#include "TestLogger.h"
#include "TestPorts.h"
#include "TestWait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>

namespace
{
// Drives a client through lists of loopback addresses and checks which one it tries next, what it
// reports and what it logs. Fake brokers, refusing ports and silent listeners stand for healthy,
// dead and hanging nodes, and a probe and a capturing logger record the client's side. A typical
// test sets the list, connects, lets AcceptAndAnswer play the broker for the node expected to win,
// then compares statuses, log order and CurrentBrokerAddress. Handlers may run on the client's
// reader thread while the test reads, so the fixture guards its own record of reports with a
// mutex.
TQVRMQTTBrokerAddress Loopback(int APort)
{
  return {"127.0.0.1", APort};
}

// Answers the client's CONNECT on ABroker's next connection, serving the
// client meanwhile; false when no connection came.
bool AcceptAndAnswer(TFakeBroker& ABroker, const TClientProbe& AProbe, int ATimeoutMs = CHangTimeoutMs)
{
  // Counts the csConnected reports instead of looking for one, because after a reconnect the probe
  // still holds those of earlier connections.
  const auto Connects = [&]
  {
    const auto Statuses = AProbe.Statuses();
    return std::count(Statuses.begin(), Statuses.end(), csConnected);
  };
  // Taken before the accept, so that only an answer given here can raise the count. On a first
  // reconnect Before is 1 and the wait ends at 2.
  const auto Before = Connects();
  if (!ABroker.Accept(ATimeoutMs))
    return false;
  ABroker.ExpectPacket(mtCONNECT);
  ABroker.SendConnAck(0);
  // The result is also false when the broker was reached but no new csConnected showed up in time.
  return WaitUntil([&] { return Connects() > Before; });
}

// Gives each test a fresh client whose status changes are recorded twice: by the probe, and as
// "status address" text in FReported.
class AddressList : public ::testing::Test
{
protected:
  void SetUp() override
  {
    Client = std::make_unique<TQVRMQTTClient>(nullptr);
    Client->SetLogger(&Logger);
    // The address each status change was reported with, read in the handler
    // (through the client itself: the pointer member changes at TearDown while
    // the reader thread may still report).
    Probe.Attach(*Client,
                 [this, Watched = Client.get()](TQVRMQTTConnectionStatus AStatus)
                 {
                   // The handler can run on the reader thread while the test thread copies the
                   // list in Reported().
                   std::lock_guard<std::mutex> Lock(FLock);
                   FReported.push_back(ToString(AStatus) + " " + Watched->CurrentBrokerAddress().ToString());
                 });
  }

  void TearDown() override
  {
    TWatchdog Watchdog(CHangTimeoutMs, "destroying the client");
    // The client has to go here, not with the members: FLock and FReported are declared after it
    // and so would be destroyed first, while its handler may still use them.
    Client.reset();
  }

  // A case's connect, with the log and the statuses of the ones before cleared.
  void StartConnect(bool AAsync)
  {
    // Clearing comes before the connect, or the new csConnecting could be wiped too. FReported is
    // left alone, so it runs on across the cases of one test.
    Logger.Clear();
    Probe.Clear();
    if (AAsync)
      Client->ConnectAsync(true);
    else
      Client->Connect(true);
  }

  // Hands out a copy made under the lock, so the caller can compare it while further reports come
  // in.
  std::vector<std::string> Reported() const
  {
    std::lock_guard<std::mutex> Lock(FLock);
    return FReported;
  }

  TCapturingLogger Logger;
  TClientProbe Probe;
  std::unique_ptr<TQVRMQTTClient> Client;

private:
  mutable std::mutex FLock;
  std::vector<std::string> FReported;
};
} // namespace

TEST(BrokerAddressText, ParsesListsAndRefusesMalformedEntries)
{
  struct TCase
  {
    const char* Text;
    TQVRMQTTBrokerAddresses Expected; // empty: refused
  };
  // The default port passed below is 1884, so an explicit 1883 can be told from a filled-in one.
  // In "a:1,b , c:65535" b gets 1884 and loses its blanks. A bare "::1" is all host, while
  // brackets are needed to add a port. 0 and 65536 lie just outside the accepted ports.
  const TCase Cases[] = {
      {"broker.example", {{"broker.example", 1884}}},
      {"a:1,b , c:65535", {{"a", 1}, {"b", 1884}, {"c", 65535}}},
      {"[::1]:1883,::1", {{"::1", 1883}, {"::1", 1884}}},
      {"[fe80::1]", {{"fe80::1", 1884}}},
      {"", {}},
      {"a,,b", {}},
      {"a,", {}},
      {":1883", {}},
      {"a:0", {}},
      {"a:65536", {}},
      {"a:18x3", {}},
      {"a:", {}},
      {"[::1", {}},
      {"[::1]1883", {}},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Text);
    std::string Error;
    const auto Parsed = QVRMQTTBrokerAddresses::Parse(Case.Text, 1884, &Error);
    if (Case.Expected.empty())
    {
      EXPECT_FALSE(Parsed);
      EXPECT_FALSE(Error.empty());
    }
    else
    {
      // Has to stop the test on failure, since the next line dereferences the result.
      ASSERT_TRUE(Parsed) << Error;
      EXPECT_EQ(*Parsed, Case.Expected);
    }
  }
  // The brackets that parsing strips come back for a host containing colons, so the text can be
  // parsed again.
  EXPECT_EQ((TQVRMQTTBrokerAddress{"::1", 1883}).ToString(), "[::1]:1883");
  EXPECT_EQ((TQVRMQTTBrokerAddress{"localhost", 1883}).ToString(), "localhost:1883");
}

TEST_F(AddressList, AnAddressThatRefusesIsPassedForTheNext)
{
  for (const bool Async : {false, true})
  {
    SCOPED_TRACE(Async ? "ConnectAsync" : "Connect");
    TFakeBroker Broker;
    const TRefusingPort Refusing;
    const int Down = Refusing.Port();
    Client->SetBrokerAddresses({Loopback(Down), Loopback(Broker.Port())});
    StartConnect(Async);
    ASSERT_TRUE(AcceptAndAnswer(Broker, Probe)) << Probe.Dump() << Logger.Dump();

    // A single csConnecting covers both addresses: passing one over is logged but is not a status
    // change.
    EXPECT_EQ(Probe.Statuses(), (std::vector<TQVRMQTTConnectionStatus>{csConnecting, csConnected}));
    EXPECT_EQ(Client->CurrentBrokerAddress(), Loopback(Broker.Port()));
    const int First = Logger.IndexOf("CLIENT- Connecting to " + Loopback(Down).ToString());
    const int Second = Logger.IndexOf("CLIENT- Connecting to " + Loopback(Broker.Port()).ToString());
    // Checked on its own because a missing line gives a negative index, which would let the order
    // check below pass.
    EXPECT_GE(First, 0) << Logger.Dump();
    EXPECT_GT(Second, First) << Logger.Dump();
    // This entry marks the failure of a whole attempt, so one refused address must not produce it.
    EXPECT_EQ(Logger.Count("Failed to connect"), 0) << Logger.Dump();
    // The next pass reuses the same client and must start from a closed connection.
    Client->Disconnect();
  }
  EXPECT_EQ(Reported().back(), "csNotConnected " + Client->CurrentBrokerAddress().ToString());
}

TEST_F(AddressList, AfterALossTheNextAddressIsTriedFirstWrappingAround)
{
  TFakeBroker A, B;
  Client->SetBrokerAddresses({Loopback(A.Port()), Loopback(B.Port())});
  Client->KeepAliveSettings()->SetAutoReconnect(true);
  Client->KeepAliveSettings()->SetAutoReconnectInterval(1);
  Client->Connect(true);
  ASSERT_TRUE(AcceptAndAnswer(A, Probe)) << Probe.Dump();

  // A still listens: the reconnect goes to B because B comes next.
  A.Drop();
  // The wait inside needs a second csConnected, so the one from A cannot satisfy it.
  ASSERT_TRUE(AcceptAndAnswer(B, Probe)) << Probe.Dump() << Logger.Dump();
  EXPECT_EQ(Client->CurrentBrokerAddress(), Loopback(B.Port()));

  // B is the last entry, so the step to the next address wraps to the first.
  B.Drop();
  ASSERT_TRUE(AcceptAndAnswer(A, Probe)) << Probe.Dump() << Logger.Dump();
  EXPECT_EQ(Client->CurrentBrokerAddress(), Loopback(A.Port()));

  // The address moves on between two reports: csConnectionLost still names the broker that was
  // lost, csReconnecting already the one about to be tried.
  const std::vector<std::string> Expected = {
      "csConnecting " + Loopback(A.Port()).ToString(),     "csConnected " + Loopback(A.Port()).ToString(),
      "csConnectionLost " + Loopback(A.Port()).ToString(), "csReconnecting " + Loopback(B.Port()).ToString(),
      "csConnected " + Loopback(B.Port()).ToString(),      "csConnectionLost " + Loopback(B.Port()).ToString(),
      "csReconnecting " + Loopback(A.Port()).ToString(),   "csConnected " + Loopback(A.Port()).ToString()};
  EXPECT_EQ(Reported(), Expected);
}

TEST_F(AddressList, WhenEveryAddressFailsTheConnectFailsAsWithOne)
{
  for (const bool Async : {false, true})
  {
    SCOPED_TRACE(Async ? "ConnectAsync" : "Connect");
    const TRefusingPort Refusing1, Refusing2;
    const int Down1 = Refusing1.Port();
    const int Down2 = Refusing2.Port();
    Client->SetBrokerAddresses({Loopback(Down1), Loopback(Down2)});
    StartConnect(Async);
    ASSERT_TRUE(WaitForStatus(Probe, csConnectionRejected_ServerUnavailable)) << Probe.Dump();
    // Leaves time for a surplus status to arrive; without it the exact comparison below could pass
    // too early.
    PumpFor(200);
    EXPECT_EQ(Probe.Statuses(),
              (std::vector<TQVRMQTTConnectionStatus>{csConnecting, csConnectionRejected_ServerUnavailable}));
    EXPECT_GE(Logger.IndexOf("CLIENT- Connecting to " + Loopback(Down2).ToString()), 0) << Logger.Dump();
    // Two addresses failed, yet the failure is logged once, for the attempt.
    EXPECT_EQ(Logger.Count("Failed to connect"), 1) << Logger.Dump();
    EXPECT_FALSE(Client->ConnectInProgress());
  }
}

// A real broker behind an address that does not answer at all: the connect
// waits out that address's time-out and then goes on.
TEST_F(AddressList, AHostThatDoesNotAnswerIsPassedForARealBroker)
{
  TMosquittoBroker Broker;
  TSilentListener Silent;
  // The silent address comes first, so reaching the real broker proves that it was passed.
  Client->SetBrokerAddresses({Loopback(Silent.Port()), {Broker.Host(), Broker.Port()}});
  Client->ConnectAsync(true);
  ASSERT_TRUE(WaitForStatus(Probe, csConnected)) << Probe.Dump() << Logger.Dump();
  EXPECT_EQ(Client->CurrentBrokerAddress(), (TQVRMQTTBrokerAddress{Broker.Host(), Broker.Port()}));
  // The log entry for a passed address carries the cause in its Error field, here a time-out and
  // not a refusal.
  EXPECT_EQ(
      Logger.Find("CLIENT- Could not connect to " + Loopback(Silent.Port()).ToString() + "; trying the next address")
          .Error,
      "Connect timed out")
      << Logger.Dump();
  EXPECT_EQ(Probe.Statuses(), (std::vector<TQVRMQTTConnectionStatus>{csConnecting, csConnected}));
}

// A node that is there but not well (paused, overloaded) takes the
// connection and the CONNECT and never answers; a listener that never
// accepts does just that. The attempt passes it for the next address, at
// start-up and after a loss, and one attempt walks the whole list.
TEST_F(AddressList, ANodeThatNeverAnswersIsPassedAndEachAttemptWalksTheWholeList)
{
  using namespace std::chrono_literals;
  for (const bool Direct : {false, true})
  {
    SCOPED_TRACE(Direct ? "direct events" : "default events");
    // Logger and probe are declared before the client and so outlive it, which matters as it may
    // use them until it is destroyed.
    TCapturingLogger CaseLogger;
    TClientProbe CaseProbe;
    TQVRMQTTClient CaseClient(nullptr);
    CaseClient.SetDirectEvents(Direct);
    CaseClient.SetLogger(&CaseLogger);
    // This limit is what the "within 1 s" in the expected messages comes from.
    CaseClient.SetConnAckTimeout(1000ms);
    CaseClient.KeepAliveSettings()->SetAutoReconnect(true);
    CaseClient.KeepAliveSettings()->SetAutoReconnectInterval(1);
    CaseProbe.Attach(CaseClient);
    // Paused and PausedToo are listening but no Accept is called on them, so a CONNECT sent there
    // gets no answer.
    TFakeBroker Paused, Live, PausedToo, Other;
    const TRefusingPort Refusing1, Refusing2;
    const TQVRMQTTBrokerAddress Dead1 = Loopback(Refusing1.Port());
    const TQVRMQTTBrokerAddress Dead2 = Loopback(Refusing2.Port());
    CaseClient.SetBrokerAddresses({Loopback(Paused.Port()), Loopback(Live.Port()), Dead1, Dead2,
                                   Loopback(PausedToo.Port()), Loopback(Other.Port())});
    // Gives the first matching log position. That is enough for ordering, as the two attempts
    // together reach each address once.
    const auto Tried = [&](const TQVRMQTTBrokerAddress& AAddress)
    { return CaseLogger.IndexOf("CLIENT- Connecting to " + AAddress.ToString()); };
    const auto PassedFor = [&](const TFakeBroker& ANode)
    {
      return CaseLogger
          .Find("CLIENT- Could not connect to " + Loopback(ANode.Port()).ToString() + "; trying the next address")
          .Error;
    };

    CaseClient.Connect(true);
    // Succeeds only after the client has waited out its second on Paused.
    ASSERT_TRUE(AcceptAndAnswer(Live, CaseProbe)) << CaseProbe.Dump() << CaseLogger.Dump();
    EXPECT_EQ(PassedFor(Paused), "no answer to CONNECT from " + Loopback(Paused.Port()).ToString() + " within 1 s")
        << CaseLogger.Dump();
    EXPECT_LT(Tried(Loopback(Paused.Port())), Tried(Loopback(Live.Port())));
    EXPECT_EQ(CaseProbe.Statuses(), (std::vector<TQVRMQTTConnectionStatus>{csConnecting, csConnected}));

    // Lost: the addresses after the lost one, two dead and a paused one among
    // them, in one attempt.
    Live.Drop();
    // Live is the second of six, so the walk starts at the third: Dead1, Dead2, PausedToo, then
    // Other.
    ASSERT_TRUE(AcceptAndAnswer(Other, CaseProbe)) << CaseProbe.Dump() << CaseLogger.Dump();
    EXPECT_EQ(CaseClient.CurrentBrokerAddress(), Loopback(Other.Port()));
    EXPECT_LT(Tried(Dead1), Tried(Dead2)) << CaseLogger.Dump();
    EXPECT_LT(Tried(Dead2), Tried(Loopback(PausedToo.Port()))) << CaseLogger.Dump();
    EXPECT_LT(Tried(Loopback(PausedToo.Port())), Tried(Loopback(Other.Port()))) << CaseLogger.Dump();
    EXPECT_EQ(PassedFor(PausedToo),
              "no answer to CONNECT from " + Loopback(PausedToo.Port()).ToString() + " within 1 s");
    // One request for four addresses shows that the walk does not wait for a new reconnect
    // interval at each step.
    EXPECT_EQ(CaseLogger.CountContaining("Requesting Reconnect"), 1) << CaseLogger.Dump();
    EXPECT_EQ(CaseProbe.Statuses(), (std::vector<TQVRMQTTConnectionStatus>{csConnecting, csConnected, csConnectionLost,
                                                                           csReconnecting, csConnected}));
    CaseClient.Disconnect();
  }
}

TEST_F(AddressList, ANodeThatNeverAnswersFailsTheConnectWithTheReason)
{
  using namespace std::chrono_literals;
  TFakeBroker Paused;
  // Host and port are set without a list, so there is no next address and the time-out ends the
  // attempt itself.
  Client->SetBrokerHostName(Paused.Host());
  Client->SetBrokerPort(Paused.Port());
  Client->SetConnAckTimeout(1000ms);
  Client->Connect(true);
  ASSERT_TRUE(WaitForStatus(Probe, csConnectionRejected_ServerUnavailable)) << Probe.Dump();
  // The text that a list would only log for a passed node is kept here as the reason for the
  // failed connect.
  EXPECT_EQ(Client->LastConnectError(),
            "no answer to CONNECT from " + Loopback(Paused.Port()).ToString() + " within 1 s");
  EXPECT_EQ(Probe.Statuses(),
            (std::vector<TQVRMQTTConnectionStatus>{csConnecting, csConnectionRejected_ServerUnavailable}));
  EXPECT_FALSE(Client->ConnectInProgress());
}

TEST_F(AddressList, WithoutAListTheHostAndPortAreTheOneAddress)
{
  TFakeBroker Broker;
  Client->SetBrokerHostName(Broker.Host());
  Client->SetBrokerPort(Broker.Port());
  Client->KeepAliveSettings()->SetAutoReconnect(true);
  Client->KeepAliveSettings()->SetAutoReconnectInterval(1);
  Client->Connect(true);
  ASSERT_TRUE(AcceptAndAnswer(Broker, Probe)) << Probe.Dump();
  EXPECT_EQ(Client->CurrentBrokerAddress(), Loopback(Broker.Port()));
  Broker.Drop();
  // With a single address the next one after a loss is the same one, so the same broker must be
  // reached again.
  ASSERT_TRUE(AcceptAndAnswer(Broker, Probe)) << Probe.Dump() << Logger.Dump();
  EXPECT_EQ(Reported().back(), "csConnected " + Loopback(Broker.Port()).ToString());

  // With neither list nor host name, Connect stops at an assertion before any attempt, and its
  // message is compared.
  TQVRMQTTClient Empty(nullptr);
  EXPECT_EQ(AssertionFailureOf([&] { Empty.Connect(true); }), "Please provide the hostname of the broker");
}
