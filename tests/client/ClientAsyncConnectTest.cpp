// Opening the connection off the application thread: ConnectAsync, its
// cancellation, and the automatic reconnect against a host that does not answer.
#include "ClientTestSupport.h"
#include "FakeBroker.h"
#include "SilentListener.h"
#include "TestLogger.h"
#include "TestPorts.h"
#include "TestWait.h"

#include "QVR.System.Threading.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

namespace
{
using TClock = std::chrono::steady_clock;

long long MsSince(TClock::time_point AStart)
{
  return std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - AStart).count();
}

// Listens with room in its queue and never accepts: TCP connects, and then
// nothing is ever said, so a TLS handshake waits for its time-out.
class TMuteListener
{
public:
  TMuteListener()
  {
    FSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t Size = sizeof Address;
    if (FSocket < 0 || ::bind(FSocket, reinterpret_cast<const sockaddr*>(&Address), sizeof Address) != 0 ||
        ::listen(FSocket, 8) != 0 || ::getsockname(FSocket, reinterpret_cast<sockaddr*>(&Address), &Size) != 0)
      throw std::runtime_error("cannot listen");
    FPort = ntohs(Address.sin_port);
  }
  ~TMuteListener() { ::close(FSocket); }
  TMuteListener(const TMuteListener&) = delete;
  TMuteListener& operator=(const TMuteListener&) = delete;
  int Port() const { return FPort; }
  // A client's TCP connect has completed: its connection waits in the queue.
  bool Reached() const
  {
    pollfd Entry{FSocket, POLLIN, 0};
    return ::poll(&Entry, 1, 0) > 0;
  }

private:
  int FSocket = -1;
  int FPort = 0;
};

class AsyncConnect : public ::testing::Test
{
protected:
  void SetUp() override
  {
    Client = std::make_unique<TQVRMQTTClient>(nullptr);
    Client->SetBrokerHostName("127.0.0.1");
    Client->SetLogger(&Logger);
    Probe.Attach(*Client);
  }

  void TearDown() override
  {
    TWatchdog Watchdog(CHangTimeoutMs, "destroying the client");
    Client.reset();
  }

  // Connected to ABroker, with a reconnect attempt every second after a loss.
  void ConnectReconnectingTo(TFakeBroker& ABroker)
  {
    Client->SetBrokerPort(ABroker.Port());
    Client->KeepAliveSettings()->SetAutoReconnect(true);
    Client->KeepAliveSettings()->SetAutoReconnectInterval(1);
    Client->Connect(true);
    ASSERT_TRUE(ABroker.Accept());
    ABroker.ExpectPacket(mtCONNECT);
    ABroker.SendConnAck(0);
    ASSERT_TRUE(WaitForStatus(Probe, csConnected)) << Probe.Dump();
  }

  TCapturingLogger Logger;
  TClientProbe Probe;
  std::unique_ptr<TQVRMQTTClient> Client;
};
} // namespace

TEST_F(AsyncConnect, ReturnsAtOnceAndReportsTheTimeOutOnTheApplicationThread)
{
  TSilentListener Silent;
  Client->SetBrokerPort(Silent.Port());

  const auto Start = TClock::now();
  Client->ConnectAsync(true);
  // Bound, not a speed figure: the synchronous form blocks for the 5 s time-out here.
  EXPECT_LT(MsSince(Start), 2000);
  EXPECT_EQ(Probe.Statuses(), std::vector<TQVRMQTTConnectionStatus>{csConnecting});
  EXPECT_TRUE(Client->ConnectInProgress());

  ASSERT_TRUE(WaitForStatus(Probe, csConnectionRejected_ServerUnavailable)) << Probe.Dump() << Logger.Dump();
  // It was the connect time-out that ended it, not a refusal.
  EXPECT_GE(MsSince(Start), 4000);
  EXPECT_EQ(Logger.Find("Failed to connect").Error, "Connect timed out") << Logger.Dump();
  EXPECT_EQ(Probe.Statuses(),
            (std::vector<TQVRMQTTConnectionStatus>{csConnecting, csConnectionRejected_ServerUnavailable}));
  for (const TStatusChange& Change : Probe.StatusChanges())
    EXPECT_EQ(Change.Thread, std::this_thread::get_id());
  EXPECT_FALSE(Client->ConnectInProgress());
  EXPECT_FALSE(Client->IsConnected());
}

TEST_F(AsyncConnect, DisconnectOrDestructionEndsAnOpenInProgressAtOnce)
{
  struct TCase
  {
    const char* Name;
    bool UseTLS; // false: the TCP connect waits; true: the TLS handshake does
    bool Destroy;
  };
  const TCase Cases[] = {{"TCP connect, Disconnect", false, false},
                         {"TLS handshake, Disconnect", true, false},
                         {"TCP connect, destruction", false, true}};
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    TSilentListener Silent;
    TMuteListener Mute;
    TClientProbe CaseProbe;
    auto CaseClient = std::make_unique<TQVRMQTTClient>(nullptr);
    CaseProbe.Attach(*CaseClient);
    CaseClient->SetBrokerHostName("127.0.0.1");
    CaseClient->SetBrokerPort(Case.UseTLS ? Mute.Port() : Silent.Port());
    CaseClient->SetUseSSL(Case.UseTLS);
    // Far beyond every wait here: only the cancel can end the open within them.
    CaseClient->Connection()->SetConnectTimeout(10 * CHangTimeoutMs);

    CaseClient->ConnectAsync(true);
    // Well inside the open; for TLS past the TCP connect, in the handshake.
    if (Case.UseTLS)
    {
      ASSERT_TRUE(WaitUntil([&] { return Mute.Reached(); }));
    }
    PumpFor(300);
    ASSERT_TRUE(CaseClient->ConnectInProgress());
    ASSERT_EQ(CaseProbe.Statuses(), std::vector<TQVRMQTTConnectionStatus>{csConnecting});

    const auto Start = TClock::now();
    {
      TWatchdog Watchdog(CHangTimeoutMs, "ending a connect in progress");
      if (Case.Destroy)
        CaseClient.reset();
      else
        CaseClient->Disconnect();
    }
    // Without the cancel this would wait out the open's time-out, far beyond
    // the watchdog's.
    EXPECT_LT(MsSince(Start), CHangTimeoutMs);
    if (Case.Destroy)
      continue;
    EXPECT_FALSE(CaseClient->ConnectInProgress());
    // Nothing of the abandoned attempt comes later.
    PumpFor(300);
    EXPECT_EQ(CaseProbe.Statuses(), (std::vector<TQVRMQTTConnectionStatus>{csConnecting, csNotConnected}));
    EXPECT_FALSE(CaseClient->Connection()->IsReady());
  }
}

TEST_F(AsyncConnect, AnOpenedConnectionSendsTheConnectFirstAndConnects)
{
  TFakeBroker Broker;
  // A name, so that the resolution runs off this thread as well.
  Client->SetBrokerHostName("localhost");
  Client->SetBrokerPort(Broker.Port());
  Client->ConnectAsync(true);
  ASSERT_TRUE(Broker.Accept());
  // The CONNECT is queued once the application thread takes the opened link.
  std::thread Server(
      [&]
      {
        Broker.ExpectPacket(mtCONNECT);
        Broker.SendConnAck(0);
      });
  const bool Connected = WaitForStatus(Probe, csConnected);
  Server.join();
  ASSERT_TRUE(Connected) << Probe.Dump();
  EXPECT_EQ(Probe.Statuses(), (std::vector<TQVRMQTTConnectionStatus>{csConnecting, csConnected}));
  EXPECT_FALSE(Client->ConnectInProgress());
  // The send is reported by the thread that wrote it, the answer by the
  // reader: the answer may be reported first.
  ASSERT_TRUE(WaitUntil([&] { return !Probe.Sent().empty(); }));
  EXPECT_EQ(Probe.Sent().front().PacketType, mtCONNECT);
}

TEST_F(AsyncConnect, ABrokerThatClosesBeforeItsAnswerIsReported)
{
  for (const bool Async : {false, true})
  {
    SCOPED_TRACE(Async ? "ConnectAsync" : "Connect");
    TFakeBroker Broker;
    TClientProbe CaseProbe;
    TQVRMQTTClient CaseClient(nullptr);
    CaseProbe.Attach(CaseClient);
    CaseClient.SetBrokerHostName(Broker.Host());
    CaseClient.SetBrokerPort(Broker.Port());
    if (Async)
      CaseClient.ConnectAsync(true);
    else
      CaseClient.Connect(true);
    ASSERT_TRUE(Broker.Accept());
    std::thread Server(
        [&]
        {
          Broker.ExpectPacket(mtCONNECT);
          Broker.Drop();
        });
    const bool Reported = WaitForStatus(CaseProbe, csConnectionClosedUnanswered);
    Server.join();
    ASSERT_TRUE(Reported) << CaseProbe.Dump();
    EXPECT_EQ(CaseProbe.Statuses(),
              (std::vector<TQVRMQTTConnectionStatus>{csConnecting, csConnectionClosedUnanswered}));
    EXPECT_FALSE(CaseClient.ConnectInProgress());
  }
}

TEST_F(AsyncConnect, ReconnectAttemptsLeaveTheApplicationThreadServing)
{
  TFakeBroker Broker;
  TSilentListener Silent;
  ASSERT_NO_FATAL_FAILURE(ConnectReconnectingTo(Broker));

  // The reconnects go where nothing answers.
  Client->SetBrokerPort(Silent.Port());
  Broker.Drop();
  ASSERT_TRUE(WaitForStatus(Probe, csReconnecting)) << Probe.Dump();

  // Work queued from another thread runs promptly while attempts wait for
  // their time-outs; a blocking reconnect holds it up to 5 s.
  long long LongestWait = 0;
  const auto Start = TClock::now();
  while (MsSince(Start) < 3000)
  {
    auto Served = std::make_shared<std::atomic<bool>>(false);
    const auto Queued = TClock::now();
    std::thread([Served] { TQVRSynchronizer::Queue([Served] { Served->store(true); }); }).join();
    ASSERT_TRUE(WaitUntil([&] { return Served->load(); }));
    LongestWait = std::max(LongestWait, MsSince(Queued));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_LT(LongestWait, 1000);
  EXPECT_EQ(Client->ConnectionStatus(), csReconnecting);
  EXPECT_TRUE(Client->ConnectInProgress());

  // The attempt did run and met the time-out; the status stays csReconnecting.
  ASSERT_TRUE(WaitUntil([&] { return Logger.Count("PING Failed") >= 1; })) << Logger.Dump();
  EXPECT_EQ(Client->ConnectionStatus(), csReconnecting);

  // A Disconnect ends the attempt under way and the reconnects.
  ASSERT_TRUE(WaitUntil([&] { return Client->ConnectInProgress(); }));
  const auto DisconnectStart = TClock::now();
  Client->Disconnect();
  EXPECT_LT(MsSince(DisconnectStart), 1000);
  EXPECT_EQ(Client->ConnectionStatus(), csNotConnected);
  PumpFor(1500);
  EXPECT_FALSE(Client->ConnectInProgress());
  EXPECT_EQ(Client->ConnectionStatus(), csNotConnected);
}

TEST_F(AsyncConnect, DisconnectBetweenReconnectAttemptsEndsThem)
{
  TFakeBroker Broker;
  ASSERT_NO_FATAL_FAILURE(ConnectReconnectingTo(Broker));

  // Every reconnect is refused at once, so between attempts no open is under way.
  const TRefusingPort Refusing;
  Client->SetBrokerPort(Refusing.Port());
  Broker.Drop();
  ASSERT_TRUE(WaitUntil([&] { return Logger.Count("PING Failed") >= 1; })) << Logger.Dump();
  ASSERT_TRUE(WaitUntil([&] { return !Client->ConnectInProgress(); }));
  ASSERT_EQ(Client->ConnectionStatus(), csReconnecting);

  Client->Disconnect();
  EXPECT_EQ(Client->ConnectionStatus(), csNotConnected);
  const int Failed = Logger.Count("PING Failed");
  PumpFor(2500);
  EXPECT_EQ(Logger.Count("PING Failed"), Failed) << "attempts went on after Disconnect";
  EXPECT_EQ(Client->ConnectionStatus(), csNotConnected);
}
