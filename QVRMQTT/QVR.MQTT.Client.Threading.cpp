#include "QVR.MQTT.Client.Threading.h"

#include "QVR.MQTT.Connection.h"
#include "QVR.MQTT.Framing.h"
#include "QVR.MQTT.Logging.h"
#include "QVR.MQTT.Packets.PUBLISH.h"
#include "QVR.MQTT.Utils.h"

#include <algorithm>
#include <string>
#include <thread>
#include <utility>

namespace
{
// A body is allocated at most this much ahead of its bytes, so a length
// announced by the peer is never allocated at once; beyond it, room doubles
// as the bytes arrive.
constexpr std::size_t BodyStepSize = 1024 * 1024;

// Appends exactly ACount bytes from AConnection to ATarget; false when the
// connection stopped being ready (ATarget then holds some of them).
bool ReadAppending(TQVRMQTTNetworkConnection& AConnection, TQVRMQTTBytes& ATarget, std::size_t ACount)
{
  while (ACount > 0)
  {
    const std::size_t Had = ATarget.size();
    const std::size_t Step = std::min(ACount, std::max(BodyStepSize, Had));
    ATarget.resize(Had + Step);
    if (!AConnection.ReadExactly(ATarget.data() + Had, Step))
      return false;
    ACount -= Step;
  }
  return true;
}

// Takes ALock. Its holder may be waiting for a hand-over (a logger that shows
// its lines in a window), so the application thread serves them meanwhile.
template <typename TLock> void LockServingHandOvers(TLock& ALock)
{
  while (!ALock.try_lock())
  {
    if (TQVRSynchronizer::IsMainThread())
      TQVRSynchronizer::CheckSynchronize(1);
    else
      std::this_thread::yield();
  }
}

// The same, giving up at ADeadline; whether it took the lock.
template <typename TLock> bool LockServingHandOvers(TLock& ALock, std::chrono::steady_clock::time_point ADeadline)
{
  while (!ALock.try_lock())
  {
    if (std::chrono::steady_clock::now() >= ADeadline)
      return false;
    if (TQVRSynchronizer::IsMainThread())
      TQVRSynchronizer::CheckSynchronize(1);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}
} // namespace

// ---------------------------------------------------------------------------
// TQVRMQTTWorkerThread

TQVRMQTTWorkerThread::TQVRMQTTWorkerThread(TQVRMQTTNetworkConnection* AConnection,
                                           TQVRMQTTQVRMQTTClientSession* ASession, TQVRMQTTLogger* ALog)
    : FConnection(AConnection), FLogger(ALog), FSession(ASession), FWakeSignal(&FOwnSignal), FLoggerUse(ALog)
{
  QVRAssert(ASession != nullptr, "A worker thread needs a session", "QVR.MQTT.Client.Threading");
}

TQVRMQTTWorkerThread::~TQVRMQTTWorkerThread()
{
  StopThread();
}

void TQVRMQTTWorkerThread::SetPaused(bool AValue)
{
  FPaused.store(AValue);
  Wake();
}

void TQVRMQTTWorkerThread::Wake()
{
  FWakeSignal->Notify();
}

void TQVRMQTTWorkerThread::StopThread()
{
  Terminate();
  WaitFor();
}

void TQVRMQTTWorkerThread::SetLogger(TQVRMQTTLogger* ALogger)
{
  // Once this returns the old logger may be freed: wait for the log calls
  // that still use it.
  FLogger.store(ALogger);
  FLoggerUse.Set(ALogger);
}

template <typename TUse> void TQVRMQTTWorkerThread::WithLogger(TUse&& AUse) const
{
  if (!FLogger.load())
    return;
  FLoggerUse.Use(
      [&](TQVRMQTTLogger* ALog)
      {
        if (ALog)
          AUse(ALog);
      });
}

bool TQVRMQTTWorkerThread::DebugEnabled() const
{
  bool Result = false;
  WithLogger([&](TQVRMQTTLogger* ALog) { Result = ALog->Passes(vDEBUG); });
  return Result;
}

void TQVRMQTTWorkerThread::LogDebug(const std::string& AMessage) const
{
  WithLogger([&](TQVRMQTTLogger* ALog) { TQVRMQTTLogHelper::Debug(ALog, this, AMessage); });
}

void TQVRMQTTWorkerThread::LogDebug(const std::string& AMessage, std::uint8_t AByte) const
{
  WithLogger([&](TQVRMQTTLogger* ALog) { TQVRMQTTLogHelper::Debug(ALog, this, AMessage, AByte); });
}

void TQVRMQTTWorkerThread::LogDebug(const std::string& AMessage, const TQVRMQTTBytes& ABytes) const
{
  WithLogger([&](TQVRMQTTLogger* ALog) { TQVRMQTTLogHelper::Debug(ALog, this, AMessage, ABytes); });
}

void TQVRMQTTWorkerThread::LogInfo(const std::string& AMessage) const
{
  WithLogger([&](TQVRMQTTLogger* ALog) { TQVRMQTTLogHelper::Info(ALog, this, AMessage); });
}

void TQVRMQTTWorkerThread::LogWarning(const std::string& AMessage, const std::exception* AError) const
{
  WithLogger([&](TQVRMQTTLogger* ALog) { TQVRMQTTLogHelper::Warning(ALog, this, AMessage, AError); });
}

void TQVRMQTTWorkerThread::LogError(const std::string& AMessage, const std::exception* AError) const
{
  WithLogger([&](TQVRMQTTLogger* ALog) { TQVRMQTTLogHelper::Error(ALog, this, AMessage, AError); });
}

void TQVRMQTTWorkerThread::LogFatal(const std::string& AMessage, const std::exception* AError) const
{
  WithLogger([&](TQVRMQTTLogger* ALog) { TQVRMQTTLogHelper::Fatal(ALog, this, AMessage, AError); });
}

namespace
{
thread_local bool GOnWorkerThread = false;
}

bool TQVRMQTTWorkerThread::OnWorkerThread()
{
  return GOnWorkerThread;
}

void TQVRMQTTWorkerThread::Execute()
{
  GOnWorkerThread = true;
  LogInfo("Thread Started");
  try
  {
    for (;;)
    {
      // Taken before anything is looked at, the terminated flag included, so
      // that a wake-up during the step ends the wait that follows it (a
      // Terminate between the check and the mark would otherwise leave a
      // paused thread asleep for its whole idle wait).
      const std::uint64_t Mark = FWakeSignal->Mark();
      if (Terminated())
        break;
      if (Paused())
      {
        WaitUntil(Mark, std::nullopt);
        continue;
      }
      ExecuteStep();
      if (!Terminated())
        WaitForWork(Mark);
    }
  }
  catch (const std::exception& E)
  {
    LogFatal("Thread terminated by an unhandled error", &E);
    throw;
  }
  catch (...)
  {
    LogFatal("Thread terminated by an unhandled error", nullptr);
    throw;
  }
  LogInfo("Thread Stopped");
}

void TQVRMQTTWorkerThread::WaitForWork(std::uint64_t AMark)
{
  WaitUntil(AMark, std::nullopt);
}

void TQVRMQTTWorkerThread::HandOver(const std::function<void()>& AMethod)
{
  if (FSession->DirectHandOver())
    AMethod();
  else
    Synchronize(AMethod);
}

void TQVRMQTTWorkerThread::WaitUntil(std::uint64_t AMark, std::optional<TQVRMQTTTimePoint> ADeadline)
{
  std::chrono::nanoseconds Timeout = IdleWaitInterval();
  if (ADeadline)
    Timeout = std::min(Timeout, std::chrono::nanoseconds(*ADeadline - Clock()->Now()));
  FWakeSignal->WaitFor(AMark, Timeout);
}

// ---------------------------------------------------------------------------
// TQVRMQTTReaderThread

TQVRMQTTReaderThread::~TQVRMQTTReaderThread()
{
  StopThread();
}

void TQVRMQTTReaderThread::Wake()
{
  TQVRMQTTWorkerThread::Wake();
  if (FConnection)
    FConnection->WakeUp();
}

void TQVRMQTTReaderThread::ExecuteStep()
{
  FMoreWaiting = false;
  if (!FConnection)
  {
    LogWarning("IN - Disconnected", nullptr);
    return;
  }

  // One hand-over for everything framed here; the client drains the queue.
  bool FirstByteRead = false;
  int Framed = 0;
  try
  {
    while (Framed == 0 ? FConnection->HasData() : FConnection->HasMoreData())
    {
      if (Framed == MaxPacketsPerHandOver)
      {
        FMoreWaiting = true;
        break;
      }
      if (DebugEnabled())
        LogDebug("IN - Incoming data detected -- Getting First Byte");
      std::uint8_t FirstByte = 0;
      FConnection->Read(FirstByte);
      if (!FConnection->IsReady())
      {
        // The read did nothing: the connection went down under it.
        LogError("IN - Read exception", nullptr);
        break;
      }
      if (DebugEnabled())
        LogDebug("IN - First Byte", FirstByte);
      FirstByteRead = true;
      ++Framed;
      // A zero byte is skipped; the next byte starts a packet again.
      if (FirstByte != 0 && !ReadPacketBody(FirstByte))
        break;
    }
  }
  catch (const std::exception& E)
  {
    // Only between packets (the data check or the first byte): nothing is
    // half read, so the stream is still in step.
    LogError("IN - Read exception", &E);
  }

  if (!FirstByteRead)
    return;
  try
  {
    HandOver([this] { DoPacketReceived(); });
  }
  catch (const std::exception& E)
  {
    LogError("IN - Read exception", &E);
  }
}

bool TQVRMQTTReaderThread::ReadPacketBody(std::uint8_t AFirstByte)
{
  // Past the first byte a failed read leaves the stream out of step: what
  // follows cannot be told apart from a packet start, so the connection is
  // closed rather than read on. It is left alone when the client has already
  // taken it over (paused us) or it is down, since it may have been reopened.
  const auto Abandon =
      [this](const std::string& AMessage, const std::exception* AError, const std::string& AReason = {})
  {
    LogError(AMessage, AError);
    try
    {
      if (!Paused() && FConnection->IsReady())
      {
        // What the client tells as the reason of the loss.
        if (!AReason.empty() || AError)
          FConnection->NoteLossError(AReason.empty() ? AError->what() : AReason);
        FConnection->Close();
      }
    }
    catch (const std::exception& E)
    {
      LogError("IN - Read exception", &E);
    }
    return false;
  };

  try
  {
    const bool Debugging = DebugEnabled();
    TQVRMQTTFramer Framer;
    std::size_t Used = 0;
    TQVRMQTTFramer::TResult Outcome = Framer.Feed(&AFirstByte, 1, Used);
    if (Debugging)
      LogDebug("IN - Reading Remaining length");
    TQVRMQTTBytes Run;
    while (Outcome == TQVRMQTTFramer::frNeedMore && Framer.Stage() == TQVRMQTTFramer::fsLength)
    {
      Run.clear();
      FConnection->Read(Run, 1, false);
      if (Run.size() != 1)
        return Abandon("IN - Read exception", nullptr);
      if (Debugging)
        LogDebug("IN - RL byte", Run.back());
      Outcome = Framer.Feed(Run, Used);
      if (Debugging && (Outcome == TQVRMQTTFramer::frPacket || Framer.Stage() == TQVRMQTTFramer::fsBody))
      {
        LogDebug("IN - Got Remaining length --> " + std::to_string(Framer.RemainingLength()));
        if (Framer.RemainingLength() > 0)
          LogDebug("IN - Start reading " + std::to_string(Framer.RemainingLength()) + " bytes");
      }
    }
    if (Outcome == TQVRMQTTFramer::frMalformed)
      return Abandon("IN - Malformed packet: " + Framer.ErrorText() + ". Closing the connection", nullptr,
                     "malformed packet from the broker: " + Framer.ErrorText());

    // The body is read here rather than fed through the framer: its bytes go
    // from the connection straight to where the packet keeps them.
    const auto Length = static_cast<std::size_t>(Framer.RemainingLength());
    TQVRMQTTBytes Body;
    TQVRMQTTBytes Payload;
    bool PayloadApart = false;
    if (Length > 2 && TQVRMQTTFixedHeader(AFirstByte).PacketType() == mtPUBLISH)
    {
      // A PUBLISH's payload gets a buffer of its own, which the packet and the
      // application's event then use as it is.
      if (!ReadAppending(*FConnection, Body, 2))
        return Abandon("IN - Read exception", nullptr);
      const auto TopicLength = static_cast<std::uint16_t>(Body[0] << 8 | Body[1]);
      const std::size_t HeaderSize = TQVRMQTTPublishPacket::VariableHeaderSize(AFirstByte, Length, TopicLength);
      PayloadApart = HeaderSize > 0;
      if (PayloadApart && (!ReadAppending(*FConnection, Body, HeaderSize - 2) ||
                           !ReadAppending(*FConnection, Payload, Length - HeaderSize)))
        return Abandon("IN - Read exception", nullptr);
    }
    if (!PayloadApart && !ReadAppending(*FConnection, Body, Length - Body.size()))
      return Abandon("IN - Read exception", nullptr);

    if (Debugging && Length > 0)
      LogDebug("IN - End reading bytes. Resulting length: " + std::to_string(Body.size() + Payload.size()));
    if (PayloadApart)
      FSession->AddIncomingPacket(AFirstByte, std::move(Body), std::move(Payload));
    else
      FSession->AddIncomingPacket(AFirstByte, std::move(Body));
    if (Debugging)
      LogDebug("IN - Bytes added to incoming messages queue");
    return true;
  }
  catch (const std::exception& E)
  {
    return Abandon("IN - Read exception", &E);
  }
}

void TQVRMQTTReaderThread::WaitForWork(std::uint64_t AMark)
{
  if (FMoreWaiting)
    return;
  if (!FConnection || !FConnection->IsReady())
  {
    // Nothing to wait on in the connection; the client wakes us (SetPaused)
    // once it is open again.
    WaitUntil(AMark, std::nullopt);
    return;
  }
  FConnection->WaitForData(static_cast<int>(IdleWaitInterval().count()));
}

void TQVRMQTTReaderThread::DoPacketReceived()
{
  if (OnPacketReceived)
    OnPacketReceived(this);
}

// ---------------------------------------------------------------------------
// TQVRMQTTWriterThread

// The packets of a pass in visit order: those to be written, whose bytes are
// written from where they lie, one piece each (a PUBLISH goes out with the
// DUP flag of this attempt: each is counted by RegisterAttempt, which sets
// it, only once written), and those only visited, which return to the
// in-flight list in their turn. Holding the visited ones here keeps the list
// in visit order without a write per visit.
struct TQVRMQTTWriterThread::TBatch
{
  struct TItem
  {
    std::unique_ptr<TQueuedOutPacket> Packet;
    TQVRMQTTPacketInfo Info;
    bool Send = true;
  };

  // The bytes of the packets to be written: they stay in their packets,
  // which the batch owns until the write is done.
  std::vector<TQVRMQTTByteSpan> Pieces;
  std::size_t Size = 0;
  // Bytes already written (a write the socket did not take whole), and the
  // link they went to.
  std::size_t Written = 0;
  std::uint64_t Link = 0;
  std::vector<TItem> Items;
  // QoS 1 and 2 packets in Items: they return to the in-flight list and so
  // count against the window.
  int HeldForInFlight = 0;

  void Add(std::unique_ptr<TQueuedOutPacket> APacket)
  {
    Pieces.emplace_back(APacket->Packet());
    Size += APacket->Packet().size();
    if (APacket->Qos() != qosAtMostOnce)
      ++HeldForInFlight;
    TQVRMQTTPacketInfo Info;
    Info.PacketId = APacket->PacketId();
    Info.PacketType = APacket->PacketType();
    Info.PacketQos = APacket->Qos();
    Info.IsDuplicate = APacket->Attempt() > 0;
    Items.push_back({std::move(APacket), Info, true});
  }
  void Keep(std::unique_ptr<TQueuedOutPacket> APacket)
  {
    ++HeldForInFlight;
    Items.push_back({std::move(APacket), {}, false});
  }
  void Reset()
  {
    Pieces.clear();
    Size = 0;
    Written = 0;
    Link = 0;
    Items.clear();
    HeldForInFlight = 0;
  }
};

// Owns the pass for its lifetime: passes of the writer and of SendNow never
// overlap, and the owner is known so that SendNow cannot re-enter one.
class TQVRMQTTWriterThread::TPassGuard
{
public:
  TPassGuard(TQVRMQTTWriterThread& AWriter, std::unique_lock<std::mutex> ALock)
      : FWriter(AWriter), FLock(std::move(ALock))
  {
    if (FLock.owns_lock())
      FWriter.FPassOwner.store(std::this_thread::get_id());
  }
  ~TPassGuard()
  {
    if (FLock.owns_lock())
      FWriter.FPassOwner.store(std::thread::id());
  }
  TPassGuard(const TPassGuard&) = delete;
  TPassGuard& operator=(const TPassGuard&) = delete;
  bool Owned() const { return FLock.owns_lock(); }

private:
  TQVRMQTTWriterThread& FWriter;
  std::unique_lock<std::mutex> FLock;
};

TQVRMQTTWriterThread::TQVRMQTTWriterThread(TQVRMQTTNetworkConnection* AConnection,
                                           TQVRMQTTQVRMQTTClientSession* ASession, TQVRMQTTLogger* ALogger)
    : TQVRMQTTWorkerThread(AConnection, ASession, ALogger)
{
  FWakeSignal = &FSession->OutgoingSignal();
}

TQVRMQTTWriterThread::~TQVRMQTTWriterThread()
{
  StopThread();
}

std::vector<TQVRMQTTPacketInfo> TQVRMQTTWriterThread::TakeSentPacketInfos()
{
  std::lock_guard<std::mutex> Guard(FLock);
  return std::exchange(FSentPacketInfos, {});
}

std::vector<TQVRMQTTPacketInfo> TQVRMQTTWriterThread::TakeFailedPacketInfos()
{
  std::lock_guard<std::mutex> Guard(FLock);
  return std::exchange(FFailedPacketInfos, {});
}

TQVRMQTTPacketInfo TQVRMQTTWriterThread::LastSentPacketInfo() const
{
  std::lock_guard<std::mutex> Guard(FLock);
  return FLastSentPacketInfo;
}

void TQVRMQTTWriterThread::SetLastSentPacketInfo(const TQueuedOutPacket& APacket)
{
  TQVRMQTTPacketInfo Info;
  Info.PacketId = APacket.PacketId();
  Info.PacketType = APacket.PacketType();
  Info.PacketQos = APacket.Qos();
  Info.IsDuplicate = APacket.Attempt() > 0;
  Info.IsRetained = false;
  std::lock_guard<std::mutex> Guard(FLock);
  FLastSentPacketInfo = Info;
}

void TQVRMQTTWriterThread::ExecuteStep()
{
  std::uint64_t AddedBefore = 0;
  std::uint64_t AddedAfter = 0;
  bool GaveUp = false;
  {
    TPassGuard Pass(*this, std::unique_lock<std::mutex>(FPassLock));
    // Paused while waiting for the lock (a DISCONNECT went out meanwhile):
    // nothing may follow it.
    if (Paused())
      return;
    AddedBefore = InfosAdded();
    if (FUnfinished)
    {
      // Written at once, before anything else may go out: the rest of a
      // write that SendNow began.
      std::unique_ptr<TBatch> Batch = std::move(FUnfinished);
      Flush(*Batch, false);
    }
    const std::uint64_t FailuresBefore = FailuresAdded();
    RunPass(false);
    AddedAfter = InfosAdded();
    GaveUp = FailuresAdded() != FailuresBefore;
  }
  if (AddedAfter == AddedBefore && !GaveUp)
    return;
  try
  {
    HandOver([this] { DoPacketSent(); });
  }
  catch (const std::exception& E)
  {
    LogError("OUT - Sent notification exception", &E);
  }
  // Infos up to this pass's that the handler left are dropped; those of a
  // later SendNow stay for their own report.
  std::lock_guard<std::mutex> Guard(FLock);
  const std::uint64_t Dropped = FInfosAdded - FSentPacketInfos.size();
  if (AddedAfter > Dropped)
    FSentPacketInfos.erase(FSentPacketInfos.begin(),
                           FSentPacketInfos.begin() + static_cast<std::ptrdiff_t>(AddedAfter - Dropped));
}

std::uint64_t TQVRMQTTWriterThread::InfosAdded() const
{
  std::lock_guard<std::mutex> Guard(FLock);
  return FInfosAdded;
}

std::uint64_t TQVRMQTTWriterThread::FailuresAdded() const
{
  std::lock_guard<std::mutex> Guard(FLock);
  return FFailuresAdded;
}

TQVRMQTTWriterThread::TSendNowResult TQVRMQTTWriterThread::SendNow()
{
  TSendNowResult Result;
  if (Paused() || Terminated() || FPassOwner.load() == std::this_thread::get_id())
    return Result;
  TPassGuard Pass(*this, std::unique_lock<std::mutex>(FPassLock, std::try_to_lock));
  if (!Pass.Owned() || FUnfinished)
    return Result;
  const std::uint64_t AddedBefore = InfosAdded();
  const std::uint64_t FailuresBefore = FailuresAdded();
  RunPass(true);
  Result.Wrote = InfosAdded() != AddedBefore || FailuresAdded() != FailuresBefore;
  if (FMoreWaiting || FUnfinished)
    return Result;
  const std::optional<TQVRMQTTTimePoint> Due =
      FPassCutShort ? std::optional<TQVRMQTTTimePoint>(Clock()->Now() + std::chrono::milliseconds(FRunInterval))
                    : FNextResend;
  // The writer sleeps until its planned wake-up: it must hear of anything
  // falling due before that.
  Result.WriterNeeded = Due && !(FPlannedWake && *FPlannedWake <= *Due);
  return Result;
}

bool TQVRMQTTWriterThread::FinishWrite()
{
  if (FPassOwner.load() == std::this_thread::get_id())
    return false;
  std::unique_lock<std::mutex> Lock(FPassLock, std::defer_lock);
  LockServingHandOvers(Lock);
  TPassGuard Pass(*this, std::move(Lock));
  if (!FUnfinished)
    return false;
  const std::uint64_t AddedBefore = InfosAdded();
  const std::unique_ptr<TBatch> Batch = std::move(FUnfinished);
  Flush(*Batch, false);
  return InfosAdded() != AddedBefore;
}

bool TQVRMQTTWriterThread::WriteLast(const TQVRMQTTBytes& ABytes, std::chrono::milliseconds ATimeout,
                                     bool& AFinishedWrite)
{
  AFinishedWrite = false;
  SetPaused(true);
  if (FPassOwner.load() == std::this_thread::get_id())
    return false;
  std::unique_lock<std::mutex> Lock(FPassLock, std::defer_lock);
  if (!LockServingHandOvers(Lock, std::chrono::steady_clock::now() + ATimeout))
    return false;
  TPassGuard Pass(*this, std::move(Lock));
  if (FUnfinished)
  {
    const std::uint64_t AddedBefore = InfosAdded();
    const std::unique_ptr<TBatch> Batch = std::move(FUnfinished);
    // Cut short by a failed write, the DISCONNECT would follow half a packet.
    if (!Flush(*Batch, false))
      return false;
    AFinishedWrite = InfosAdded() != AddedBefore;
  }
  FConnection->Write(ABytes);
  return true;
}

void TQVRMQTTWriterThread::RunPass(bool AWithoutWaiting)
{
  FPassCutShort = false;
  FMoreWaiting = false;
  FNextResend.reset();
  if (!FConnection || !FConnection->IsReady())
    return;

  FSession->StartOutgoingPacketsCycle();
  FSession->DiscardUnmatchedAcknowledgements();
  TBatch Batch;
  while (!FPassCutShort)
  {
    std::unique_ptr<TQueuedOutPacket> Packet = FSession->GetNextInFlightPacket(Batch.HeldForInFlight);
    if (!Packet)
      break;
    SetLastSentPacketInfo(*Packet);
    switch (Packet->Qos())
    {
    case qosAtMostOnce:
      HandleQos0Packet(std::move(Packet), Batch);
      break;
    case qosAtLeastOnce:
      HandleQos1Packet(std::move(Packet), Batch);
      break;
    case qosExactlyOnce:
      HandleQos2Packet(std::move(Packet), Batch);
      break;
    default:
    {
      const EQVRError Error("Invalid Qos Level");
      LogError("OUT - Packet: " + std::to_string(Packet->PacketId()) + " - DROPPED", &Error);
      FPassCutShort = true;
      break;
    }
    }
    if (Batch.Size >= WriteBatchSize)
    {
      // A long pass is cut into several, each with its hand-over, so that
      // the infos in hand stay bounded and the sends are reported promptly.
      FMoreWaiting = true;
      break;
    }
  }
  if (!Flush(Batch, AWithoutWaiting))
  {
    FMoreWaiting = false;
    if (Batch.Written < Batch.Size && !Batch.Items.empty())
      FUnfinished = std::make_unique<TBatch>(std::move(Batch));
  }
}

void TQVRMQTTWriterThread::HandleQos0Packet(std::unique_ptr<TQueuedOutPacket> APacket, TBatch& ABatch)
{
  if (DebugEnabled())
  {
    // A CONNECT carries the user name and password: never dump it.
    if (APacket->PacketType() == mtCONNECT)
      LogDebug("OUT - Packet Qos:0 - SENDING");
    else
      LogDebug("OUT - Packet Qos:0 - SENDING", APacket->Packet());
  }
  ABatch.Add(std::move(APacket));
}

void TQVRMQTTWriterThread::HandleQos1Packet(std::unique_ptr<TQueuedOutPacket> APacket, TBatch& ABatch)
{
  HandleAcknowledgedQosPacket(std::move(APacket), ABatch, " Qos:1 - ", " Qos:1 - PACKET FAILED TO SEND ------------- ");
}

void TQVRMQTTWriterThread::HandleQos2Packet(std::unique_ptr<TQueuedOutPacket> APacket, TBatch& ABatch)
{
  HandleAcknowledgedQosPacket(std::move(APacket), ABatch, " Qos:2 - ",
                              " Qos:2 - PACKET FAILED TO SEND: TODO EVENT ------------- ");
}

void TQVRMQTTWriterThread::HandleAcknowledgedQosPacket(std::unique_ptr<TQueuedOutPacket> APacket, TBatch& ABatch,
                                                       const char* AQosText, const char* AFailedText)
{
  const std::string Id = std::to_string(APacket->PacketId());
  if (FSession->IsAcknowlegded(APacket->PacketId(), APacket->PacketType(), true))
  {
    if (DebugEnabled())
      LogDebug("OUT - Packet: " + Id + AQosText + "ACKNOWLEDGED");
    FSession->ReleasePacketId(*APacket);
    return;
  }
  const TQVRMQTTTimePoint Now = Clock()->Now();
  const auto SinceLast = Now - APacket->LastAttempt();
  if (APacket->Attempt() > 0 && (SinceLast < RetryInterval() && -SinceLast < RetryInterval()))
  {
    ABatch.Keep(std::move(APacket));
    return;
  }
  if (APacket->Attempt() >= SendLimit())
  {
    LogError("OUT - Packet: " + Id + AFailedText, nullptr);
    FSession->ReleasePacketId(*APacket);
    TQVRMQTTPacketInfo Info;
    Info.PacketId = APacket->PacketId();
    Info.PacketType = APacket->PacketType();
    Info.PacketQos = APacket->Qos();
    Info.IsDuplicate = true;
    std::lock_guard<std::mutex> Guard(FLock);
    FFailedPacketInfos.push_back(Info);
    ++FFailuresAdded;
    return;
  }
  if (DebugEnabled())
    LogDebug("OUT - Packet: " + Id + AQosText + "SENDING - attempt: " + std::to_string(APacket->Attempt()),
             APacket->Packet());
  ABatch.Add(std::move(APacket));
}

bool TQVRMQTTWriterThread::Flush(TBatch& ABatch, bool AWithoutWaiting)
{
  if (ABatch.Written < ABatch.Size)
  {
    // Stamped before the write as well as by the client's handler: a reply
    // can be handled before the send is reported, and must find its time.
    FSession->SetLastWriteCommunicationTime(Clock()->Now());
    try
    {
      if (ABatch.Link != 0 && ABatch.Link != FConnection->LinkNumber())
        throw EQVRError("The connection was replaced before the write was finished");
      if (AWithoutWaiting)
      {
        ABatch.Link = FConnection->LinkNumber();
        ABatch.Written += FConnection->TryWrite(ABatch.Pieces, ABatch.Written);
        if (ABatch.Written < ABatch.Size)
          return false;
      }
      else
      {
        FConnection->Write(ABatch.Pieces, ABatch.Written);
        ABatch.Written = ABatch.Size;
      }
    }
    catch (const std::exception& E)
    {
      // Nothing of the batch counts as sent: QoS 0 packets are dropped, the
      // others wait in flight as they were and go out again in a later pass.
      LogError("OUT - Write exception", &E);
      for (TBatch::TItem& Item : ABatch.Items)
        if (Item.Packet->Qos() != qosAtMostOnce)
          GiveBack(std::move(Item.Packet));
      ABatch.Reset();
      FPassCutShort = true;
      return false;
    }
  }
  const TQVRMQTTTimePoint Now = Clock()->Now();
  {
    std::lock_guard<std::mutex> Guard(FLock);
    for (const TBatch::TItem& Item : ABatch.Items)
      if (Item.Send)
      {
        FSentPacketInfos.push_back(Item.Info);
        ++FInfosAdded;
      }
  }
  for (TBatch::TItem& Item : ABatch.Items)
  {
    if (Item.Packet->Qos() == qosAtMostOnce)
      continue;
    if (Item.Send)
      Item.Packet->RegisterAttempt(Now);
    GiveBack(std::move(Item.Packet));
  }
  ABatch.Reset();
  return true;
}

void TQVRMQTTWriterThread::GiveBack(std::unique_ptr<TQueuedOutPacket> APacket)
{
  // Never written yet (a failed write): due at once.
  const TQVRMQTTTimePoint Due = APacket->Attempt() > 0 ? APacket->LastAttempt() + RetryInterval() : Clock()->Now();
  if (!FNextResend || Due < *FNextResend)
    FNextResend = Due;
  FSession->WaitForAcknowledge(std::move(APacket));
}

void TQVRMQTTWriterThread::WaitForWork(std::uint64_t AMark)
{
  std::optional<TQVRMQTTTimePoint> Deadline;
  {
    std::lock_guard<std::mutex> Guard(FPassLock);
    if (FMoreWaiting || FUnfinished)
      return;
    // After an error the next pass comes after the short pause, not at once.
    if (FPassCutShort)
      Deadline = Clock()->Now() + std::chrono::milliseconds(FRunInterval);
    else
      Deadline = FNextResend;
    FPlannedWake = Deadline;
  }
  WaitUntil(AMark, Deadline);
}

void TQVRMQTTWriterThread::DoPacketSent()
{
  if (OnPacketSent)
    OnPacketSent(this);
}

// ---------------------------------------------------------------------------
// TQVRMQTTKeepAliveThread

TQVRMQTTKeepAliveThread::TQVRMQTTKeepAliveThread(TQVRMQTTNetworkConnection* AConnection,
                                                 TQVRMQTTQVRMQTTClientSession* ASession, TQVRMQTTLogger* Alogger)
    : TQVRMQTTWorkerThread(AConnection, ASession, Alogger)
{
  FWakeSignal = &FSession->StateSignal();
}

TQVRMQTTKeepAliveThread::~TQVRMQTTKeepAliveThread()
{
  StopThread();
}

void TQVRMQTTKeepAliveThread::SetShouldTryReconnect(bool AValue)
{
  FShouldTryReconnect.store(AValue);
  Wake();
}

void TQVRMQTTKeepAliveThread::SetReconnectInterval(int AValue)
{
  FReconnectInterval.store(AValue);
  Wake();
}

void TQVRMQTTKeepAliveThread::SetShouldKeepConnectionAlive(bool AValue)
{
  FShouldKeepConnectionAlive.store(AValue);
  Wake();
}

void TQVRMQTTKeepAliveThread::SetKeepAliveInterval(int AValue)
{
  FKeepAliveInterval.store(AValue);
  Wake();
}

void TQVRMQTTKeepAliveThread::SetConnAckDeadline(std::optional<TQVRMQTTTimePoint> AValue)
{
  {
    std::lock_guard<std::mutex> Lock(FDeadlineLock);
    FConnAckDeadline = AValue;
  }
  Wake();
}

std::optional<TQVRMQTTTimePoint> TQVRMQTTKeepAliveThread::ConnAckDeadline() const
{
  std::lock_guard<std::mutex> Lock(FDeadlineLock);
  return FConnAckDeadline;
}

std::chrono::milliseconds TQVRMQTTKeepAliveThread::PingSilence(int AKeepAliveInterval)
{
  return std::chrono::seconds(AKeepAliveInterval) + std::chrono::seconds(1);
}

std::optional<TQVRMQTTTimePoint> TQVRMQTTKeepAliveThread::NextDueTime() const
{
  const TQVRMQTTTimePoint LastWrite = FSession->LastWriteCommunicationTime();
  std::optional<TQVRMQTTTimePoint> Due;
  if (FSession->HasActiveNetworkConnection())
  {
    if (ShouldKeepConnectionAlive())
      Due = LastWrite + PingSilence(KeepAliveInterval());
  }
  else if (ShouldTryReconnect())
    Due = LastWrite + std::chrono::seconds(ReconnectInterval());
  if (const std::optional<TQVRMQTTTimePoint> ConnAck = ConnAckDeadline(); ConnAck && (!Due || *ConnAck < *Due))
    Due = ConnAck;
  return Due;
}

void TQVRMQTTKeepAliveThread::ExecuteStep()
{
  const TQVRMQTTTimePoint Now = Clock()->Now();
  // A node that accepts the connection but never answers (paused,
  // overloaded) would otherwise hold the client for good.
  bool Overdue = false;
  {
    std::lock_guard<std::mutex> Lock(FDeadlineLock);
    if (FConnAckDeadline && Now >= *FConnAckDeadline)
    {
      FConnAckDeadline.reset();
      Overdue = true;
    }
  }
  if (Overdue)
    Request(&TQVRMQTTKeepAliveThread::DoConnAckOverdue, "KEEP ALIVE - CONNACK time-out request failed");
  if (!FSession->HasActiveNetworkConnection() && ShouldTryReconnect() &&
      Now >= FSession->LastWriteCommunicationTime() + std::chrono::seconds(ReconnectInterval()))
  {
    LogInfo("KEEP ALIVE - No Connection. Requesting Reconnect.");
    Request(&TQVRMQTTKeepAliveThread::DoRequestReconnect, "KEEP ALIVE - Reconnect request failed");
    FSession->SetLastWriteCommunicationTime(Now);
  }
  if (FSession->HasActiveNetworkConnection() && ShouldKeepConnectionAlive() &&
      Now >= FSession->LastWriteCommunicationTime() + PingSilence(KeepAliveInterval()))
  {
    LogDebug("KEEP ALIVE - No activity within the given interval. Requesting Ping to keep "
             "connection alive.");
    Request(&TQVRMQTTKeepAliveThread::DoRequestPing, "KEEP ALIVE - Ping request failed");
    FSession->SetLastWriteCommunicationTime(Now);
  }
}

void TQVRMQTTKeepAliveThread::Request(void (TQVRMQTTKeepAliveThread::*ARequest)(), const char* AFailedText)
{
  // An error from the client's handler is logged; the request counts as made,
  // so the next one follows an interval later instead of at once.
  try
  {
    HandOver([this, ARequest] { (this->*ARequest)(); });
  }
  catch (const std::exception& E)
  {
    LogError(AFailedText, &E);
  }
}

void TQVRMQTTKeepAliveThread::WaitForWork(std::uint64_t AMark)
{
  std::optional<TQVRMQTTTimePoint> Due = NextDueTime();
  // A deadline that has already passed (an interval of 0 s) is looked at
  // again after the short pause rather than in a busy loop.
  if (Due)
    Due = std::max(*Due, Clock()->Now() + std::chrono::milliseconds(FRunInterval));
  WaitUntil(AMark, Due);
}

void TQVRMQTTKeepAliveThread::DoRequestPing()
{
  if (OnRequestPing)
    OnRequestPing(this);
}

void TQVRMQTTKeepAliveThread::DoRequestReconnect()
{
  if (OnRequestReconnect)
    OnRequestReconnect(this);
}

void TQVRMQTTKeepAliveThread::DoConnAckOverdue()
{
  if (OnConnAckOverdue)
    OnConnAckOverdue(this);
}
