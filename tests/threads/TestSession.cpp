// The session's locked lists and queue rules, driven directly (no thread).
#include "QVR.MQTT.Client.Session.h"
#include "QVR.MQTT.Internal.Collections.h"
#include "TestBytes.h"
#include "TestWait.h"
#include "ThreadsTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <thread>

using namespace std::chrono_literals;

namespace
{
// Drives the session's lists, queues and acknowledgement marks and the signal without a worker
// thread. A list is reached through the view from GetLock, which holds the lock while it lives;
// the two helpers here copy a list out under one lock. An outgoing packet goes from its queue to
// the caller through GetNextInFlightPacket, which gives up ownership, and reaches the in-flight
// list when the caller passes it to WaitForAcknowledge. StartOutgoingPacketsCycle opens each such
// pass and has to come before the first packet is taken. Marks made by MarkAsAcknowledged wait in
// separate lists until a lookup takes them or they are discarded.
std::vector<int> WordsOf(TQVRMQTTWordThreadList& AList)
{
  std::vector<int> Result;
  auto View = AList.GetLock();
  for (int I = 0; I < View.Count(); ++I)
    Result.push_back(View.Items(I));
  return Result;
}

std::vector<int> IdsOf(TQVRMQTTPacketsOutThreadList& AList)
{
  std::vector<int> Result;
  auto View = AList.GetLock();
  for (int I = 0; I < View.Count(); ++I)
    Result.push_back(View.Items(I)->PacketId());
  return Result;
}
} // namespace

TEST(WordThreadList, ViewAddsDuplicatesReplacesAndDeletes)
{
  TQVRMQTTWordThreadList List;
  {
    auto View = List.GetLock();
    // Add returns the index of the new entry and keeps duplicates. The list goes from 7, 7, 9 to
    // 7, 8, 9 with SetItems and to 8, 9 with Delete.
    EXPECT_EQ(View.Add(7), 0);
    EXPECT_EQ(View.Add(7), 1);
    EXPECT_EQ(View.Add(9), 2);
    View.SetItems(1, 8);
    View.Delete(0);
    EXPECT_EQ(View.Count(), 2);
  }
  EXPECT_EQ(WordsOf(List), (std::vector<int>{8, 9}));
}

TEST(WordThreadList, IndexOutsideTheListIsOutOfRange)
{
  TQVRMQTTWordThreadList List;
  auto View = List.GetLock();
  View.Add(1);
  // With one entry only index 0 is valid, so 1, equal to the count, is the nearest wrong one.
  for (const int Index : {-1, 1, 100})
  {
    SCOPED_TRACE(Index);
    EXPECT_THROW(View.Items(Index), EQVRArgumentOutOfRange);
    EXPECT_THROW(View.SetItems(Index, 2), EQVRArgumentOutOfRange);
    EXPECT_THROW(View.Delete(Index), EQVRArgumentOutOfRange);
  }
  EXPECT_EQ(View.Items(0), 1);
}

TEST(WordThreadList, ViewHoldsTheLockUntilReleasedAndIsReentrant)
{
  TQVRMQTTWordThreadList List;
  auto View = List.GetLock();
  {
    // The same thread may lock again.
    auto Inner = List.GetLock();
    Inner.Add(1);
  }
  // This thread blocks in GetLock. The end of the inner view did not free the lock, because the
  // outer one still holds it.
  auto Other = std::async(std::launch::async, [&List] { return List.GetLock().Count(); });
  EXPECT_EQ(Other.wait_for(50ms), std::future_status::timeout) << "another thread got in while the view lived";
  View.Add(2);
  // Gives up the lock before the view's scope ends. The view object lives on, but using it throws
  // from here on.
  List.ReleaseLock(View);
  EXPECT_FALSE(View.IsLocked());
  ASSERT_EQ(Other.wait_for(std::chrono::milliseconds(CHangTimeoutMs)), std::future_status::ready)
      << "the lock was not released";
  EXPECT_EQ(Other.get(), 2);
  EXPECT_THROW(View.Count(), EQVRAssertionFailure);
}

TEST(PacketLockList, RemoveHandsOutTheVeryEntryAndItemsRangeIsChecked)
{
  TQVRMQTTPacketsOutThreadList List;
  auto View = List.GetLock();
  auto First = QueuedPacket(1, mtPUBLISH, qosAtLeastOnce);
  // Both entries have identifier 1, so only the address tells them apart. It is noted before the
  // move, which hands over the pointer and leaves the packet where it is.
  const TQueuedOutPacket* FirstLink = First.get();
  View.Add(std::move(First));
  View.Add(QueuedPacket(1, mtPUBLISH, qosAtLeastOnce));
  EXPECT_THROW(View.Items(2), EQVRArgumentOutOfRange);
  std::unique_ptr<TQueuedOutPacket> Taken = View.Remove(FirstLink);
  EXPECT_EQ(Taken.get(), FirstLink);
  EXPECT_EQ(View.Count(), 1);
  // The packet is still alive in Taken but no longer in the list: removing it again gives null,
  // not an error.
  EXPECT_EQ(View.Remove(FirstLink), nullptr);
}

TEST(Session, PacketIdentifiersRunFromOneTo65535ThenWrap)
{
  TQVRMQTTQVRMQTTClientSession Session;
  EXPECT_EQ(Session.GetNextPacketId(), 1);
  EXPECT_EQ(Session.GetNextPacketId(), 2);
  EXPECT_EQ(Session.GetNextPacketId(), 3);
  std::uint16_t Last = 3;
  for (int I = 4; I <= 65535; ++I)
    Last = Session.GetNextPacketId();
  EXPECT_EQ(Last, 65535);
  // After 65535 a plain 16-bit increment would give 0, and the sequence has to skip that value.
  EXPECT_EQ(Session.GetNextPacketId(), 1);
}

TEST(Session, AcknowledgementLookups)
{
  struct TCase
  {
    const char* Name;
    std::vector<std::pair<std::uint16_t, TQVRMQTTPacketType>> Marks;
    std::uint16_t Id;
    TQVRMQTTPacketType Type;
    bool Remove;
    std::vector<bool> Answers; // successive calls
  };
  // One mark answers one removing lookup, so two marks for 7 give true, true, false. PUBLISH,
  // SUBSCRIBE and UNSUBSCRIBE are acknowledged without a stage of their own, while PUBREC and
  // PUBREL marks are not found by a PUBLISH lookup.
  const TCase Cases[] = {
      {"marked twice is found twice", {{7, mtPUBLISH}, {7, mtPUBLISH}}, 7, mtPUBLISH, true, {true, true, false}},
      {"look without removal leaves it", {{7, mtPUBLISH}}, 7, mtPUBLISH, false, {true, true, true}},
      {"PUBREC list is not the PUBLISH list", {{7, mtPUBREC}}, 7, mtPUBLISH, true, {false}},
      {"SUBSCRIBE files in the PUBLISH list", {{7, mtSUBSCRIBE}}, 7, mtPUBLISH, true, {true, false}},
      {"UNSUBSCRIBE found with its own type", {{4, mtUNSUBSCRIBE}}, 4, mtUNSUBSCRIBE, true, {true, false}},
      {"PUBCOMP files under PUBREL", {{5, mtPUBREL}}, 5, mtPUBREL, true, {true, false}},
      {"PUBREL list apart from PUBLISH", {{5, mtPUBREL}}, 5, mtPUBLISH, true, {false}},
      {"other identifier", {{5, mtPUBLISH}}, 6, mtPUBLISH, true, {false}},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    TQVRMQTTQVRMQTTClientSession Session;
    for (const auto& [Id, Type] : Case.Marks)
      Session.MarkAsAcknowledged(Id, Type);
    for (const bool Expected : Case.Answers)
      EXPECT_EQ(Session.IsAcknowlegded(Case.Id, Case.Type, Case.Remove), Expected);
  }
}

// One writer pass scripted by hand: what GetNextInFlightPacket hands out, in
// order, when the packets listed in PutBack are given back after their visit.
TEST(Session, PassVisitsEachInFlightPacketOnceThenTakesNewOnes)
{
  struct TCase
  {
    const char* Name;
    std::vector<std::uint16_t> InFlight;
    std::vector<std::uint16_t> Outgoing;
    std::set<std::uint16_t> PutBack;
    std::vector<std::uint16_t> Expected; // 0 ends the pass (null)
    std::uint16_t CycleStartAfter;
    std::vector<std::uint16_t> InFlightAfter;
  };
  // The window holds ten. In the last case 1 to 8 are visited and put back, 101 and 102 bring the
  // list to ten, and 103 has to wait. Packets put back go to the end of the list, yet the pass
  // does not visit them a second time; a packet not put back is gone from the list afterwards.
  const TCase Cases[] = {
      {"nothing in flight", {}, {101, 102}, {}, {101, 102, 0}, 0, {}},
      {"in flight then queue", {5, 6}, {103}, {5, 6}, {5, 6, 103, 0}, 5, {5, 6}},
      {"new packets join the end", {5, 6}, {103, 104}, {5, 6, 103, 104}, {5, 6, 103, 104, 0}, 5, {5, 6, 103, 104}},
      {"first packet leaves", {5, 6, 7}, {103}, {6, 7}, {5, 6, 7, 103, 0}, 5, {6, 7}},
      {"all leave", {5, 6}, {}, {}, {5, 6, 0}, 5, {}},
      {"window full",
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
       {103},
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0},
       1,
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"window fills during the pass",
       {1, 2, 3, 4, 5, 6, 7, 8},
       {101, 102, 103},
       {1, 2, 3, 4, 5, 6, 7, 8, 101, 102},
       {1, 2, 3, 4, 5, 6, 7, 8, 101, 102, 0},
       1,
       {1, 2, 3, 4, 5, 6, 7, 8, 101, 102}},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    TQVRMQTTQVRMQTTClientSession Session;
    for (const std::uint16_t Id : Case.InFlight)
      Session.WaitForAcknowledge(QueuedPacket(Id, mtPUBLISH, qosAtLeastOnce));
    for (const std::uint16_t Id : Case.Outgoing)
      Session.QueueOutgoingPacket(QueuedPacket(Id, mtPUBLISH, qosAtLeastOnce));
    Session.StartOutgoingPacketsCycle();
    std::vector<std::uint16_t> Got;
    // Two steps more than expected are allowed, so a pass that never ends shows up as a mismatch
    // and not as a hang.
    for (std::size_t Step = 0; Step < Case.Expected.size() + 2; ++Step)
    {
      std::unique_ptr<TQueuedOutPacket> Packet = Session.GetNextInFlightPacket();
      Got.push_back(Packet ? Packet->PacketId() : 0);
      if (!Packet)
        break;
      // The identifier is read before the packet is moved away. A packet that is not put back is
      // destroyed at the end of the step.
      if (Case.PutBack.count(Packet->PacketId()))
        Session.WaitForAcknowledge(std::move(Packet));
    }
    EXPECT_EQ(Got, Case.Expected);
    std::vector<int> After(Case.InFlightAfter.begin(), Case.InFlightAfter.end());
    EXPECT_EQ(IdsOf(Session.InFlightPackets()), After);
  }
}

TEST(Session, PacketsHeldByTheWriterCountAgainstTheWindow)
{
  TQVRMQTTQVRMQTTClientSession Session;
  for (std::uint16_t Id = 1; Id <= 8; ++Id)
    Session.WaitForAcknowledge(QueuedPacket(Id, mtPUBLISH, qosAtLeastOnce));
  Session.QueueOutgoingPacket(QueuedPacket(101, mtPUBLISH, qosAtLeastOnce));
  Session.StartOutgoingPacketsCycle();
  std::vector<std::unique_ptr<TQueuedOutPacket>> Held;
  // Taking the packets out empties the in-flight list, so the session knows of them only through
  // the count passed to GetNextInFlightPacket.
  for (int I = 0; I < 8; ++I)
    Held.push_back(Session.GetNextInFlightPacket());
  // Eight held, none back yet: 0 + 8 < 10 lets one in, 0 + 10 does not.
  EXPECT_NE(Session.GetNextInFlightPacket(8), nullptr);
  // A packet has to be waiting here, or the null below would say nothing about the window.
  Session.QueueOutgoingPacket(QueuedPacket(102, mtPUBLISH, qosAtLeastOnce));
  EXPECT_EQ(Session.GetNextInFlightPacket(10), nullptr);
  Session.SetInFlightWindow(11);
  EXPECT_NE(Session.GetNextInFlightPacket(10), nullptr);
}

TEST(Session, ConnectIsHandedOutFirstAndReplacesAnOlderOne)
{
  TQVRMQTTQVRMQTTClientSession Session;
  Session.WaitForAcknowledge(QueuedPacket(5, mtPUBLISH, qosAtLeastOnce));
  Session.QueueConnectPacket(QueuedPacket(0, mtCONNECT, qosAtMostOnce));
  Session.QueueOutgoingPacket(QueuedPacket(101, mtPUBLISH, qosAtLeastOnce));
  // Both CONNECTs have identifier 0, so the address shows which one was kept. The null at the end
  // shows that the older one is not handed out later.
  auto Newer = QueuedPacket(0, mtCONNECT, qosAtMostOnce);
  const TQueuedOutPacket* NewerLink = Newer.get();
  Session.QueueConnectPacket(std::move(Newer));

  Session.StartOutgoingPacketsCycle();
  auto First = Session.GetNextInFlightPacket();
  EXPECT_EQ(First.get(), NewerLink);
  auto Second = Session.GetNextInFlightPacket();
  ASSERT_NE(Second, nullptr);
  EXPECT_EQ(Second->PacketId(), 5);
  auto Third = Session.GetNextInFlightPacket();
  ASSERT_NE(Third, nullptr);
  EXPECT_EQ(Third->PacketId(), 101);
  EXPECT_EQ(Session.GetNextInFlightPacket(), nullptr);
}

// Answers end exchanges: they must not wait behind new messages, nor for
// room in the window, and releases keep the order of their PUBRECs.
TEST(Session, AcknowledgementsAndReleasesGoAheadOfNewPackets)
{
  TQVRMQTTQVRMQTTClientSession Session;
  for (std::uint16_t Id = 1; Id <= 10; ++Id)
    Session.WaitForAcknowledge(QueuedPacket(Id, mtPUBLISH, qosAtLeastOnce));
  Session.QueueConnectPacket(QueuedPacket(0, mtCONNECT, qosAtMostOnce));
  Session.QueueOutgoingPacket(QueuedPacket(101, mtPUBLISH, qosAtLeastOnce));
  Session.QueueOutgoingPacket(QueuedPacket(7, mtPUBREL, qosAtLeastOnce));
  Session.QueueOutgoingPacket(QueuedPacket(102, mtSUBSCRIBE, qosAtLeastOnce));
  Session.QueueOutgoingPacket(QueuedPacket(50, mtPUBACK, qosAtMostOnce));
  Session.QueueOutgoingPacket(QueuedPacket(3, mtPUBREL, qosAtLeastOnce));

  Session.StartOutgoingPacketsCycle();
  std::vector<std::pair<TQVRMQTTPacketType, int>> Order;
  while (auto Packet = Session.GetNextInFlightPacket())
  {
    Order.emplace_back(Packet->PacketType(), Packet->PacketId());
    // The ten are put back to keep the window full. If they were dropped, there would be room and
    // 101 and 102 would be handed out as well.
    if (Packet->PacketType() == mtPUBLISH && Packet->PacketId() <= 10)
      Session.WaitForAcknowledge(std::move(Packet));
  }
  const std::vector<std::pair<TQVRMQTTPacketType, int>> Tail(Order.end() - 3, Order.end());
  EXPECT_EQ(Order.front(), std::make_pair(mtCONNECT, 0));
  ASSERT_EQ(Order.size(), 14u); // CONNECT, the ten in flight, the three answers
  // The answers come in the order they were queued, 7, 50, 3, and not sorted by identifier or
  // type.
  EXPECT_EQ(Tail, (std::vector<std::pair<TQVRMQTTPacketType, int>>{{mtPUBREL, 7}, {mtPUBACK, 50}, {mtPUBREL, 3}}));
  // The window is full: the new packets wait.
  EXPECT_EQ(IdsOf(Session.OutGoingPacketsQueue()), (std::vector<int>{101, 102}));
}

TEST(Session, ClearEmptiesBothQueuesAndKeepsTheRest)
{
  TQVRMQTTQVRMQTTClientSession Session;
  Session.WaitForAcknowledge(QueuedPacket(5, mtPUBLISH, qosAtLeastOnce));
  Session.QueueOutgoingPacket(QueuedPacket(6, mtPUBLISH, qosAtLeastOnce));
  Session.AddIncomingPacket(0xD0, {});
  Session.MarkAsAcknowledged(9, mtPUBLISH);
  // Uses up identifier 1, so the 2 after Clear shows that the counter was not reset.
  Session.GetNextPacketId();

  Session.Clear();
  EXPECT_FALSE(Session.HasOutgoingPackets());
  EXPECT_FALSE(Session.HasIncomingPackets());
  EXPECT_TRUE(Session.HasInflightPackets());
  EXPECT_EQ(WordsOf(Session.AcknowledgedPublishPackets()), std::vector<int>{9});
  EXPECT_EQ(Session.GetNextPacketId(), 2);
}

TEST(Session, IncomingPacketsComeOutInArrivalOrder)
{
  TQVRMQTTQVRMQTTClientSession Session;
  EXPECT_EQ(Session.GetNextIncomingPacket(), nullptr);
  Session.AddIncomingPacket(0x30, Bytes("00 01 61"));
  Session.AddIncomingPacket(0xD0, {});
  auto First = Session.GetNextIncomingPacket();
  ASSERT_NE(First, nullptr);
  EXPECT_EQ(First->FirstByte(), 0x30);
  EXPECT_EQ(First->Buffer(), Bytes("00 01 61"));
  auto Second = Session.GetNextIncomingPacket();
  ASSERT_NE(Second, nullptr);
  EXPECT_EQ(Second->FirstByte(), 0xD0);
  EXPECT_TRUE(Second->Buffer().empty());
  EXPECT_FALSE(Session.HasIncomingPackets());
}

TEST(Session, SubscriptionRequestIsTakenOutByIdentifier)
{
  TQVRMQTTQVRMQTTClientSession Session;
  for (const std::uint16_t Id : {3, 9, 12})
  {
    auto Request = std::make_unique<TQVRMQTTRequestedSubscription>();
    Request->PacketId = Id;
    Request->Topics = {"t/" + std::to_string(Id)};
    Session.AddSubscriptionRequest(std::move(Request));
  }
  // An unknown identifier gives null and leaves the list alone. A match is moved out to the
  // caller, and the others keep their order.
  EXPECT_EQ(Session.GetSubscriptionRequest(4), nullptr);
  auto Found = Session.GetSubscriptionRequest(9);
  ASSERT_NE(Found, nullptr);
  EXPECT_EQ(Found->Topics, TQVRStringArray{"t/9"});
  ASSERT_EQ(Session.RequestedSubscriptions().size(), 2u);
  EXPECT_EQ(Session.RequestedSubscriptions()[0]->PacketId, 3);
  EXPECT_EQ(Session.RequestedSubscriptions()[1]->PacketId, 12);
  EXPECT_EQ(Session.GetSubscriptionRequest(9), nullptr);
}

TEST(QueuedOutPacket, RegisterAttemptSetsDupOnPublishOnly)
{
  const TQVRMQTTTimePoint When = TQVRMQTTTimePoint{} + 5h;
  TQueuedOutPacket Publish(1, qosAtLeastOnce, mtPUBLISH, Bytes("32 06 00 01 74 00 01 41"));
  EXPECT_EQ(Publish.Attempt(), 0);
  EXPECT_EQ(Publish.LastAttempt(), TQVRMQTTTimePoint{});
  Publish.RegisterAttempt(When);
  // The first byte goes from 32 to 3A because the DUP flag is bit 08. A second attempt leaves it
  // set, so the flag is set and not toggled.
  EXPECT_EQ(Publish.Packet(), Bytes("3A 06 00 01 74 00 01 41"));
  EXPECT_EQ(Publish.Attempt(), 1);
  EXPECT_EQ(Publish.LastAttempt(), When);
  Publish.RegisterAttempt(When + 10s);
  EXPECT_EQ(Publish.Packet(), Bytes("3A 06 00 01 74 00 01 41"));
  EXPECT_EQ(Publish.Attempt(), 2);

  // In a PUBREL the low four bits of the first byte are fixed by the protocol, so 62 must stay as
  // it is and only the count goes up.
  TQueuedOutPacket PubRel(1, qosAtLeastOnce, mtPUBREL, Bytes("62 02 00 01"));
  PubRel.RegisterAttempt(When);
  EXPECT_EQ(PubRel.Packet(), Bytes("62 02 00 01"));
  EXPECT_EQ(PubRel.Attempt(), 1);
}

TEST(Session, UnmatchedAcknowledgementsAreDiscardedBetweenPasses)
{
  TQVRMQTTQVRMQTTClientSession Session;
  Session.WaitForAcknowledge(QueuedPacket(5, mtPUBLISH, qosAtLeastOnce));
  Session.WaitForAcknowledge(QueuedPacket(6, mtPUBREL, qosAtLeastOnce));
  Session.WaitForAcknowledge(QueuedPacket(7, mtSUBSCRIBE, qosAtLeastOnce));
  // Days of CONNACKs, PUBRELs from the broker and stray acknowledgements.
  for (int I = 0; I < 1000; ++I)
  {
    Session.MarkAsAcknowledged(0, mtCONNECT);
    Session.MarkAsAcknowledged(static_cast<std::uint16_t>(100 + I), mtPUBREC);
    Session.MarkAsAcknowledged(static_cast<std::uint16_t>(2000 + I), mtPUBLISH);
  }
  // Two marks for the same waiting packet shrink to one, which is why the PUBLISH list ends as 5,
  // 7 and not 5, 5, 7. The 7 is there because SUBSCRIBE marks share that list.
  Session.MarkAsAcknowledged(5, mtPUBLISH);
  Session.MarkAsAcknowledged(5, mtPUBLISH);
  Session.MarkAsAcknowledged(6, mtPUBREL);
  Session.MarkAsAcknowledged(6, mtPUBLISH); // wrong list for a PUBREL
  Session.MarkAsAcknowledged(7, mtSUBSCRIBE);

  Session.DiscardUnmatchedAcknowledgements();
  EXPECT_EQ(WordsOf(Session.AcknowledgedPublishPackets()), (std::vector<int>{5, 7}));
  EXPECT_EQ(WordsOf(Session.AcknowledgedPubRecPackets()), std::vector<int>{});
  EXPECT_EQ(WordsOf(Session.AcknowledgedPubRelPackets()), std::vector<int>{6});
  EXPECT_TRUE(Session.IsAcknowlegded(5, mtPUBLISH, true));
  EXPECT_TRUE(Session.IsAcknowlegded(6, mtPUBREL, true));
  EXPECT_TRUE(Session.IsAcknowlegded(7, mtSUBSCRIBE, true));
}

// A holder may do the waiter's work itself: while held a Notify only notes,
// and the last Release says whether one was noted, without waking anybody.
TEST(Signal, HeldNotifyIsNotedForTheLastReleaseAndWakesNobody)
{
  TQVRMQTTSignal Signal;
  // WaitFor answers whether a notify was given since this mark. The same mark serves to the end,
  // which shows that nothing got through in between.
  const std::uint64_t Mark = Signal.Mark();
  Signal.Hold();
  Signal.Hold();
  Signal.Notify();
  EXPECT_FALSE(Signal.WaitFor(Mark, std::chrono::milliseconds(20))) << "a held notify woke the waiter";
  EXPECT_FALSE(Signal.Release()) << "an inner release gives nothing";
  // True passes the noted notify to the caller, who now has the work to do. It is used up by that,
  // so the waiter does not get it as well.
  EXPECT_TRUE(Signal.Release());
  EXPECT_FALSE(Signal.WaitFor(Mark, std::chrono::milliseconds(20))) << "the noted notify was given anyway";

  Signal.Hold();
  // The note from the earlier hold is not carried over into this one.
  EXPECT_FALSE(Signal.Release()) << "nothing noted";
  Signal.Notify();
  EXPECT_TRUE(Signal.WaitFor(Mark, std::chrono::milliseconds(0))) << "no longer held";
}
