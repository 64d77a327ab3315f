// The client with direct events against a real Mosquitto. The application
// thread never serves a hand-over here: every wait only polls, so a client
// that still needed that thread would time out.
#include "ClientTestSupport.h"
#include "FakeBroker.h"
#include "MosquittoBroker.h"
#include "SilentListener.h"
#include "TestLogger.h"
#include "TestWait.h"

#include "QVR.System.Threading.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace
{

using namespace std::chrono_literals;

// Tests APredicate before the clock, so a condition that already holds returns at once, and one
// that turns true during the last sleep still counts. It runs no queued work for the calling
// thread, which is what makes a missing direct event show up as a false result.
bool PollUntil(const std::function<bool()>& APredicate,
               std::chrono::milliseconds ATimeout = std::chrono::milliseconds(CHangTimeoutMs))
{
  const auto End = std::chrono::steady_clock::now() + ATimeout;
  while (!APredicate())
  {
    if (std::chrono::steady_clock::now() > End)
      return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class DirectEvents : public ::testing::Test
{
protected:
  void SetUp() override { TQVRSynchronizer::SetMainThread(); }

  // AProbe watches the new client; declare it before the client. ABind
  // assigns the test's handlers, before Connect as the mode asks.
  std::unique_ptr<TQVRMQTTClient> ConnectedClient(const std::string& AClientId, TClientProbe& AProbe,
                                                  const std::function<void(TQVRMQTTClient&)>& ABind)
  {
    // The order matters: Attach fills the client's event slots, so ABind has to come after it to
    // wrap or replace the recorders, and both precede Connect so that no early event is lost.
    auto Client = std::make_unique<TQVRMQTTClient>(nullptr);
    Client->SetBrokerHostName(FBroker.Host());
    Client->SetBrokerPort(FBroker.Port());
    Client->SetClientID(AClientId);
    Client->SetDirectEvents(true);
    AProbe.Attach(*Client);
    ABind(*Client);
    Client->Connect(true);
    // EXPECT rather than ASSERT, because a function that returns a value cannot use ASSERT. After
    // a failure the caller still gets a client, just not a connected one.
    EXPECT_TRUE(PollUntil([&] { return AProbe.HasStatus(csConnected); })) << AProbe.Dump();
    return Client;
  }

  // An ASSERT that fails in here leaves only this helper; the test that called it goes on.
  void Subscribe(TQVRMQTTClient& AClient, const TClientProbe& AProbe, const std::string& AFilter)
  {
    // Counted before the request goes out: the acknowledgement may arrive on another thread before
    // Subscribe returns, and a later count would already include it.
    const std::size_t Before = AProbe.SubAcks().size();
    AClient.Subscribe(AFilter, qosAtLeastOnce);
    ASSERT_TRUE(PollUntil([&] { return AProbe.SubAcks().size() > Before; })) << AProbe.Dump();
  }

  // Each test gets a fresh fixture and so its own broker, which outlives the clients because they
  // are locals of the test body.
  TMosquittoBroker FBroker;
};

TEST_F(DirectEvents, KeepTheirOrderWithoutTheApplicationThread)
{
  // Declared before the client, like the other captured locals, so that they still exist while its
  // destructor ends the events.
  std::mutex Lock;
  std::vector<int> Payloads;
  TClientProbe Probe;
  auto Client = ConnectedClient("direct-order", Probe,
                                [&](TQVRMQTTClient& AClient)
                                {
                                  // The init capture copies the probe's handler before the
                                  // assignment replaces it, so the probe keeps its record while
                                  // the test adds its own.
                                  AClient.OnPublishReceived =
                                      [&, Recorded = AClient.OnPublishReceived](TQVRObject* ASender, std::uint16_t AId,
                                                                                const std::string& ATopic,
                                                                                const TQVRMQTTBytes& APayload)
                                  {
                                    Recorded(ASender, AId, ATopic, APayload);
                                    // Taken only after Recorded has returned, so this lock and the
                                    // probe's own are never held together.
                                    std::lock_guard<std::mutex> Guard(Lock);
                                    Payloads.push_back(std::stoi(TextOf(APayload)));
                                  };
                                });
  Subscribe(*Client, Probe, "direct/#");

  constexpr int Count = 300;
  // Even numbers go out at QoS 0 and odd ones at QoS 1, over three topics: 5 goes to direct/2 at
  // QoS 1. Order must therefore hold across topics and QoS levels, not just within one.
  for (int I = 0; I < Count; ++I)
    Client->Publish("direct/" + std::to_string(I % 3), std::to_string(I), I % 2 ? qosAtLeastOnce : qosAtMostOnce,
                    false);
  ASSERT_TRUE(PollUntil(
      [&]
      {
        std::lock_guard<std::mutex> Guard(Lock);
        return Payloads.size() == Count;
      }))
      << Probe.Dump();
  // QoS 0 has no acknowledgement, so 300 messages give 150 completions. They need a wait of their
  // own, since the broker's PUBACKs and its deliveries to the subscriber are separate traffic.
  ASSERT_TRUE(PollUntil([&] { return static_cast<int>(Probe.EventsStartingWith("completed").size()) == Count / 2; }))
      << Probe.Dump();

  // Declared after Client, so it is released before the client is destroyed and cannot block a
  // handler that the destructor waits for.
  std::lock_guard<std::mutex> Guard(Lock);
  for (int I = 0; I < Count; ++I)
    ASSERT_EQ(Payloads[I], I);
  // Each message's own report follows its delivery; our acknowledgements come
  // in the order of the messages they end.
  const std::vector<std::string> Events = Probe.Events();
  // MQTT does not allow packet id 0, so the first completion passes the comparison. With only 150
  // ids in use on a new client, rising ids match the publishing order.
  int LastCompleted = 0;
  for (std::size_t I = 0; I < Events.size(); ++I)
  {
    // The trailing space keeps "publishex " from matching. For "publish direct/2" the next two
    // entries must be "publishex direct/2" and a received mtPUBLISH, whose packet id is left out
    // of the comparison.
    if (Events[I].rfind("publish ", 0) == 0)
    {
      // Must stop the test rather than just report, because the next two checks index past I.
      ASSERT_LT(I + 2, Events.size());
      EXPECT_EQ(Events[I + 1], "publishex " + Events[I].substr(8)) << Probe.Dump();
      EXPECT_EQ(Events[I + 2].rfind("received mtPUBLISH", 0), 0u) << Probe.Dump();
    }
    if (Events[I].rfind("completed ", 0) == 0)
    {
      // Skips the ten characters of "completed "; stoi then stops at the space before the topic,
      // so "completed 12 direct/1 ..." yields 12.
      const int Id = std::stoi(Events[I].substr(10));
      EXPECT_GT(Id, LastCompleted) << Probe.Dump();
      LastCompleted = Id;
    }
  }
}

TEST_F(DirectEvents, AHandlerMayPublishAgain)
{
  // Each hop is published from the handler of the one before: 1 publishes 2, and 59 publishes 60,
  // where the chain stops. With the first message from the test that makes 60 messages, none at
  // QoS 0, hence as many completions as hops.
  constexpr int Hops = 60;
  std::atomic<int> Reached{0};
  TClientProbe Probe;
  auto Client = ConnectedClient(
      "direct-hops", Probe,
      [&](TQVRMQTTClient& AClient)
      {
        // Takes the place of the probe's handler without calling it, so this test records no
        // "publishex" events. Raw is needed because the Client variable is not yet assigned while
        // the handlers are being bound.
        AClient.OnPublishReceivedEx =
            [&, Raw = &AClient](TQVRObject*, std::uint16_t, const std::string&, const TQVRMQTTBytes& APayload)
        {
          const int Hop = std::stoi(TextOf(APayload));
          Reached.store(Hop);
          if (Hop < Hops)
            Raw->Publish("hop/next", std::to_string(Hop + 1), Hop % 2 ? qosAtLeastOnce : qosExactlyOnce, false);
        };
      });
  Subscribe(*Client, Probe, "hop/#");
  Client->Publish("hop/first", std::string("1"), qosAtLeastOnce, false);

  ASSERT_TRUE(PollUntil([&] { return Reached.load() == Hops; })) << Probe.Dump();
  // Every QoS 1 and 2 message of the chain ended, the last ones too.
  EXPECT_TRUE(PollUntil([&] { return static_cast<int>(Probe.EventsStartingWith("completed").size()) == Hops; }))
      << Probe.Dump();
}

TEST_F(DirectEvents, AHandlerMayDisconnect)
{
  // Set only once Disconnect has come back. The handler runs on the thread that delivers events,
  // so a Disconnect that waited for that thread to finish would wait for itself and leave this
  // false.
  std::atomic<bool> Returned{false};
  TClientProbe Probe;
  auto Client =
      ConnectedClient("direct-bye", Probe,
                      [&](TQVRMQTTClient& AClient)
                      {
                        AClient.OnPublishReceivedEx =
                            [&, Raw = &AClient](TQVRObject*, std::uint16_t, const std::string&, const TQVRMQTTBytes&)
                        {
                          Raw->Disconnect();
                          Returned.store(true);
                        };
                      });
  Subscribe(*Client, Probe, "bye/#");
  Client->Publish("bye/now", std::string("x"), qosAtLeastOnce, false);

  ASSERT_TRUE(PollUntil([&] { return Returned.load() && Probe.HasStatus(csNotConnected); })) << Probe.Dump();
  EXPECT_FALSE(Client->IsConnected());
  // The disconnect must still be an orderly one from inside a handler: exactly one DISCONNECT
  // packet, and csNotConnected as the last status.
  EXPECT_EQ(Probe.CountSent(mtDISCONNECT), 1) << Probe.Dump();
  const std::vector<TQVRMQTTConnectionStatus> Statuses = Probe.Statuses();
  ASSERT_FALSE(Statuses.empty());
  EXPECT_EQ(Statuses.back(), csNotConnected) << Probe.Dump();

  // Connected again, the same client works as before.
  Client->Connect(true);
  // Asks the client, not the probe: the probe still holds csConnected from the first connection
  // and would end the wait at once.
  ASSERT_TRUE(PollUntil([&] { return Client->ConnectionStatus() == csConnected; })) << Probe.Dump();
}

TEST_F(DirectEvents, DestroyingTheClientWhileEventsFlowEndsThem)
{
  // Raising events after its destructor returned would use a freed client.
  std::atomic<bool> Destroyed{false};
  // Counts handler calls that start after reset has returned. Calls during the destructor are
  // allowed, which is why Destroyed is set only afterwards.
  std::atomic<int> Late{0};
  std::atomic<int> Received{0};
  TClientProbe Probe;
  auto Client =
      ConnectedClient("direct-gone", Probe,
                      [&](TQVRMQTTClient& AClient)
                      {
                        AClient.OnPublishReceived =
                            [&, Raw = &AClient](TQVRObject*, std::uint16_t, const std::string&, const TQVRMQTTBytes&)
                        {
                          if (Destroyed.load())
                            Late.fetch_add(1);
                          // The first call, the sixth, the eleventh and so on publish an echo. It
                          // matches flow/# as well and comes back to this handler, so publishing
                          // from a handler also overlaps with the destructor.
                          if (Received.fetch_add(1) % 5 == 0)
                            Raw->Publish("flow/echo", std::string("e"), qosAtLeastOnce, false);
                        };
                      });
  Subscribe(*Client, Probe, "flow/#");
  for (int I = 0; I < 2000; ++I)
    Client->Publish("flow/x", std::string(64, 'p'), qosAtMostOnce, false);
  // Far fewer than the 2000 messages sent, so that the destructor has a good chance of starting
  // while deliveries are still coming in.
  ASSERT_TRUE(PollUntil([&] { return Received.load() > 50; }));
  Client.reset();
  Destroyed.store(true);
  // Leaves time for a straggling event to show itself before the count is read.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Late.load(), 0);
}

TEST_F(DirectEvents, ConnectAsyncIsRefused)
{
  // Its outcome would wait for a hand-over that nobody serves.
  TClientProbe Probe;
  TQVRMQTTClient Client(nullptr);
  Client.SetBrokerHostName(FBroker.Host());
  Client.SetBrokerPort(FBroker.Port());
  Client.SetDirectEvents(true);
  Probe.Attach(Client);
  // The refusal must come before any change of state: no status reported and no attempt under way,
  // so that the same client can still use Connect below.
  EXPECT_THROW(Client.ConnectAsync(true), EQVRError);
  EXPECT_EQ(Client.ConnectionStatus(), csNotConnected);
  EXPECT_FALSE(Client.ConnectInProgress());
  EXPECT_TRUE(Probe.Statuses().empty()) << Probe.Dump();

  // Connect is the way in this mode.
  Client.Connect(true);
  EXPECT_TRUE(PollUntil([&] { return Probe.HasStatus(csConnected); })) << Probe.Dump();
}

TEST_F(DirectEvents, ReconnectAfterABrokerRestartKeepsTheOrder)
{
  std::mutex Lock;
  std::vector<int> Payloads;
  TClientProbe Probe;
  auto Subscriber = ConnectedClient(
      "direct-restart", Probe,
      [&](TQVRMQTTClient& AClient)
      {
        AClient.KeepAliveSettings()->SetAutoReconnect(true);
        AClient.KeepAliveSettings()->SetAutoReconnectInterval(1);
        // The broker forgot the subscription with its restart.
        AClient.OnConnectedStatusChanged = [Recorded = AClient.OnConnectedStatusChanged, Raw = &AClient](
                                               TQVRObject* ASender, bool AConnected, TQVRMQTTConnectionStatus AStatus)
        {
          // The probe records the status first, so in its log csConnected stands before anything
          // the subscription causes.
          Recorded(ASender, AConnected, AStatus);
          // Runs for the first connection too, which is why the test does not call the Subscribe
          // helper: one acknowledgement means connected, two mean reconnected.
          if (AStatus == csConnected)
            Raw->Subscribe("restart/#", qosAtLeastOnce);
        };
        AClient.OnPublishReceived = [&, Recorded = AClient.OnPublishReceived](TQVRObject* ASender, std::uint16_t AId,
                                                                              const std::string& ATopic,
                                                                              const TQVRMQTTBytes& APayload)
        {
          Recorded(ASender, AId, ATopic, APayload);
          std::lock_guard<std::mutex> Guard(Lock);
          Payloads.push_back(std::stoi(TextOf(APayload)));
        };
      });
  ASSERT_TRUE(PollUntil([&] { return Probe.SubAcks().size() == 1; })) << Probe.Dump();
  TClientProbe PublisherProbe;
  // This client is given no reconnect settings; the test connects it again by hand after the
  // restart.
  auto Publisher = ConnectedClient("direct-restart-pub", PublisherProbe, [](TQVRMQTTClient&) {});
  auto Received = [&]
  {
    std::lock_guard<std::mutex> Guard(Lock);
    return Payloads.size();
  };

  constexpr int Half = 100;
  for (int I = 0; I < Half; ++I)
    Publisher->Publish("restart/a", std::to_string(I), qosAtLeastOnce, false);
  // The first half has to be through before the broker stops, or messages in flight could be lost
  // or sent twice and spoil the comparison of numbers.
  ASSERT_TRUE(PollUntil([&] { return Received() == Half; })) << Probe.Dump();

  FBroker.Stop();
  // Waiting for csReconnecting makes sure the subscriber has noticed the loss before the broker
  // returns. Neither client's port is set again, so the restarted broker has to listen where it
  // did before.
  ASSERT_TRUE(PollUntil([&] { return Probe.HasStatus(csReconnecting); })) << Probe.Dump();
  FBroker.Start();
  // Reconnected by the keep-alive thread alone, and subscribed again.
  ASSERT_TRUE(PollUntil([&] { return Probe.SubAcks().size() == 2; })) << Probe.Dump();
  EXPECT_TRUE(Subscriber->IsConnected());

  // Only after the second subscription is acknowledged, since the broker would drop messages
  // published while nobody subscribes.
  Publisher->Connect(true);
  ASSERT_TRUE(PollUntil([&] { return Publisher->IsConnected(); })) << PublisherProbe.Dump();
  for (int I = Half; I < 2 * Half; ++I)
    Publisher->Publish("restart/b", std::to_string(I), qosAtLeastOnce, false);
  ASSERT_TRUE(PollUntil([&] { return Received() == 2 * Half; })) << Probe.Dump();

  std::lock_guard<std::mutex> Guard(Lock);
  for (int I = 0; I < 2 * Half; ++I)
    ASSERT_EQ(Payloads[I], I);
  // The loss, the attempts and the new connection, reported in that order.
  std::vector<TQVRMQTTConnectionStatus> Statuses = Probe.Statuses();
  // Collapses only neighbouring repeats, as several failed attempts may each report
  // csReconnecting. The second csConnected stays, because other statuses stand between it and the
  // first.
  Statuses.erase(std::unique(Statuses.begin(), Statuses.end()), Statuses.end());
  EXPECT_EQ(Statuses, (std::vector<TQVRMQTTConnectionStatus>{csConnecting, csConnected, csConnectionLost,
                                                             csReconnecting, csConnected}))
      << Probe.Dump();
}

TEST_F(DirectEvents, DisconnectOrDestructionStopsTheReconnects)
{
  // An attempt waiting for its connect time-out when the reconnect target
  // does not answer; between attempts when the stopped broker refuses.
  struct TCase
  {
    const char* Name;
    // True points the reconnects at a listener that never answers, so an open hangs; false leaves
    // them at the stopped broker's port, where each open fails quickly.
    bool Silent;
    // True ends the client with its destructor instead of Disconnect.
    bool Destroy;
  };
  for (const TCase& Case :
       {TCase{"open under way, Disconnect", true, false}, TCase{"between attempts, Disconnect", false, false},
        TCase{"open under way, destroyed", true, true}})
  {
    SCOPED_TRACE(Case.Name);
    // Every case stops the broker, so the next one has to start it again before it can connect.
    if (!FBroker.Running())
      FBroker.Start();
    // New for each case, so the counts start at zero, and declared before the client that keeps a
    // pointer to it.
    TCapturingLogger Logger;
    TClientProbe Probe;
    TSilentListener Silent;
    // Each case has its own client id: direct-stop-s, direct-stop-r and direct-stop-sd.
    auto Client =
        ConnectedClient(std::string("direct-stop-") + (Case.Silent ? "s" : "r") + (Case.Destroy ? "d" : ""), Probe,
                        [&](TQVRMQTTClient& AClient)
                        {
                          AClient.SetLogger(&Logger);
                          AClient.KeepAliveSettings()->SetAutoReconnect(true);
                          AClient.KeepAliveSettings()->SetAutoReconnectInterval(1);
                          // Far beyond every wait here: only the cancel can
                          // end an open under way within them.
                          AClient.Connection()->SetConnectTimeout(10 * CHangTimeoutMs);
                        });
    // Changed while the link is up and before the broker stops: the open connection is not
    // affected, and the very first reconnect already goes to the silent listener.
    if (Case.Silent)
      Client->SetBrokerPort(Silent.Port());
    FBroker.Stop();
    if (Case.Silent)
      ASSERT_TRUE(PollUntil([&] { return Client->ConnectInProgress(); })) << Probe.Dump();
    else
    {
      // A logged failure proves that an attempt has run; the wait after it then finds the pause
      // before the next one.
      ASSERT_TRUE(PollUntil([&] { return Logger.Count("PING Failed") >= 1; })) << Logger.Dump();
      ASSERT_TRUE(PollUntil([&] { return !Client->ConnectInProgress(); }));
    }
    ASSERT_TRUE(Client->RetryingConnection());

    // An open under way is cancelled, not waited for.
    const auto Start = std::chrono::steady_clock::now();
    if (Case.Destroy)
      Client.reset();
    else
      Client->Disconnect();
    EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::milliseconds(CHangTimeoutMs));
    if (Case.Destroy)
      continue;
    EXPECT_EQ(Client->ConnectionStatus(), csNotConnected);
    const int Failed = Logger.Count("PING Failed");
    // Gives a retry loop that survived Disconnect time to log another failure.
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(Logger.Count("PING Failed"), Failed) << "attempts went on after Disconnect";
    EXPECT_EQ(Client->ConnectionStatus(), csNotConnected);
    // Needed for the silent listener: a new attempt there would hang without logging a failure, so
    // the unchanged count alone would not reveal it.
    EXPECT_FALSE(Client->ConnectInProgress());
    EXPECT_EQ(Probe.Statuses().back(), csNotConnected) << Probe.Dump();
    Client.reset();
  }
}

TEST_F(DirectEvents, AcknowledgementsFollowTheEventsOfTheirBatch)
{
  // As in the default mode: a message is acknowledged once its handler has
  // run, and what the handler published goes out with the acknowledgement.
  TFakeBroker Broker;
  TClientProbe Probe;
  // InHandler tells the test that the handler is running, and Release lets it return, so the wire
  // can be checked in between.
  std::atomic<bool> InHandler{false};
  std::atomic<bool> Release{false};
  TQVRMQTTClient Client(nullptr);
  Client.SetBrokerHostName(Broker.Host());
  Client.SetBrokerPort(Broker.Port());
  Client.SetDirectEvents(true);
  Probe.Attach(Client);
  Client.OnPublishReceivedEx = [&](TQVRObject*, std::uint16_t, const std::string&, const TQVRMQTTBytes&)
  {
    Client.Publish("reply", std::string("r"), qosAtMostOnce, false);
    InHandler.store(true);
    // The wait is bounded, so if the test gives up before setting Release, the handler still
    // returns and the client can be destroyed.
    PollUntil([&] { return Release.load(); });
  };
  Client.Connect(true);
  // The test thread plays the broker itself, so Connect has to return before the CONNACK, which is
  // sent only two steps later.
  ASSERT_TRUE(Broker.Accept());
  Broker.ExpectPacket(mtCONNECT);
  Broker.SendConnAck(0);
  ASSERT_TRUE(PollUntil([&] { return Probe.HasStatus(csConnected); })) << Probe.Dump();

  Broker.SendPublish("in", {'x'}, 1, 7);
  ASSERT_TRUE(PollUntil([&] { return InHandler.load(); })) << Probe.Dump();
  // With the handler still running, neither the PUBACK nor the reply it has already published may
  // be on the wire.
  Broker.ExpectSilence(300);
  Release.store(true);
  // The PUBACK comes first although the reply was published before the handler returned; the reply
  // follows right behind it.
  const TFakePacket Ack = Broker.ExpectPacket(mtPUBACK);
  EXPECT_EQ(Ack.PacketId(), 7);
  Broker.ExpectPacket(mtPUBLISH);
}

} // namespace
