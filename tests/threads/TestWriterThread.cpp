// The writer thread against a loopback peer, with a clock moved by hand.
#include "QVR.MQTT.Client.Session.h"
#include "QVR.MQTT.Client.Threading.h"
#include "QVR.MQTT.Connection.h"
#include "QVR.MQTT.Utils.h"
#include "TestBytes.h"
#include "TestLogger.h"
#include "TestWait.h"
#include "ThreadsTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

using namespace std::chrono_literals;

namespace
{
// Fixture that gives each test an open connection to a loopback peer and a session on a hand-moved
// clock. The writer isn't started here: a test may first queue packets, so that they are all there
// for the first pass. What the writer reports ends up in Sent, and the bytes themselves are read
// back from Peer.
class WriterThread : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // The session's time comes from the manual clock, so a resend falls due only when a test moves
    // it, however slowly the test runs.
    Session.SetClock(&Clock);
    Connection.SetHostName("127.0.0.1");
    Connection.SetPort(Peer.Port());
    // The peer has been listening since its construction, so the connect can complete in its
    // backlog before Accept takes the connection over.
    Connection.Open();
    ASSERT_TRUE(Peer.Accept()) << "the connection did not reach the peer";
  }

  // The handler is set before Start, so the first pass can already report to it.
  void StartWriter()
  {
    Writer = std::make_unique<TQVRMQTTWriterThread>(&Connection, &Session, &Log);
    Writer->OnPacketSent = [this](TQVRObject* ASender)
    {
      EXPECT_EQ(ASender, Writer.get());
      ++HandOvers;
      // Read before the infos are taken, so a test can compare it with the last entry of the same
      // hand-over.
      LastInfoAtHandOver = Writer->LastSentPacketInfo();
      // Fails once only: the flag is cleared before the throw. The throw also comes before
      // TakeSentPacketInfos, so nothing of this hand-over gets into Sent.
      if (ThrowInHandler)
      {
        ThrowInHandler = false;
        throw EQVRError("handler failed");
      }
      for (const TQVRMQTTPacketInfo& Info : Writer->TakeSentPacketInfos())
        Sent.push_back(Info);
    };
    Writer->Start();
  }

  // Moves the clock and lets the writer look at once.
  void Advance(std::chrono::milliseconds ADelta)
  {
    // The clock must move before the wake-up; the other way round the writer could look at the old
    // time and go back to sleep.
    Clock.Advance(ADelta);
    Writer->Wake();
  }

  // Copies the identifiers in list order while View holds the lock, so the result can be compared
  // after the lock is gone.
  std::vector<int> InFlightIds()
  {
    std::vector<int> Result;
    auto View = Session.InFlightPackets().GetLock();
    for (int I = 0; I < View.Count(); ++I)
      Result.push_back(View.Items(I)->PacketId());
    return Result;
  }

  TManualClock Clock;
  TCapturingLogger Log;
  TQVRMQTTQVRMQTTClientSession Session;
  TLoopbackPeer Peer;
  TQVRMQTTNetworkConnection Connection{nullptr};
  // Filled by the handler for the writer's own passes, and by the SendNow tests for passes made on
  // the test's thread.
  std::vector<TQVRMQTTPacketInfo> Sent;
  TQVRMQTTPacketInfo LastInfoAtHandOver;
  // Counts calls of the handler, not packets, and includes a call that throws.
  int HandOvers = 0;
  bool ThrowInHandler = false;
  // Last, so that it ends before anything it uses goes.
  std::unique_ptr<TQVRMQTTWriterThread> Writer;
};

TQVRMQTTPacketInfo Info(std::uint16_t AId, TQVRMQTTPacketType AType, TQVRMQTTQoS AQos, bool ADuplicate)
{
  TQVRMQTTPacketInfo Result;
  Result.PacketId = AId;
  Result.PacketType = AType;
  Result.PacketQos = AQos;
  Result.IsDuplicate = ADuplicate;
  return Result;
}
} // namespace

// One first send and nine resends, at 0, 10, 20 up to 90 s on the manual clock, make ten sends;
// the packet is given up at 100 s.
TEST_F(WriterThread, UnacknowledgedQos1PublishIsResentNineTimesThenGivenUp)
{
  StartWriter();
  Session.QueueOutgoingPacket(QueuedPublish(1, qosAtLeastOnce));
  const TQVRMQTTBytes First = PublishBytes(1, qosAtLeastOnce, 'A');
  TQVRMQTTBytes Again = First;
  // Bit 0x08 of the first byte is the MQTT duplicate flag: 0x32 becomes 0x3a, and no other byte of
  // a resend differs.
  Again[0] |= 0x08;

  EXPECT_EQ(Peer.Receive(First.size()), First);
  // Each send is counted (and its time taken) after the write, before the
  // hand-over: wait for that before the clock moves on.
  ASSERT_TRUE(WaitUntil([&] { return Sent.size() == 1; }));
  for (int Attempt = 1; Attempt <= 9; ++Attempt)
  {
    SCOPED_TRACE("attempt " + std::to_string(Attempt));
    // The two steps bracket the limit: at 9.999 s nothing may go out, and the last millisecond
    // must bring the resend.
    Advance(9999ms);
    // Real time, unlike the clock: it gives the writer a chance to send too early before the
    // silence is checked.
    PumpFor(30);
    EXPECT_TRUE(Peer.ReceiveAvailable(0).empty()) << "resent before 10 s had passed";
    Advance(1ms);
    EXPECT_EQ(Peer.Receive(Again.size()), Again);
    // The first send counts too, so after attempt 1 there are two entries.
    ASSERT_TRUE(WaitUntil([&] { return Sent.size() == static_cast<std::size_t>(Attempt) + 1; }));
    EXPECT_TRUE(WaitUntil(
        [&]
        {
          return Log.CountContaining("OUT - Packet: 1 Qos:1 - SENDING - attempt: " + std::to_string(Attempt) +
                                     " --- ") == 1;
        }))
        << Log.Dump();
  }
  // The ninth resend also gets its full 10 s for an acknowledgement before the packet counts as
  // failed.
  Advance(9999ms);
  PumpFor(30);
  EXPECT_EQ(Log.Count("OUT - Packet: 1 Qos:1 - PACKET FAILED TO SEND ------------- "), 0);
  Advance(1ms);
  ASSERT_TRUE(WaitUntil([&] { return Log.Count("OUT - Packet: 1 Qos:1 - PACKET FAILED TO SEND ------------- ") == 1; }))
      << Log.Dump();
  EXPECT_EQ(Log.Find("OUT - Packet: 1 Qos:1 - PACKET FAILED TO SEND ------------- ").Level, vERROR);
  // Giving up also takes the packet out of the in-flight list, so it no longer holds one of the
  // places there.
  EXPECT_TRUE(InFlightIds().empty());

  ASSERT_EQ(Sent.size(), 10u);
  // Only the first entry, at index 0, is reported without the duplicate flag.
  for (std::size_t I = 0; I < Sent.size(); ++I)
    EXPECT_EQ(Sent[I], Info(1, mtPUBLISH, qosAtLeastOnce, I > 0)) << "send " << I;
  // Ten more resend intervals pass at once; a packet that was only skipped, not removed, would
  // show up here.
  Advance(100s);
  PumpFor(30);
  EXPECT_TRUE(Peer.ReceiveAvailable(0).empty());
  EXPECT_EQ(Sent.size(), 10u);
}

// An acknowledgement of the PUBLISH takes the packet off the in-flight list, shown here with QoS
// 2, and no resend follows.
TEST_F(WriterThread, AcknowledgementEndsTheResends)
{
  StartWriter();
  Session.QueueOutgoingPacket(QueuedPublish(3, qosExactlyOnce));
  const TQVRMQTTBytes First = PublishBytes(3, qosExactlyOnce, 'A');
  EXPECT_EQ(Peer.Receive(First.size()), First);
  ASSERT_TRUE(WaitUntil([&] { return Log.CountContaining("OUT - Packet: 3 Qos:2 - SENDING - attempt: 0 --- ") == 1; }))
      << Log.Dump();
  ASSERT_TRUE(WaitUntil([&] { return Sent.size() == 1; }));
  // There is no Wake and no clock move after this, so the packet has to be cleared without help
  // from the test.
  Session.MarkAsAcknowledged(3, mtPUBLISH);
  ASSERT_TRUE(WaitUntil([&] { return Log.Count("OUT - Packet: 3 Qos:2 - ACKNOWLEDGED") == 1; })) << Log.Dump();
  EXPECT_TRUE(InFlightIds().empty());
  // A whole resend interval: were the packet still in flight, it would go out again now.
  Advance(10s);
  PumpFor(30);
  EXPECT_TRUE(Peer.ReceiveAvailable(0).empty());
  // The lists hold nothing once the packet is gone.
  EXPECT_EQ(Session.AcknowledgedPublishPackets().GetLock().Count(), 0);
}

// One pass over a prepared session: resends, visits that send nothing, and
// new packets go out in the order of the visits.
TEST_F(WriterThread, PassWritesInVisitOrder)
{
  // A packet that counts as sent before the pass begins.
  struct TInFlight
  {
    std::uint16_t Id;
    std::chrono::seconds SinceLastSend; // 0: never sent
    bool Acknowledged;
  };
  struct TCase
  {
    const char* Name;
    std::vector<TInFlight> InFlight;
    std::vector<std::pair<std::uint16_t, TQVRMQTTQoS>> Queued;
    std::vector<std::uint16_t> Written; // identifiers in wire order (QoS 0: 0)
    std::vector<int> InFlightAfter;
  };
  // Resends fall due after 10 s. In the first case 1 is due, 2 has waited only 1 s and 3 is
  // acknowledged, so the wire carries 1, then the new 0 and 4; QoS 0 never joins the in-flight
  // list, which ends as 1, 2, 4. In the second case the very first visit removes packet 5, and 6
  // must still be visited and resent.
  const TCase Cases[] = {
      {"resend, wait, acknowledged, new",
       {{1, 11s, false}, {2, 1s, false}, {3, 11s, true}},
       {{0, qosAtMostOnce}, {4, qosAtLeastOnce}},
       {1, 0, 4},
       {1, 2, 4}},
      {"first packet of the pass acknowledged",
       {{5, 11s, true}, {6, 11s, false}, {7, 1s, false}},
       {{8, qosAtLeastOnce}},
       {6, 8},
       {6, 7, 8}},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    // Each case has its own clock and session, so no packet or time carries over; the connection,
    // peer and log are the fixture's.
    TManualClock CaseClock;
    TQVRMQTTQVRMQTTClientSession CaseSession;
    CaseSession.SetClock(&CaseClock);
    TQVRMQTTBytes Expected;
    for (const TInFlight& Entry : Case.InFlight)
    {
      auto Packet = QueuedPublish(Entry.Id, qosAtLeastOnce, static_cast<std::uint8_t>('a' + Entry.Id));
      // Backdates the one attempt instead of moving the clock, so packets of different age can
      // stand in one list. It must come before the move, which gives the packet away.
      Packet->RegisterAttempt(CaseClock.Now() - Entry.SinceLastSend);
      CaseSession.WaitForAcknowledge(std::move(Packet));
      if (Entry.Acknowledged)
        CaseSession.MarkAsAcknowledged(Entry.Id, mtPUBLISH);
    }
    // The payload byte follows from the identifier, 'a' for 0 and 'e' for 4, so bytes in the wrong
    // order can't compare equal.
    for (const auto& [Id, Qos] : Case.Queued)
      CaseSession.QueueOutgoingPacket(QueuedPublish(Id, Qos, static_cast<std::uint8_t>('a' + Id)));
    for (const std::uint16_t Id : Case.Written)
    {
      // A written identifier that was in flight before the pass must be a resend and carry the
      // duplicate flag; the others come from the queue.
      const bool Resent =
          std::any_of(Case.InFlight.begin(), Case.InFlight.end(), [&](const TInFlight& E) { return E.Id == Id; });
      TQVRMQTTBytes Bytes = PublishBytes(Id, Id ? qosAtLeastOnce : qosAtMostOnce, static_cast<std::uint8_t>('a' + Id));
      if (Resent)
        Bytes[0] |= 0x08;
      Expected.insert(Expected.end(), Bytes.begin(), Bytes.end());
    }

    std::vector<TQVRMQTTPacketInfo> CaseSent;
    {
      // The inner block ends the writer before the list is read below and before the session and
      // clock it uses go away.
      TQVRMQTTWriterThread CaseWriter(&Connection, &CaseSession, &Log);
      CaseWriter.OnPacketSent = [&](TQVRObject*)
      {
        for (const TQVRMQTTPacketInfo& I : CaseWriter.TakeSentPacketInfos())
          CaseSent.push_back(I);
      };
      CaseWriter.Start();
      EXPECT_EQ(HexOf(Peer.Receive(Expected.size())), HexOf(Expected));
      EXPECT_TRUE(WaitUntil([&] { return CaseSent.size() == Case.Written.size(); }));
      // Terminate only asks the thread to end; WaitFor makes sure that it has, so the in-flight
      // list no longer changes.
      CaseWriter.Terminate();
      CaseWriter.WaitFor();
    }
    ASSERT_EQ(CaseSent.size(), Case.Written.size());
    for (std::size_t I = 0; I < CaseSent.size(); ++I)
    {
      const std::uint16_t Id = Case.Written[I];
      const bool Resent =
          std::any_of(Case.InFlight.begin(), Case.InFlight.end(), [&](const TInFlight& E) { return E.Id == Id; });
      EXPECT_EQ(CaseSent[I], Info(Id, mtPUBLISH, Id ? qosAtLeastOnce : qosAtMostOnce, Resent)) << I;
    }
    std::vector<int> After;
    {
      auto View = CaseSession.InFlightPackets().GetLock();
      for (int I = 0; I < View.Count(); ++I)
        After.push_back(View.Items(I)->PacketId());
    }
    EXPECT_EQ(After, Case.InFlightAfter);
  }
}

// Twelve QoS 1 packets meet a limit of ten in flight: 11 and 12 stay queued until acknowledgements
// free places.
TEST_F(WriterThread, AtMostTenInFlightUntilAcknowledgementsMakeRoom)
{
  for (std::uint16_t Id = 1; Id <= 12; ++Id)
    Session.QueueOutgoingPacket(QueuedPublish(Id, qosAtLeastOnce));
  StartWriter();
  TQVRMQTTBytes FirstTen;
  for (std::uint16_t Id = 1; Id <= 10; ++Id)
  {
    const TQVRMQTTBytes Bytes = PublishBytes(Id, qosAtLeastOnce, 'A');
    FirstTen.insert(FirstTen.end(), Bytes.begin(), Bytes.end());
  }
  EXPECT_EQ(HexOf(Peer.Receive(FirstTen.size())), HexOf(FirstTen));
  PumpFor(30);
  EXPECT_TRUE(Peer.ReceiveAvailable(0).empty()) << "more than ten went out";
  EXPECT_TRUE(WaitUntil([&] { return InFlightIds().size() == 10; }));

  // Two acknowledgements free two places, just enough for 11 and 12. The clock stands still, so no
  // resend of 3 to 10 can mix with them.
  Session.MarkAsAcknowledged(1, mtPUBLISH);
  Session.MarkAsAcknowledged(2, mtPUBLISH);
  TQVRMQTTBytes Rest = PublishBytes(11, qosAtLeastOnce, 'A');
  const TQVRMQTTBytes Twelve = PublishBytes(12, qosAtLeastOnce, 'A');
  Rest.insert(Rest.end(), Twelve.begin(), Twelve.end());
  EXPECT_EQ(HexOf(Peer.Receive(Rest.size())), HexOf(Rest));
  EXPECT_EQ(Log.Count("OUT - Packet: 1 Qos:1 - ACKNOWLEDGED"), 1);
  EXPECT_EQ(Log.Count("OUT - Packet: 2 Qos:1 - ACKNOWLEDGED"), 1);
  EXPECT_TRUE(WaitUntil([&] { return Sent.size() == 12; }));
}

TEST_F(WriterThread, Qos0PacketsAreSentOnceAndReportedInOrder)
{
  Session.QueueOutgoingPacket(QueuedPacket(0, mtCONNECT, qosAtMostOnce));
  Session.QueueOutgoingPacket(QueuedPublish(0, qosAtMostOnce, 'x'));
  // Built by hand because PublishBytes never sets the retain bit: 0x31 instead of 0x30, with topic
  // "t" and payload "y".
  auto Retained = std::make_unique<TQueuedOutPacket>(0, qosAtMostOnce, mtPUBLISH, Bytes("31 04 00 01 74 79"));
  Session.QueueOutgoingPacket(std::move(Retained));
  // Started only after all three are queued, so that they fit into one pass and one hand-over.
  StartWriter();
  const TQVRMQTTBytes Expected = Bytes("10 02 00 00  30 04 00 01 74 78  31 04 00 01 74 79");
  EXPECT_EQ(HexOf(Peer.Receive(Expected.size())), HexOf(Expected));
  ASSERT_TRUE(WaitUntil([&] { return Sent.size() == 3; }));
  EXPECT_EQ(Sent[0], Info(0, mtCONNECT, qosAtMostOnce, false));
  EXPECT_EQ(Sent[1], Info(0, mtPUBLISH, qosAtMostOnce, false));
  EXPECT_EQ(Sent[2], Info(0, mtPUBLISH, qosAtMostOnce, false)) << "the retain flag is never reported";
  EXPECT_EQ(HandOvers, 1) << "one hand-over for the pass";
  // The clock was never moved, so the stamp must equal the current time exactly.
  EXPECT_EQ(Session.LastWriteCommunicationTime(), Clock.Now()) << "stamped at the write";
  EXPECT_EQ(LastInfoAtHandOver, Sent[2]);
  // The CONNECT (credentials) is logged without its bytes.
  EXPECT_EQ(Log.Count("OUT - Packet Qos:0 - SENDING"), 1);
  EXPECT_EQ(Log.CountContaining("OUT - Packet Qos:0 - SENDING --- "), 2);
  PumpFor(30);
  EXPECT_TRUE(Peer.ReceiveAvailable(0).empty());
  EXPECT_FALSE(Session.HasInflightPackets());
}

// Two faults at once: a packet with an invalid QoS between two good ones, and a handler that
// throws. Neither may end the thread or hold up the packets behind.
TEST_F(WriterThread, SurvivesAnInvalidQosAndAFailingHandler)
{
  Session.QueueOutgoingPacket(QueuedPublish(0, qosAtMostOnce, 'a'));
  Session.QueueOutgoingPacket(QueuedPacket(9, mtPUBLISH, qosRESERVED));
  Session.QueueOutgoingPacket(QueuedPublish(0, qosAtMostOnce, 'b'));
  ThrowInHandler = true;
  StartWriter();
  // Packet 9 is missing from the expected bytes: it is dropped before anything of it reaches the
  // wire.
  TQVRMQTTBytes Expected = PublishBytes(0, qosAtMostOnce, 'a');
  const TQVRMQTTBytes B = PublishBytes(0, qosAtMostOnce, 'b');
  Expected.insert(Expected.end(), B.begin(), B.end());
  EXPECT_EQ(HexOf(Peer.Receive(Expected.size())), HexOf(Expected));

  ASSERT_TRUE(WaitUntil([&] { return Log.Count("OUT - Sent notification exception") == 1; })) << Log.Dump();
  EXPECT_EQ(Log.Find("OUT - Sent notification exception").Error, "handler failed");
  const TLogEntry Dropped = Log.Find("OUT - Packet: 9 - DROPPED");
  EXPECT_EQ(Dropped.Level, vERROR);
  EXPECT_EQ(Dropped.Error, "Invalid Qos Level");
  // The failing hand-over was the first pass's; the writer went on.
  ASSERT_TRUE(WaitUntil([&] { return Sent.size() == 1; }));
  // Two packets were written but only one is in Sent: the infos of the hand-over that threw are
  // not delivered a second time.
  EXPECT_EQ(HandOvers, 2);
  // The dropped packet must leave the queue as well, or it would block the head of it for good.
  EXPECT_FALSE(Session.HasOutgoingPackets());

  Session.QueueOutgoingPacket(QueuedPublish(0, qosAtMostOnce, 'c'));
  // Six bytes are one whole QoS 0 packet from PublishBytes; its arrival shows that the thread
  // still works.
  EXPECT_EQ(Peer.Receive(6), PublishBytes(0, qosAtMostOnce, 'c'));
  EXPECT_EQ(Log.CountContaining("Thread terminated"), 0);
}

// While the connection is down a packet stays in the queue and uses up none of its attempts, so it
// has all of them left later.
TEST_F(WriterThread, NothingIsSentOrCountedWhileTheConnectionIsDown)
{
  Connection.Close();
  Session.QueueOutgoingPacket(QueuedPublish(4, qosAtLeastOnce));
  StartWriter();
  PumpFor(50);
  ASSERT_TRUE(Session.HasOutgoingPackets());
  EXPECT_FALSE(Session.HasInflightPackets());
  EXPECT_TRUE(Sent.empty());
  // Taking the packet out gives access to its counter; 0 means that no send was tried and counted.
  auto Packet = Session.GetNextOutGoingPacket();
  EXPECT_EQ(Packet->Attempt(), 0);
}

TEST_F(WriterThread, StartsAndStopsWithItsLogLines)
{
  StartWriter();
  ASSERT_TRUE(WaitUntil([&] { return Log.Count("Thread Started") == 1; }));
  // Paused on purpose before Terminate: a paused writer must still notice that it should end.
  Writer->SetPaused(true);
  Writer->Terminate();
  {
    // WaitFor has no time limit here, so the watchdog steps in if the thread hangs.
    TWatchdog Guard(CHangTimeoutMs, "the paused writer did not end");
    Writer->WaitFor();
  }
  EXPECT_EQ(Log.Count("Thread Stopped"), 1);
  EXPECT_EQ(Log.Find("Thread Stopped").Sender, "TQVRMQTTWriterThread");
}

TEST_F(WriterThread, ALongQueueGoesOutInOrderOverSeveralPasses)
{
  // About 300 KiB of QoS 0 PUBLISH packets, 150 bytes each.
  constexpr int Count = 2000;
  TQVRMQTTBytes Expected;
  for (int I = 0; I < Count; ++I)
  {
    TQVRMQTTBytes Bytes = {0x30, 148, 0x00, 0x02, 't', 't'};
    // The payload counts up from the packet's index modulo 256, so neighbouring packets differ and
    // a swap shows in the comparison.
    for (int J = 0; J < 144; ++J)
      Bytes.push_back(static_cast<std::uint8_t>(I + J));
    Expected.insert(Expected.end(), Bytes.begin(), Bytes.end());
    Session.QueueOutgoingPacket(std::make_unique<TQueuedOutPacket>(0, qosAtMostOnce, mtPUBLISH, Bytes));
  }
  StartWriter();
  const TQVRMQTTBytes Got = Peer.Receive(Expected.size());
  ASSERT_EQ(Got.size(), Expected.size());
  EXPECT_TRUE(Got == Expected) << "bytes out of order";
  ASSERT_TRUE(WaitUntil([&] { return Sent.size() == Count; })) << Sent.size();
  EXPECT_GE(HandOvers, 4) << "a pass holds at most " << TQVRMQTTWriterThread::WriteBatchSize << " bytes";
  // With 2000 packets there must be fewer than 200 hand-overs, so on average more than ten packets
  // share one.
  EXPECT_LT(HandOvers, Count / 10) << "hand-overs are per pass, not per packet";
}

// ---------------------------------------------------------------------------
// The pass made on the application thread while the writer is idle

namespace
{
// A QoS 0 PUBLISH on topic "t" with ASize payload bytes that tell packets apart.
TQVRMQTTBytes BigPublish(int ATag, std::size_t ASize)
{
  TQVRMQTTBytes Result = {0x30};
  // The 3 covers the two-byte topic length and the "t". For 60000 payload bytes the length is
  // 60003, encoded as e3 d4 03, so the whole packet has 60007 bytes.
  const TQVRMQTTBytes Length = EncodeRemainingLength(static_cast<std::int32_t>(ASize + 3));
  Result.insert(Result.end(), Length.begin(), Length.end());
  Result.insert(Result.end(), {0x00, 0x01, 't'});
  // Each tag shifts the start of the payload by 7: tag 1 begins at 7, tag 2 at 14, modulo 256.
  for (std::size_t I = 0; I < ASize; ++I)
    Result.push_back(static_cast<std::uint8_t>(ATag * 7 + I));
  return Result;
}
} // namespace

// Here the test plays the client: it makes the pass itself through SendNow and must call Notify
// when the writer is to go on. The usual order is StartWriter, WaitUntilWriterIdle, then
// QueueAndSendNow.
class WriterThreadSendNow : public WriterThread
{
protected:
  // Queues as the client does: the writer hears of the packet only when
  // SendNow leaves work for it.
  TQVRMQTTWriterThread::TSendNowResult QueueAndSendNow(std::unique_ptr<TQueuedOutPacket> APacket)
  {
    // Without the hold, queueing would wake the writer, which could then take the packet before
    // SendNow gets to it. Release only tells that a signal came in; passing it on is left to the
    // test.
    Session.OutgoingSignal().Hold();
    Session.QueueOutgoingPacket(std::move(APacket));
    EXPECT_TRUE(Session.OutgoingSignal().Release()) << "the queueing was noted";
    const TQVRMQTTWriterThread::TSendNowResult Result = Writer->SendNow();
    // A pass made by SendNow does not call OnPacketSent, so its infos have to be fetched here.
    for (const TQVRMQTTPacketInfo& Item : Writer->TakeSentPacketInfos())
      Sent.push_back(Item);
    return Result;
  }

  // SendNow makes its pass only while the writer sleeps.
  void WaitUntilWriterIdle()
  {
    ASSERT_TRUE(WaitUntil([&] { return Session.OutgoingSignal().HasWaiter(); })) << "the writer never went to sleep";
  }

  // Fills the socket with big packets that the peer does not read until one
  // is not taken whole; returns the bytes of all of them.
  TQVRMQTTBytes FillUntilAWriteIsLeftUnfinished(int& ACount)
  {
    TQVRMQTTBytes All;
    // The bound makes the loop end even if the socket goes on taking packets.
    for (ACount = 0; ACount < 2000; ++ACount)
    {
      const TQVRMQTTBytes Packet = BigPublish(ACount, 60000);
      All.insert(All.end(), Packet.begin(), Packet.end());
      const auto Result = QueueAndSendNow(std::make_unique<TQueuedOutPacket>(0, qosAtMostOnce, mtPUBLISH, Packet));
      // These are QoS 0 packets with no resend to plan, so a needed writer means here that part of
      // a write is left over.
      if (Result.WriterNeeded)
      {
        // The return skips the loop's own increment: if the packet with index 5 is left
        // unfinished, the count must be 6.
        ++ACount;
        return All;
      }
      EXPECT_TRUE(Result.Wrote);
    }
    ADD_FAILURE() << "the socket never filled";
    return All;
  }
};

TEST_F(WriterThreadSendNow, WritesAtOnceOnTheCallingThreadAndTheWriterStillResendsOnTime)
{
  StartWriter();
  WaitUntilWriterIdle();
  const auto Result = QueueAndSendNow(QueuedPublish(4, qosAtLeastOnce));
  EXPECT_TRUE(Result.Wrote);
  EXPECT_TRUE(Result.WriterNeeded) << "the writer must learn when the resend falls due";
  const TQVRMQTTBytes First = PublishBytes(4, qosAtLeastOnce, 'A');
  // Written before the writer was told anything.
  EXPECT_EQ(HexOf(Peer.Receive(First.size())), HexOf(First));
  ASSERT_EQ(Sent.size(), 1u);
  EXPECT_EQ(Sent[0], Info(4, mtPUBLISH, qosAtLeastOnce, false));
  EXPECT_EQ(HandOvers, 0) << "the caller reports what it sent";
  EXPECT_EQ(InFlightIds(), std::vector<int>{4});

  // Stands in for the client, which passes the signal on when SendNow reports that the writer is
  // needed.
  Session.OutgoingSignal().Notify();
  PumpFor(30);
  EXPECT_TRUE(Peer.ReceiveAvailable(0).empty()) << "the writer sent it again";
  // The 10 s run from the send made by SendNow, although the writer itself did not make it.
  Advance(9999ms);
  PumpFor(30);
  EXPECT_TRUE(Peer.ReceiveAvailable(0).empty()) << "resent before 10 s had passed";
  Advance(1ms);
  TQVRMQTTBytes Again = First;
  Again[0] |= 0x08;
  EXPECT_EQ(HexOf(Peer.Receive(Again.size())), HexOf(Again));
  ASSERT_TRUE(WaitUntil([&] { return Sent.size() == 2; }));
  EXPECT_EQ(Sent[1], Info(4, mtPUBLISH, qosAtLeastOnce, true));

  // A second packet while one is in flight: the writer's planned wake-up
  // already covers its resend, so it is not needed.
  WaitUntilWriterIdle();
  const auto Second = QueueAndSendNow(QueuedPublish(5, qosAtLeastOnce));
  EXPECT_TRUE(Second.Wrote);
  EXPECT_FALSE(Second.WriterNeeded);
  EXPECT_EQ(InFlightIds(), (std::vector<int>{4, 5}));
}

TEST_F(WriterThreadSendNow, TheRestOfAWriteTheSocketDidNotTakeGoesOutFirstAndWhole)
{
  StartWriter();
  WaitUntilWriterIdle();
  int Count = 0;
  TQVRMQTTBytes Expected = FillUntilAWriteIsLeftUnfinished(Count);
  // Nothing more goes out on the calling thread until the writer finished it.
  const auto Refused = QueueAndSendNow(QueuedPublish(0, qosAtMostOnce, 'z'));
  EXPECT_TRUE(Refused.WriterNeeded);
  EXPECT_FALSE(Refused.Wrote);
  const TQVRMQTTBytes Last = PublishBytes(0, qosAtMostOnce, 'z');
  Expected.insert(Expected.end(), Last.begin(), Last.end());
  Session.OutgoingSignal().Notify();

  const TQVRMQTTBytes Got = Peer.Receive(Expected.size());
  ASSERT_EQ(Got.size(), Expected.size());
  EXPECT_TRUE(Got == Expected) << "bytes out of order or mixed";
  // All big packets and the small one are reported, the one written in two parts just once.
  ASSERT_TRUE(WaitUntil([&] { return Sent.size() == static_cast<std::size_t>(Count) + 1; })) << Sent.size();
  PumpFor(30);
  EXPECT_TRUE(Peer.ReceiveAvailable(0).empty());
}

TEST_F(WriterThreadSendNow, TheRestOfAWriteNeverGoesToTheNextConnection)
{
  StartWriter();
  WaitUntilWriterIdle();
  int Count = 0;
  FillUntilAWriteIsLeftUnfinished(Count);
  // What the client does to reconnect: pause, reopen, CONNECT first, resume.
  Writer->SetPaused(true);
  Connection.Close();
  Connection.Open();
  ASSERT_TRUE(Peer.Accept());
  const TQVRMQTTBytes Connect = Bytes("10 02 00 00");
  Session.QueueConnectPacket(std::make_unique<TQueuedOutPacket>(0, qosAtMostOnce, mtCONNECT, Connect));
  // Resumed only after the CONNECT is queued, so the writer finds it when it looks at the new
  // connection.
  Writer->SetPaused(false);

  EXPECT_EQ(HexOf(Peer.Receive(Connect.size())), HexOf(Connect));
  PumpFor(50);
  EXPECT_TRUE(Peer.ReceiveAvailable(0).empty()) << "bytes of the old connection reached the new one";
  // The rest of the old packet is discarded with a logged error; the thread itself goes on and
  // sends the CONNECT.
  const TLogEntry Entry = Log.Find("OUT - Write exception");
  EXPECT_EQ(Entry.Level, vERROR) << Log.Dump();
  EXPECT_EQ(Entry.Error, "The connection was replaced before the write was finished");
}

TEST_F(WriterThreadSendNow, AWriteThatBypassesTheWriterComesAfterTheRestOfTheUnfinishedOne)
{
  StartWriter();
  WaitUntilWriterIdle();
  int Count = 0;
  TQVRMQTTBytes Expected = FillUntilAWriteIsLeftUnfinished(Count);
  const TQVRMQTTBytes Disconnect = Bytes("e0 00");
  Expected.insert(Expected.end(), Disconnect.begin(), Disconnect.end());
  TQVRMQTTBytes Got;
  // The socket is full, so FinishWrite can get on only while somebody reads; doing both on one
  // thread would stall. Got may be looked at only after the join.
  std::thread Drainer([&] { Got = Peer.Receive(Expected.size()); });
  // What the client does before it writes the DISCONNECT itself.
  EXPECT_TRUE(Writer->FinishWrite());
  Connection.Write(Disconnect);
  Drainer.join();
  ASSERT_EQ(Got.size(), Expected.size());
  EXPECT_TRUE(Got == Expected) << "the direct write went into the middle of a packet";
  // The packet completed by FinishWrite is reported only now; the ones before it were fetched by
  // QueueAndSendNow.
  for (const TQVRMQTTPacketInfo& Item : Writer->TakeSentPacketInfos())
    Sent.push_back(Item);
  EXPECT_EQ(Sent.size(), static_cast<std::size_t>(Count));
  EXPECT_FALSE(Writer->FinishWrite()) << "nothing is left to finish";
}
