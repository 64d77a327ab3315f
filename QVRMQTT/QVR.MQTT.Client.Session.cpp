/*
 * Passes packets between the client's threads and follows each of ours until its exchange ends. A
 * queued packet takes a hold on its identifier, leaves the queue through GetNextInFlightPacket
 * and, if it needs an answer, joins the in-flight list through WaitForAcknowledge, to be handed
 * out again on later passes. Answers are filed as bare identifiers in three lists, looked up by
 * the type of the waiting packet. Each writer pass starts with StartOutgoingPacketsCycle, which
 * resets the count of packets to revisit.
 */
#include "QVR.MQTT.Client.Session.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace
{
class TQVRMQTTSteadyClock : public TQVRMQTTClock
{
public:
  TQVRMQTTTimePoint Now() const override { return std::chrono::steady_clock::now(); }
};

// Bit 3 of a PUBLISH's first byte, MQTT's mark for a repeated delivery.
constexpr std::uint8_t DupFlag = 0x08;

// Packets that end an exchange rather than begin one.
bool IsAcknowledgement(TQVRMQTTPacketType AType)
{
  return AType == mtPUBACK || AType == mtPUBREC || AType == mtPUBREL || AType == mtPUBCOMP;
}

// Packets of ours that carry an identifier of ours (the acknowledgements of
// the broker's messages carry the broker's).
bool HoldsPacketId(const TQueuedOutPacket& APacket)
{
  if (APacket.PacketId() == 0)
    return false;
  switch (APacket.PacketType())
  {
  case mtPUBLISH:
  case mtPUBREL:
  case mtSUBSCRIBE:
  case mtUNSUBSCRIBE:
    return true;
  default:
    return false;
  }
}
} // namespace

TQVRMQTTClock* TQVRMQTTClock::Default()
{
  static TQVRMQTTSteadyClock Clock;
  return &Clock;
}

std::uint64_t TQVRMQTTSignal::Mark() const
{
  // Take the mark before looking for work. A Notify that falls between the look and WaitFor then
  // changes the generation, and the wait returns at once.
  std::lock_guard<std::mutex> Guard(FLock);
  return FGeneration;
}

void TQVRMQTTSignal::Notify()
{
  bool Wake = false;
  {
    std::lock_guard<std::mutex> Guard(FLock);
    // The generation stays put while held, so waiters sleep on; the holder learns of the call from
    // Release.
    if (FHolds > 0)
    {
      FHeldNotify = true;
      return;
    }
    ++FGeneration;
    // Three calls before a woken waiter runs raise the generation by 3 but call notify_all once.
    Wake = FWaiters > 0 && !FAllWoken;
    if (Wake)
      FAllWoken = true;
  }
  // Called after the lock is dropped, so that a woken thread does not run straight into it.
  if (Wake)
    FChanged.notify_all();
}

void TQVRMQTTSignal::Hold()
{
  std::lock_guard<std::mutex> Guard(FLock);
  ++FHolds;
}

bool TQVRMQTTSignal::Release()
{
  std::lock_guard<std::mutex> Guard(FLock);
  QVRAssert(FHolds > 0, "Release without Hold", "QVR.MQTT.Client.Session");
  if (--FHolds > 0)
    return false;
  // Reads and clears the note under one lock, so the next Hold starts with none.
  return std::exchange(FHeldNotify, false);
}

bool TQVRMQTTSignal::HasWaiter() const
{
  std::lock_guard<std::mutex> Guard(FLock);
  return FWaiters > 0;
}

bool TQVRMQTTSignal::WaitFor(std::uint64_t AMark, std::chrono::nanoseconds ATimeout)
{
  std::unique_lock<std::mutex> Guard(FLock);
  if (FGeneration != AMark)
    return true;
  ++FWaiters;
  // An earlier wake-up did not reach this new waiter, so the next Notify must wake again.
  FAllWoken = false;
  // A negative timeout counts as zero. The predicate absorbs spurious wake-ups, and its last value
  // is the result, so a Notify that coincides with the timeout still counts.
  const bool Notified = FChanged.wait_for(Guard, std::max(ATimeout, std::chrono::nanoseconds::zero()),
                                          [&] { return FGeneration != AMark; });
  --FWaiters;
  return Notified;
}

TQueuedOutPacket::TQueuedOutPacket(std::uint16_t APacketID, TQVRMQTTQoS AQos, TQVRMQTTPacketType APacketType,
                                   TQVRMQTTBytes APacket)
    : FPacket(std::move(APacket)), FQos(AQos), FPacketId(APacketID), FPacketType(APacketType)
{
}

void TQueuedOutPacket::RegisterAttempt(TQVRMQTTTimePoint ANow)
{
  ++FAttempt;
  FLastAttempt = ANow;
  // Changes the stored bytes, so call it after the send: 0x32 becomes 0x3A for the next one. Other
  // types are left alone because MQTT fixes their flag bits.
  if (FPacketType == mtPUBLISH && !FPacket.empty())
    FPacket[0] |= DupFlag;
}

TQueuedInPacket::TQueuedInPacket(std::uint8_t AFirstByte, TQVRMQTTBytes ABuffer)
    : FFirstByte(AFirstByte), FBuffer(std::move(ABuffer))
{
}

TQueuedInPacket::TQueuedInPacket(std::uint8_t AFirstByte, TQVRMQTTBytes AVariableHeader, TQVRMQTTBytes APayload)
    : FFirstByte(AFirstByte), FBuffer(std::move(AVariableHeader)), FPayloadApart(true), FPayload(std::move(APayload))
{
}

TQVRMQTTBytes TQueuedInPacket::RemainingBytes() const
{
  // Works for both constructors: FPayload is empty when everything was kept in FBuffer. The entry
  // itself is not changed.
  TQVRMQTTBytes Result = FBuffer;
  Result.insert(Result.end(), FPayload.begin(), FPayload.end());
  return Result;
}

TQVRMQTTQVRMQTTClientSession::TQVRMQTTQVRMQTTClientSession()
    : FPacketIdHolds(65536, 0), FClock(TQVRMQTTClock::Default())
{
}

TQVRMQTTQVRMQTTClientSession::~TQVRMQTTQVRMQTTClientSession() = default;

bool TQVRMQTTQVRMQTTClientSession::HasIncomingPackets()
{
  // The answer may be out of date once the lock is gone; GetNextIncomingPacket checks again under
  // its own lock.
  return FPacketsInQueue.GetLock().Count() > 0;
}

std::unique_ptr<TQueuedInPacket> TQVRMQTTQVRMQTTClientSession::GetNextIncomingPacket()
{
  auto List = FPacketsInQueue.GetLock();
  if (List.Count() == 0)
    return nullptr;
  return List.Remove(List.Items(0));
}

void TQVRMQTTQVRMQTTClientSession::AddIncomingPacket(std::uint8_t AFirstByte, TQVRMQTTBytes ABuffer)
{
  // Built before the lock is taken, so that the allocation does not keep other threads waiting.
  auto Packet = std::make_unique<TQueuedInPacket>(AFirstByte, std::move(ABuffer));
  FPacketsInQueue.GetLock().Add(std::move(Packet));
}

void TQVRMQTTQVRMQTTClientSession::AddIncomingPacket(std::uint8_t AFirstByte, TQVRMQTTBytes AVariableHeader,
                                                     TQVRMQTTBytes APayload)
{
  auto Packet = std::make_unique<TQueuedInPacket>(AFirstByte, std::move(AVariableHeader), std::move(APayload));
  FPacketsInQueue.GetLock().Add(std::move(Packet));
}

bool TQVRMQTTQVRMQTTClientSession::HasOutgoingPackets()
{
  return FOutGoingPacketsQueue.GetLock().Count() > 0;
}

void TQVRMQTTQVRMQTTClientSession::QueueOutgoingPacket(std::unique_ptr<TQueuedOutPacket> APacket)
{
  // The hold must come before the packet is queued. The writer could otherwise send and release it
  // first; that release would find a count of 0 and do nothing, and the late hold would never end.
  HoldPacketId(*APacket);
  {
    auto Outgoing = FOutGoingPacketsQueue.GetLock();
    CountQueued(*APacket, 1);
    if (IsAcknowledgement(APacket->PacketType()))
    {
      int Position = 0;
      // With CONNECT, PUBACK, PUBLISH queued, a PUBREC stops at position 2, behind the PUBACK and
      // ahead of the PUBLISH.
      while (Position < Outgoing.Count() && (Outgoing.Items(Position)->PacketType() == mtCONNECT ||
                                             IsAcknowledgement(Outgoing.Items(Position)->PacketType())))
        ++Position;
      Outgoing.Insert(Position, std::move(APacket));
    }
    else
      Outgoing.Add(std::move(APacket));
  }
  FOutgoingSignal.Notify();
}

void TQVRMQTTQVRMQTTClientSession::CountQueued(const TQueuedOutPacket& APacket, int ASign)
{
  // Call it once for each insertion and each removal, while the packet still exists. The byte
  // total is atomic because OutgoingQueueBytes reads it without the lock; FQueuedPubRels relies on
  // the queue's lock.
  if (ASign > 0)
    FOutgoingBytes.fetch_add(APacket.Packet().size());
  else
    FOutgoingBytes.fetch_sub(APacket.Packet().size());
  if (APacket.PacketType() == mtPUBREL)
    FQueuedPubRels += ASign;
}

void TQVRMQTTQVRMQTTClientSession::HoldPacketId(const TQueuedOutPacket& APacket)
{
  if (!HoldsPacketId(APacket))
    return;
  std::lock_guard<std::mutex> Guard(FPacketIdLock);
  // A count, not a flag: a PUBLISH and a PUBREL may hold the same identifier at once, and it is
  // free only when both are released.
  ++FPacketIdHolds[APacket.PacketId()];
}

void TQVRMQTTQVRMQTTClientSession::ReleasePacketId(const TQueuedOutPacket& APacket)
{
  if (!HoldsPacketId(APacket))
    return;
  std::lock_guard<std::mutex> Guard(FPacketIdLock);
  std::uint16_t& Holds = FPacketIdHolds[APacket.PacketId()];
  // Going below 0 would wrap to 65535 and block the identifier.
  if (Holds > 0)
    --Holds;
}

bool TQVRMQTTQVRMQTTClientSession::IsPacketIdHeld(std::uint16_t AId) const
{
  std::lock_guard<std::mutex> Guard(FPacketIdLock);
  return FPacketIdHolds[AId] > 0;
}

void TQVRMQTTQVRMQTTClientSession::QueueConnectPacket(std::unique_ptr<TQueuedOutPacket> APacket)
{
  {
    auto Outgoing = FOutGoingPacketsQueue.GetLock();
    // Runs backwards so that a removal does not shift the entries still to be looked at.
    for (int I = Outgoing.Count() - 1; I >= 0; --I)
      if (Outgoing.Items(I)->PacketType() == mtCONNECT)
      {
        CountQueued(*Outgoing.Items(I), -1);
        Outgoing.Remove(Outgoing.Items(I));
      }
    CountQueued(*APacket, 1);
    Outgoing.Insert(0, std::move(APacket));
    // Set after the insert and under the queue's lock: a writer that sees the flag must wait for
    // that lock and then finds the CONNECT at the head.
    FConnectQueued.store(true);
  }
  FOutgoingSignal.Notify();
}

void TQVRMQTTQVRMQTTClientSession::StartOutgoingPacketsCycle()
{
  FCurrentCycleStart = 0;
  // The packets to visit are counted at the pass's first look at the list.
  FCycleCounted = false;
  FCycleRemaining = 0;
}

bool TQVRMQTTQVRMQTTClientSession::HasInflightPackets()
{
  return FInFlightPacketsQueue.GetLock().Count() > 0;
}

std::unique_ptr<TQueuedOutPacket> TQVRMQTTQVRMQTTClientSession::GetNextInFlightPacket(int AHeldForInFlight)
{
  auto InFlight = FInFlightPacketsQueue.GetLock();
  // The flag is used up even if the queue was cleared meanwhile; the check of the head covers that
  // case. A CONNECT does not count as one of the pass's in-flight packets.
  if (FConnectQueued.exchange(false))
  {
    auto Outgoing = FOutGoingPacketsQueue.GetLock();
    if (Outgoing.Count() > 0 && Outgoing.Items(0)->PacketType() == mtCONNECT)
    {
      CountQueued(*Outgoing.Items(0), -1);
      return Outgoing.Remove(Outgoing.Items(0));
    }
  }
  if (!FCycleCounted)
  {
    FCycleCounted = true;
    FCycleRemaining = InFlight.Count();
  }
  // Packets given back go to the end, so the first FCycleRemaining heads are
  // exactly the packets that were in flight when the pass began, each once,
  // also when the first of them does not come back.
  if (FCycleRemaining > 0 && InFlight.Count() > 0)
  {
    // With 3 in flight, the first packet, given back, may be at the head again on the fourth call;
    // the count of 0 keeps it from going out twice in a pass.
    --FCycleRemaining;
    std::unique_ptr<TQueuedOutPacket> Packet = InFlight.Remove(InFlight.Items(0));
    if (FCurrentCycleStart == 0)
      FCurrentCycleStart = Packet->PacketId();
    return Packet;
  }
  FCycleRemaining = 0;
  {
    // Already counted against the window while queued, if at all.
    auto Outgoing = FOutGoingPacketsQueue.GetLock();
    // Looking at the head is enough, since QueueOutgoingPacket keeps these packets in front of new
    // messages.
    if (Outgoing.Count() > 0 && IsAcknowledgement(Outgoing.Items(0)->PacketType()))
    {
      CountQueued(*Outgoing.Items(0), -1);
      return Outgoing.Remove(Outgoing.Items(0));
    }
    // With the default window of 10, 7 in flight and 3 held give null, while 7 and 2 let one more
    // go. A full window stops whatever is next, also a packet that needs no answer.
    if (InFlight.Count() + AHeldForInFlight + FQueuedPubRels >= InFlightWindow())
      return nullptr;
  }
  // The queue is locked anew, so its head may have changed. An acknowledgement that slipped in
  // needs no room, and an emptied queue gives null.
  return GetNextOutGoingPacket();
}

std::unique_ptr<TQueuedOutPacket> TQVRMQTTQVRMQTTClientSession::GetNextOutGoingPacket()
{
  auto Outgoing = FOutGoingPacketsQueue.GetLock();
  if (Outgoing.Count() == 0)
    return nullptr;
  CountQueued(*Outgoing.Items(0), -1);
  return Outgoing.Remove(Outgoing.Items(0));
}

void TQVRMQTTQVRMQTTClientSession::WaitForAcknowledge(std::unique_ptr<TQueuedOutPacket> APacket)
{
  // Takes no new hold; the one from QueueOutgoingPacket lasts until ReleasePacketId.
  FInFlightPacketsQueue.GetLock().Add(std::move(APacket));
}

TQVRMQTTWordThreadList& TQVRMQTTQVRMQTTClientSession::GetAcknowledgeList(TQVRMQTTPacketType APacketType)
{
  // PUBLISH and PUBREL need separate lists because both steps of a QoS 2 exchange use one
  // identifier: the answer to the first must not complete the second. SUBSCRIBE and UNSUBSCRIBE
  // share the default list with PUBLISH.
  switch (APacketType)
  {
  case mtPUBREC:
    return FAcknowledgedPubRecPackets;
  case mtPUBREL:
    return FAcknowledgedPubRelPackets;
  default:
    return FAcknowledgedPublishPackets;
  }
}

bool TQVRMQTTQVRMQTTClientSession::IsAcknowlegded(std::uint16_t APacketID, TQVRMQTTPacketType APacketType,
                                                  bool ARemoveIfExists)
{
  auto List = GetAcknowledgeList(APacketType).GetLock();
  for (int I = 0; I < List.Count(); ++I)
    if (List.Items(I) == APacketID)
    {
      // Removes the first match only. An entry left behind would make a later packet with the same
      // identifier look acknowledged.
      if (ARemoveIfExists)
        List.Delete(I);
      return true;
    }
  return false;
}

void TQVRMQTTQVRMQTTClientSession::MarkAsAcknowledged(std::uint16_t APacketID, TQVRMQTTPacketType APacketType)
{
  // Filed before the notification, so that the woken writer finds it. Duplicates are accepted here
  // and dropped by DiscardUnmatchedAcknowledgements.
  GetAcknowledgeList(APacketType).GetLock().Add(APacketID);
  FOutgoingSignal.Notify();
}

void TQVRMQTTQVRMQTTClientSession::DiscardUnmatchedAcknowledgements()
{
  // Filing stays unconditional: an acknowledgement may arrive between the
  // writer's send and its giving the packet back, when the packet is in no
  // list. Between passes every waiting packet is in the in-flight list, so
  // an identifier none of them matches is never looked up.
  struct TWaiting
  {
    TQVRMQTTWordThreadList* List;
    std::uint16_t PacketId;
  };
  // Most passes find nothing filed: spare them the copies.
  if (FAcknowledgedPublishPackets.GetLock().Count() == 0 && FAcknowledgedPubRecPackets.GetLock().Count() == 0 &&
      FAcknowledgedPubRelPackets.GetLock().Count() == 0)
    return;
  // Copied so that the in-flight lock is released before the identifier lists are searched.
  std::vector<TWaiting> Waiting;
  {
    auto InFlight = FInFlightPacketsQueue.GetLock();
    Waiting.reserve(static_cast<std::size_t>(InFlight.Count()));
    for (int I = 0; I < InFlight.Count(); ++I)
    {
      const TQueuedOutPacket* Packet = InFlight.Items(I);
      Waiting.push_back({&GetAcknowledgeList(Packet->PacketType()), Packet->PacketId()});
    }
  }
  for (TQVRMQTTWordThreadList* AckList :
       {&FAcknowledgedPublishPackets, &FAcknowledgedPubRecPackets, &FAcknowledgedPubRelPackets})
  {
    auto List = AckList->GetLock();
    if (List.Count() == 0)
      continue;
    // Keep at most one entry per waiting packet: later copies would outlive it.
    std::vector<TWaiting> Unclaimed = Waiting;
    // The index moves only past a kept entry, since a deletion pulls the next one into its place.
    // With PUBLISH 5 waiting, a list of 5, 5, 9 shrinks to a single 5.
    for (int I = 0; I < List.Count();)
    {
      const auto Match =
          std::find_if(Unclaimed.begin(), Unclaimed.end(),
                       [&](const TWaiting& W) { return W.List == AckList && W.PacketId == List.Items(I); });
      if (Match == Unclaimed.end())
        List.Delete(I);
      else
      {
        Unclaimed.erase(Match);
        ++I;
      }
    }
  }
}

void TQVRMQTTQVRMQTTClientSession::Clear()
{
  ClearOutgoingPackets();
  ClearIncomingPackets();
}

void TQVRMQTTQVRMQTTClientSession::ClearOutgoingPackets()
{
  auto Outgoing = FOutGoingPacketsQueue.GetLock();
  for (int I = 0; I < Outgoing.Count(); ++I)
  {
    // Both calls read the packet, so they come before the list is emptied. These packets will not
    // reach the writer, so their holds must end here.
    CountQueued(*Outgoing.Items(I), -1);
    ReleasePacketId(*Outgoing.Items(I));
  }
  Outgoing.Clear();
}

void TQVRMQTTQVRMQTTClientSession::ClearIncomingPackets()
{
  FPacketsInQueue.GetLock().Clear();
}

std::uint16_t TQVRMQTTQVRMQTTClientSession::GetNextPacketId()
{
  // A broker takes a reused identifier for the packet that still holds it:
  // one of the two messages would be lost or completed by the other's answer.
  for (int Tried = 0; Tried < 65535; ++Tried)
  {
    // Wraps from 65535 to 1, as 0 is not a valid MQTT packet identifier.
    if (FLastPacketId == 65535)
      FLastPacketId = 0;
    const std::uint16_t Candidate = ++FLastPacketId;
    if (IsPacketIdHeld(Candidate))
      continue;
    // A request can outlast its packet's hold. With its identifier reused, GetSubscriptionRequest
    // would return the older request for the newer answer.
    if (std::any_of(FRequestedSubscriptions.begin(), FRequestedSubscriptions.end(),
                    [&](const auto& ARequest) { return ARequest && ARequest->PacketId == Candidate; }))
      continue;
    return Candidate;
  }
  throw EQVRMQTTOutgoingLimit("No packet identifier is free: all 65535 are in use by unfinished exchanges");
}

std::unique_ptr<TQVRMQTTRequestedSubscription>
TQVRMQTTQVRMQTTClientSession::GetSubscriptionRequest(std::uint16_t APacketID)
{
  const auto It = std::find_if(FRequestedSubscriptions.begin(), FRequestedSubscriptions.end(),
                               [&](const auto& ARequest) { return ARequest && ARequest->PacketId == APacketID; });
  if (It == FRequestedSubscriptions.end())
    return nullptr;
  // Moved out first, because erase destroys the slot. The caller now owns the request, and asking
  // again for the same identifier gives null unless another request carries it.
  std::unique_ptr<TQVRMQTTRequestedSubscription> Result = std::move(*It);
  FRequestedSubscriptions.erase(It);
  return Result;
}

void TQVRMQTTQVRMQTTClientSession::AddSubscriptionRequest(std::unique_ptr<TQVRMQTTRequestedSubscription> ARequest)
{
  FRequestedSubscriptions.push_back(std::move(ARequest));
}

void TQVRMQTTQVRMQTTClientSession::SetHasActiveNetworkConnection(bool AValue)
{
  // The exchange stores the value before the wake-up and shows whether it changed, so setting the
  // same value again does not disturb the keep-alive thread.
  if (FHasActiveNetworkConnection.exchange(AValue) != AValue)
    FStateSignal.Notify();
}

void TQVRMQTTQVRMQTTClientSession::SetHasActiveMqttConnection(bool AValue)
{
  if (FHasActiveMqttConnection.exchange(AValue) != AValue)
    FStateSignal.Notify();
}
