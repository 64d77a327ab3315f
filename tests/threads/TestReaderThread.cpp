// The reader thread framing what a loopback peer sends.
#include "QVR.MQTT.Client.Session.h"
#include "QVR.MQTT.Client.Threading.h"
#include "QVR.MQTT.Connection.h"
#include "TestBytes.h"
#include "TestLogger.h"
#include "TestWait.h"
#include "ThreadsTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>

namespace
{
// Sends bytes from a loopback peer to the reader thread and checks which packets come out, what is
// logged and when the connection closes. The reader cuts the stream into packets, puts them in the
// session's incoming queue and hands over to OnPacketReceived, which drains the queue into TFramed
// values while the test waits in WaitUntil or PumpFor. The fixture's tests connect before they let
// the reader read. OnDisconnected comes on the reader's own thread, so its counter is atomic while
// the hand-over counters are plain. The tests at the end use a reader without a connection, which
// logs a warning in its steps, to check idling, fatal errors and the change of logger.
struct TFramed
{
  std::uint8_t FirstByte;
  TQVRMQTTBytes Body;
  bool operator==(const TFramed&) const = default;
};

std::ostream& operator<<(std::ostream& AStream, const TFramed& APacket)
{
  // The cast to int is needed because a uint8_t would be printed as a character. std::dec comes
  // before the size, or that would be printed in hex too.
  return AStream << std::hex << int(APacket.FirstByte) << std::dec << " [" << APacket.Body.size() << "] "
                 << HexOf(TQVRMQTTBytes(APacket.Body.begin(),
                                        APacket.Body.begin() + std::min<std::size_t>(APacket.Body.size(), 8)));
}

// The values 1, 8, 15 and so on repeat only after 256 bytes, so a lost or shifted byte shows in a
// comparison. Index 73 gives 512, stored as 0: bodies longer than that hold a zero byte, which
// must survive although zeros between packets are skipped.
TQVRMQTTBytes Filled(std::size_t ACount)
{
  TQVRMQTTBytes Result(ACount);
  for (std::size_t I = 0; I < ACount; ++I)
    Result[I] = static_cast<std::uint8_t>(I * 7 + 1);
  return Result;
}

TQVRMQTTBytes Joined(std::initializer_list<TQVRMQTTBytes> AParts)
{
  TQVRMQTTBytes Result;
  for (const TQVRMQTTBytes& Part : AParts)
    Result.insert(Result.end(), Part.begin(), Part.end());
  return Result;
}

class ReaderThread : public ::testing::Test
{
protected:
  void SetUp() override
  {
    Connection.SetHostName("127.0.0.1");
    Connection.SetPort(Peer.Port());
    Connection.OnDisconnected = [this](TQVRObject*) { ++Disconnects; };
  }

  void Connect()
  {
    Connection.Open();
    ASSERT_TRUE(Peer.Accept()) << "the connection did not reach the peer";
  }

  // Like the client: each hand-over drains the whole incoming queue.
  void StartReader(bool APaused = false)
  {
    Reader = std::make_unique<TQVRMQTTReaderThread>(&Connection, &Session, &Log);
    Reader->OnPacketReceived = [this](TQVRObject* ASender)
    {
      EXPECT_EQ(ASender, Reader.get());
      ++HandOvers;
      if (ThrowInHandler)
      {
        // Cleared before the throw, so only one hand-over fails and the next one drains the queue.
        ThrowInHandler = false;
        throw EQVRError("handler failed");
      }
      while (auto Packet = Session.GetNextIncomingPacket())
        Received.push_back({Packet->FirstByte(), Packet->RemainingBytes()});
    };
    // The handler and the pause state are set before Start, so the thread's first look already
    // finds both.
    Reader->SetPaused(APaused);
    Reader->Start();
  }

  void StopReader()
  {
    Reader->Terminate();
    Reader->WaitFor();
  }

  TCapturingLogger Log;
  TQVRMQTTQVRMQTTClientSession Session;
  TLoopbackPeer Peer;
  TQVRMQTTNetworkConnection Connection{nullptr};
  std::vector<TFramed> Received;
  int HandOvers = 0;
  bool ThrowInHandler = false;
  std::atomic<int> Disconnects{0};
  // Declared last and so destroyed before the connection, session and log it was given pointers
  // to.
  std::unique_ptr<TQVRMQTTReaderThread> Reader;
};

} // namespace

TEST_F(ReaderThread, SameStreamByteByByteAndAllAtOnceGivesTheSamePackets)
{
  // Lengths of 0, 127 (one byte) and 128 (two bytes), zero bytes between packets.
  const TQVRMQTTBytes Body127 = Filled(127);
  const TQVRMQTTBytes Body128 = Filled(128);
  // Each part is a first byte, the remaining length and the body. 7F is 127 in one length byte; 80
  // 01 is 0 + 1 * 128 = 128 in two. The lone zero bytes stand where a first byte is expected and
  // give no entry in Want.
  const TQVRMQTTBytes Clean =
      Joined({Bytes("D0 00"), Bytes("00"), Bytes("30 05 00 01 61 62 63"), Bytes("31 7F"), Body127,
              Bytes("90 03 00 07 01"), Bytes("32 80 01"), Body128, Bytes("00 00"), Bytes("B0 02 00 09")});
  const std::vector<TFramed> Want = {
      {0xD0, {}},      {0x30, Bytes("00 01 61 62 63")}, {0x31, Body127}, {0x90, Bytes("00 07 01")},
      {0x32, Body128}, {0xB0, Bytes("00 09")},
  };

  for (const bool Slowly : {false, true})
  {
    SCOPED_TRACE(Slowly ? "one byte at a time" : "all at once");
    TLoopbackPeer CasePeer;
    TQVRMQTTNetworkConnection CaseConnection(nullptr);
    CaseConnection.SetHostName("127.0.0.1");
    CaseConnection.SetPort(CasePeer.Port());
    CaseConnection.Open();
    ASSERT_TRUE(CasePeer.Accept());
    TQVRMQTTQVRMQTTClientSession CaseSession;
    std::vector<TFramed> Got;
    int CaseHandOvers = 0;
    TQVRMQTTReaderThread CaseReader(&CaseConnection, &CaseSession, &Log);
    CaseReader.OnPacketReceived = [&](TQVRObject*)
    {
      ++CaseHandOvers;
      while (auto Packet = CaseSession.GetNextIncomingPacket())
        Got.push_back({Packet->FirstByte(), Packet->RemainingBytes()});
    };
    if (Slowly)
    {
      CaseReader.Start();
      CasePeer.SendByteByByte(Clean, 1);
    }
    else
    {
      // Everything is waiting before the reader looks.
      CasePeer.Send(Clean);
      CaseReader.Start();
    }
    // Waits for at least the wanted number, then pumps a little longer, so that a surplus packet
    // would still arrive and fail the exact comparison.
    EXPECT_TRUE(WaitUntil([&] { return Got.size() >= Want.size(); })) << Got.size();
    PumpFor(20);
    EXPECT_EQ(Got, Want);
    // The reader hands over after it has used up what was already received, not once per packet.
    // Sent in one go, six packets therefore make one hand-over.
    if (!Slowly)
      EXPECT_EQ(CaseHandOvers, 1) << "one hand-over for everything already received";
    else
      EXPECT_GT(CaseHandOvers, 1);
    EXPECT_TRUE(CaseConnection.IsReady());
    CaseReader.Terminate();
    CaseReader.WaitFor();
  }
  EXPECT_EQ(Log.CountContaining("IN - Read exception"), 0) << Log.Dump();
}

TEST_F(ReaderThread, FourLengthBytesAndALongBodyInOneSend)
{
  Connect();
  StartReader();
  // 2 MiB: four length bytes, a body read in runs.
  const TQVRMQTTBytes Big = Filled(2 * 1024 * 1024);
  // The length bytes 80 80 80 01 mean 1 * 128 * 128 * 128 = 2097152, the smallest length that
  // takes four bytes.
  Peer.Send(Joined({Bytes("D0 00"), Bytes("30 80 80 80 01"), Big}));
  ASSERT_TRUE(WaitUntil([&] { return Received.size() == 2; })) << Received.size();
  EXPECT_EQ(Received[0], (TFramed{0xD0, {}}));
  EXPECT_EQ(Received[1].FirstByte, 0x30);
  // Compared inside EXPECT_TRUE so that a failure does not print two bodies of 2 MiB.
  EXPECT_TRUE(Received[1].Body == Big);
  EXPECT_EQ(Log.Count("IN - Got Remaining length --> 0"), 1);
  EXPECT_EQ(Log.Count("IN - Got Remaining length --> 2097152"), 1);
  EXPECT_EQ(Log.Count("IN - Start reading 2097152 bytes"), 1);
  EXPECT_EQ(Log.Count("IN - End reading bytes. Resulting length: 2097152"), 1);
  EXPECT_EQ(Log.CountContaining("IN - Start reading "), 1) << "a PINGRESP has no body to read";
  // One length byte for the first packet and four for the second.
  EXPECT_EQ(Log.CountContaining("IN - RL byte --- "), 5);
  EXPECT_EQ(Log.CountContaining("IN - First Byte --- "), 2);
  EXPECT_EQ(Log.Count("IN - Bytes added to incoming messages queue"), 2);
}

TEST_F(ReaderThread, ZeroFirstByteQueuesNothingButIsHandedOver)
{
  Connect();
  StartReader();
  // A hand-over can come with an empty queue, so a handler must not count on finding a packet. The
  // next packet shows that the reader is still in step with the stream.
  Peer.Send(Bytes("00"));
  ASSERT_TRUE(WaitUntil([&] { return HandOvers == 1; }));
  EXPECT_TRUE(Received.empty());
  Peer.Send(Bytes("D0 00"));
  ASSERT_TRUE(WaitUntil([&] { return Received.size() == 1; }));
  EXPECT_EQ(Received[0], (TFramed{0xD0, {}}));
}

TEST_F(ReaderThread, StalledBodyClosesTheConnectionAndDeliversNothingHalfRead)
{
  Connection.SetReadTimeouts(300, 300);
  Connect();
  StartReader();
  // One complete packet, then a header that promises ten body bytes (0A) of which three arrive.
  Peer.Send(Bytes("D0 00  30 0A 00 01 61"));
  // The state leaves Ready just before OnDisconnected is raised on the reader's thread.
  ASSERT_TRUE(WaitUntil([&] { return !Connection.IsReady() && Disconnects.load() > 0; })) << Log.Dump();
  PumpFor(100);
  EXPECT_EQ(Disconnects.load(), 1);
  const TLogEntry Failure = Log.Find("IN - Read exception");
  EXPECT_EQ(Failure.Level, vERROR);
  EXPECT_FALSE(Failure.Error.empty()) << "logged with the read error";
  // What came complete before the stall is still delivered.
  ASSERT_TRUE(WaitUntil([&] { return HandOvers == 1; }));
  EXPECT_EQ(Received, (std::vector<TFramed>{{0xD0, {}}}));
  EXPECT_FALSE(Session.HasIncomingPackets());
}

// A fourth length byte that still has its continuation bit is malformed: the
// connection closes at once, not after a wait for a body of about 268 MB that
// would swallow the packets behind it. The read time-outs are longer than the
// wait, so only the framing error can close it within the wait.
TEST_F(ReaderThread, MalformedRemainingLengthClosesTheConnectionAtOnce)
{
  // In both cases the four bytes after the first byte have their top bit set: FF FF FF FF in one,
  // A1 A2 A3 A4 in the other.
  const struct
  {
    const char* Name;
    const char* Hex;
  } Cases[] = {
      {"fourth length byte with continuation bit", "30 FF FF FF FF 7F"},
      {"garbage", "A0 A1 A2 A3 A4 A5 A6 A7"},
  };
  Connection.SetReadTimeouts(2 * CHangTimeoutMs, 2 * CHangTimeoutMs);
  for (const auto& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    // Both cases share the fixture. Without the reset, the log entry and the disconnect of the
    // first case would satisfy the checks of the second.
    Log.Clear();
    Disconnects.store(0);
    // From the second case on the reader already runs. It stays paused while the closed connection
    // is opened again and goes on only once the peer has accepted.
    if (Reader)
      Reader->SetPaused(true);
    Connect();
    if (Reader)
      Reader->SetPaused(false);
    else
      StartReader();
    // A whole PUBLISH follows: it must not be taken for part of a body.
    Peer.Send(Joined({Bytes(Case.Hex), Bytes("30 05 00 01 61 62 63")}));
    ASSERT_TRUE(WaitUntil([&] { return !Connection.IsReady() && Disconnects.load() > 0; })) << Log.Dump();
    const TLogEntry Failure = Log.Find("IN - Malformed packet: the fourth remaining-length byte has its continuation "
                                       "bit set. Closing the connection");
    EXPECT_EQ(Failure.Level, vERROR) << Log.Dump();
    EXPECT_EQ(Log.CountContaining("IN - RL byte --- "), 4);
    EXPECT_EQ(Log.CountContaining("IN - Got Remaining length"), 0);
    PumpFor(20);
    EXPECT_TRUE(Received.empty());
    EXPECT_FALSE(Session.HasIncomingPackets());
  }
  StopReader();
}

TEST_F(ReaderThread, NothingIsReadWhilePaused)
{
  Connect();
  StartReader(true);
  Peer.Send(Bytes("D0 00"));
  PumpFor(50);
  EXPECT_EQ(HandOvers, 0);
  // The bytes sent during the pause were not lost: they are read on resuming.
  Reader->SetPaused(false);
  ASSERT_TRUE(WaitUntil([&] { return Received.size() == 1; }));
}

TEST_F(ReaderThread, HandlerErrorIsLoggedAndReadingGoesOn)
{
  Connect();
  ThrowInHandler = true;
  StartReader();
  Peer.Send(Bytes("D0 00"));
  // A handler's error is logged with the same text as a failed read, but it leaves the connection
  // open, as the last check shows.
  ASSERT_TRUE(WaitUntil([&] { return Log.Count("IN - Read exception") == 1; })) << Log.Dump();
  EXPECT_EQ(Log.Find("IN - Read exception").Error, "handler failed");
  EXPECT_TRUE(Received.empty());
  // The packet stayed queued and comes with the next hand-over.
  Peer.Send(Bytes("B0 02 00 09"));
  ASSERT_TRUE(WaitUntil([&] { return Received.size() == 2; }));
  EXPECT_EQ(Received, (std::vector<TFramed>{{0xD0, {}}, {0xB0, Bytes("00 09")}}));
  EXPECT_TRUE(Connection.IsReady());
}

TEST_F(ReaderThread, PeerCloseIsSeenAndTheThreadEndsCleanly)
{
  Connect();
  StartReader();
  Peer.CloseClient();
  ASSERT_TRUE(WaitUntil([&] { return Disconnects.load() == 1; }));
  EXPECT_FALSE(Connection.IsReady());
  // The reader is stopped out of a pause and with its connection gone, so neither may keep it from
  // ending.
  Reader->SetPaused(true);
  {
    TWatchdog Guard(CHangTimeoutMs, "the reader did not end");
    StopReader();
  }
  EXPECT_EQ(Log.Count("Thread Started"), 1);
  EXPECT_EQ(Log.Count("Thread Stopped"), 1);
  EXPECT_EQ(Log.CountContaining("IN - Read exception"), 0);
}

TEST(ReaderThreadWithoutConnection, WarnsAndWaits)
{
  TCapturingLogger Log;
  TQVRMQTTQVRMQTTClientSession Session;
  TQVRMQTTReaderThread Reader(nullptr, &Session, &Log);
  Reader.SetIdleWaitInterval(std::chrono::milliseconds(20));
  Reader.Start();
  // A second warning shows that the thread goes round again after the idle wait; the 20 ms set
  // above keep that short.
  ASSERT_TRUE(WaitUntil([&] { return Log.Count("IN - Disconnected") >= 2; }));
  EXPECT_EQ(Log.Find("IN - Disconnected").Level, vWARNING);
  Reader.Terminate();
  Reader.WaitFor();
}

namespace
{
// A log sink that fails on one message, to make an error escape a step.
class TFailingLogger : public TCapturingLogger
{
protected:
  void DoLog(const TQVRObject* Sender, TQVRMQTTLogLevel ALevel, const std::string& AMessage,
             const std::exception* AException) override
  {
    TCapturingLogger::DoLog(Sender, ALevel, AMessage, AException);
    // Only the message of a reader without a connection fails, after the base class has recorded
    // it. The fatal entry can therefore still be written when the error ends the thread.
    if (AMessage == "IN - Disconnected")
      throw std::runtime_error("log sink failed");
  }
};
} // namespace

TEST(WorkerThread, AnErrorLeavingAStepIsLoggedAndEndsTheThread)
{
  TFailingLogger Log;
  TQVRMQTTQVRMQTTClientSession Session;
  TQVRMQTTReaderThread Reader(nullptr, &Session, &Log);
  Reader.Start();
  ASSERT_TRUE(WaitUntil([&] { return Reader.Finished(); })) << Log.Dump();
  const TLogEntry Fatal = Log.Find("Thread terminated by an unhandled error");
  EXPECT_EQ(Fatal.Level, vFATAL);
  EXPECT_EQ(Fatal.Error, "log sink failed");
  EXPECT_EQ(Log.Count("Thread Stopped"), 0);
  EXPECT_TRUE(Reader.FatalException());
  Reader.WaitFor();
}

TEST(WorkerThread, OldLoggerMayBeFreedOnceSetLoggerReturns)
{
  TQVRMQTTQVRMQTTClientSession Session;
  // A logger that hands each line to the application thread, as a window would.
  std::atomic<int> HandedOver{0};
  // Each log call blocks the reader until the application thread serves the hand-over, and the
  // handed-over code uses this logger. It must not be freed while such a call is pending.
  class THandingLogger : public TCapturingLogger
  {
  public:
    explicit THandingLogger(std::atomic<int>& ACount) : FCount(ACount) {}

  protected:
    void DoLog(const TQVRObject* Sender, TQVRMQTTLogLevel ALevel, const std::string& AMessage,
               const std::exception* AException) override
    {
      TCapturingLogger::DoLog(Sender, ALevel, AMessage, AException);
      TQVRSynchronizer::Synchronize([this] { ++FCount; });
    }

  private:
    std::atomic<int>& FCount;
  };
  auto Log = std::make_unique<THandingLogger>(HandedOver);
  TQVRMQTTReaderThread Reader(nullptr, &Session, Log.get());
  // With a 1 ms idle wait the reader logs almost without a break, so SetLogger is likely to meet a
  // log call in progress.
  Reader.SetIdleWaitInterval(std::chrono::milliseconds(1));
  Reader.Start();
  ASSERT_TRUE(WaitUntil([&] { return HandedOver.load() >= 5; }));
  {
    TWatchdog Guard(CHangTimeoutMs, "SetLogger waited for a log call that waited for us");
    // If SetLogger waited for a running log call without serving its hand-over, each thread would
    // wait for the other for good.
    Reader.SetLogger(nullptr);
  }
  // The reader keeps running without a logger during the pump, so a late use of the old one would
  // touch freed memory.
  Log.reset();
  PumpFor(20);
  Reader.Terminate();
  Reader.WaitFor();
}
