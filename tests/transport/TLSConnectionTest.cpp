// The network connection over TLS against Mosquitto, with certificates from
// a throwaway authority: verification, host names, and the reader and writer
// using one TLS session at the same time.
#include "ConnectionTestSupport.h"
#include "MosquittoBroker.h"
#include "TestCA.h"
#include "TestWait.h"

#include <atomic>
#include <chrono>
#include <future>

namespace
{
using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

TMosquittoOptions TLSBroker(const TTestCertificate& AServer, const std::string& ACAFile = {})
{
  TMosquittoOptions Options;
  Options.CertFile = AServer.CertFile;
  Options.KeyFile = AServer.KeyFile;
  Options.CAFile = ACAFile;
  return Options;
}

class TLSConnectionTest : public TConnectionTest
{
protected:
  void TrustTestCA() { Connection.SSLIOHandler()->CAFile = TTestCA::Shared().CAFile(); }
  // Connects over TLS and subscribes to "t" at QoS 0, so that what is
  // published to "t" comes back.
  void SubscribeOverTLS(const TMosquittoBroker& ABroker)
  {
    TrustTestCA();
    Target("localhost", ABroker.Port(), Id_IPv4, true);
    Connection.Open();
    ExpectConnAck();
    Connection.Write(Bytes("82 06 00 01 00 01 74 00"));
    ASSERT_EQ(HexOf(ReadWholePacket(Connection)), "90 03 00 01 00");
  }
  TWatchdog Dog{2 * CHangTimeoutMs, "a TLS connection test hung"};
};

TEST_F(TLSConnectionTest, ConnectsToABrokerWithATrustedCertificate)
{
  const TTestCA& CA = TTestCA::Shared();
  TMosquittoBroker Broker(TLSBroker(CA.Server()));
  TrustTestCA();
  // By name (SNI and host name check) and by address (address check).
  for (const char* Host : {"localhost", "127.0.0.1"})
  {
    SCOPED_TRACE(Host);
    Target(Host, Broker.Port(), Id_IPv4, true);
    Connection.Open();
    ASSERT_TRUE(Connection.IsReady()) << Log.Dump();
    EXPECT_GE(Log.Count("TQVRMQTTIOHandlerSSL - connecting..."), 1);
    ExpectConnAck();
    Connection.Close();
  }
  EXPECT_EQ(Events.Connected(), 2);
  EXPECT_EQ(Events.Disconnected(), 2);
}

TEST_F(TLSConnectionTest, ConnectsOverIPv6)
{
  TMosquittoOptions Options = TLSBroker(TTestCA::Shared().Server());
  Options.IPv6 = true;
  TMosquittoBroker Broker(Options);
  TrustTestCA();
  Target("::1", Broker.Port(), Id_IPv6, true);
  Connection.Open();
  ExpectConnAck();
}

TEST_F(TLSConnectionTest, AFailedVerificationFailsTheOpenWithTheReason)
{
  const TTestCA& CA = TTestCA::Shared();
  struct TCase
  {
    const char* Name;
    const TTestCertificate& Server;
    const char* Host;
    bool TrustTestCA;
    const char* Reason; // X509_verify_cert_error_string's text
  };
  const TCase Cases[] = {
      {"wrong host name", CA.OtherHost(), "localhost", true, "hostname mismatch"},
      {"address not in the certificate", CA.OtherHost(), "127.0.0.1", true, "IP address mismatch"},
      {"untrusted authority", CA.UntrustedServer(), "localhost", true, "unable to get local issuer certificate"},
      {"expired", CA.Expired(), "localhost", true, "certificate has expired"},
      {"system store by default", CA.Server(), "localhost", false, "unable to get local issuer certificate"},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    TMosquittoBroker Broker(TLSBroker(Case.Server));
    Connection.SSLIOHandler()->CAFile = Case.TrustTestCA ? CA.CAFile() : std::string();
    Target(Case.Host, Broker.Port(), Id_IPv4, true);
    Log.Clear();
    std::string Error;
    try
    {
      Connection.Open();
    }
    catch (const EQVRError& E)
    {
      Error = E.what();
    }
    EXPECT_NE(Error.find(Case.Reason), std::string::npos) << "error: " << Error;
    EXPECT_FALSE(Connection.IsReady());
    const TLogEntry Failure = Log.Find("Exception while connecting ...");
    EXPECT_EQ(Failure.Level, vERROR) << Log.Dump();
    EXPECT_EQ(Failure.Error, Error);
  }
  EXPECT_EQ(Events.Connected(), 0);
  EXPECT_EQ(Events.Disconnected(), 0);
}

TEST_F(TLSConnectionTest, PresentsAClientCertificateWhenTheBrokerAsks)
{
  const TTestCA& CA = TTestCA::Shared();
  TMosquittoOptions Options = TLSBroker(CA.Server(), CA.CAFile());
  Options.RequireClientCertificate = true;
  TMosquittoBroker Broker(Options);
  TrustTestCA();
  Connection.SSLIOHandler()->CertFile = CA.Client().CertFile;
  Connection.SSLIOHandler()->KeyFile = CA.Client().KeyFile;
  Target("localhost", Broker.Port(), Id_IPv4, true);
  Connection.Open();
  ExpectConnAck();
}

// UseSSL is read when the TCP client is made: an Open after the peer's close
// reuses it unchanged, and only a Close lets a new setting count.
TEST_F(TLSConnectionTest, UseSSLCountsOnlyWhenTheTCPClientIsMade)
{
  TMosquittoBroker Broker(TLSBroker(TTestCA::Shared().Server()));
  TrustTestCA();
  Target("localhost", Broker.Port(), Id_IPv4, true);
  Connection.Open();
  ExpectConnAck();
  Connection.Write(CConnect); // a second CONNECT: the broker closes
  ASSERT_TRUE(ReadUntilClosed(Connection)) << Log.Dump();

  Connection.SetUseSSL(false);
  Log.Clear();
  Connection.Open();
  EXPECT_EQ(Log.Count("Initializing Indy TCP Client"), 0);
  EXPECT_EQ(Log.Count("TQVRMQTTIOHandlerSSL - connecting..."), 1) << Log.Dump();
  ExpectConnAck(); // still TLS

  Connection.Close();
  Log.Clear();
  Connection.Open();
  EXPECT_EQ(Log.Count("Initializing Indy TCP Client"), 1);
  EXPECT_EQ(Log.Count("TQVRMQTTIOHandlerSocket - connecting..."), 1) << Log.Dump();
}

// The peer's close over TLS is an orderly close whether or not the peer said
// goodbye (close_notify) first: the TCP client is kept for the next Open.
TEST_F(TLSConnectionTest, ThePeersCloseIsOrderlyWithOrWithoutAGoodbye)
{
  struct TCase
  {
    const char* Name;
    std::function<void(TMosquittoBroker&, TQVRMQTTNetworkConnection&)> CloseIt;
  };
  const TCase Cases[] = {
      {"second CONNECT",
       [](TMosquittoBroker&, TQVRMQTTNetworkConnection& AConnection) { AConnection.Write(CConnect); }},
      {"broker killed", [](TMosquittoBroker& ABroker, TQVRMQTTNetworkConnection&) { ABroker.Kill(); }},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    TCapturingLogger CaseLog;
    TQVRMQTTNetworkConnection CaseConnection(&CaseLog);
    TEventRecorder CaseEvents(CaseConnection);
    TMosquittoBroker Broker(TLSBroker(TTestCA::Shared().Server()));
    CaseConnection.SSLIOHandler()->CAFile = TTestCA::Shared().CAFile();
    CaseConnection.SetHostName("localhost");
    CaseConnection.SetPort(Broker.Port());
    CaseConnection.SetUseSSL(true);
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
    ASSERT_TRUE(Reader.get()) << CaseLog.Dump();
    EXPECT_EQ(CaseEvents.Disconnected(), 1);
    EXPECT_EQ(CaseEvents.DisconnectedThreads().at(0), ReaderId);
    EXPECT_EQ(CaseLog.Count("Disconnecting Indy TCP Client"), 0) << "taken for an error\n" << CaseLog.Dump();

    Broker.Start();
    CaseConnection.Open();
    EXPECT_EQ(CaseLog.Count("Initializing Indy TCP Client"), 1);
    CaseConnection.Write(CConnect);
    EXPECT_EQ(HexOf(ReadWholePacket(CaseConnection)), HexOf(CConnAckAccepted));
  }
}

// A reader thread and a writer thread on one TLS session at the same time:
// publish to our own subscription, many messages, every one must come back.
TEST_F(TLSConnectionTest, AReaderAndAWriterShareOneSession)
{
  TMosquittoBroker Broker(TLSBroker(TTestCA::Shared().Server()));
  ASSERT_NO_FATAL_FAILURE(SubscribeOverTLS(Broker));

  constexpr int CMessages = 2000;
  auto Writer =
      std::async(std::launch::async,
                 [&]
                 {
                   for (int I = 0; I < CMessages; ++I)
                   {
                     // PUBLISH "t", QoS 0, a 4-byte sequence number
                     Connection.Write(TQVRMQTTBytes{0x30, 0x07, 0x00, 0x01, 0x74, static_cast<std::uint8_t>(I >> 24),
                                                    static_cast<std::uint8_t>(I >> 16),
                                                    static_cast<std::uint8_t>(I >> 8), static_cast<std::uint8_t>(I)});
                   }
                 });
  auto Reader =
      std::async(std::launch::async,
                 [&]
                 {
                   int Next = 0;
                   while (Next < CMessages)
                   {
                     const TQVRMQTTBytes Packet = ReadWholePacket(Connection);
                     if (Packet.size() != 9 || Packet[0] != 0x30)
                       return "unexpected packet " + HexOf(Packet);
                     const int Number = Packet[5] << 24 | Packet[6] << 16 | Packet[7] << 8 | Packet[8];
                     if (Number != Next)
                       return "message " + std::to_string(Number) + " where " + std::to_string(Next) + " was due";
                     ++Next;
                   }
                   return std::string();
                 });
  ASSERT_EQ(Writer.wait_for(60s), std::future_status::ready);
  Writer.get();
  ASSERT_EQ(Reader.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(Reader.get(), "");

  // And a Close while the reader waits in the middle of a TLS read.
  Connection.SetReadTimeouts(2 * CHangTimeoutMs, 2 * CHangTimeoutMs);
  std::atomic<pid_t> ReaderTid{0};
  auto Waiting = std::async(std::launch::async,
                            [&]
                            {
                              TQVRMQTTBytes Data;
                              ReaderTid = ::gettid();
                              EXPECT_THROW(Connection.Read(Data, 10, false), EQVRError);
                            });
  // A read that starts after the close does nothing instead: close once it
  // waits inside.
  ASSERT_TRUE(WaitUntil([&] { return ReaderTid.load() != 0 && SleepsInPoll(ReaderTid.load()); }));
  Connection.Close();
  EXPECT_EQ(Waiting.wait_for(std::chrono::milliseconds(CHangTimeoutMs)), std::future_status::ready);
  EXPECT_EQ(Events.Disconnected(), 1);
}

// A gathered write over TLS: small packets are joined into records, large
// ones written from where they lie; every packet comes back through our own
// subscription intact and in order, also when a try-write leaves the rest
// to a write that resumes it.
TEST_F(TLSConnectionTest, GatheredPacketsArriveIntactAndInOrder)
{
  TMosquittoBroker Broker(TLSBroker(TTestCA::Shared().Server()));
  ASSERT_NO_FATAL_FAILURE(SubscribeOverTLS(Broker));

  // PUBLISH "t", QoS 0, the payload filled with the packet's number.
  std::vector<TQVRMQTTBytes> Packets;
  for (int I = 0; I < 1500; ++I)
  {
    const std::size_t Size = I % 500 == 250 ? 100000 : I % 100 == 50 ? 5000 : 1 + I % 40;
    TQVRMQTTBytes Packet = Bytes("30");
    std::size_t Length = 3 + Size;
    do
    {
      Packet.push_back(static_cast<std::uint8_t>((Length & 0x7F) | (Length > 0x7F ? 0x80 : 0)));
      Length >>= 7;
    } while (Length > 0);
    for (const std::uint8_t Byte : Bytes("00 01 74"))
      Packet.push_back(Byte);
    Packet.resize(Packet.size() + Size, static_cast<std::uint8_t>(I));
    Packets.push_back(std::move(Packet));
  }
  const std::vector<TQVRMQTTByteSpan> Pieces(Packets.begin(), Packets.end());

  auto Writer = std::async(std::launch::async,
                           [&]
                           {
                             const std::size_t Taken = Connection.TryWrite(Pieces, 0);
                             Connection.Write(Pieces, Taken);
                           });
  auto Reader = std::async(std::launch::async,
                           [&]
                           {
                             for (std::size_t I = 0; I < Packets.size(); ++I)
                               if (ReadWholePacket(Connection) != Packets[I])
                                 return "packet " + std::to_string(I) + " differs";
                             return std::string();
                           });
  ASSERT_EQ(Writer.wait_for(60s), std::future_status::ready);
  Writer.get();
  ASSERT_EQ(Reader.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(Reader.get(), "");
}
} // namespace
