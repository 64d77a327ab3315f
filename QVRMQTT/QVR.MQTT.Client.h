// TQVRMQTTClient: the MQTT 3.1.1 client an application uses.
//
// Threads: call every public operation on the application thread (see
// QVR.System.Threading.h). The worker threads hand their notifications to that
// thread, so nearly every event is raised there; the exceptions are noted on
// the events below. Handlers may call the client's public operations, except
// destroying it.
//
// Direct events (SetDirectEvents): for a program without an event loop of its
// own, which would otherwise wake its application thread for every batch. The
// events are then raised on the thread that produced them: the reader for
// received packets, the writer for sends and give-ups, the keep-alive thread
// for its reconnects, the calling thread for what a public operation causes
// (a status change, the packets it wrote itself), after that operation has
// done its work. They keep their order across all threads: when one thread
// is raising events, events produced on another meanwhile are raised after
// them by the first. No lock of the client is held while a handler runs, and
// a handler may call the client's public operations, Disconnect included, but
// must not destroy it. Handlers must be safe on any thread; an error one
// raises is logged. The public operations may then be called from any
// thread, the handlers included. Assign the handlers before Connect and leave
// them while a worker may raise them (until the client is destroyed): a
// std::function changed under a running call is a data race. ConnectAsync
// is not available; an automatic reconnect opens the connection on the
// keep-alive thread, and Disconnect or the destructor cancel that open.
#pragma once

#include "QVR.MQTT.BrokerAddress.h"
#include "QVR.MQTT.Connection.h"
#include "QVR.MQTT.Global.h"
#include "QVR.System.Threading.h"
#include "QVR.System.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

class TQVRMQTTLogger;
class TQVRMQTTPacket;
class TQVRMQTTQVRMQTTClientSession;
class TQVRMQTTReaderThread;
class TQVRMQTTWriterThread;
class TQVRMQTTKeepAliveThread;
class TQueuedOutPacket;

class TQVRMQTTKeepAliveSettings : public TQVRPersistent
{
public:
  void Assign(const TQVRPersistent* ASource) override;

  bool KeepConnectionAlive() const { return FKeepConnectionAlive; }
  void SetKeepConnectionAlive(bool AValue) { FKeepConnectionAlive = AValue; }
  std::uint16_t KeepAliveInterval() const { return FKeepAlivePingInterval; }
  void SetKeepAliveInterval(std::uint16_t AValue) { FKeepAlivePingInterval = AValue; }
  bool AutoReconnect() const { return FAutoReconnect; }
  void SetAutoReconnect(bool AValue) { FAutoReconnect = AValue; }
  std::uint16_t AutoReconnectInterval() const { return FAutoReconnectInterval; }
  void SetAutoReconnectInterval(std::uint16_t AValue) { FAutoReconnectInterval = AValue; }

private:
  bool FKeepConnectionAlive = true;
  std::uint16_t FKeepAlivePingInterval = 120;
  bool FAutoReconnect = false;
  std::uint16_t FAutoReconnectInterval = 30;
};

class TQVRMQTTCredentials : public TQVRPersistent
{
public:
  void Assign(const TQVRPersistent* ASource) override;

  const std::string& Username() const { return FUsername; }
  void SetUsername(const std::string& AValue) { FUsername = AValue; }
  const std::string& Password() const { return FPassword; }
  void SetPassword(const std::string& AValue) { FPassword = AValue; }

private:
  std::string FUsername;
  std::string FPassword;
};

class TQVRMQTTLastWillSettings : public TQVRPersistent
{
public:
  void Assign(const TQVRPersistent* ASource) override;

  const std::string& Topic() const { return FTopic; }
  void SetTopic(const std::string& AValue) { FTopic = AValue; }
  const std::string& WillMessage() const { return FMessage; }
  void SetWillMessage(const std::string& AValue) { FMessage = AValue; }
  bool Retain() const { return FRetain; }
  void SetRetain(bool AValue) { FRetain = AValue; }
  TQVRMQTTQoS QoS() const { return FQoS; }
  void SetQoS(TQVRMQTTQoS AValue) { FQoS = AValue; }

private:
  std::string FTopic;
  std::string FMessage;
  bool FRetain = false;
  TQVRMQTTQoS FQoS = qosAtMostOnce;
};

using TQVRMQTTOnConnectedStatusChangedEvent =
    std::function<void(TQVRObject* ASender, bool AConnected, TQVRMQTTConnectionStatus AStatus)>;
using TQVRMQTTOnSubscriptionAcknowledgedEvent =
    std::function<void(TQVRObject* ASender, std::uint16_t APacketID, const TQVRMQTTSubscriptions& ASubscriptions)>;
using TQVRMQTTOnPublishReceivedEvent = std::function<void(TQVRObject* ASender, std::uint16_t APacketID,
                                                          const std::string& ATopic, const TQVRMQTTBytes& APayload)>;
using TQVRMQTTOnPublishReceivedExEvent = std::function<void(TQVRObject* ASender, std::uint16_t APacketID,
                                                            const std::string& ATopic, const TQVRMQTTBytes& APayload)>;
using TQVRMQTTPacketEvent = std::function<void(TQVRObject* ASender, TQVRMQTTPacketInfo APacketInfo)>;
// AQos is the QoS the message was published with; AAcknowledgement the packet
// that ended the exchange (mtPUBACK, or mtPUBCOMP for QoS 2; mtPUBACK for QoS
// 2 when the broker answered it at QoS 1).
using TQVRMQTTOnPublishCompletedEvent =
    std::function<void(TQVRObject* ASender, std::uint16_t APacketID, const std::string& ATopic, TQVRMQTTQoS AQos,
                       TQVRMQTTPacketType AAcknowledgement)>;
// APacketType is the packet given up: mtPUBLISH, or mtPUBREL when the broker
// had received a QoS 2 message but never confirmed its release.
using TQVRMQTTOnPublishFailedEvent = std::function<void(TQVRObject* ASender, std::uint16_t APacketID,
                                                        TQVRMQTTPacketType APacketType, const std::string& ATopic)>;

class TQVRMQTTClient : public TQVRComponent
{
public:
  explicit TQVRMQTTClient(TQVRComponent* AOwner);
  // Ends the keep-alive, writer and reader threads (in that order), serving
  // their hand-overs meanwhile; sends no DISCONNECT.
  ~TQVRMQTTClient() override;

  // Copies host, port, client identifier, TLS flag and the three settings
  // objects from another client; ignores any other source.
  void Assign(const TQVRPersistent* ASource) override;

  // Opens the connection on the calling thread and queues the CONNECT; the
  // broker's answer arrives later as a status change. A failed open gives
  // csConnectionRejected_ServerUnavailable, not an exception, with the reason
  // in LastConnectError. An attempt under way (opening, waiting for the
  // CONNACK, or waiting to reconnect) is replaced by this one.
  // A broker's refusal of the login (IsPermanentRefusal) ends automatic
  // reconnection; a failed open and an unavailable server do not.
  void Connect(bool ACleanSession);
  // As Connect, but returns at once (status csConnecting): the connection is
  // opened on a thread of its own, and the outcome arrives on the application
  // thread through its hand-overs (TQVRSynchronizer::CheckSynchronize): the
  // CONNECT queued as Connect does, or csConnectionRejected_ServerUnavailable.
  // Replaces an attempt under way, as Connect does. For a caller that must
  // keep serving, such as a window. Automatic reconnects open this way,
  // except with direct events. Raises EQVRError with direct events, which no
  // event loop would finish: use Connect there.
  void ConnectAsync(bool ACleanSession);
  // Also during a connect in progress (opening, or waiting for the CONNACK),
  // which it ends at once, and after a lost connection while reconnects are
  // tried (RetryingConnection), which it stops: status csNotConnected, no
  // reconnects.
  void Disconnect();
  // A lost or failed connection that the automatic reconnect is trying
  // again, or will at its next interval.
  bool RetryingConnection() const;
  // Why the latest attempt could not open the connection (name, TCP connect,
  // TLS handshake), in words; empty once an attempt opened it, so that a
  // csConnectionRejected_ServerUnavailable with an empty reason is the
  // broker's answer. Any thread, e.g. a status handler.
  std::string LastConnectError() const;
  // Why the connection was last lost, in words: "no answer to PINGREQ within
  // N s", "closed by the broker", the transport's error ("Socket read failed:
  // Connection reset by peer"), or "closed by this client" (Disconnect). Set
  // before the status changes to csConnectionLost and kept until the next
  // loss; empty before any. Any thread, e.g. a status handler.
  std::string LastLossReason() const;
  // The broker's CONNACK said that it kept a session for this client
  // identifier (a connect with clean session 0): messages queued for it
  // meanwhile will come. False when it did not, and before any answer. Set
  // before the status changes to csConnected; any thread.
  bool SessionPresent() const { return FSessionPresent.load(); }
  bool IsConnected() const;
  // From Connect or ConnectAsync, or a reconnect, until the broker answered
  // or the attempt ended.
  bool ConnectInProgress() const;

  // Raise when the packet could not be queued: EQVRMQTTOutgoingLimit when the
  // outgoing queue is full or no packet identifier is free, another error
  // when it cannot be encoded (too large). The text payload is sent as its
  // bytes, unchanged.
  std::uint16_t Publish(const std::string& ATopic, const std::string& APayload, TQVRMQTTQoS AQos, bool ARetain);
  std::uint16_t Publish(const std::string& ATopic, const TQVRMQTTBytes& APayload, TQVRMQTTQoS AQos, bool ARetain);
  // Takes the payload over instead of copying it.
  std::uint16_t Publish(const std::string& ATopic, TQVRMQTTBytes&& APayload, TQVRMQTTQoS AQos, bool ARetain);
  // Subscribe and Unsubscribe return 0 when the packet could not be queued
  // (the error is logged).
  std::uint16_t Subscribe(const std::string& ATopic, TQVRMQTTQoS ATopicQosLevel);
  std::uint16_t Subscribe(const TQVRStringArray& ATopics, const TQVRQosArray& ATopicQosLevels);
  // Braced lists come here: without it, Subscribe({"a", "b"}, {q}) would pick
  // the single-topic form and build its text from two unrelated pointers.
  std::uint16_t Subscribe(std::initializer_list<std::string> ATopics,
                          std::initializer_list<TQVRMQTTQoS> ATopicQosLevels)
  {
    return Subscribe(TQVRStringArray(ATopics), TQVRQosArray(ATopicQosLevels));
  }
  std::uint16_t Unsubscribe(const std::string& ATopic);
  std::uint16_t Unsubscribe(const TQVRStringArray& ATopics);
  void Ping();

  const std::string& ClientID() const { return FClientID; }
  void SetClientID(const std::string& AValue) { FClientID = AValue; }
  const std::string& BrokerHostName() const { return FBrokerHostName; }
  void SetBrokerHostName(const std::string& AValue) { FBrokerHostName = AValue; }
  int BrokerPort() const { return FBrokerPort; }
  void SetBrokerPort(int AValue) { FBrokerPort = AValue; }
  // Several brokers (the nodes of a cluster), tried in turn by Connect and
  // ConnectAsync from the first, and by every reconnect from the one after
  // the address last used: a failed open goes on to the next address, and
  // only when all failed is the attempt a failure. Empty (the default):
  // BrokerHostName and BrokerPort are the one address.
  const TQVRMQTTBrokerAddresses& BrokerAddresses() const { return FBrokerAddresses; }
  void SetBrokerAddresses(const TQVRMQTTBrokerAddresses& AValue) { FBrokerAddresses = AValue; }
  // The address of the connection in use or of the attempt under way (the
  // last one used when there is neither); set before the status changes to
  // csConnecting or csReconnecting. Any thread, e.g. a status handler.
  TQVRMQTTBrokerAddress CurrentBrokerAddress() const;
  TQVRIPVersion IPVersion() const { return FIPVersion; }
  void SetIPVersion(TQVRIPVersion AValue) { FIPVersion = AValue; }
  bool UseSSL() const { return FUseSSL; }
  void SetUseSSL(bool AValue) { FUseSSL = AValue; }
  TQVRMQTTKeepAliveSettings* KeepAliveSettings() const { return FKeepAliveSettings.get(); }
  TQVRMQTTCredentials* Credentials() const { return FCredentials.get(); }
  TQVRMQTTLastWillSettings* LastWillSettings() const { return FLastWillSettings.get(); }
  TQVRMQTTLogger* Logger() const { return FLogger.load(); }
  // New PUBLISH, SUBSCRIBE and UNSUBSCRIBE packets are refused while this
  // many bytes wait in the outgoing queue (acknowledgements never are).
  std::size_t MaxQueuedBytes() const { return FMaxQueuedBytes; }
  void SetMaxQueuedBytes(std::size_t AValue) { FMaxQueuedBytes = AValue; }
  static constexpr std::size_t DefaultMaxQueuedBytes = 16 * 1024 * 1024;
  // How long an unacknowledged QoS 1 or 2 packet waits before it is sent
  // again (default 10 s); after the tenth send it is given up.
  std::chrono::milliseconds RetryInterval() const { return FRetryInterval; }
  // How long a CONNECT waits for the broker's answer (default 10 s) before the
  // attempt moves on to the next address, or fails with the last one: a node
  // that accepts connections but never answers (paused, overloaded) must not
  // hold the client. Every attempt, reconnects included.
  std::chrono::milliseconds ConnAckTimeout() const { return FConnAckTimeout; }
  // How LastConnectError begins when this time-out ended the attempt.
  static constexpr const char* ConnAckOverduePrefix = "no answer to CONNECT from ";
  void SetConnAckTimeout(std::chrono::milliseconds AValue);
  void SetRetryInterval(std::chrono::milliseconds AValue);
  void SetLogger(TQVRMQTTLogger* AValue);
  // Raise every event on the thread that produced it instead of on the
  // application thread (see the top of this file). Off by default; set it
  // before the first Connect, which fixes it.
  bool DirectEvents() const { return FDirectEvents; }
  void SetDirectEvents(bool AValue);
  std::string Version() const { return GetVersion(); }
  void SetVersion(const std::string& AValue);

  TQVRMQTTQVRMQTTClientSession* Session() const { return FSession.get(); }
  TQVRMQTTConnectionStatus ConnectionStatus() const { return FConnectionStatus.load(); }
  TQVRMQTTNetworkConnection* Connection() const { return FConnection.get(); }

  // Every change of ConnectionStatus. Raised on the thread that changes it:
  // the application thread, except csConnectionLost when the reader thread
  // finds the connection closed (then on the reader thread, possibly while
  // the application thread runs other handlers). No lock of the client is
  // held meanwhile; a change that follows a csConnectionLost is reported only
  // after that report has returned, and Connected is true exactly for csConnected.
  // With direct events: in order with the others (see the top of this file).
  TQVRMQTTOnConnectedStatusChangedEvent OnConnectedStatusChanged;
  // After each received packet was handled (application thread; see direct events).
  TQVRMQTTPacketEvent OnPacketReceived;
  // Once for each packet the writer wrote, in the order written (application
  // thread), and after the DISCONNECT that Disconnect writes itself (the
  // caller's thread). With direct events: on the writer, or on the thread
  // whose operation wrote the packet itself, after that operation.
  TQVRMQTTPacketEvent OnPacketSent;
  // A PINGREQ received from the broker; a PINGRESP (application thread; see direct events).
  TQVRNotifyEvent OnPingRequest;
  TQVRNotifyEvent OnPingResponse;
  // Every received PUBLISH, after its acknowledgement was queued; a QoS 2
  // message once, however often it comes before its PUBREL (application thread; see direct events).
  TQVRMQTTOnPublishReceivedEvent OnPublishReceived;
  TQVRMQTTOnPublishReceivedExEvent OnPublishReceivedEx;
  // A SUBACK that answers a Subscribe of this client (application thread; see
  // direct events). Also the client's own verdict when the broker closed the
  // connection before answering a request for the same filters twice in a
  // row (as some brokers refuse a subscription): every filter refused and not
  // Answered, and the request is dropped so that it is never sent again.
  // Told on the next link that the broker accepts, just before its
  // csConnected. Subscribing the filters one per request lets the permitted
  // ones through.
  TQVRMQTTOnSubscriptionAcknowledgedEvent OnSubscriptionAcknowledged;
  // A QoS 1 or 2 message of ours reached its end: acknowledged by the broker
  // (application thread; see direct events).
  TQVRMQTTOnPublishCompletedEvent OnPublishCompleted;
  // A QoS 1 or 2 message of ours was given up after its last send went
  // unanswered (application thread; see direct events). The message may not have arrived.
  TQVRMQTTOnPublishFailedEvent OnPublishFailed;

protected:
  void Notification(TQVRComponent* AComponent, TQVROperation AOperation) override;

  virtual std::int32_t GetVersionNr() const;
  virtual void DoPingRequest();
  virtual void DoPingResponse();
  virtual void DoPacketReceived(TQVRMQTTPacketInfo APacketInfo);
  virtual void DoPacketSent(TQVRMQTTPacketInfo APacketInfo);
  virtual void DoPublishReceived(std::uint16_t APacketID, const std::string& ATopic, const TQVRMQTTBytes& APayload);
  virtual void DoConnectedStatusChanged(bool AConnected, TQVRMQTTConnectionStatus AStatus);
  virtual void DoSubscriptionAcknowledged(std::uint16_t APacketID, const TQVRMQTTSubscriptions& ASubscriptions);
  virtual void DoPublishCompleted(std::uint16_t APacketID, const std::string& ATopic, TQVRMQTTQoS AQos,
                                  TQVRMQTTPacketType AAcknowledgement);
  virtual void DoPublishFailed(std::uint16_t APacketID, TQVRMQTTPacketType APacketType, const std::string& ATopic);

private:
  // Direct events: held by every operation and hand-over for the client's
  // state, which then is no longer the application thread's alone. Events
  // raised meanwhile wait, and the outermost scope raises them once the lock
  // is released. Does nothing in the default mode.
  class TEventScope;
  template <typename TEvent> void Raise(TEvent&& AEvent)
  {
    if (!FDirectEvents)
      AEvent();
    else
      QueueEvent(std::function<void()>(std::forward<TEvent>(AEvent)));
  }
  void QueueEvent(std::function<void()> AEvent);
  void RaisePendingEvents() noexcept;
  bool HoldsState() const { return FStateOwner.load() == std::this_thread::get_id(); }
  std::string GetVersion() const;
  void CheckConnectedState() const;
  void SetConnectionStatus(TQVRMQTTConnectionStatus AStatus);
  void InternalConnect(bool ACleanSession);
  // InternalConnect in its three steps: before, around and after the open.
  void PrepareConnect(bool ACleanSession);
  std::size_t AddressCount() const;
  // Makes address AIndex (wrapped) the current one; ApplyAddress hands it to
  // the connection; NextAddress moves on after a failed open.
  void SelectAddress(std::size_t AIndex);
  void SetLastConnectError(std::string AText);
  // Keeps the first reason given for the loss of the connected link.
  void NoteLossReason(const std::string& AText);
  // The connection's error, or the broker's close when there was none.
  void NoteLinkLoss();
  void ApplyAddress();
  void NextAddress(const std::exception& AError);
  // Returns how many addresses were left untried.
  std::size_t OpenTryingAddresses();
  // AReconnect and AAddressesLeft: where the attempt goes on when the broker
  // does not answer the CONNECT in time.
  void CompleteConnect(bool ACleanSession, bool AReconnect, std::size_t AAddressesLeft);
  struct TOpenAttempt;
  // Opens on a thread of its own; the outcome comes to FinishOpen.
  void StartOpen(bool ACleanSession, bool AReconnect);
  void LaunchOpen(bool ACleanSession, bool AReconnect, std::size_t AAddressesLeft);
  void FinishOpen(const std::shared_ptr<TOpenAttempt>& AAttempt);
  // Ends an open in progress at once; returns once its thread no longer uses the client.
  void CancelOpen();
  void OpenFailed(bool AReconnect, const std::exception& AError);
  void EnsureKeepAliveThread();
  void InternalDisconnect();
  void HandleConnectionConnected(TQVRObject* Sender);
  void ApplyReconnectSettings();
  void HandleConnectionDisconnected(TQVRObject* Sender);
  void KeepAlivePingRequested(TQVRObject* Sender);
  void KeepAliveReconnectRequested(TQVRObject* Sender);
  void ReconnectOnKeepAliveThread();
  // Direct events: opens AAttempt on the calling worker, then the addresses
  // after it while they fail; the state lock is not held while one opens,
  // so that Disconnect can cancel it.
  void OpenWalkingHere(std::shared_ptr<TOpenAttempt> AAttempt);
  // The broker did not answer the CONNECT in time: the next address, or the
  // attempt failed.
  void ConnAckOverdue();
  // Takes ownership of APacket and frees it in every case. Returns whether
  // the packet was queued or written; when not, the error (also logged) is
  // kept in AError if given.
  bool HandleOutgoingPacket(std::unique_ptr<TQVRMQTTPacket> APacket, bool ASendDirectly,
                            std::exception_ptr* AError = nullptr);
  void CheckOutgoingRoom() const;
  // Ends the record of a message of ours, on its acknowledgement (AAcknowledgement)
  // or its give-up (APacketType).
  void PublishAcknowledged(std::uint16_t APacketID, TQVRMQTTPacketType AAcknowledgement);
  void PacketGivenUp(const TQVRMQTTPacketInfo& AInfo);
  void WriterPacketSent(TQVRObject* Sender);
  void ReaderPacketReceived(TQVRObject* Sender);
  // While held, packets queued and acknowledgements filed do not wake the
  // writer; at the end the application thread sends them itself if the
  // writer is idle (the writer's pass, made here), else wakes the writer.
  class TOutgoingHold;
  void EndOutgoingHold() noexcept;
  bool SendOnApplicationThread();
  void QueueSendsReport();
  void ReportSendsOnApplicationThread();
  void HandleIncomingPacket(std::unique_ptr<TQVRMQTTPacket> APacket);
  void HandleConnAck(TQVRMQTTPacket& APacket);
  // Takes the packet when an event has to keep it.
  void HandlePublish(std::unique_ptr<TQVRMQTTPacket>& APacket);
  void HandlePubRec(TQVRMQTTPacket& APacket);
  void HandlePubRel(TQVRMQTTPacket& APacket);
  void HandleSubAck(TQVRMQTTPacket& APacket);
  // A new link: requests whose SUBSCRIBE went out on the last one and were
  // not answered count a close; the second in a row refuses them.
  void CountSubscribesClosedUnanswered();
  void StartOrResumeWorkers();
  void PublishMqttConnectionFlag();
  void ReportConnectionLost();
  // Closes the connection when a PINGREQ went unanswered for the keep-alive
  // interval; true when it did.
  bool CloseDeadLink();

  std::string FClientID;
  std::string FBrokerHostName;
  int FBrokerPort = 1883;
  TQVRMQTTBrokerAddresses FBrokerAddresses;
  // The current address, by its place in the list (application thread), and
  // as a copy for any thread.
  std::size_t FAddressIndex = 0;
  // Guards what any thread may ask of the attempt: its address and its failure.
  mutable std::mutex FAddressLock;
  TQVRMQTTBrokerAddress FCurrentAddress;
  std::string FLastConnectError;
  std::string FLastLossReason;
  // A reason was noted for the current link.
  std::atomic<bool> FLossNoted{false};
  bool FUseSSL = false;
  TQVRIPVersion FIPVersion = Id_IPv4;
  std::unique_ptr<TQVRMQTTLastWillSettings> FLastWillSettings;
  std::unique_ptr<TQVRMQTTKeepAliveSettings> FKeepAliveSettings;
  std::unique_ptr<TQVRMQTTCredentials> FCredentials;
  std::unique_ptr<TQVRMQTTQVRMQTTClientSession> FSession;
  std::unique_ptr<TQVRMQTTNetworkConnection> FConnection;
  // Declared after the session and the connection they use, so that they are
  // ended before either goes (the destructor also ends them explicitly).
  std::unique_ptr<TQVRMQTTReaderThread> FReaderThread;
  std::unique_ptr<TQVRMQTTWriterThread> FWriterThread;
  std::unique_ptr<TQVRMQTTKeepAliveThread> FKeepAliveThread;
  // Atomic: a loss found by the reader logs on the reader thread.
  std::atomic<TQVRMQTTLogger*> FLogger{nullptr};
  // The same logger, for log calls that may run on the reader thread.
  TQVRSharedValue<TQVRMQTTLogger*> FLoggerUse;
  std::atomic<TQVRMQTTConnectionStatus> FConnectionStatus{csNotConnected};

  // Keeps a thread object alive while the reader thread pauses it after a
  // loss; held only for the pointer work, never across a call-out.
  std::mutex FThreadsLock;
  // Status notifications in progress on the reader thread; a later change on
  // the application thread is reported only after them.
  std::atomic<int> FForeignStatusEvents{0};
  // A report of sends made on the application thread is queued for its
  // event loop; the token lets a report outliving the client do nothing.
  bool FSendsReportQueued = false;
  std::shared_ptr<std::atomic<TQVRMQTTClient*>> FAliveToken;
  // Identifiers of received QoS 2 messages whose PUBREL has not come yet
  // (application thread only).
  std::set<std::uint16_t> FAwaitingPubRel;
  // Our QoS 1 and 2 messages not yet completed or given up, by identifier
  // (application thread only).
  struct TOwnPublish
  {
    TQVRMQTTQoS Qos = qosAtLeastOnce;
    std::string Topic;
    bool Received = false; // PUBREC came
  };
  std::unordered_map<std::uint16_t, TOwnPublish> FOwnPublishes;
  // Our SUBSCRIBE requests not yet answered, by identifier, and how many
  // links in a row closed before the SUBACK of a request for the same
  // filters (application thread; with direct events, under FStateLock).
  struct TPendingSubscribe
  {
    TQVRStringArray Topics;
    bool Sent = false; // on the current link
  };
  std::map<std::uint16_t, TPendingSubscribe> FPendingSubscribes;
  std::map<TQVRStringArray, int> FSubscribeCloses;
  // Such refusals, told at the next csConnected.
  std::vector<std::pair<std::uint16_t, TQVRMQTTSubscriptions>> FSubscribeVerdicts;
  bool FDowngradeWarned = false;
  std::size_t FMaxQueuedBytes = DefaultMaxQueuedBytes;
  std::chrono::milliseconds FRetryInterval{10000};
  std::chrono::milliseconds FConnAckTimeout{10000};
  // When the broker's answer to the CONNECT on the current link is due, and
  // how the attempt goes on without it (application thread; with direct
  // events, under FStateLock).
  std::optional<std::chrono::steady_clock::time_point> FConnAckDueAt;
  bool FWalkCleanSession = false;
  bool FWalkReconnect = false;
  std::size_t FWalkAddressesLeft = 0;
  // When the first PINGREQ since the broker last sent anything was queued, and
  // the keep-alive interval of the current connection (application thread only).
  std::optional<std::chrono::steady_clock::time_point> FPingSentAt;
  std::uint16_t FLinkKeepAlive = 0;

  bool FDirectEvents = false;
  mutable std::recursive_mutex FStateLock;
  int FStateDepth = 0; // under FStateLock
  std::atomic<std::thread::id> FStateOwner;
  std::mutex FEventsLock;
  // Guarded by FEventsLock: events waiting to be raised, in order, and the
  // thread raising them now (none: nobody).
  std::deque<std::function<void()>> FPendingEvents;
  std::thread::id FRaisingThread;
  // Whether the raising thread is the caller of a public operation, which
  // hands the rest over to a worker waiting for it (FRaiserChanged) rather
  // than keep raising events and not return.
  bool FRaiserIsCaller = false;
  int FWorkersWaitingToRaise = 0;
  std::condition_variable FRaiserChanged;
  // The open under way on its own thread (application thread only; with
  // direct events, under FStateLock).
  std::shared_ptr<TOpenAttempt> FOpenAttempt;
  // A CONNECT went out on the current link and no CONNACK came yet: a close
  // now is the broker's answer.
  std::atomic<bool> FAwaitingConnAck{false};
  std::atomic<bool> FSessionPresent{false};
  // The reader left the report of a close to the handling of its batch.
  std::atomic<bool> FClosedDuringBatch{false};
};
