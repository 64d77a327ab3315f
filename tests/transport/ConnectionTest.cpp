// The network connection over plain TCP: against a real Mosquitto where the
// broker can show the behaviour, against the fake broker where it cannot
// (silence, resets, a connection dropped in the middle of a read).
#include "ConnectionTestSupport.h"
#include "FakeBroker.h"
#include "MosquittoBroker.h"
#include "TestPorts.h"
#include "TestWait.h"

#include <atomic>
#include <chrono>
#include <future>
#include <unistd.h>

namespace
{
using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

class ConnectionTest : public TConnectionTest
{
protected:
  TWatchdog Dog{2 * CHangTimeoutMs, "a connection test hung"};
};

TEST_F(ConnectionTest, OpensExchangesBytesAndCloses)
{
  TMosquittoBroker Broker;
  Target(Broker.Host(), Broker.Port());

  Connection.Open();
  ASSERT_TRUE(Connection.IsReady());
  EXPECT_EQ(Events.Connected(), 1);
  EXPECT_EQ(Events.ConnectedThreads().at(0), std::this_thread::get_id());
  // The progress in the log, in order.
  int At = -1;
  for (const std::string Message :
       {"Initializing Indy TCP Client", "Connecting Indy TCP Client", "TQVRMQTTIOHandlerSocket - resolving...",
        "Socket allocated ... ", "TQVRMQTTIOHandlerSocket - connecting...", "Connection opened",
        "TQVRMQTTTcpClient - connected..."})
  {
    const int Next = Log.IndexOf(Message, At + 1);
    EXPECT_GT(Next, At) << "missing or out of order: " << Message << "\n" << Log.Dump();
    At = std::max(At, Next);
  }
  EXPECT_EQ(Log.Find("Connection opened").Level, vINFO);
  EXPECT_EQ(Log.Find("Connection opened").Sender, "TQVRMQTTNetworkConnection");

  // A second Open on a ready connection does nothing at all.
  const std::size_t LogSize = Log.Entries().size();
  Connection.Open();
  EXPECT_EQ(Log.Entries().size(), LogSize);
  EXPECT_EQ(Events.Connected(), 1);

  // CONNECT out, CONNACK back: the first byte alone, then the rest appended.
  Connection.Write(CConnect);
  ASSERT_TRUE(WaitForBytes(Connection, CHangTimeoutMs)) << Broker.Output();
  std::uint8_t First = 0;
  Connection.Read(First);
  EXPECT_EQ(First, 0x20);
  TQVRMQTTBytes Data = Bytes("30");
  Connection.Read(Data, 3, true);
  EXPECT_EQ(HexOf(Data), "30 02 00 00");
  EXPECT_FALSE(Connection.HasData());

  // PINGREQ, PINGRESP: a read without append replaces what was there.
  Connection.Write(Bytes("C0 00"));
  ASSERT_TRUE(WaitForBytes(Connection, CHangTimeoutMs));
  Connection.Read(First);
  EXPECT_EQ(First, 0xD0);
  Data = Bytes("30 31");
  Connection.Read(Data, 1, false);
  EXPECT_EQ(HexOf(Data), "00");

  Connection.Write(TQVRMQTTBytes{}); // nothing to send, nothing fails
  EXPECT_TRUE(Connection.IsReady());

  Log.Clear();
  Connection.Close();
  EXPECT_FALSE(Connection.IsReady());
  EXPECT_EQ(Events.Disconnected(), 1);
  EXPECT_EQ(Events.DisconnectedThreads().at(0), std::this_thread::get_id());
  EXPECT_EQ(Log.Count("Disconnecting Indy TCP Client"), 1);
  EXPECT_EQ(Log.Count("Connection closed by remote host"), 1) << Log.Dump();
  EXPECT_LT(Log.IndexOf("Disconnecting Indy TCP Client"), Log.IndexOf("Connection closed by remote host"));

  // Closed: a second Close logs nothing; reads and writes do nothing.
  Log.Clear();
  Connection.Close();
  EXPECT_TRUE(Log.Entries().empty()) << Log.Dump();
  EXPECT_EQ(Events.Disconnected(), 1);
  EXPECT_FALSE(Connection.HasData());
  Connection.Write(CConnect);
  First = 0x55;
  Connection.Read(First);
  EXPECT_EQ(First, 0x55);
  Data = Bytes("01");
  Connection.Read(Data, 2, false);
  EXPECT_EQ(HexOf(Data), "01");
}

// The broker ends the connection; the reader thread meets the close.
TEST_F(ConnectionTest, ThePeersCloseIsReportedOnceOnTheReaderThreadAndTheClientIsReused)
{
  struct TCase
  {
    const char* Name;
    std::function<void(TMosquittoBroker&, TQVRMQTTNetworkConnection&)> CloseIt;
  };
  const TCase Cases[] = {
      {"second CONNECT (protocol violation)",
       [](TMosquittoBroker&, TQVRMQTTNetworkConnection& AConnection) { AConnection.Write(CConnect); }},
      {"broker stopped", [](TMosquittoBroker& ABroker, TQVRMQTTNetworkConnection&) { ABroker.Stop(); }},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    TCapturingLogger CaseLog;
    TQVRMQTTNetworkConnection CaseConnection(&CaseLog);
    TEventRecorder CaseEvents(CaseConnection);
    TMosquittoBroker Broker;
    CaseConnection.SetHostName(Broker.Host());
    CaseConnection.SetPort(Broker.Port());
    CaseConnection.Open();
    CaseConnection.Write(CConnect);
    ASSERT_EQ(HexOf(ReadWholePacket(CaseConnection)), HexOf(CConnAckAccepted));

    std::thread::id ReaderId;
    auto Reader = std::async(std::launch::async,
                             [&]
                             {
                               ReaderId = std::this_thread::get_id();
                               return ReadUntilClosed(CaseConnection);
                             });
    Case.CloseIt(Broker, CaseConnection);
    ASSERT_EQ(Reader.wait_for(2 * std::chrono::milliseconds(CHangTimeoutMs)), std::future_status::ready);
    ASSERT_TRUE(Reader.get()) << "the reader never saw the close\n" << CaseLog.Dump();

    EXPECT_FALSE(CaseConnection.IsReady());
    EXPECT_FALSE(CaseConnection.HasData());
    EXPECT_EQ(CaseEvents.Disconnected(), 1);
    EXPECT_EQ(CaseEvents.DisconnectedThreads().at(0), ReaderId);
    EXPECT_EQ(CaseLog.Count("Connection closed by remote host"), 1) << CaseLog.Dump();
    EXPECT_EQ(CaseLog.Count("Disconnecting Indy TCP Client"), 0);

    // The TCP client is kept: the next Open reuses it.
    Broker.Start();
    CaseConnection.Open();
    EXPECT_TRUE(CaseConnection.IsReady());
    EXPECT_EQ(CaseLog.Count("Initializing Indy TCP Client"), 1);
    EXPECT_EQ(CaseEvents.Connected(), 2);
    CaseConnection.Write(CConnect);
    EXPECT_EQ(HexOf(ReadWholePacket(CaseConnection)), HexOf(CConnAckAccepted));
    CaseConnection.Close();
    EXPECT_EQ(CaseEvents.Disconnected(), 2);
  }
}

TEST_F(ConnectionTest, AFailedOpenRaisesLogsAndStartsAfreshNextTime)
{
  const TRefusingPort Refusing;
  TFakeBroker Silent; // accepts TCP, never speaks TLS
  struct TCase
  {
    const char* Name;
    std::string Host;
    int Port;
    TQVRIPVersion Version;
    bool UseSSL;
  };
  const TCase Cases[] = {
      {"refused", "127.0.0.1", Refusing.Port(), Id_IPv4, false},
      {"IPv6 asked for an IPv4 address", "127.0.0.1", Silent.Port(), Id_IPv6, false},
      {"TLS handshake never answered", "127.0.0.1", Silent.Port(), Id_IPv4, true},
      {"port out of range", "127.0.0.1", 65536 + Silent.Port(), Id_IPv4, false},
  };
  Connection.SetConnectTimeout(300);
  int Attempts = 0;
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    Log.Clear();
    Target(Case.Host, Case.Port, Case.Version, Case.UseSSL);
    const auto Start = TClock::now();
    EXPECT_THROW(Connection.Open(), EQVRError);
    EXPECT_LT(TClock::now() - Start, 4s) << "the connect time-out was not kept";
    ++Attempts;
    EXPECT_FALSE(Connection.IsReady());
    EXPECT_EQ(Log.Count("Initializing Indy TCP Client"), 1) << "each failed Open must start afresh";
    const TLogEntry Failure = Log.Find("Exception while connecting ...");
    EXPECT_EQ(Failure.Level, vERROR) << Log.Dump();
    EXPECT_FALSE(Failure.Error.empty());
    // Nothing was ever up, so nothing is reported down; Close has nothing to do.
    EXPECT_EQ(Events.Connected(), 0);
    EXPECT_EQ(Events.Disconnected(), 0);
    Log.Clear();
    Connection.Close();
    EXPECT_TRUE(Log.Entries().empty()) << Log.Dump();
  }

  TMosquittoBroker Broker;
  Log.Clear();
  Target(Broker.Host(), Broker.Port());
  Connection.Open();
  EXPECT_EQ(Log.Count("Initializing Indy TCP Client"), 1);
  ExpectConnAck();
  EXPECT_EQ(Events.Connected(), 1);
}

// A broker that listens on ::1 only. Asked for IPv6, only IPv6 is tried
// (the case above); otherwise an IPv6 address connects as given.
TEST_F(ConnectionTest, ConnectsOverIPv6)
{
  TMosquittoOptions Options;
  Options.IPv6 = true;
  TMosquittoBroker Broker(Options);
  int Opened = 0;
  for (const TQVRIPVersion Version : {Id_IPv6, Id_IPv4})
  {
    SCOPED_TRACE(Version == Id_IPv6 ? "IPv6" : "default family");
    Target("::1", Broker.Port(), Version);
    Connection.Open();
    ExpectConnAck();
    Connection.Close();
    EXPECT_EQ(Events.Disconnected(), ++Opened);
  }
}

TEST_F(ConnectionTest, ReadsWaitForTheirTimeOutsAndLeaveTheDataAsItWas)
{
  TFakeBroker Broker;
  Target(Broker.Host(), Broker.Port());
  Connection.SetReadTimeouts(150, 400);
  Connection.Open();
  ASSERT_TRUE(Broker.Accept());

  std::uint8_t Byte = 0x55;
  auto Start = TClock::now();
  EXPECT_THROW(Connection.Read(Byte), EQVRError);
  EXPECT_GE(TClock::now() - Start, 150ms);
  EXPECT_EQ(Byte, 0x55);
  EXPECT_TRUE(Connection.IsReady()) << "a time-out does not end the connection";

  // Half a packet body: the read times out and AData stays as it was.
  Broker.SendRaw(Bytes("AB"));
  TQVRMQTTBytes Data = Bytes("01 02");
  Start = TClock::now();
  EXPECT_THROW(Connection.Read(Data, 2, true), EQVRError);
  EXPECT_GE(TClock::now() - Start, 400ms);
  EXPECT_EQ(HexOf(Data), "01 02");
  Data = Bytes("01 02");
  EXPECT_THROW(Connection.Read(Data, 1, false), EQVRError);
  EXPECT_EQ(HexOf(Data), "01 02");

  // After the first multi-byte read, single bytes wait the longer time-out.
  Start = TClock::now();
  EXPECT_THROW(Connection.Read(Byte), EQVRError);
  EXPECT_GE(TClock::now() - Start, 400ms);

  Broker.SendRaw(Bytes("C1 C2 C3"));
  Connection.Read(Data, 3, false);
  EXPECT_EQ(HexOf(Data), "C1 C2 C3");
  EXPECT_TRUE(Connection.IsReady());
}

TEST_F(ConnectionTest, TheDropOfAConnectionInTheMiddleOfAReadEndsIt)
{
  TFakeBroker Broker;
  Target(Broker.Host(), Broker.Port());
  Connection.Open();
  ASSERT_TRUE(Broker.Accept());
  Broker.SendRaw(Bytes("30"));

  std::thread::id ReaderId;
  std::atomic<pid_t> ReaderTid{0};
  auto Reader = std::async(std::launch::async,
                           [&]
                           {
                             ReaderId = std::this_thread::get_id();
                             ReaderTid = ::gettid();
                             std::uint8_t First = 0;
                             Connection.Read(First);
                             TQVRMQTTBytes Rest;
                             try
                             {
                               Connection.Read(Rest, 10, false); // the broker drops before sending these
                             }
                             catch (const EQVRError& E)
                             {
                               return std::string(E.what());
                             }
                             return std::string("no error");
                           });
  ASSERT_TRUE(WaitUntil([&] { return ReaderTid.load() != 0 && SleepsInPoll(ReaderTid.load()); }));
  Broker.Drop();
  ASSERT_EQ(Reader.wait_for(std::chrono::milliseconds(CHangTimeoutMs)), std::future_status::ready);
  EXPECT_NE(Reader.get(), "no error");
  EXPECT_FALSE(Connection.IsReady());
  EXPECT_EQ(Events.Disconnected(), 1);
  EXPECT_EQ(Events.DisconnectedThreads().at(0), ReaderId);
  EXPECT_EQ(Log.Count("Connection closed by remote host"), 1);
}

// An orderly close leaves the TCP client for reuse; a reset is an error of
// the data check, which closes the connection and so releases it.
TEST_F(ConnectionTest, HasDataTellsAnOrderlyCloseFromAReset)
{
  struct TCase
  {
    const char* Name;
    void (TFakeBroker::*End)();
    int InitializingAfterReopen;
    int DisconnectingLogs;
  };
  const TCase Cases[] = {
      {"orderly close", &TFakeBroker::Drop, 1, 0},
      {"reset", &TFakeBroker::Reset, 2, 1},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    TCapturingLogger CaseLog;
    TQVRMQTTNetworkConnection CaseConnection(&CaseLog);
    TEventRecorder CaseEvents(CaseConnection);
    TFakeBroker Broker;
    CaseConnection.SetHostName(Broker.Host());
    CaseConnection.SetPort(Broker.Port());
    CaseConnection.Open();
    ASSERT_TRUE(Broker.Accept());
    (Broker.*Case.End)();

    ASSERT_TRUE(ReadUntilClosed(CaseConnection)) << CaseLog.Dump();
    EXPECT_EQ(CaseEvents.Disconnected(), 1);
    EXPECT_EQ(CaseLog.Count("Connection closed by remote host"), 1);
    EXPECT_EQ(CaseLog.Count("Disconnecting Indy TCP Client"), Case.DisconnectingLogs) << CaseLog.Dump();

    CaseConnection.Open();
    ASSERT_TRUE(Broker.Accept());
    EXPECT_EQ(CaseLog.Count("Initializing Indy TCP Client"), Case.InitializingAfterReopen);
    Broker.SendRaw(Bytes("D0 00"));
    EXPECT_EQ(HexOf(ReadWholePacket(CaseConnection)), "D0 00");
  }
}

// Close from the application thread while the reader waits inside the
// connection: the wait ends at once and nothing is freed under it.
TEST_F(ConnectionTest, CloseEndsWaitsOfTheReaderAtOnce)
{
  TFakeBroker Broker;
  Target(Broker.Host(), Broker.Port());
  Connection.SetReadTimeouts(2 * CHangTimeoutMs, 2 * CHangTimeoutMs);

  struct TCase
  {
    const char* Name;
    std::function<void()> Wait;
  };
  const TCase Cases[] = {
      {"WaitForData without limit", [this] { Connection.WaitForData(-1); }},
      {"single-byte read",
       [this]
       {
         std::uint8_t Byte;
         Connection.Read(Byte);
       }},
      {"multi-byte read",
       [this]
       {
         TQVRMQTTBytes Data;
         Connection.Read(Data, 100, false);
       }},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    Connection.Open();
    ASSERT_TRUE(Broker.Accept());
    Connection.WaitForData(0); // takes the wake-up that Open gives a sleeping reader
    std::atomic<pid_t> ReaderTid{0};
    auto Reader = std::async(std::launch::async,
                             [&]
                             {
                               ReaderTid = ::gettid();
                               try
                               {
                                 Case.Wait();
                               }
                               catch (const EQVRError&)
                               {
                               }
                             });
    ASSERT_TRUE(WaitUntil([&] { return ReaderTid.load() != 0 && SleepsInPoll(ReaderTid.load()); }));
    EXPECT_EQ(Reader.wait_for(0ms), std::future_status::timeout) << "the reader did not wait";
    const auto Start = TClock::now();
    Connection.Close();
    EXPECT_EQ(Reader.wait_for(std::chrono::milliseconds(CHangTimeoutMs)), std::future_status::ready);
    EXPECT_LT(TClock::now() - Start, 5s);
    EXPECT_TRUE(Broker.WaitForClose());
  }
  EXPECT_EQ(Events.Disconnected(), 3);
  // Reported by Close on this thread, never by the reader meeting the closed socket.
  for (const std::thread::id Id : Events.DisconnectedThreads())
    EXPECT_EQ(Id, std::this_thread::get_id());
}

TEST_F(ConnectionTest, WakeUpEndsAWaitForData)
{
  TFakeBroker Broker;
  Target(Broker.Host(), Broker.Port());
  for (const bool Ready : {false, true})
  {
    SCOPED_TRACE(Ready ? "ready" : "not ready");
    if (Ready)
    {
      Connection.Open();
      ASSERT_TRUE(Broker.Accept());
      EXPECT_FALSE(Connection.WaitForData(10000)) << "Open wakes a reader that sleeps until the connection is up";
    }
    std::atomic<pid_t> WaiterTid{0};
    auto Waiter = std::async(std::launch::async,
                             [&]
                             {
                               WaiterTid = ::gettid();
                               return Connection.WaitForData(-1);
                             });
    ASSERT_TRUE(WaitUntil([&] { return WaiterTid.load() != 0 && SleepsInPoll(WaiterTid.load()); }));
    EXPECT_EQ(Waiter.wait_for(0ms), std::future_status::timeout);
    Connection.WakeUp();
    ASSERT_EQ(Waiter.wait_for(std::chrono::milliseconds(CHangTimeoutMs)), std::future_status::ready);
    EXPECT_FALSE(Waiter.get());
  }
  // A WakeUp ahead of the wait ends the next one.
  Connection.WakeUp();
  EXPECT_FALSE(Connection.WaitForData(10000));
  // Data ends it with true.
  Broker.SendRaw(Bytes("D0 00"));
  EXPECT_TRUE(WaitForBytes(Connection, CHangTimeoutMs));
  EXPECT_EQ(HexOf(ReadWholePacket(Connection)), "D0 00");
}
} // namespace

// A gathered write to a peer that takes little at a time: the socket takes
// part of it, the rest follows from where it stopped, and the peer gets the
// pieces in order with nothing lost or repeated, many small pieces (more than
// one send takes) and large ones alike.
TEST_F(ConnectionTest, GatheredWritesArriveWholeAndInOrderThroughPartialWrites)
{
  TFakeBroker Broker;
  Broker.SetReceiveBuffer(4096);
  Target(Broker.Host(), Broker.Port());
  Connection.Open();
  ASSERT_TRUE(Broker.Accept());

  std::vector<TQVRMQTTBytes> Owned;
  std::uint8_t Next = 0;
  const auto Piece = [&](std::size_t ASize)
  {
    TQVRMQTTBytes Bytes(ASize);
    for (std::uint8_t& Byte : Bytes)
      Byte = Next++;
    Owned.push_back(std::move(Bytes));
  };
  for (int I = 0; I < 700; ++I)
    Piece(1 + I % 9);
  Piece(0);
  for (int I = 0; I < 4; ++I)
    Piece(3 * 1024 * 1024 + 17);
  std::vector<TQVRMQTTByteSpan> Pieces(Owned.begin(), Owned.end());
  TQVRMQTTBytes Stream;
  for (const TQVRMQTTBytes& Bytes : Owned)
    Stream.insert(Stream.end(), Bytes.begin(), Bytes.end());

  // The first bytes count as written already; the peer reads nothing yet.
  constexpr std::size_t Skip = 5;
  const std::size_t Taken = Connection.TryWrite(Pieces, Skip);
  ASSERT_LT(Taken, Stream.size() - Skip) << "the socket took everything: no partial write to resume";
  Broker.StartCollecting(100, CHangTimeoutMs);
  Connection.Write(Pieces, Skip + Taken);
  Connection.Close();
  const TQVRMQTTBytes Received = Broker.FinishCollecting();
  ASSERT_EQ(Received.size(), Stream.size() - Skip);
  EXPECT_TRUE(std::equal(Received.begin(), Received.end(), Stream.begin() + Skip)) << "the bytes arrived out of order";
}
