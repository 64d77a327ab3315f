#include "QVR.MQTT.Client.h"

#include "QVR.MQTT.Client.Session.h"
#include "QVR.MQTT.Client.Threading.h"
#include "QVR.MQTT.Logging.h"
#include "QVR.MQTT.PacketFactory.h"
#include "QVR.MQTT.Packets.CONNACK.h"
#include "QVR.MQTT.Packets.CONNECT.h"
#include "QVR.MQTT.Packets.DISCONNECT.h"
#include "QVR.MQTT.Packets.PINGREQ.h"
#include "QVR.MQTT.Packets.PUBACK.h"
#include "QVR.MQTT.Packets.PUBCOMP.h"
#include "QVR.MQTT.Packets.PUBLISH.h"
#include "QVR.MQTT.Packets.PUBREC.h"
#include "QVR.MQTT.Packets.PUBREL.h"
#include "QVR.MQTT.Packets.SUBACK.h"
#include "QVR.MQTT.Packets.SUBSCRIBE.h"
#include "QVR.MQTT.Packets.UNSUBSCRIBE.h"
#include "QVR.MQTT.Topics.h"
#include "QVR.MQTT.Utils.h"
#include "QVR.System.Threading.h"

#include <chrono>
#include <thread>
#include <utility>
#include <vector>

namespace
{

constexpr const char* CUnitName = "QVR.MQTT.Client";

TQVRMQTTPacketInfo PacketInfoOf(const TQVRMQTTPacket& APacket)
{
  TQVRMQTTPacketInfo Info;
  Info.PacketId = APacket.PacketId();
  Info.PacketType = APacket.PacketType();
  Info.PacketQos = APacket.QoS();
  Info.IsDuplicate = APacket.IsDuplicate();
  Info.IsRetained = APacket.IsRetained();
  return Info;
}

// "10 s", "0.5 s".
std::string SecondsText(std::chrono::milliseconds ADuration)
{
  const long long Ms = ADuration.count();
  std::string Text = std::to_string(Ms / 1000);
  if (Ms % 1000 != 0)
  {
    std::string Fraction = std::to_string(1000 + Ms % 1000).substr(1);
    Fraction.erase(Fraction.find_last_not_of('0') + 1);
    Text += "." + Fraction;
  }
  return Text + " s";
}

TQVRMQTTConnectionStatus StatusOfReturnCode(TQVRMQTTConnectReturnCode ACode)
{
  switch (ACode)
  {
  case rcConAccepted:
    return csConnected;
  case rcConRejected_InvalidProtocolVersion:
    return csConnectionRejected_InvalidProtocolVersion;
  case rcConRejected_InvalidIdentifier:
    return csConnectionRejected_InvalidIdentifier;
  case rcConRejected_ServerUnavailable:
    return csConnectionRejected_ServerUnavailable;
  case rcConRejected_InvalidCredentials:
    return csConnectionRejected_InvalidCredentials;
  case rcConRejected_ClientNotAuthorized:
    return csConnectionRejected_ClientNotAuthorized;
  }
  return csNotConnected;
}

// Terminates a worker and waits for it; on the application thread the wait
// keeps serving hand-overs, so a worker caught in one can finish.
// The keep-alive thread asks for a ping after its interval plus one second of
// outgoing silence. A broker may close the link after one and a half keep-alive
// intervals without traffic, which for intervals below 3 s comes before that:
// there the ping must fall due at the interval itself.
int PingThreadInterval(std::uint16_t AKeepAliveInterval)
{
  if (AKeepAliveInterval >= 1 && AKeepAliveInterval < 3)
    return AKeepAliveInterval - 1;
  return AKeepAliveInterval;
}

template <class TThread> void EndThread(TThread* AThread)
{
  if (!AThread)
    return;
  AThread->Terminate();
  AThread->WaitFor();
}

} // namespace

// ---------------------------------------------------------------------------
// Settings

void TQVRMQTTKeepAliveSettings::Assign(const TQVRPersistent* ASource)
{
  if (const auto* Source = dynamic_cast<const TQVRMQTTKeepAliveSettings*>(ASource))
  {
    FKeepConnectionAlive = Source->FKeepConnectionAlive;
    FKeepAlivePingInterval = Source->FKeepAlivePingInterval;
    FAutoReconnect = Source->FAutoReconnect;
    FAutoReconnectInterval = Source->FAutoReconnectInterval;
  }
}

void TQVRMQTTCredentials::Assign(const TQVRPersistent* ASource)
{
  if (const auto* Source = dynamic_cast<const TQVRMQTTCredentials*>(ASource))
  {
    FUsername = Source->FUsername;
    FPassword = Source->FPassword;
  }
}

void TQVRMQTTLastWillSettings::Assign(const TQVRPersistent* ASource)
{
  if (const auto* Source = dynamic_cast<const TQVRMQTTLastWillSettings*>(ASource))
  {
    FTopic = Source->FTopic;
    FMessage = Source->FMessage;
    FRetain = Source->FRetain;
    FQoS = Source->FQoS;
  }
}

// An open on a thread of its own. Shared by the client, the thread and the
// report of its outcome queued for the application thread. The thread is
// not joined: a join could wait on a busy machine for the thread to be
// scheduled once more, and it uses the client only until Done.
struct TQVRMQTTClient::TOpenAttempt
{
  TQVRMQTTOpenCancel Cancel;
  // Set by the thread once Open returned; Error before it.
  std::atomic<bool> Done{false};
  std::exception_ptr Error;
  bool CleanSession = false;
  bool Reconnect = false;
  // Addresses still to try when this open fails.
  std::size_t AddressesLeft = 0;
};

// ---------------------------------------------------------------------------
// Direct events

class TQVRMQTTClient::TEventScope
{
public:
  explicit TEventScope(TQVRMQTTClient& AClient) : FClient(AClient.FDirectEvents ? &AClient : nullptr)
  {
    if (!FClient)
      return;
    FClient->FStateLock.lock();
    if (FClient->FStateDepth++ == 0)
      FClient->FStateOwner.store(std::this_thread::get_id());
  }
  ~TEventScope()
  {
    if (!FClient)
      return;
    const bool Outermost = --FClient->FStateDepth == 0;
    if (Outermost)
      FClient->FStateOwner.store(std::thread::id());
    FClient->FStateLock.unlock();
    if (Outermost)
      FClient->RaisePendingEvents();
  }
  TEventScope(const TEventScope&) = delete;
  TEventScope& operator=(const TEventScope&) = delete;

private:
  TQVRMQTTClient* FClient;
};

void TQVRMQTTClient::SetDirectEvents(bool AValue)
{
  // The workers read the mode without a lock: it may not change under them.
  QVRAssert(!FKeepAliveThread, "The event mode cannot change once the client has connected", CUnitName);
  FDirectEvents = AValue;
  FSession->SetDirectHandOver(AValue);
}

void TQVRMQTTClient::QueueEvent(std::function<void()> AEvent)
{
  {
    std::lock_guard<std::mutex> Lock(FEventsLock);
    FPendingEvents.push_back(std::move(AEvent));
  }
  if (!HoldsState())
    RaisePendingEvents();
}

void TQVRMQTTClient::RaisePendingEvents() noexcept
{
  const std::thread::id Self = std::this_thread::get_id();
  const bool Worker = TQVRMQTTWorkerThread::OnWorkerThread();
  std::unique_lock<std::mutex> Lock(FEventsLock);
  // Another thread raising events takes ours too, after its own, so that the
  // order holds; so does this thread when a handler's call brought us here.
  // Only a worker keeps raising as long as events come: the caller of a
  // public operation must return, so a worker waits to take over from it.
  if (FRaisingThread == Self)
    return;
  if (FRaisingThread != std::thread::id())
  {
    if (!Worker || !FRaiserIsCaller)
      return;
    ++FWorkersWaitingToRaise;
    FRaiserChanged.wait(Lock, [this] { return FRaisingThread == std::thread::id(); });
    --FWorkersWaitingToRaise;
  }
  FRaisingThread = Self;
  FRaiserIsCaller = !Worker;
  while (!FPendingEvents.empty() && !(FRaiserIsCaller && FWorkersWaitingToRaise > 0))
  {
    std::function<void()> Event = std::move(FPendingEvents.front());
    FPendingEvents.pop_front();
    Lock.unlock();
    try
    {
      Event();
    }
    catch (const std::exception& E)
    {
      FLoggerUse.Use([this, &E](TQVRMQTTLogger* ALogger)
                     { TQVRMQTTLogHelper::Error(ALogger, this, "CLIENT- Event handler exception", &E); });
    }
    catch (...)
    {
    }
    Lock.lock();
  }
  FRaisingThread = std::thread::id();
  FRaiserIsCaller = false;
  if (FWorkersWaitingToRaise > 0)
    FRaiserChanged.notify_one();
}

// ---------------------------------------------------------------------------
// Life cycle

TQVRMQTTClient::TQVRMQTTClient(TQVRComponent* AOwner) : TQVRComponent(AOwner)
{
  FBrokerPort = 1883;
  FIPVersion = Id_IPv4;
  FKeepAliveSettings = std::make_unique<TQVRMQTTKeepAliveSettings>();
  FLastWillSettings = std::make_unique<TQVRMQTTLastWillSettings>();
  FConnectionStatus.store(csNotConnected);
  FCredentials = std::make_unique<TQVRMQTTCredentials>();
  FSession = std::make_unique<TQVRMQTTQVRMQTTClientSession>();
  FConnection = std::make_unique<TQVRMQTTNetworkConnection>(FLogger.load());
  FConnection->OnDisconnected = [this](TQVRObject* ASender) { HandleConnectionDisconnected(ASender); };
  FConnection->OnConnected = [this](TQVRObject* ASender) { HandleConnectionConnected(ASender); };
  FAliveToken = std::make_shared<std::atomic<TQVRMQTTClient*>>(this);
}

TQVRMQTTClient::~TQVRMQTTClient()
{
  FAliveToken->store(nullptr);
  {
    // With direct events the keep-alive thread's open is known under the state lock.
    std::unique_lock<std::recursive_mutex> State(FStateLock, std::defer_lock);
    if (FDirectEvents)
      State.lock();
    CancelOpen();
  }
  // Keep-alive first (it may ask for a reconnect), then the writer, then the
  // reader, which may still report a loss and so pause the others: a thread
  // object leaves its field only under FThreadsLock.
  // With direct events the reader's hand-overs use the other threads under
  // the state lock: they leave their fields under it too.
  std::unique_lock<std::recursive_mutex> State(FStateLock, std::defer_lock);
  EndThread(FKeepAliveThread.get());
  {
    std::unique_ptr<TQVRMQTTKeepAliveThread> Ended;
    if (FDirectEvents)
      State.lock();
    std::lock_guard<std::mutex> Lock(FThreadsLock);
    Ended = std::move(FKeepAliveThread);
  }
  if (State.owns_lock())
    State.unlock();
  if (FWriterThread)
  {
    // A write stuck on a broker that takes no data would hold the join up
    // for the write time-out: end the link under it (nothing is reported).
    FWriterThread->Terminate();
    if (FConnection->WriteBlocked())
      FConnection->Abort();
  }
  EndThread(FWriterThread.get());
  std::unique_ptr<TQVRMQTTWriterThread> EndedWriter;
  {
    if (FDirectEvents)
      State.lock();
    std::lock_guard<std::mutex> Lock(FThreadsLock);
    EndedWriter = std::move(FWriterThread);
  }
  if (State.owns_lock())
    State.unlock();
  EndedWriter.reset();
  EndThread(FReaderThread.get());
  FReaderThread.reset();

  // No worker runs any more; closing the socket now is a plain close, no DISCONNECT.
  FConnection->OnDisconnected = nullptr;
  FConnection->OnConnected = nullptr;
  FConnection.reset();
  FSession.reset();
  FKeepAliveSettings.reset();
  FLastWillSettings.reset();
  FCredentials.reset();
}

void TQVRMQTTClient::Assign(const TQVRPersistent* ASource)
{
  const auto* Source = dynamic_cast<const TQVRMQTTClient*>(ASource);
  if (!Source)
    return;
  FClientID = Source->FClientID;
  FBrokerHostName = Source->FBrokerHostName;
  FBrokerPort = Source->FBrokerPort;
  FBrokerAddresses = Source->FBrokerAddresses;
  FUseSSL = Source->FUseSSL;
  FCredentials->Assign(Source->FCredentials.get());
  FKeepAliveSettings->Assign(Source->FKeepAliveSettings.get());
  FLastWillSettings->Assign(Source->FLastWillSettings.get());
}

void TQVRMQTTClient::Notification(TQVRComponent* AComponent, TQVROperation AOperation)
{
  TQVRComponent::Notification(AComponent, AOperation);
  if (AOperation == opRemove && AComponent != nullptr && AComponent == FLogger.load())
    SetLogger(nullptr);
}

void TQVRMQTTClient::SetLogger(TQVRMQTTLogger* AValue)
{
  TQVRMQTTLogger* Previous = FLogger.exchange(AValue);
  if (Previous != AValue)
  {
    if (Previous)
      RemoveFreeNotification(Previous);
    if (AValue)
      FreeNotification(AValue);
  }
  if (FReaderThread)
    FReaderThread->SetLogger(AValue);
  if (FWriterThread)
    FWriterThread->SetLogger(AValue);
  if (FKeepAliveThread)
    FKeepAliveThread->SetLogger(AValue);
  if (FConnection)
    FConnection->SetLogger(AValue);
  FLoggerUse.Set(AValue);
}

std::int32_t TQVRMQTTClient::GetVersionNr() const
{
  return CombineWords(CombineBytes(2, 0), CombineBytes(1, 1));
}

std::string TQVRMQTTClient::GetVersion() const
{
  const std::int32_t Number = GetVersionNr();
  const std::uint32_t High = HighWord(static_cast<std::uint32_t>(Number));
  const std::int32_t Low = LowWord(Number);
  return std::to_string(High >> 8) + "." + std::to_string(High & 0xFF) + "." + std::to_string(Low >> 8) + "." +
         std::to_string(Low & 0xFF);
}

void TQVRMQTTClient::SetVersion(const std::string&)
{
}

void TQVRMQTTClient::SetConnAckTimeout(std::chrono::milliseconds AValue)
{
  FConnAckTimeout = std::max(AValue, std::chrono::milliseconds(1));
}

void TQVRMQTTClient::SetRetryInterval(std::chrono::milliseconds AValue)
{
  FRetryInterval = AValue;
  if (FWriterThread)
    FWriterThread->SetRetryInterval(AValue);
}

// ---------------------------------------------------------------------------
// Events

void TQVRMQTTClient::DoPingRequest()
{
  if (OnPingRequest)
    OnPingRequest(this);
}

void TQVRMQTTClient::DoPingResponse()
{
  if (OnPingResponse)
    OnPingResponse(this);
}

void TQVRMQTTClient::DoPacketReceived(TQVRMQTTPacketInfo APacketInfo)
{
  if (OnPacketReceived)
    OnPacketReceived(this, APacketInfo);
}

void TQVRMQTTClient::DoPacketSent(TQVRMQTTPacketInfo APacketInfo)
{
  if (OnPacketSent)
    OnPacketSent(this, APacketInfo);
}

void TQVRMQTTClient::DoPublishReceived(std::uint16_t APacketID, const std::string& ATopic,
                                       const TQVRMQTTBytes& APayload)
{
  if (OnPublishReceived)
    OnPublishReceived(this, APacketID, ATopic, APayload);
  if (OnPublishReceivedEx)
    OnPublishReceivedEx(this, APacketID, ATopic, APayload);
}

void TQVRMQTTClient::DoConnectedStatusChanged(bool AConnected, TQVRMQTTConnectionStatus AStatus)
{
  if (OnConnectedStatusChanged)
    OnConnectedStatusChanged(this, AConnected, AStatus);
}

void TQVRMQTTClient::DoSubscriptionAcknowledged(std::uint16_t APacketID, const TQVRMQTTSubscriptions& ASubscriptions)
{
  if (OnSubscriptionAcknowledged)
    OnSubscriptionAcknowledged(this, APacketID, ASubscriptions);
}

void TQVRMQTTClient::DoPublishCompleted(std::uint16_t APacketID, const std::string& ATopic, TQVRMQTTQoS AQos,
                                        TQVRMQTTPacketType AAcknowledgement)
{
  if (OnPublishCompleted)
    OnPublishCompleted(this, APacketID, ATopic, AQos, AAcknowledgement);
}

void TQVRMQTTClient::DoPublishFailed(std::uint16_t APacketID, TQVRMQTTPacketType APacketType, const std::string& ATopic)
{
  if (OnPublishFailed)
    OnPublishFailed(this, APacketID, APacketType, ATopic);
}

// ---------------------------------------------------------------------------
// Connection status

bool TQVRMQTTClient::IsConnected() const
{
  return FSession->HasActiveMqttConnection();
}

void TQVRMQTTClient::CheckConnectedState() const
{
  QVRAssert(FSession->HasActiveMqttConnection(), "This action requires a connected state", CUnitName);
}

void TQVRMQTTClient::PublishMqttConnectionFlag()
{
  // Two threads may change the status; whoever writes the flag last must
  // write it for the status that holds now.
  TQVRMQTTConnectionStatus Seen;
  do
  {
    Seen = FConnectionStatus.load();
    FSession->SetHasActiveMqttConnection(Seen == csConnected);
  } while (FConnectionStatus.load() != Seen);
}

void TQVRMQTTClient::SetConnectionStatus(TQVRMQTTConnectionStatus AStatus)
{
  if (FConnectionStatus.exchange(AStatus) == AStatus)
    return;
  PublishMqttConnectionFlag();
  // A loss found by the reader may be being reported on the reader thread
  // right now: report this later change only after it.
  while (FForeignStatusEvents.load() > 0)
    if (TQVRSynchronizer::IsMainThread())
      TQVRSynchronizer::CheckSynchronize(1);
    else
      std::this_thread::yield();
  // The reader changes the status only from csConnected, or from
  // csConnecting or csReconnecting while a CONNECT waits for its answer; when
  // it has done so meanwhile, its report is the news and ours is stale.
  if (FConnectionStatus.load() != AStatus)
    return;
  Raise([this, AStatus] { DoConnectedStatusChanged(AStatus == csConnected, AStatus); });
  if (AStatus == csConnected && FKeepAliveThread)
  {
    FKeepAliveThread->SetShouldKeepConnectionAlive(FKeepAliveSettings->KeepConnectionAlive());
    FKeepAliveThread->SetKeepAliveInterval(PingThreadInterval(FKeepAliveSettings->KeepAliveInterval()));
  }
}

void TQVRMQTTClient::HandleConnectionConnected(TQVRObject*)
{
  FSession->SetHasActiveNetworkConnection(true);
  // An open on its own thread leaves the settings, which the application
  // may be changing, to FinishOpen.
  if (TQVRSynchronizer::IsMainThread() || HoldsState())
    ApplyReconnectSettings();
}

void TQVRMQTTClient::ApplyReconnectSettings()
{
  if (FKeepAliveThread)
  {
    FKeepAliveThread->SetShouldTryReconnect(FKeepAliveSettings->AutoReconnect());
    FKeepAliveThread->SetReconnectInterval(FKeepAliveSettings->AutoReconnectInterval());
  }
}

// Runs on the thread that saw the connection go: the application thread when
// the client closes it, the reader thread when the reader finds it closed.
void TQVRMQTTClient::HandleConnectionDisconnected(TQVRObject*)
{
  TEventScope Scope(*this);
  // Unless a close of ours said why already (CloseDeadLink, Disconnect).
  NoteLinkLoss();
  // Pause the workers before the loss becomes visible to the keep-alive
  // thread, so that a reconnect it asks for cannot be undone by this pause.
  InternalDisconnect();
  FSession->SetHasActiveNetworkConnection(false);
  ReportConnectionLost();
}

// csConnected becomes csConnectionLost once, whichever thread gets here
// first; a link closed while its CONNECT waited for the answer becomes
// csConnectionClosedUnanswered (the client's own closes clear that wait first).
void TQVRMQTTClient::ReportConnectionLost()
{
  // Counted before the status changes, so that the application thread, once
  // it sees the new status, also sees that its report is under way.
  const bool Foreign = !TQVRSynchronizer::IsMainThread();
  // The reader met the close right after the broker's answer, which still
  // waits to be handled: the answer comes first, the close after its batch.
  if (Foreign && FAwaitingConnAck.load() && FSession->HasIncomingPackets())
  {
    FClosedDuringBatch.store(true);
    return;
  }
  if (Foreign)
    FForeignStatusEvents.fetch_add(1);
  TQVRMQTTConnectionStatus Expected = csConnected;
  TQVRMQTTConnectionStatus Reported = csConnectionLost;
  bool Lost = FConnectionStatus.compare_exchange_strong(Expected, Reported);
  if (!Lost && FAwaitingConnAck.exchange(false))
  {
    Reported = csConnectionClosedUnanswered;
    Expected = csConnecting;
    Lost = FConnectionStatus.compare_exchange_strong(Expected, Reported);
    Expected = csReconnecting;
    Lost = Lost || FConnectionStatus.compare_exchange_strong(Expected, Reported);
  }
  if (Lost)
    PublishMqttConnectionFlag();
  try
  {
    if (Lost)
      Raise([this, Reported] { DoConnectedStatusChanged(false, Reported); });
  }
  catch (...)
  {
    if (Foreign)
      FForeignStatusEvents.fetch_sub(1);
    throw;
  }
  if (Foreign)
    FForeignStatusEvents.fetch_sub(1);
}

// ---------------------------------------------------------------------------
// Connect and disconnect

void TQVRMQTTClient::EnsureKeepAliveThread()
{
  if (FKeepAliveThread)
  {
    FKeepAliveThread->SetPaused(false);
    return;
  }
  auto Thread = std::make_unique<TQVRMQTTKeepAliveThread>(FConnection.get(), FSession.get(), FLogger.load());
  Thread->OnRequestPing = [this](TQVRObject* ASender) { KeepAlivePingRequested(ASender); };
  Thread->OnRequestReconnect = [this](TQVRObject* ASender) { KeepAliveReconnectRequested(ASender); };
  Thread->OnConnAckOverdue = [this](TQVRObject*) { ConnAckOverdue(); };
  TQVRMQTTKeepAliveThread* Started = Thread.get();
  {
    std::lock_guard<std::mutex> Lock(FThreadsLock);
    FKeepAliveThread = std::move(Thread);
  }
  Started->Start();
}

void TQVRMQTTClient::Connect(bool ACleanSession)
{
  QVRAssert(!FBrokerHostName.empty() || !FBrokerAddresses.empty(), "Please provide the hostname of the broker",
            CUnitName);
  TEventScope Scope(*this);
  EnsureKeepAliveThread();
  if (IsConnected())
    return;
  // This connect takes the place of one under way.
  CancelOpen();
  if (FClientID.empty())
    FClientID = GenerateRandomClientId();
  SetLastConnectError({});
  SelectAddress(0);
  SetConnectionStatus(csConnecting);
  try
  {
    InternalConnect(ACleanSession);
  }
  catch (const std::exception& E)
  {
    SetLastConnectError(E.what());
    SetConnectionStatus(csConnectionRejected_ServerUnavailable);
  }
}

void TQVRMQTTClient::ConnectAsync(bool ACleanSession)
{
  // Its outcome is applied by a hand-over to the application thread, which
  // no event loop serves in a program that asked for direct events.
  QVRAssert(!FDirectEvents, "ConnectAsync is not available with direct events; use Connect", CUnitName);
  QVRAssert(!FBrokerHostName.empty() || !FBrokerAddresses.empty(), "Please provide the hostname of the broker",
            CUnitName);
  EnsureKeepAliveThread();
  if (IsConnected())
    return;
  // The user's fields as they are now take the place of an attempt under way.
  CancelOpen();
  if (FClientID.empty())
    FClientID = GenerateRandomClientId();
  SetLastConnectError({});
  SelectAddress(0);
  SetConnectionStatus(csConnecting);
  StartOpen(ACleanSession, false);
}

void TQVRMQTTClient::InternalConnect(bool ACleanSession)
{
  try
  {
    PrepareConnect(ACleanSession);
    const std::size_t Left = OpenTryingAddresses();
    CompleteConnect(ACleanSession, false, Left);
  }
  catch (const std::exception& E)
  {
    TQVRMQTTLogHelper::Error(FLogger.load(), this, "Failed to connect", &E);
    throw;
  }
}

void TQVRMQTTClient::PrepareConnect(bool ACleanSession)
{
  if (ACleanSession)
  {
    FSession->Clear();
    FAwaitingPubRel.clear();
    FPendingSubscribes.clear();
    FSubscribeCloses.clear();
    FSubscribeVerdicts.clear();
    // Messages dropped from the queue will never be answered.
    std::erase_if(FOwnPublishes, [&](const auto& AEntry) { return !FSession->IsPacketIdHeld(AEntry.first); });
  }
  TQVRMQTTLogHelper::Info(FLogger.load(), this, "CLIENT- Connecting --------------------------- ");
  // Nothing may reach the new connection before its CONNECT is queued.
  if (FWriterThread)
    FWriterThread->SetPaused(true);
  if (FConnection && FConnection->IsReady())
  {
    TQVRMQTTLogHelper::Info(FLogger.load(), this, "CLIENT- Closing previous connection --------------------------- ");
    FAwaitingConnAck.store(false);
    FConnection->Close();
  }
  ApplyAddress();
}

std::size_t TQVRMQTTClient::AddressCount() const
{
  return FBrokerAddresses.empty() ? 1 : FBrokerAddresses.size();
}

void TQVRMQTTClient::SelectAddress(std::size_t AIndex)
{
  FAddressIndex = AIndex % AddressCount();
  TQVRMQTTBrokerAddress Address =
      FBrokerAddresses.empty() ? TQVRMQTTBrokerAddress{FBrokerHostName, FBrokerPort} : FBrokerAddresses[FAddressIndex];
  std::lock_guard<std::mutex> Lock(FAddressLock);
  FCurrentAddress = std::move(Address);
}

TQVRMQTTBrokerAddress TQVRMQTTClient::CurrentBrokerAddress() const
{
  std::lock_guard<std::mutex> Lock(FAddressLock);
  return FCurrentAddress;
}

std::string TQVRMQTTClient::LastConnectError() const
{
  std::lock_guard<std::mutex> Lock(FAddressLock);
  return FLastConnectError;
}

void TQVRMQTTClient::SetLastConnectError(std::string AText)
{
  std::lock_guard<std::mutex> Lock(FAddressLock);
  FLastConnectError = std::move(AText);
}

std::string TQVRMQTTClient::LastLossReason() const
{
  std::lock_guard<std::mutex> Lock(FAddressLock);
  return FLastLossReason;
}

void TQVRMQTTClient::NoteLinkLoss()
{
  const std::string Error = FConnection->LossError();
  NoteLossReason(Error.empty() ? "closed by the broker" : Error);
}

void TQVRMQTTClient::NoteLossReason(const std::string& AText)
{
  // Closes during a connect attempt are no loss of a connection.
  if (FConnectionStatus.load() != csConnected || FLossNoted.exchange(true))
    return;
  std::lock_guard<std::mutex> Lock(FAddressLock);
  FLastLossReason = AText;
}

void TQVRMQTTClient::ApplyAddress()
{
  const TQVRMQTTBrokerAddress Address = CurrentBrokerAddress();
  TQVRMQTTLogHelper::Info(FLogger.load(), this, "CLIENT- Connecting to " + Address.ToString());
  FConnection->SetHostName(Address.HostName);
  FConnection->SetIPVersion(FIPVersion);
  FConnection->SetPort(Address.Port);
  FConnection->SetUseSSL(FUseSSL);
}

void TQVRMQTTClient::NextAddress(const std::exception& AError)
{
  TQVRMQTTLogHelper::Warning(
      FLogger.load(), this,
      "CLIENT- Could not connect to " + CurrentBrokerAddress().ToString() + "; trying the next address", &AError);
  SelectAddress(FAddressIndex + 1);
  ApplyAddress();
}

std::size_t TQVRMQTTClient::OpenTryingAddresses()
{
  for (std::size_t Left = AddressCount() - 1;; --Left)
  {
    try
    {
      FConnection->Open();
      return Left;
    }
    catch (const std::exception& E)
    {
      if (Left == 0)
        throw;
      NextAddress(E);
    }
  }
}

void TQVRMQTTClient::CompleteConnect(bool ACleanSession, bool AReconnect, std::size_t AAddressesLeft)
{
  CountSubscribesClosedUnanswered();
  // Where the walk goes on if the broker does not answer in time.
  FWalkCleanSession = ACleanSession;
  FWalkReconnect = AReconnect;
  FWalkAddressesLeft = AAddressesLeft;
  FPingSentAt.reset();
  SetLastConnectError({});
  FLossNoted.store(false);

  // The CONNECT is queued ahead of everything before the writer may run on
  // the new connection: it must be the first packet the broker reads.
  auto Packet = std::make_unique<TQVRMQTTConnectPacket>(FClientID);
  Packet->SetCleanSession(ACleanSession);
  Packet->SetUserName(FCredentials->Username());
  Packet->SetPassword(FCredentials->Password());
  Packet->SetWillTopic(FLastWillSettings->Topic());
  Packet->SetWillMessage(FLastWillSettings->WillMessage());
  Packet->SetWillRetain(FLastWillSettings->Retain());
  Packet->SetWillQoS(FLastWillSettings->QoS());
  Packet->SetKeepAlive(FKeepAliveSettings->KeepAliveInterval());
  FLinkKeepAlive = FKeepAliveSettings->KeepAliveInterval();
  HandleOutgoingPacket(std::move(Packet), false);

  // Before the reader runs on the link, which may find it closed.
  FClosedDuringBatch.store(false);
  FAwaitingConnAck.store(true);
  FConnAckDueAt = FSession->Clock()->Now() + FConnAckTimeout;
  if (FKeepAliveThread)
    FKeepAliveThread->SetConnAckDeadline(FConnAckDueAt);
  StartOrResumeWorkers();
}

void TQVRMQTTClient::StartOpen(bool ACleanSession, bool AReconnect)
{
  try
  {
    PrepareConnect(ACleanSession);
    LaunchOpen(ACleanSession, AReconnect, AddressCount() - 1);
  }
  catch (const std::exception& E)
  {
    OpenFailed(AReconnect, E);
  }
}

void TQVRMQTTClient::LaunchOpen(bool ACleanSession, bool AReconnect, std::size_t AAddressesLeft)
{
  auto Attempt = std::make_shared<TOpenAttempt>();
  Attempt->CleanSession = ACleanSession;
  Attempt->Reconnect = AReconnect;
  Attempt->AddressesLeft = AAddressesLeft;
  std::thread(
      [this, Attempt, Token = FAliveToken]
      {
        try
        {
          FConnection->Open(&Attempt->Cancel);
        }
        catch (...)
        {
          Attempt->Error = std::current_exception();
        }
        Attempt->Done.store(true);
        TQVRSynchronizer::Queue(
            [Token, Attempt]
            {
              if (TQVRMQTTClient* Client = Token->load())
                Client->FinishOpen(Attempt);
            });
      })
      .detach();
  FOpenAttempt = std::move(Attempt);
}

void TQVRMQTTClient::FinishOpen(const std::shared_ptr<TOpenAttempt>& AAttempt)
{
  // A cancelled attempt was dealt with by whoever cancelled it.
  if (FOpenAttempt != AAttempt)
    return;
  const std::shared_ptr<TOpenAttempt> Attempt = std::move(FOpenAttempt);
  try
  {
    if (Attempt->Error)
    {
      try
      {
        std::rethrow_exception(Attempt->Error);
      }
      catch (const std::exception& E)
      {
        if (Attempt->AddressesLeft == 0)
          throw;
        NextAddress(E);
      }
      LaunchOpen(Attempt->CleanSession, Attempt->Reconnect, Attempt->AddressesLeft - 1);
      return;
    }
    ApplyReconnectSettings();
    CompleteConnect(Attempt->CleanSession, Attempt->Reconnect, Attempt->AddressesLeft);
  }
  catch (const std::exception& E)
  {
    OpenFailed(Attempt->Reconnect, E);
  }
}

void TQVRMQTTClient::OpenFailed(bool AReconnect, const std::exception& AError)
{
  TQVRMQTTLogHelper::Error(FLogger.load(), this, "Failed to connect", &AError);
  SetLastConnectError(AError.what());
  // A failed reconnect stays csReconnecting: the keep-alive thread asks again.
  if (AReconnect)
    TQVRMQTTLogHelper::Error(FLogger.load(), this, "PING Failed", &AError);
  else
    SetConnectionStatus(csConnectionRejected_ServerUnavailable);
}

void TQVRMQTTClient::CancelOpen()
{
  const std::shared_ptr<TOpenAttempt> Attempt = std::move(FOpenAttempt);
  if (!Attempt)
    return;
  Attempt->Cancel.Cancel();
  // Every wait of the open ends on the cancel; its logging may hand over.
  while (!Attempt->Done.load())
  {
    if (TQVRSynchronizer::IsMainThread())
      TQVRSynchronizer::CheckSynchronize(1);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The open may have won the race.
  if (FConnection->IsReady())
  {
    FAwaitingConnAck.store(false);
    FConnection->Close();
  }
}

void TQVRMQTTClient::StartOrResumeWorkers()
{
  TQVRMQTTWriterThread* NewWriter = nullptr;
  TQVRMQTTReaderThread* NewReader = nullptr;
  if (FWriterThread)
    FWriterThread->SetPaused(false);
  else
  {
    auto Thread = std::make_unique<TQVRMQTTWriterThread>(FConnection.get(), FSession.get(), FLogger.load());
    Thread->SetRetryInterval(FRetryInterval);
    Thread->OnPacketSent = [this](TQVRObject* ASender) { WriterPacketSent(ASender); };
    NewWriter = Thread.get();
    std::lock_guard<std::mutex> Lock(FThreadsLock);
    FWriterThread = std::move(Thread);
  }
  if (FReaderThread)
    FReaderThread->SetPaused(false);
  else
  {
    auto Thread = std::make_unique<TQVRMQTTReaderThread>(FConnection.get(), FSession.get(), FLogger.load());
    Thread->OnPacketReceived = [this](TQVRObject* ASender) { ReaderPacketReceived(ASender); };
    NewReader = Thread.get();
    std::lock_guard<std::mutex> Lock(FThreadsLock);
    FReaderThread = std::move(Thread);
  }
  if (NewWriter)
    NewWriter->Start();
  if (NewReader)
    NewReader->Start();
}

bool TQVRMQTTClient::ConnectInProgress() const
{
  // With direct events the keep-alive thread sets FOpenAttempt under the state lock.
  std::unique_lock<std::recursive_mutex> State(FStateLock, std::defer_lock);
  if (FDirectEvents)
    State.lock();
  return FOpenAttempt != nullptr || FAwaitingConnAck.load();
}

bool TQVRMQTTClient::RetryingConnection() const
{
  // Between attempts too: after a failed open, or a broker that answered
  // that it is unavailable.
  const TQVRMQTTConnectionStatus Status = ConnectionStatus();
  return FKeepAliveThread && FKeepAliveThread->ShouldTryReconnect() && Status != csConnected &&
         Status != csNotConnected;
}

void TQVRMQTTClient::Disconnect()
{
  TEventScope Scope(*this);
  if (!FKeepAliveThread)
    return;
  if (ConnectionStatus() != csConnected)
  {
    // A lost connection that is still being tried again must be stoppable
    // too, or the user could not end the attempts short of destroying us.
    if (!ConnectInProgress() && !RetryingConnection())
      return;
    FKeepAliveThread->SetPaused(true);
    FKeepAliveThread->SetShouldTryReconnect(false);
    FKeepAliveThread->SetShouldKeepConnectionAlive(false);
    CancelOpen();
    // Closed by us, not by the broker: no csConnectionClosedUnanswered.
    FAwaitingConnAck.store(false);
    InternalDisconnect();
    SetConnectionStatus(csNotConnected);
    return;
  }
  try
  {
    FKeepAliveThread->SetPaused(true);
    FKeepAliveThread->SetShouldTryReconnect(false);
    FKeepAliveThread->SetShouldKeepConnectionAlive(false);
    // With direct events a batch's acknowledgements wait for its events,
    // whose handler may be what called for this, on this or another thread:
    // they go out before the DISCONNECT.
    if (FDirectEvents)
      try
      {
        SendOnApplicationThread();
      }
      catch (const std::exception& E)
      {
        TQVRMQTTLogHelper::Error(FLogger.load(), this, "Failed to send the queued packets", &E);
      }
    NoteLossReason("closed by this client");
    if (FSession->HasActiveMqttConnection())
    {
      try
      {
        HandleOutgoingPacket(std::make_unique<TQVRMQTTDisconnectPacket>(), true);
      }
      catch (const std::exception& E)
      {
        TQVRMQTTLogHelper::Error(FLogger.load(), this, "Failed to send Disconnect packet", &E);
      }
    }
    InternalDisconnect();
    // Closing reports the loss; but when the reader met the broker's close
    // first, its report may still be on its way and must not come after ours.
    ReportConnectionLost();
  }
  catch (...)
  {
    SetConnectionStatus(csNotConnected);
    throw;
  }
  SetConnectionStatus(csNotConnected);
}

// May run on the reader thread (see HandleConnectionDisconnected).
void TQVRMQTTClient::InternalDisconnect()
{
  FLoggerUse.Use([this](TQVRMQTTLogger* ALogger)
                 { TQVRMQTTLogHelper::Info(ALogger, this, "CLIENT- Disconnecting --------------------------- "); });
  {
    std::lock_guard<std::mutex> Lock(FThreadsLock);
    if (FWriterThread)
      FWriterThread->SetPaused(true);
    if (FReaderThread)
      FReaderThread->SetPaused(true);
  }
  if (FConnection && FConnection->IsReady())
    FConnection->Close();
}

void TQVRMQTTClient::KeepAlivePingRequested(TQVRObject*)
{
  TEventScope Scope(*this);
  if (CloseDeadLink())
    return;
  Ping();
}

// Returns at once: the open runs on its own thread, so that the
// application thread keeps serving while the broker is unreachable.
void TQVRMQTTClient::KeepAliveReconnectRequested(TQVRObject*)
{
  if (FDirectEvents)
  {
    ReconnectOnKeepAliveThread();
    return;
  }
  // The open under way answers this request as well. The request waited for
  // this thread, which may meanwhile have connected, or ended the attempts
  // (Disconnect, a refused login).
  if (FOpenAttempt || FSession->HasActiveNetworkConnection() || !FKeepAliveThread->ShouldTryReconnect())
    return;
  // The address just lost may be a node that went down: the others first.
  SelectAddress(FAddressIndex + 1);
  SetConnectionStatus(csReconnecting);
  StartOpen(false, true);
}

// Direct events: no event loop would take the outcome of an open on a thread
// of its own, so the keep-alive thread opens the connection itself. It does
// so without the state lock, which Disconnect, Connect and the destructor
// take to cancel the open (CancelOpen waits only for Done), and applies the
// outcome under the lock as FinishOpen does in the default mode.
void TQVRMQTTClient::ReconnectOnKeepAliveThread()
{
  std::shared_ptr<TOpenAttempt> Attempt;
  {
    TEventScope Scope(*this);
    // Whoever held the lock while this request waited for it may have ended
    // the attempts (Disconnect, the destructor) or connected (Connect).
    if (!FAliveToken->load() || FOpenAttempt || FSession->HasActiveNetworkConnection() ||
        !FKeepAliveThread->ShouldTryReconnect())
      return;
    // The address just lost may be a node that went down: the others first,
    // every one of them in this attempt, as in the default mode.
    SelectAddress(FAddressIndex + 1);
    SetConnectionStatus(csReconnecting);
    try
    {
      PrepareConnect(false);
      Attempt = std::make_shared<TOpenAttempt>();
      Attempt->Reconnect = true;
      Attempt->AddressesLeft = AddressCount() - 1;
      FOpenAttempt = Attempt;
    }
    catch (const std::exception& E)
    {
      OpenFailed(true, E);
      return;
    }
  }
  OpenWalkingHere(Attempt);
}

void TQVRMQTTClient::OpenWalkingHere(std::shared_ptr<TOpenAttempt> AAttempt)
{
  for (;;)
  {
    try
    {
      FConnection->Open(&AAttempt->Cancel);
    }
    catch (...)
    {
      AAttempt->Error = std::current_exception();
    }
    AAttempt->Done.store(true);
    TEventScope Scope(*this);
    // Cancelled: whoever did it dealt with it.
    if (FOpenAttempt != AAttempt)
      return;
    if (!AAttempt->Error || AAttempt->AddressesLeft == 0)
    {
      FinishOpen(AAttempt);
      return;
    }
    auto Next = std::make_shared<TOpenAttempt>();
    Next->CleanSession = AAttempt->CleanSession;
    Next->Reconnect = AAttempt->Reconnect;
    Next->AddressesLeft = AAttempt->AddressesLeft - 1;
    try
    {
      std::rethrow_exception(AAttempt->Error);
    }
    catch (const std::exception& E)
    {
      NextAddress(E);
    }
    FOpenAttempt = Next;
    AAttempt = std::move(Next);
  }
}

void TQVRMQTTClient::ConnAckOverdue()
{
  std::shared_ptr<TOpenAttempt> Attempt;
  {
    TEventScope Scope(*this);
    if (!FAwaitingConnAck.load() || !FConnAckDueAt || FSession->Clock()->Now() < *FConnAckDueAt)
      return;
    FConnAckDueAt.reset();
    const EQVRError Error(ConnAckOverduePrefix + CurrentBrokerAddress().ToString() + " within " +
                          SecondsText(FConnAckTimeout));
    // Our own close, not the broker's answer.
    FAwaitingConnAck.store(false);
    // The attempt goes on from here: the keep-alive thread's reconnect
    // interval counts from now, not from the CONNECT.
    FSession->SetLastWriteCommunicationTime(FSession->Clock()->Now());
    InternalDisconnect();
    if (FWalkAddressesLeft == 0)
    {
      OpenFailed(FWalkReconnect, Error);
      return;
    }
    NextAddress(Error);
    if (!FDirectEvents)
    {
      LaunchOpen(FWalkCleanSession, FWalkReconnect, FWalkAddressesLeft - 1);
      return;
    }
    Attempt = std::make_shared<TOpenAttempt>();
    Attempt->CleanSession = FWalkCleanSession;
    Attempt->Reconnect = FWalkReconnect;
    Attempt->AddressesLeft = FWalkAddressesLeft - 1;
    FOpenAttempt = Attempt;
  }
  OpenWalkingHere(Attempt);
}

bool TQVRMQTTClient::CloseDeadLink()
{
  if (!FPingSentAt || FLinkKeepAlive == 0 || !FConnection->IsReady())
    return false;
  if (FSession->Clock()->Now() - *FPingSentAt < std::chrono::seconds(FLinkKeepAlive))
    return false;
  // TCP may take many minutes to notice a peer that vanished; without this a
  // dead link would keep looking connected and never be reconnected.
  FPingSentAt.reset();
  NoteLossReason("no answer to PINGREQ within " + std::to_string(FLinkKeepAlive) + " s");
  TQVRMQTTLogHelper::Warning(FLogger.load(), this,
                             "CLIENT- No answer to PINGREQ within the keep-alive interval. Closing the connection "
                             "--------------------------- ",
                             nullptr);
  FConnection->Close();
  return true;
}

// ---------------------------------------------------------------------------
// Outgoing packets

class TQVRMQTTClient::TOutgoingHold
{
public:
  explicit TOutgoingHold(TQVRMQTTClient& AClient) : FClient(AClient) { FClient.FSession->OutgoingSignal().Hold(); }
  ~TOutgoingHold() { FClient.EndOutgoingHold(); }
  TOutgoingHold(const TOutgoingHold&) = delete;
  TOutgoingHold& operator=(const TOutgoingHold&) = delete;

private:
  TQVRMQTTClient& FClient;
};

void TQVRMQTTClient::EndOutgoingHold() noexcept
{
  TQVRMQTTSignal& Signal = FSession->OutgoingSignal();
  if (!Signal.Release())
    return;
  bool Sent = false;
  try
  {
    // A hold may end after its scope has raised the events (see ReaderPacketReceived).
    TEventScope Scope(*this);
    Sent = SendOnApplicationThread();
  }
  catch (...)
  {
    // The writer makes the same pass and reports what goes wrong in it.
  }
  if (!Sent)
    Signal.Notify();
}

bool TQVRMQTTClient::SendOnApplicationThread()
{
  // Only the application thread changes FWriterThread, so it may read it here;
  // with direct events, so may whoever holds the state, which the writer was
  // created before.
  if (!(TQVRSynchronizer::IsMainThread() || HoldsState()) || !FWriterThread)
    return false;
  const TQVRMQTTWriterThread::TSendNowResult Result = FWriterThread->SendNow();
  if (Result.Wrote)
  {
    // No event loop to report from: the sends are reported with the
    // caller's other events, once its operation is done.
    if (FDirectEvents)
      WriterPacketSent(FWriterThread.get());
    else
      QueueSendsReport();
  }
  return !Result.WriterNeeded;
}

void TQVRMQTTClient::QueueSendsReport()
{
  if (FSendsReportQueued)
    return;
  // Reported from the event loop, as the writer's sends are, never from
  // inside the call that queued the packet.
  FSendsReportQueued = true;
  TQVRSynchronizer::Queue(
      [Token = FAliveToken]
      {
        if (TQVRMQTTClient* const Client = Token->load())
          Client->ReportSendsOnApplicationThread();
      });
}

void TQVRMQTTClient::ReportSendsOnApplicationThread()
{
  FSendsReportQueued = false;
  if (!FWriterThread)
    return;
  try
  {
    WriterPacketSent(FWriterThread.get());
  }
  catch (const std::exception& E)
  {
    TQVRMQTTLogHelper::Error(FLogger.load(), this, "OUT - Sent notification exception", &E);
  }
}

bool TQVRMQTTClient::HandleOutgoingPacket(std::unique_ptr<TQVRMQTTPacket> APacket, bool ASendDirectly,
                                          std::exception_ptr* AError)
{
  TQVRMQTTLogger* const Logger = FLogger.load();
  try
  {
    TQVRMQTTLogHelper::Debug(Logger, this, "CLIENT- Handeling Outgoing Packet --------------------------- ");
    if (ASendDirectly)
    {
      TQVRMQTTLogHelper::Debug(Logger, this,
                               "CLIENT- Sending packet directly to Connection --------------------------- ");
      // Only the DISCONNECT comes here: nothing may follow it, nor may it go
      // into the middle of a packet that a pass began, so it goes out after
      // the writer's last pass; a pass stuck on a broker that takes no data
      // is given up after the write time-out and the close ends it.
      if ((TQVRSynchronizer::IsMainThread() || HoldsState()) && FWriterThread)
      {
        bool FinishedWrite = false;
        const bool Written = FWriterThread->WriteLast(
            APacket->GetBytes(), std::chrono::milliseconds(FConnection->WriteTimeout()), FinishedWrite);
        if (FinishedWrite && FDirectEvents)
          WriterPacketSent(FWriterThread.get());
        else if (FinishedWrite)
          QueueSendsReport();
        if (!Written)
          throw EQVRError("The writer did not finish in time; the packet was not sent");
      }
      else
        FConnection->Write(APacket->GetBytes());
      Raise([this, Info = PacketInfoOf(*APacket)] { DoPacketSent(Info); });
    }
    else
    {
      TOutgoingHold Hold(*this);
      TQVRMQTTLogHelper::Debug(Logger, this, "CLIENT- Sending packet to WriterThread --------------------------- ");
      auto Queued = std::make_unique<TQueuedOutPacket>(APacket->PacketId(), APacket->QoS(), APacket->PacketType(),
                                                       APacket->GetBytes());
      if (APacket->PacketType() == mtCONNECT)
        FSession->QueueConnectPacket(std::move(Queued));
      else
        FSession->QueueOutgoingPacket(std::move(Queued));
      TQVRMQTTLogHelper::Debug(Logger, this, "CLIENT- Packet added to queue --------------------------- ");
    }
  }
  catch (const std::exception& E)
  {
    TQVRMQTTLogHelper::Error(Logger, this, "Failed to handle outgoing packet", &E);
    if (AError)
      *AError = std::current_exception();
    return false;
  }
  return true;
}

void TQVRMQTTClient::CheckOutgoingRoom() const
{
  // A publisher faster than the link would otherwise grow the queue until
  // memory runs out.
  const std::size_t Queued = FSession->OutgoingQueueBytes();
  if (Queued >= FMaxQueuedBytes)
    throw EQVRMQTTOutgoingLimit("The outgoing queue is full: " + std::to_string(Queued) +
                                " bytes wait to be sent (at most " + std::to_string(FMaxQueuedBytes) + ")");
}

std::uint16_t TQVRMQTTClient::Publish(const std::string& ATopic, const std::string& APayload, TQVRMQTTQoS AQos,
                                      bool ARetain)
{
  // A payload is bytes, whatever their encoding: sent as given.
  return Publish(ATopic, TQVRMQTTBytes(APayload.begin(), APayload.end()), AQos, ARetain);
}

std::uint16_t TQVRMQTTClient::Publish(const std::string& ATopic, const TQVRMQTTBytes& APayload, TQVRMQTTQoS AQos,
                                      bool ARetain)
{
  return Publish(ATopic, TQVRMQTTBytes(APayload), AQos, ARetain);
}

std::uint16_t TQVRMQTTClient::Publish(const std::string& ATopic, TQVRMQTTBytes&& APayload, TQVRMQTTQoS AQos,
                                      bool ARetain)
{
  TEventScope Scope(*this);
  CheckConnectedState();
  QVRAssert(AQos <= qosExactlyOnce, "This is not a valid QoS level", CUnitName);
  CheckOutgoingRoom();
  const std::uint16_t Id = AQos > qosAtMostOnce ? FSession->GetNextPacketId() : 0;
  QVRAssert(TQVRMQTTTopic::ValidateTopicName(ATopic), "This is not a valid topic name", CUnitName);
  std::exception_ptr Error;
  if (!HandleOutgoingPacket(std::make_unique<TQVRMQTTPublishPacket>(Id, ATopic, std::move(APayload), AQos, ARetain),
                            false, &Error))
    std::rethrow_exception(Error);
  if (Id != 0)
    FOwnPublishes[Id] = TOwnPublish{AQos, ATopic, false};
  return Id;
}

std::uint16_t TQVRMQTTClient::Subscribe(const std::string& ATopic, TQVRMQTTQoS ATopicQosLevel)
{
  return Subscribe(TQVRStringArray{ATopic}, TQVRQosArray{ATopicQosLevel});
}

std::uint16_t TQVRMQTTClient::Subscribe(const TQVRStringArray& ATopics, const TQVRQosArray& ATopicQosLevels)
{
  TEventScope Scope(*this);
  CheckConnectedState();
  QVRAssert(!ATopics.empty(), "This is not a valid topic filter", CUnitName);
  for (const std::string& Topic : ATopics)
    QVRAssert(TQVRMQTTTopic::ValidateTopicFilter(Topic), "This is not a valid topic filter", CUnitName);
  std::uint16_t Id = 0;
  try
  {
    CheckOutgoingRoom();
    Id = FSession->GetNextPacketId();
  }
  catch (const std::exception& E)
  {
    TQVRMQTTLogHelper::Error(FLogger.load(), this, "Subscribe Failed", &E);
    return 0;
  }
  auto Packet = std::make_unique<TQVRMQTTSubscribePacket>(Id, ATopics, ATopicQosLevels);
  auto Request = std::make_unique<TQVRMQTTRequestedSubscription>();
  Request->PacketId = Id;
  Request->Topics = ATopics;
  Request->QosLevels = ATopicQosLevels;
  // Before the packet is handed on: the application thread may write it at
  // once, and its send is noted here.
  FPendingSubscribes[Id].Topics = ATopics;
  try
  {
    if (!HandleOutgoingPacket(std::move(Packet), false))
    {
      FPendingSubscribes.erase(Id);
      return 0;
    }
    FSession->AddSubscriptionRequest(std::move(Request));
    return Id;
  }
  catch (const std::exception& E)
  {
    FPendingSubscribes.erase(Id);
    TQVRMQTTLogHelper::Error(FLogger.load(), this, "Subscribe Failed", &E);
    return 0;
  }
}

std::uint16_t TQVRMQTTClient::Unsubscribe(const std::string& ATopic)
{
  return Unsubscribe(TQVRStringArray{ATopic});
}

std::uint16_t TQVRMQTTClient::Unsubscribe(const TQVRStringArray& ATopics)
{
  TEventScope Scope(*this);
  CheckConnectedState();
  QVRAssert(!ATopics.empty(), "This is not a valid topic filter", CUnitName);
  for (const std::string& Topic : ATopics)
    QVRAssert(TQVRMQTTTopic::ValidateTopicFilter(Topic), "This is not a valid topic filter", CUnitName);
  try
  {
    CheckOutgoingRoom();
    const std::uint16_t Id = FSession->GetNextPacketId();
    return HandleOutgoingPacket(std::make_unique<TQVRMQTTUnSubscribePacket>(Id, ATopics), false) ? Id : 0;
  }
  catch (const std::exception& E)
  {
    TQVRMQTTLogHelper::Error(FLogger.load(), this, "UnSubscribe Failed", &E);
    return 0;
  }
}

void TQVRMQTTClient::Ping()
{
  TEventScope Scope(*this);
  if (!IsConnected())
    return;
  try
  {
    // Timed from here, not from the write: the reader's and the writer's
    // hand-overs may run in either order, but an answer can only be handed
    // over after this.
    if (!FPingSentAt)
      FPingSentAt = FSession->Clock()->Now();
    HandleOutgoingPacket(std::make_unique<TQVRMQTTPingRequestPacket>(), false);
  }
  catch (const std::exception& E)
  {
    TQVRMQTTLogHelper::Error(FLogger.load(), this, "PING Failed", &E);
  }
}

// ---------------------------------------------------------------------------
// Incoming packets

void TQVRMQTTClient::WriterPacketSent(TQVRObject* Sender)
{
  TEventScope Scope(*this);
  const TQVRMQTTTimePoint Now = FSession->Clock()->Now();
  FSession->SetLastWriteCommunicationTime(Now);
  auto* Writer = dynamic_cast<TQVRMQTTWriterThread*>(Sender);
  if (!Writer)
    return;
  // One hand-over per pass: every packet of the pass is reported, in order.
  // Give-ups come first: taken now, they cannot be lost to an error raised
  // by a handler of the sends.
  const std::vector<TQVRMQTTPacketInfo> Failed = Writer->TakeFailedPacketInfos();
  for (const TQVRMQTTPacketInfo& Info : Failed)
    PacketGivenUp(Info);
  for (const TQVRMQTTPacketInfo& Info : Writer->TakeSentPacketInfos())
  {
    if (Info.PacketType == mtSUBSCRIBE)
      if (const auto Pending = FPendingSubscribes.find(Info.PacketId); Pending != FPendingSubscribes.end())
        Pending->second.Sent = true;
    Raise([this, Info] { DoPacketSent(Info); });
  }
  CloseDeadLink();
}

void TQVRMQTTClient::ReaderPacketReceived(TQVRObject*)
{
  // The answers and acknowledgements of the whole batch go out together,
  // after its events: with direct events, after the scope has raised them,
  // together with what their handlers published.
  TOutgoingHold Hold(*this);
  TEventScope Scope(*this);
  FSession->SetLastReadCommunicationTime(FSession->Clock()->Now());
  // Anything at all from the broker shows that the link is alive.
  FPingSentAt.reset();
  while (FSession->HasIncomingPackets())
  {
    std::unique_ptr<TQueuedInPacket> Entry = FSession->GetNextIncomingPacket();
    if (!Entry)
      break;
    HandleIncomingPacket(
        Entry->PayloadApart()
            ? TQVRMQTTPacketFactory::CreateFrom(Entry->FirstByte(), Entry->Buffer(), std::move(Entry->Payload()))
            : TQVRMQTTPacketFactory::CreateFrom(Entry->FirstByte(), Entry->Buffer()));
  }
  if (FClosedDuringBatch.exchange(false) && !FConnection->IsReady())
  {
    NoteLinkLoss();
    ReportConnectionLost();
  }
}

void TQVRMQTTClient::HandleIncomingPacket(std::unique_ptr<TQVRMQTTPacket> APacket)
{
  const TQVRMQTTPacketInfo Info = PacketInfoOf(*APacket);
  TQVRMQTTLogger* const Logger = FLogger.load();
  switch (Info.PacketType)
  {
  case mtCONNACK:
    FSession->MarkAsAcknowledged(Info.PacketId, mtCONNECT);
    HandleConnAck(*APacket);
    break;
  case mtPUBLISH:
    HandlePublish(APacket);
    break;
  case mtPUBACK:
    FSession->MarkAsAcknowledged(Info.PacketId, mtPUBLISH);
    PublishAcknowledged(Info.PacketId, mtPUBACK);
    break;
  case mtPUBREC:
    FSession->MarkAsAcknowledged(Info.PacketId, mtPUBLISH);
    if (const auto Own = FOwnPublishes.find(Info.PacketId); Own != FOwnPublishes.end())
      Own->second.Received = true;
    HandlePubRec(*APacket);
    break;
  case mtPUBREL:
    FSession->MarkAsAcknowledged(Info.PacketId, mtPUBREC);
    HandlePubRel(*APacket);
    break;
  case mtPUBCOMP:
    FSession->MarkAsAcknowledged(Info.PacketId, mtPUBREL);
    PublishAcknowledged(Info.PacketId, mtPUBCOMP);
    break;
  case mtSUBACK:
    FSession->MarkAsAcknowledged(Info.PacketId, mtSUBSCRIBE);
    HandleSubAck(*APacket);
    break;
  case mtUNSUBACK:
    FSession->MarkAsAcknowledged(Info.PacketId, mtUNSUBSCRIBE);
    break;
  case mtPINGREQ:
    Raise([this] { DoPingRequest(); });
    break;
  case mtPINGRESP:
    Raise([this] { DoPingResponse(); });
    break;
  case mtCONNECT:
  case mtSUBSCRIBE:
  case mtUNSUBSCRIBE:
  case mtDISCONNECT:
  default:
    TQVRMQTTLogHelper::Error(Logger, this, "Received Packet with invalid Packet Type - " + ::ToString(Info.PacketType),
                             nullptr);
    break;
  }
  Raise([this, Info] { DoPacketReceived(Info); });
}

void TQVRMQTTClient::HandleConnAck(TQVRMQTTPacket& APacket)
{
  const auto& ConnAck = dynamic_cast<const TQVRMQTTConnAckPacket&>(APacket);
  // Handed over after the client closed its link (Disconnect): the answer is void.
  if (!FAwaitingConnAck.exchange(false) && !FConnection->IsReady())
    return;
  FConnAckDueAt.reset();
  if (FKeepAliveThread)
    FKeepAliveThread->SetConnAckDeadline(std::nullopt);
  FSessionPresent.store(ConnAck.ReturnCode() == rcConAccepted && ConnAck.SessionPresent());
  if (ConnAck.ReturnCode() == rcConAccepted)
    FDowngradeWarned = false;
  const TQVRMQTTConnectionStatus Status = StatusOfReturnCode(ConnAck.ReturnCode());
  // Logging in again with what was refused would only count against the
  // account (an operator may lock it): the attempts end here. Before the
  // status event, whose handler may ask whether they go on.
  if (IsPermanentRefusal(Status) && FKeepAliveThread)
    FKeepAliveThread->SetShouldTryReconnect(false);
  // Told before the csConnected of the link they were found on, so that a
  // program that subscribes again on csConnected knows what not to ask for.
  if (Status == csConnected)
    for (auto& [Id, Refused] : std::exchange(FSubscribeVerdicts, {}))
      Raise([this, Id, Refused = std::move(Refused)] { DoSubscriptionAcknowledged(Id, Refused); });
  SetConnectionStatus(Status);
}

void TQVRMQTTClient::CountSubscribesClosedUnanswered()
{
  std::set<TQVRStringArray> Closed;
  for (auto& [Id, Pending] : FPendingSubscribes)
    if (std::exchange(Pending.Sent, false))
      Closed.insert(Pending.Topics);
  for (const TQVRStringArray& Topics : Closed)
  {
    if (++FSubscribeCloses[Topics] < 2)
      continue;
    FSubscribeCloses.erase(Topics);
    std::string Names;
    for (const std::string& Topic : Topics)
      Names += (Names.empty() ? "" : ", ") + Topic;
    TQVRMQTTLogHelper::Warning(FLogger.load(), this,
                               "CLIENT- The broker closed the connection twice in a row before answering the "
                               "subscription to " +
                                   Names + ": taken as a refusal, not sent again",
                               nullptr);
    for (auto Pending = FPendingSubscribes.begin(); Pending != FPendingSubscribes.end();)
    {
      if (Pending->second.Topics != Topics)
      {
        ++Pending;
        continue;
      }
      const std::uint16_t Id = Pending->first;
      Pending = FPendingSubscribes.erase(Pending);
      // Answered as far as the session goes: the writer drops it, and the
      // identifier is free again.
      FSession->MarkAsAcknowledged(Id, mtSUBSCRIBE);
      FSession->GetSubscriptionRequest(Id);
      TQVRMQTTSubscriptions Refused;
      for (const std::string& Topic : Topics)
        Refused.push_back({Topic, false, qosAtMostOnce, false});
      FSubscribeVerdicts.emplace_back(Id, std::move(Refused));
    }
  }
}

void TQVRMQTTClient::PublishAcknowledged(std::uint16_t APacketID, TQVRMQTTPacketType AAcknowledgement)
{
  const auto Own = FOwnPublishes.find(APacketID);
  if (Own == FOwnPublishes.end())
    return;
  if (AAcknowledgement == mtPUBACK)
  {
    // Past its PUBREC a QoS 2 exchange ends only with PUBCOMP.
    if (Own->second.Received)
      return;
    // A broker that supports only QoS 1 answers a QoS 2 PUBLISH with PUBACK:
    // the exchange ends there, with no PUBREL.
    if (Own->second.Qos == qosExactlyOnce && !std::exchange(FDowngradeWarned, true))
      TQVRMQTTLogHelper::Warning(FLogger.load(), this,
                                 "CLIENT- The broker answered a QoS 2 PUBLISH with PUBACK: it delivers at QoS 1 "
                                 "--------------------------- ",
                                 nullptr);
  }
  else if (Own->second.Qos != qosExactlyOnce)
    return;
  TOwnPublish Ended = std::move(Own->second);
  FOwnPublishes.erase(Own);
  Raise([this, APacketID, Ended = std::move(Ended), AAcknowledgement]
        { DoPublishCompleted(APacketID, Ended.Topic, Ended.Qos, AAcknowledgement); });
}

void TQVRMQTTClient::PacketGivenUp(const TQVRMQTTPacketInfo& AInfo)
{
  if (AInfo.PacketType == mtSUBSCRIBE)
  {
    // Its SUBACK will not come; the identifier is free again.
    FSession->GetSubscriptionRequest(AInfo.PacketId);
    return;
  }
  if (AInfo.PacketType != mtPUBLISH && AInfo.PacketType != mtPUBREL)
    return;
  const auto Own = FOwnPublishes.find(AInfo.PacketId);
  if (Own == FOwnPublishes.end())
    return;
  TOwnPublish Failed = std::move(Own->second);
  FOwnPublishes.erase(Own);
  Raise([this, AInfo, Topic = std::move(Failed.Topic)] { DoPublishFailed(AInfo.PacketId, AInfo.PacketType, Topic); });
}

void TQVRMQTTClient::HandlePublish(std::unique_ptr<TQVRMQTTPacket>& APacket)
{
  try
  {
    const auto& Publish = dynamic_cast<const TQVRMQTTPublishPacket&>(*APacket);
    const std::uint16_t Id = Publish.PacketId();
    bool Deliver = true;
    if (Publish.QoS() == qosAtLeastOnce)
      HandleOutgoingPacket(std::make_unique<TQVRMQTTPubAckPacket>(Id), false);
    else if (Publish.QoS() == qosExactlyOnce)
    {
      HandleOutgoingPacket(std::make_unique<TQVRMQTTPubRecPacket>(Id), false);
      // Until its PUBREL arrives, the same identifier is the same message:
      // answered again, handed to the application once.
      Deliver = FAwaitingPubRel.insert(Id).second;
    }
    if (Deliver && !FDirectEvents)
      DoPublishReceived(Id, Publish.TopicName(), Publish.Payload());
    else if (Deliver)
    {
      // The event keeps the packet, so that the payload is not copied again.
      std::shared_ptr<const TQVRMQTTPublishPacket> Kept(static_cast<const TQVRMQTTPublishPacket*>(APacket.release()));
      Raise([this, Kept] { DoPublishReceived(Kept->PacketId(), Kept->TopicName(), Kept->Payload()); });
    }
  }
  catch (const std::exception& E)
  {
    TQVRMQTTLogHelper::Error(FLogger.load(), this, "Failed to process incoming publish packet", &E);
  }
}

void TQVRMQTTClient::HandlePubRec(TQVRMQTTPacket& APacket)
{
  HandleOutgoingPacket(std::make_unique<TQVRMQTTPubRelPacket>(APacket.PacketId()), false);
}

void TQVRMQTTClient::HandlePubRel(TQVRMQTTPacket& APacket)
{
  FAwaitingPubRel.erase(APacket.PacketId());
  HandleOutgoingPacket(std::make_unique<TQVRMQTTPubCompPacket>(APacket.PacketId()), false);
}

void TQVRMQTTClient::HandleSubAck(TQVRMQTTPacket& APacket)
{
  const auto& SubAck = dynamic_cast<const TQVRMQTTSubAckPacket&>(APacket);
  std::unique_ptr<TQVRMQTTRequestedSubscription> Request = FSession->GetSubscriptionRequest(SubAck.PacketId());
  if (!Request)
    return;
  FPendingSubscribes.erase(SubAck.PacketId());
  FSubscribeCloses.erase(Request->Topics);
  const TQVRMQTTSubAckReturnCodes& Codes = SubAck.ReturnCodes();
  TQVRMQTTSubscriptions Subscriptions;
  Subscriptions.reserve(Request->Topics.size());
  for (std::size_t I = 0; I < Request->Topics.size(); ++I)
  {
    TQVRMQTTSubscription Entry;
    Entry.Topic = Request->Topics[I];
    // A code the broker left out counts as a refusal.
    if (I < Codes.size())
    {
      Entry.Accepted = Codes[I].IsAccepted();
      Entry.MaxQoS = Codes[I].MaximumQoS();
    }
    if (Entry.Accepted && I < Request->QosLevels.size() && Entry.MaxQoS < Request->QosLevels[I])
      TQVRMQTTLogHelper::Warning(FLogger.load(), this,
                                 "CLIENT- Subscription to " + Entry.Topic + " granted QoS " +
                                     std::to_string(static_cast<int>(Entry.MaxQoS)) + " instead of " +
                                     std::to_string(static_cast<int>(Request->QosLevels[I])),
                                 nullptr);
    Subscriptions.push_back(std::move(Entry));
  }
  Raise([this, Id = SubAck.PacketId(), Subscriptions = std::move(Subscriptions)]
        { DoSubscriptionAcknowledged(Id, Subscriptions); });
}
