// The client against brokers that misbehave at the transport: one that stops
// reading, one that sends a malformed length. Nothing may hang, and what goes
// on the wire stays in order.
#include "ClientTestSupport.h"
#include "FakeBroker.h"
#include "TestBytes.h"
#include "TestLogger.h"
#include "TestWait.h"

#include "QVR.MQTT.Framing.h"
#include "QVR.MQTT.Logging.h"
#include "QVR.System.Threading.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{

class ClientStall : public ::testing::Test
{
protected:
  void SetUp() override
  {
    Client = std::make_unique<TQVRMQTTClient>(nullptr);
    Client->SetBrokerHostName(Broker.Host());
    Client->SetBrokerPort(Broker.Port());
    Client->SetClientID("stall-test");
    Client->SetLogger(&Logger);
    Probe.Attach(*Client);
  }

  void TearDown() override
  {
    TWatchdog Watchdog(CHangTimeoutMs, "destroying the client");
    Client.reset();
  }

  void ConnectAccepted()
  {
    Client->Connect(true);
    if (!Broker.Accept())
      throw std::runtime_error("the client did not connect");
    Broker.ExpectPacket(mtCONNECT);
    Broker.SendConnAck(0);
    if (!WaitForStatus(Probe, csConnected))
      throw std::runtime_error("no csConnected: " + Probe.Dump());
  }

  // Far more than the socket buffers on both sides hold once the broker's
  // small receive window is full: the writer ends up waiting on the socket.
  // The outgoing queue's bound may refuse the rest first; the writer is
  // stuck either way.
  void PublishMoreThanTheBrokerTakes(int ACount, std::size_t ASize)
  {
    const TQVRMQTTBytes Payload(ASize, 0x55);
    try
    {
      for (int I = 0; I < ACount; ++I)
        Client->Publish("stall/t", Payload, qosAtMostOnce, false);
    }
    catch (const EQVRMQTTOutgoingLimit&)
    {
    }
  }

  TFakeBroker Broker;
  TCapturingLogger Logger;
  TClientProbe Probe;
  std::unique_ptr<TQVRMQTTClient> Client;
};

// A broker that sends CONNACK and never reads again: the writer's write
// gives up after the write time-out instead of waiting for good, so that
// Disconnect and the destructor return and the link ends.
TEST_F(ClientStall, BrokerThatStopsReadingNeverHangsDisconnect)
{
  Broker.SetReceiveBuffer(4096);
  ConnectAccepted();
  Client->Connection()->SetWriteTimeout(1500);
  PublishMoreThanTheBrokerTakes(400, 60 * 1024);
  {
    TWatchdog Watchdog(CHangTimeoutMs, "Disconnect with a broker that stopped reading");
    Client->Disconnect();
  }
  EXPECT_FALSE(Client->Connection()->IsReady());
  EXPECT_TRUE(Probe.HasStatus(csConnectionLost)) << Probe.Dump();
  EXPECT_NE(Client->ConnectionStatus(), csConnected);
  EXPECT_TRUE(Broker.WaitForClose()) << "the link stayed open";
}

TEST_F(ClientStall, BrokerThatStopsReadingNeverHangsTheDestructor)
{
  Broker.SetReceiveBuffer(4096);
  ConnectAccepted();
  PublishMoreThanTheBrokerTakes(400, 60 * 1024);
  // Wait until the writer sits in a write the broker does not take.
  ASSERT_TRUE(WaitUntil([&] { return Client->Connection()->WriteBlocked(); })) << Logger.Dump();
  {
    TWatchdog Watchdog(CHangTimeoutMs, "destroying a client whose broker stopped reading");
    Client.reset();
  }
  EXPECT_TRUE(Broker.WaitForClose()) << "the link stayed open";
}

// The write time-out alone ends a stuck link: the reader then reports the loss.
TEST_F(ClientStall, StuckWriteEndsTheLinkAfterTheWriteTimeOut)
{
  Broker.SetReceiveBuffer(4096);
  ConnectAccepted();
  Client->Connection()->SetWriteTimeout(500);
  PublishMoreThanTheBrokerTakes(100, 60 * 1024);
  ASSERT_TRUE(WaitForStatus(Probe, csConnectionLost)) << Logger.Dump();
  // The reader may report the closed link before the writer logs why.
  ASSERT_TRUE(WaitUntil([&] { return Logger.Count("OUT - Write exception") > 0; })) << Logger.Dump();
  const TLogEntry Failure = Logger.Find("OUT - Write exception");
  EXPECT_EQ(Failure.Level, vERROR) << Logger.Dump();
  EXPECT_NE(Failure.Error.find("Write timed out"), std::string::npos) << Failure.Error;
  EXPECT_TRUE(Broker.WaitForClose());
}

// Nothing may follow the DISCONNECT: the writer, busy with a long burst while
// the broker is slow to read, takes no packet once Disconnect has begun.
TEST_F(ClientStall, NothingFollowsTheDisconnectOnTheWire)
{
  Broker.SetReceiveBuffer(4096);
  ConnectAccepted();
  // A handler that takes its time after the DISCONNECT went out, as an
  // application may: the connection is still open meanwhile.
  const TQVRMQTTPacketEvent Recorded = Client->OnPacketSent;
  Client->OnPacketSent = [Recorded](TQVRObject* ASender, TQVRMQTTPacketInfo AInfo)
  {
    Recorded(ASender, AInfo);
    if (AInfo.PacketType == mtDISCONNECT)
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
  };
  Broker.StartCollecting(300, CHangTimeoutMs);
  PublishMoreThanTheBrokerTakes(400, 60 * 1024);
  {
    TWatchdog Watchdog(CHangTimeoutMs, "Disconnect with a slow broker");
    Client->Disconnect();
  }
  const TQVRMQTTBytes Wire = Broker.FinishCollecting();
  TQVRMQTTFramer Framer;
  std::vector<std::uint8_t> Types;
  std::size_t Position = 0;
  while (Position < Wire.size())
  {
    std::size_t Used = 0;
    const TQVRMQTTFramer::TResult Outcome = Framer.Feed(Wire.data() + Position, Wire.size() - Position, Used);
    Position += Used;
    ASSERT_NE(Outcome, TQVRMQTTFramer::frMalformed) << "after packet " << Types.size();
    if (Outcome == TQVRMQTTFramer::frPacket)
      Types.push_back(Framer.FirstByte());
  }
  EXPECT_EQ(Framer.Stage(), TQVRMQTTFramer::fsFirstByte) << "the wire ends inside a packet";
  ASSERT_FALSE(Types.empty());
  EXPECT_EQ(Types.back(), 0xE0) << "the last of " << Types.size() << " packets is not the DISCONNECT";
  EXPECT_EQ(std::count(Types.begin(), Types.end(), 0xE0), 1);
}

// A remaining length whose fourth byte still has its continuation bit, or
// garbage: the client closes the connection at once, says why, and delivers
// nothing of what follows. The read time-outs are longer than the wait, so
// that only the framing error can close the link within it.
TEST_F(ClientStall, MalformedRemainingLengthClosesTheConnectionAtOnce)
{
  const struct
  {
    const char* Name;
    const char* Hex;
  } Cases[] = {
      {"fourth length byte with continuation bit", "30 FF FF FF FF 7F"},
      {"garbage", "A0 A1 A2 A3 A4 A5 A6 A7"},
  };
  for (const auto& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    Logger.Clear();
    Probe.Clear();
    ConnectAccepted();
    Client->Connection()->SetReadTimeouts(2 * CHangTimeoutMs, 2 * CHangTimeoutMs);
    TQVRMQTTBytes Stream = Bytes(Case.Hex);
    const TQVRMQTTBytes Publish = Bytes("30 05 00 01 61 62 63");
    Stream.insert(Stream.end(), Publish.begin(), Publish.end());
    Broker.SendRaw(Stream);
    EXPECT_TRUE(Broker.WaitForClose()) << Logger.Dump();
    EXPECT_TRUE(WaitForStatus(Probe, csConnectionLost)) << Probe.Dump();
    const TLogEntry Failure = Logger.Find("IN - Malformed packet: the fourth remaining-length byte has its "
                                          "continuation bit set. Closing the connection");
    EXPECT_EQ(Failure.Level, vERROR) << Logger.Dump();
    PumpFor(20);
    EXPECT_TRUE(Probe.Publishes().empty());
    EXPECT_EQ(Probe.CountReceived(mtPUBLISH), 0);
  }
}

// A logger freed while a worker is inside one of its log calls: the client,
// told of it, waits for that call before the logger goes, and holds no lock
// meanwhile (the call here runs on the reader thread while the application
// thread frees the logger).
TEST_F(ClientStall, LoggerFreedWhileAWorkerLogsIsWaitedFor)
{
  static std::atomic<bool> InSlowLog;
  static std::atomic<bool> SlowLogDone;
  InSlowLog.store(false);
  SlowLogDone.store(false);
  auto Slow = std::make_unique<TQVRMQTTLogger>(nullptr);
  Slow->OnLog = [](TQVRObject*, TQVRMQTTLogLevel, const std::string& AMessage)
  {
    if (TQVRSynchronizer::IsMainThread() || AMessage != "Connection closed by remote host")
      return;
    InSlowLog.store(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    SlowLogDone.store(true);
  };
  ConnectAccepted();
  Client->SetLogger(Slow.get());
  Broker.Drop();
  ASSERT_TRUE(WaitUntil([] { return InSlowLog.load(); })) << Probe.Dump();
  {
    TWatchdog Watchdog(CHangTimeoutMs, "freeing a logger that a worker uses");
    Slow.reset();
  }
  EXPECT_TRUE(SlowLogDone.load()) << "the logger was freed while a worker was still inside it";
  EXPECT_EQ(Client->Logger(), nullptr);
  EXPECT_TRUE(WaitForStatus(Probe, csConnectionLost)) << Probe.Dump();
}

} // namespace
