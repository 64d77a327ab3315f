// The client's three worker threads: the reader frames incoming packets, the
// writer sends and resends queued packets, the keep-alive thread asks for
// pings and reconnects. Internal to the client.
//
// Life: construct, assign the events, then Start(). Terminate() and WaitFor()
// before destruction (the destructor does both if needed). Every event is a
// synchronous hand-over: it runs on the application thread while the worker
// waits (TQVRSynchronizer), so a handler may call the client freely but must
// not destroy the thread that raised it.
//
// Waiting: a worker never sleeps a fixed tick. It waits for work (data, a
// queued packet, an acknowledgement, a change of state) or for its next
// deadline, and Wake() ends any wait at once. SetPaused and Terminate wake the
// thread themselves; the session wakes the writer when a packet is queued or
// an acknowledgement is filed, and the keep-alive thread when a connection
// flag changes. IdleWaitInterval bounds every wait as a safety net.
#pragma once

#include "QVR.MQTT.Client.Session.h"
#include "QVR.MQTT.Global.h"
#include "QVR.System.Threading.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

class TQVRMQTTLogger;
class TQVRMQTTNetworkConnection;

class TQVRMQTTWorkerThread : public TQVRThread
{
public:
  // The connection may be null (the keep-alive thread does not use it); the
  // session may not. Neither is owned; both must outlive the thread.
  TQVRMQTTWorkerThread(TQVRMQTTNetworkConnection* AConnection, TQVRMQTTQVRMQTTClientSession* ASession,
                       TQVRMQTTLogger* ALog);
  ~TQVRMQTTWorkerThread() override;

  bool Paused() const { return FPaused.load(); }
  // A step in progress finishes; the next one waits until unpaused.
  void SetPaused(bool AValue);
  TQVRMQTTLogger* Logger() const { return FLogger.load(); }
  // For later messages. Returns once no log call uses the old logger any
  // more, so that it may be freed; on the application thread it serves
  // hand-overs while it waits.
  void SetLogger(TQVRMQTTLogger* ALogger);
  // Whether the calling thread is a worker of some client.
  static bool OnWorkerThread();
  // Ends the thread's current wait, so that it looks for work at once. Call it
  // after a change the thread cannot see coming (the connection became ready
  // while the thread was not paused, a clock moved in a test).
  virtual void Wake();

  // The short pause (ms, 10): after a pass that ended on an error before the
  // next, and the most a due request may come late.
  int RunInterval() const { return FRunInterval; }
  // The longest a thread waits without being woken, in case a wake-up was
  // missed. Every change a thread waits for wakes it, so this only bounds the
  // damage of a fault; kept long so that an idle client stays asleep.
  // Default 30000 ms.
  std::chrono::milliseconds IdleWaitInterval() const { return std::chrono::milliseconds(FIdleWaitMs.load()); }
  void SetIdleWaitInterval(std::chrono::milliseconds AValue) { FIdleWaitMs.store(AValue.count()); }

protected:
  // Logs "Thread Started", runs a step per turn while not paused, waits
  // between turns, logs "Thread Stopped". An error that leaves a step is
  // logged at fatal level and ends the thread (see FatalException).
  void Execute() override;
  void TerminatedSet() override { Wake(); }
  virtual void ExecuteStep() = 0;
  // After a step: waits until woken since AMark, the thread's next deadline
  // or the idle wait. The base waits on the wake signal only.
  virtual void WaitForWork(std::uint64_t AMark);
  // Runs AMethod on the application thread while this thread waits, or here
  // and now when the session asks for direct hand-overs.
  void HandOver(const std::function<void()>& AMethod);
  // Waits on the wake signal at most until ADeadline on the session's clock.
  void WaitUntil(std::uint64_t AMark, std::optional<TQVRMQTTTimePoint> ADeadline);
  // Ends and joins the thread. Each concrete class's destructor calls it first,
  // so that no step runs on a half-destroyed object.
  void StopThread();
  TQVRMQTTClock* Clock() const { return FSession->Clock(); }
  // Whether a debug line would be written; spares building it otherwise.
  bool DebugEnabled() const;
  // Every message of the threads goes through these (TQVRMQTTLogHelper,
  // the thread as sender), each keeping the logger in use for its duration.
  void LogDebug(const std::string& AMessage) const;
  void LogDebug(const std::string& AMessage, std::uint8_t AByte) const;
  void LogDebug(const std::string& AMessage, const TQVRMQTTBytes& ABytes) const;
  void LogInfo(const std::string& AMessage) const;
  void LogWarning(const std::string& AMessage, const std::exception* AError) const;
  void LogError(const std::string& AMessage, const std::exception* AError) const;
  void LogFatal(const std::string& AMessage, const std::exception* AError) const;

  TQVRMQTTNetworkConnection* FConnection;
  std::atomic<TQVRMQTTLogger*> FLogger;
  TQVRMQTTQVRMQTTClientSession* FSession;
  int FRunInterval = 10;
  std::atomic<bool> FPaused{false};
  // The signal this thread waits on: its own, or one the session notifies.
  TQVRMQTTSignal* FWakeSignal;

private:
  template <typename TUse> void WithLogger(TUse&& AUse) const;

  // The logger the log calls use; no lock is held while it runs.
  TQVRSharedValue<TQVRMQTTLogger*> FLoggerUse;
  TQVRMQTTSignal FOwnSignal;
  std::atomic<std::int64_t> FIdleWaitMs{30000};
};

// Frames every complete packet already received, queues each in the session,
// then hands OnPacketReceived over once for the batch. Waits in the
// connection's WaitForData between batches.
class TQVRMQTTReaderThread final : public TQVRMQTTWorkerThread
{
public:
  using TQVRMQTTWorkerThread::TQVRMQTTWorkerThread;
  ~TQVRMQTTReaderThread() override;

  void Wake() override;

  // Raised on the application thread, the reader waiting, after each batch of
  // packets was queued (also for a batch of only skipped zero bytes). The
  // handler drains the session's incoming queue. Assign before Start.
  TQVRNotifyEvent OnPacketReceived;

  // Most packets framed before they are handed over.
  static constexpr int MaxPacketsPerHandOver = 256;

protected:
  void ExecuteStep() override;
  void WaitForWork(std::uint64_t AMark) override;

private:
  virtual void DoPacketReceived();
  // Reads one packet after its first byte. False when the connection stopped
  // being ready under a read (nothing was queued).
  bool ReadPacketBody(std::uint8_t AFirstByte);
  bool FMoreWaiting = false;
};

// Sends what the client queues, one pass per wake-up: each in-flight packet is
// visited once (dropped when acknowledged, resent when its last send is at
// least RetryInterval old, given up after SendLimit sends), then new packets
// are taken while the in-flight window has room. The bytes of one pass go out
// in as few writes as possible, in pass order. While the writer is idle the
// application thread may make that same pass itself (SendNow), which spares a
// wake-up of the writer and a hand-over back per message.
class TQVRMQTTWriterThread final : public TQVRMQTTWorkerThread
{
public:
  TQVRMQTTWriterThread(TQVRMQTTNetworkConnection* AConnection, TQVRMQTTQVRMQTTClientSession* ASession,
                       TQVRMQTTLogger* ALogger);
  ~TQVRMQTTWriterThread() override;

  // Raised on the application thread, the writer waiting, once per pass that
  // wrote packets. The handler takes the infos of the packets written so far
  // (SendNow's too), in order, with TakeSentPacketInfos and reports each;
  // infos up to this pass's that it does not take are dropped when it
  // returns. Assign before Start.
  TQVRNotifyEvent OnPacketSent;
  std::vector<TQVRMQTTPacketInfo> TakeSentPacketInfos();
  // The packets given up since the last call (sent SendLimit times and never
  // acknowledged), in order. A pass that gives one up hands over as one that
  // wrote does; the handler should take them.
  std::vector<TQVRMQTTPacketInfo> TakeFailedPacketInfos();
  // The packet the writer took last (sent or only visited).
  TQVRMQTTPacketInfo LastSentPacketInfo() const;

  // Application thread, while it holds the session's outgoing signal: makes
  // the writer's pass here and now if the writer is idle, writing only what
  // the socket takes without waiting. The infos of what it wrote wait for
  // TakeSentPacketInfos; the caller reports them. WriterNeeded when the
  // writer has to be woken: it was busy, paused or stopping, or the pass left
  // work behind (bytes the socket did not take, a cut, an error, a resend due
  // before the writer's planned wake-up).
  struct TSendNowResult
  {
    bool WriterNeeded = true;
    // Something to report: packets written or given up.
    bool Wrote = false;
  };
  TSendNowResult SendNow();
  // Before a write that bypasses the writer (the DISCONNECT): the rest of a
  // write SendNow began goes out first, whole, on the calling thread. Waits
  // for a pass in progress, on the application thread serving hand-overs
  // meanwhile. Returns whether it wrote packets (their infos wait as
  // SendNow's do).
  bool FinishWrite();
  // The DISCONNECT, which nothing may follow: pauses the writer, so that it
  // takes no more packets, waits up to ATimeout for a pass in progress (on
  // the application thread serving hand-overs meanwhile), writes the rest of
  // a write SendNow began and then ABytes, all under the pass lock. False,
  // with nothing of ABytes written, when the pass did not end in time (a
  // write stuck on a peer that takes no data): the caller closes the
  // connection, which ends that write. AFinishedWrite: packets of SendNow's
  // were written first (their infos wait as SendNow's do).
  bool WriteLast(const TQVRMQTTBytes& ABytes, std::chrono::milliseconds ATimeout, bool& AFinishedWrite);

  // Defaults 10 s and 10 sends.
  std::chrono::milliseconds RetryInterval() const { return std::chrono::milliseconds(FRetryIntervalMs.load()); }
  void SetRetryInterval(std::chrono::milliseconds AValue) { FRetryIntervalMs.store(AValue.count()); }
  int SendLimit() const { return FSendLimit.load(); }
  void SetSendLimit(int AValue) { FSendLimit.store(AValue); }

  // A pass ends and is written once this many bytes are gathered; the next
  // pass follows at once.
  static constexpr std::size_t WriteBatchSize = 64 * 1024;

protected:
  void ExecuteStep() override;
  void WaitForWork(std::uint64_t AMark) override;

private:
  struct TBatch;
  class TPassGuard;

  // Under FPassLock. AWithoutWaiting: SendNow's pass, which leaves a write
  // the socket did not take whole in FUnfinished.
  void RunPass(bool AWithoutWaiting);
  void SetLastSentPacketInfo(const TQueuedOutPacket& APacket);
  void HandleQos0Packet(std::unique_ptr<TQueuedOutPacket> APacket, TBatch& ABatch);
  void HandleQos1Packet(std::unique_ptr<TQueuedOutPacket> APacket, TBatch& ABatch);
  void HandleQos2Packet(std::unique_ptr<TQueuedOutPacket> APacket, TBatch& ABatch);
  void HandleAcknowledgedQosPacket(std::unique_ptr<TQueuedOutPacket> APacket, TBatch& ABatch, const char* AQosText,
                                   const char* AFailedText);
  // Writes the batch and settles its packets; false when the write failed or
  // (AWithoutWaiting) was not taken whole.
  bool Flush(TBatch& ABatch, bool AWithoutWaiting);
  void GiveBack(std::unique_ptr<TQueuedOutPacket> APacket);
  std::uint64_t InfosAdded() const;
  std::uint64_t FailuresAdded() const;
  virtual void DoPacketSent();

  mutable std::mutex FLock;
  TQVRMQTTPacketInfo FLastSentPacketInfo;
  std::vector<TQVRMQTTPacketInfo> FSentPacketInfos;
  // Infos ever added to FSentPacketInfos.
  std::uint64_t FInfosAdded = 0;
  std::vector<TQVRMQTTPacketInfo> FFailedPacketInfos;
  std::uint64_t FFailuresAdded = 0;
  std::atomic<std::int64_t> FRetryIntervalMs{10000};
  std::atomic<int> FSendLimit{10};

  // Held for a pass, by the writer or SendNow; guards the members below it.
  std::mutex FPassLock;
  std::atomic<std::thread::id> FPassOwner;
  // The earliest resend or give-up among the packets in flight after the last
  // pass, whether that pass ended on an error, and whether it ended with
  // packets still to take.
  std::optional<TQVRMQTTTimePoint> FNextResend;
  bool FPassCutShort = false;
  bool FMoreWaiting = false;
  // A write of SendNow's that the socket did not take whole; the writer
  // finishes it before anything else.
  std::unique_ptr<TBatch> FUnfinished;
  // Until when the writer sleeps, unless woken; none: the idle wait.
  std::optional<TQVRMQTTTimePoint> FPlannedWake;
};

// Asks the client for a ping after KeepAliveInterval + 1 s without outgoing
// traffic while the network connection is up, and for a reconnect every
// ReconnectInterval while it is down. Sends and opens nothing itself.
class TQVRMQTTKeepAliveThread final : public TQVRMQTTWorkerThread
{
public:
  TQVRMQTTKeepAliveThread(TQVRMQTTNetworkConnection* AConnection, TQVRMQTTQVRMQTTClientSession* ASession,
                          TQVRMQTTLogger* Alogger);
  ~TQVRMQTTKeepAliveThread() override;

  // Raised on the application thread, the keep-alive thread waiting. Assign
  // before Start.
  TQVRNotifyEvent OnRequestPing;
  TQVRNotifyEvent OnRequestReconnect;
  // The CONNACK deadline set with SetConnAckDeadline has passed; raised once
  // per deadline.
  TQVRNotifyEvent OnConnAckOverdue;

  // Each setter wakes the thread, so a change counts at once.
  bool ShouldTryReconnect() const { return FShouldTryReconnect.load(); }
  void SetShouldTryReconnect(bool AValue);
  int ReconnectInterval() const { return FReconnectInterval.load(); }
  void SetReconnectInterval(int AValue);
  bool ShouldKeepConnectionAlive() const { return FShouldKeepConnectionAlive.load(); }
  void SetShouldKeepConnectionAlive(bool AValue);
  int KeepAliveInterval() const { return FKeepAliveInterval.load(); }
  void SetKeepAliveInterval(int AValue);
  // When the broker's answer to the CONNECT is due (session clock); none
  // while no CONNECT waits.
  void SetConnAckDeadline(std::optional<TQVRMQTTTimePoint> AValue);

  // Outgoing silence after which a ping is due: the interval plus one second.
  static std::chrono::milliseconds PingSilence(int AKeepAliveInterval);
  // When the next ping or reconnect falls due, from the current settings and
  // session state; none when neither can.
  std::optional<TQVRMQTTTimePoint> NextDueTime() const;

protected:
  void ExecuteStep() override;
  void WaitForWork(std::uint64_t AMark) override;

private:
  virtual void DoRequestPing();
  virtual void DoRequestReconnect();
  virtual void DoConnAckOverdue();
  std::optional<TQVRMQTTTimePoint> ConnAckDeadline() const;
  // Hands ARequest over; an error it raises is logged under AFailedText.
  void Request(void (TQVRMQTTKeepAliveThread::*ARequest)(), const char* AFailedText);

  std::atomic<bool> FShouldTryReconnect{false};
  std::atomic<int> FReconnectInterval{30};
  std::atomic<bool> FShouldKeepConnectionAlive{false};
  std::atomic<int> FKeepAliveInterval{120};
  mutable std::mutex FDeadlineLock;
  std::optional<TQVRMQTTTimePoint> FConnAckDeadline;
};
