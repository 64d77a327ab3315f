// The session state the client shares with its reader, writer and keep-alive
// threads: the outgoing queue, the in-flight list, the incoming queue, the
// acknowledged identifiers, and the flags and times the keep-alive thread
// watches. Internal to the client; applications do not include it.
//
// Times here are monotonic (steady clock): they measure intervals and are
// never shown. Each queue and identifier list has its own lock; the session
// itself has none.
#pragma once

#include "QVR.MQTT.Global.h"
#include "QVR.MQTT.Internal.Collections.h"
#include "QVR.System.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

using TQVRMQTTTimePoint = std::chrono::steady_clock::time_point;

// Where the session and its threads read the time. The product uses the steady
// clock; tests put a clock of their own in its place.
class TQVRMQTTClock
{
public:
  virtual ~TQVRMQTTClock() = default;
  virtual TQVRMQTTTimePoint Now() const = 0;
  // The steady clock, shared by every session that has no clock of its own.
  static TQVRMQTTClock* Default();
};

// A wake-up call between threads: Notify ends every wait that began at an
// older mark, also one that has not begun yet, so no call is ever lost.
class TQVRMQTTSignal
{
public:
  std::uint64_t Mark() const;
  void Notify();
  // Waits until Notify was called after AMark was taken, or ATimeout passes.
  // Returns whether it was notified.
  bool WaitFor(std::uint64_t AMark, std::chrono::nanoseconds ATimeout);
  // Between Hold and Release a Notify is only noted, so that the holder may
  // do the work itself instead of waking a waiter for it. The last Release
  // returns whether a Notify was noted; it is the holder's to give. Holds nest.
  void Hold();
  bool Release();
  // Whether a thread waits in WaitFor right now.
  bool HasWaiter() const;

private:
  mutable std::mutex FLock;
  std::condition_variable FChanged;
  std::uint64_t FGeneration = 0;
  // Notify wakes only when a waiter arrived since the last wake-up: a burst
  // of queued packets costs one wake-up of the writer, not one each.
  int FWaiters = 0;
  bool FAllWoken = true;
  int FHolds = 0;
  bool FHeldNotify = false;
};

// An encoded packet waiting for its first send or, at QoS 1 and 2, for its
// acknowledgement. Only its current owner touches it.
class TQueuedOutPacket : public TQVRObject
{
public:
  TQueuedOutPacket(std::uint16_t APacketID, TQVRMQTTQoS AQos, TQVRMQTTPacketType APacketType, TQVRMQTTBytes APacket);

  const TQVRMQTTBytes& Packet() const { return FPacket; }
  TQVRMQTTQoS Qos() const { return FQos; }
  std::uint16_t PacketId() const { return FPacketId; }
  TQVRMQTTPacketType PacketType() const { return FPacketType; }
  std::int32_t Attempt() const { return FAttempt; }
  // The time of the last send; the clock's zero before the first.
  TQVRMQTTTimePoint LastAttempt() const { return FLastAttempt; }

  // Counts a send made at ANow. A PUBLISH carries DUP from then on; the first
  // send went out as encoded.
  void RegisterAttempt(TQVRMQTTTimePoint ANow);
  void RegisterAttempt() { RegisterAttempt(TQVRMQTTClock::Default()->Now()); }

private:
  TQVRMQTTBytes FPacket;
  TQVRMQTTQoS FQos;
  std::uint16_t FPacketId;
  std::int32_t FAttempt = 0;
  TQVRMQTTTimePoint FLastAttempt{};
  TQVRMQTTPacketType FPacketType;
};

// A framed packet as the reader received it: the fixed-header byte and the
// bytes after the remaining-length field. The reader may keep a PUBLISH's
// payload apart from its variable header (Buffer then holds only that
// header), so that the payload reaches the application without another copy.
class TQueuedInPacket : public TQVRObject
{
public:
  TQueuedInPacket(std::uint8_t AFirstByte, TQVRMQTTBytes ABuffer);
  TQueuedInPacket(std::uint8_t AFirstByte, TQVRMQTTBytes AVariableHeader, TQVRMQTTBytes APayload);

  std::uint8_t FirstByte() const { return FFirstByte; }
  const TQVRMQTTBytes& Buffer() const { return FBuffer; }
  void SetBuffer(TQVRMQTTBytes AValue) { FBuffer = std::move(AValue); }
  bool PayloadApart() const { return FPayloadApart; }
  // All bytes after the remaining-length field, in order, wherever they are kept.
  TQVRMQTTBytes RemainingBytes() const;
  // For the one who turns the entry into a packet: take it with std::move.
  TQVRMQTTBytes& Payload() { return FPayload; }

private:
  std::uint8_t FFirstByte;
  TQVRMQTTBytes FBuffer;
  bool FPayloadApart = false;
  TQVRMQTTBytes FPayload;
};

class TQVRMQTTPacketsOutThreadList;
class TQVRMQTTPacketsInThreadList;

class TQVRMQTTPacketsOutLockList : public TQVROwnedListView<TQueuedOutPacket>
{
private:
  friend class TQVRMQTTPacketsOutThreadList;
  using TQVROwnedListView::TQVROwnedListView;
};

class TQVRMQTTPacketsOutThreadList : public TQVRThreadList<std::unique_ptr<TQueuedOutPacket>>
{
public:
  TQVRMQTTPacketsOutLockList GetLock() { return TQVRMQTTPacketsOutLockList(FLock, FList); }
  void ReleaseLock(TQVRMQTTPacketsOutLockList& AView) { AView.ReleaseLock(); }
};

class TQVRMQTTPacketsInLockList : public TQVROwnedListView<TQueuedInPacket>
{
private:
  friend class TQVRMQTTPacketsInThreadList;
  using TQVROwnedListView::TQVROwnedListView;
};

class TQVRMQTTPacketsInThreadList : public TQVRThreadList<std::unique_ptr<TQueuedInPacket>>
{
public:
  TQVRMQTTPacketsInLockList GetLock() { return TQVRMQTTPacketsInLockList(FLock, FList); }
  void ReleaseLock(TQVRMQTTPacketsInLockList& AView) { AView.ReleaseLock(); }
};

// Threads (see each routine): the application thread queues, marks and
// drains; the reader adds incoming packets; the writer alone walks the
// in-flight list. The lock order is in-flight list before outgoing queue.
//
// Waking: QueueOutgoingPacket and MarkAsAcknowledged notify OutgoingSignal
// (the writer waits on it); a change of either connection flag notifies
// StateSignal (the keep-alive thread waits on it).
class TQVRMQTTQVRMQTTClientSession : public TQVRObject
{
public:
  TQVRMQTTQVRMQTTClientSession();
  ~TQVRMQTTQVRMQTTClientSession() override;
  TQVRMQTTQVRMQTTClientSession(const TQVRMQTTQVRMQTTClientSession&) = delete;
  TQVRMQTTQVRMQTTClientSession& operator=(const TQVRMQTTQVRMQTTClientSession&) = delete;

  // Whether the worker threads run their hand-overs themselves instead of
  // waiting for the application thread (the client's direct-event mode).
  bool DirectHandOver() const { return FDirectHandOver.load(std::memory_order_relaxed); }
  void SetDirectHandOver(bool AValue) { FDirectHandOver.store(AValue); }

  // Incoming queue.
  bool HasIncomingPackets();
  // The oldest incoming packet, now the caller's; null when there is none.
  std::unique_ptr<TQueuedInPacket> GetNextIncomingPacket();
  void AddIncomingPacket(std::uint8_t AFirstByte, TQVRMQTTBytes ABuffer);
  void AddIncomingPacket(std::uint8_t AFirstByte, TQVRMQTTBytes AVariableHeader, TQVRMQTTBytes APayload);

  // Outgoing queue and in-flight list.
  bool HasOutgoingPackets();
  // Acknowledgements and releases (PUBACK, PUBREC, PUBREL, PUBCOMP) go ahead
  // of everything queued but a CONNECT and earlier ones, in the order queued:
  // they end exchanges, so they must not wait behind new messages. A packet
  // of ours with an identifier holds that identifier until the writer drops
  // it (see GetNextPacketId).
  void QueueOutgoingPacket(std::unique_ptr<TQueuedOutPacket> APacket);
  // Bytes of the packets waiting in the outgoing queue.
  std::size_t OutgoingQueueBytes() const { return FOutgoingBytes.load(); }
  // Application thread: queues a CONNECT that the writer sends before
  // anything else, resends included, since a broker must see CONNECT first
  // on a new connection. A CONNECT still queued from an earlier attempt is
  // dropped. Queue it before unpausing the writer for the new connection.
  void QueueConnectPacket(std::unique_ptr<TQueuedOutPacket> APacket);
  // Writer, at the start of each pass.
  void StartOutgoingPacketsCycle();
  bool HasInflightPackets();
  // Writer: a CONNECT queued with QueueConnectPacket first, then the next
  // in-flight packet of this pass (each packet that was in
  // flight when the pass began is handed out once, oldest first), then a
  // queued acknowledgement or release, then the next outgoing packet while the
  // in-flight list plus AHeldForInFlight (packets the writer has taken and
  // will give back with WaitForAcknowledge) plus the queued PUBRELs is smaller
  // than InFlightWindow, else null. A QoS 2 exchange thus counts against the
  // window until its PUBCOMP, and a release never waits for room.
  std::unique_ptr<TQueuedOutPacket> GetNextInFlightPacket(int AHeldForInFlight = 0);
  std::unique_ptr<TQueuedOutPacket> GetNextOutGoingPacket();
  // Writer: the packet goes to the end of the in-flight list.
  void WaitForAcknowledge(std::unique_ptr<TQueuedOutPacket> APacket);
  // Writer: APacket leaves the session for good (acknowledged or given up);
  // its hold on its identifier ends.
  void ReleasePacketId(const TQueuedOutPacket& APacket);
  // Whether a packet of ours still holds AId.
  bool IsPacketIdHeld(std::uint16_t AId) const;

  // Acknowledgements. A waiting packet counts as acknowledged when its
  // identifier stands in the list chosen by its own type.
  bool IsAcknowlegded(std::uint16_t APacketID, TQVRMQTTPacketType APacketType, bool ARemoveIfExists);
  void MarkAsAcknowledged(std::uint16_t APacketID, TQVRMQTTPacketType APacketType);
  // Writer, at the start of a pass, when it holds no packet: drops every
  // filed identifier that no in-flight packet will be looked up with (the 0
  // of each CONNACK, PUBREC identifiers, acknowledgements of packets given up
  // or never sent, second copies), so that the lists stay bounded.
  void DiscardUnmatchedAcknowledgements();

  // Empties the outgoing queue, then the incoming queue; the in-flight list,
  // the identifier lists and everything else stay.
  void Clear();

  // Application thread only.
  // The next identifier after the last one handed out that no packet holds
  // and no subscription request waits on. Raises EQVRMQTTOutgoingLimit when
  // all 65,535 are in use.
  std::uint16_t GetNextPacketId();
  std::unique_ptr<TQVRMQTTRequestedSubscription> GetSubscriptionRequest(std::uint16_t APacketID);
  void AddSubscriptionRequest(std::unique_ptr<TQVRMQTTRequestedSubscription> ARequest);

  TQVRMQTTPacketsInThreadList& IncomingPackets() { return FPacketsInQueue; }
  TQVRMQTTPacketsOutThreadList& OutGoingPacketsQueue() { return FOutGoingPacketsQueue; }
  TQVRMQTTPacketsOutThreadList& InFlightPackets() { return FInFlightPacketsQueue; }
  TQVRMQTTWordThreadList& AcknowledgedPublishPackets() { return FAcknowledgedPublishPackets; }
  TQVRMQTTWordThreadList& AcknowledgedPubRecPackets() { return FAcknowledgedPubRecPackets; }
  TQVRMQTTWordThreadList& AcknowledgedPubRelPackets() { return FAcknowledgedPubRelPackets; }

  int InFlightWindow() const { return FInFlightWindow.load(); }
  void SetInFlightWindow(int AValue) { FInFlightWindow.store(AValue); }
  bool HasActiveNetworkConnection() const { return FHasActiveNetworkConnection.load(); }
  void SetHasActiveNetworkConnection(bool AValue);
  bool HasActiveMqttConnection() const { return FHasActiveMqttConnection.load(); }
  void SetHasActiveMqttConnection(bool AValue);
  // Stamp these with Clock()->Now(). The writer stamps the write time after
  // each write, the client when it handles the writer's report, the
  // keep-alive thread after each request. Moving it later needs no wake-up;
  // moving it earlier should be followed by StateSignal().Notify().
  TQVRMQTTTimePoint LastWriteCommunicationTime() const { return FLastWriteCommunitactionTime.load(); }
  void SetLastWriteCommunicationTime(TQVRMQTTTimePoint AValue) { FLastWriteCommunitactionTime.store(AValue); }
  TQVRMQTTTimePoint LastReadCommunicationTime() const { return FLastReadCommunitactionTime.load(); }
  void SetLastReadCommunicationTime(TQVRMQTTTimePoint AValue) { FLastReadCommunitactionTime.store(AValue); }
  TQVRMQTTSubscriptions& Subscriptions() { return FSubscriptions; }
  void SetSubscriptions(const TQVRMQTTSubscriptions& AValue) { FSubscriptions = AValue; }
  TQVRMQTTRequestedSubscriptions& RequestedSubscriptions() { return FRequestedSubscriptions; }

  // The clock of the session and of the threads that work on it. Set it
  // before any thread uses the session; it is not owned.
  TQVRMQTTClock* Clock() const { return FClock; }
  void SetClock(TQVRMQTTClock* AClock) { FClock = AClock ? AClock : TQVRMQTTClock::Default(); }

  TQVRMQTTSignal& OutgoingSignal() { return FOutgoingSignal; }
  TQVRMQTTSignal& StateSignal() { return FStateSignal; }

private:
  std::atomic<bool> FDirectHandOver{false};
  TQVRMQTTWordThreadList& GetAcknowledgeList(TQVRMQTTPacketType APacketType);
  void ClearOutgoingPackets();
  void ClearIncomingPackets();
  // Under the outgoing queue's lock: counts APacket in or out of the queue.
  void CountQueued(const TQueuedOutPacket& APacket, int ASign);
  void HoldPacketId(const TQueuedOutPacket& APacket);

  std::uint16_t FLastPacketId = 0;
  std::atomic<int> FInFlightWindow{10};
  TQVRMQTTPacketsOutThreadList FInFlightPacketsQueue;
  TQVRMQTTSubscriptions FSubscriptions;
  std::atomic<TQVRMQTTTimePoint> FLastWriteCommunitactionTime{TQVRMQTTTimePoint{}};
  std::atomic<TQVRMQTTTimePoint> FLastReadCommunitactionTime{TQVRMQTTTimePoint{}};
  std::atomic<bool> FHasActiveNetworkConnection{false};
  std::atomic<bool> FHasActiveMqttConnection{false};
  TQVRMQTTPacketsInThreadList FPacketsInQueue;
  TQVRMQTTPacketsOutThreadList FOutGoingPacketsQueue;
  TQVRMQTTWordThreadList FAcknowledgedPublishPackets;
  TQVRMQTTWordThreadList FAcknowledgedPubRecPackets;
  TQVRMQTTWordThreadList FAcknowledgedPubRelPackets;
  // Writer thread only.
  std::atomic<bool> FConnectQueued{false};
  std::uint16_t FCurrentCycleStart = 0;
  bool FCycleCounted = false;
  int FCycleRemaining = 0;
  TQVRMQTTRequestedSubscriptions FRequestedSubscriptions;
  // Outgoing queue: its bytes, and the PUBRELs in it (each counts against the
  // in-flight window).
  std::atomic<std::size_t> FOutgoingBytes{0};
  int FQueuedPubRels = 0;
  // Per identifier, the packets of ours that hold it.
  mutable std::mutex FPacketIdLock;
  std::vector<std::uint16_t> FPacketIdHolds;
  TQVRMQTTClock* FClock;
  TQVRMQTTSignal FOutgoingSignal;
  TQVRMQTTSignal FStateSignal;
};
