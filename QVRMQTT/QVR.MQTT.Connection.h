// The byte pipe between the client and the broker: TCP or TLS over a
// non-blocking socket. Knows nothing of MQTT.
//
// Threads: Open and Close run on the application thread (Close also from
// HasData on the reader thread); HasData, Read and WaitForData on the reader
// thread under the read lock; Write on the writer thread or the application
// thread under the write lock. No lock is held while waiting for the network:
// waiting is poll() on the socket and a wake-up descriptor.
#pragma once

#include "QVR.MQTT.Global.h"
#include "QVR.System.Threading.h"
#include "QVR.System.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <string>

class TQVRMQTTLogger;

// One piece of a gathered write: bytes that stay where they are until the
// write returns.
using TQVRMQTTByteSpan = std::span<const std::uint8_t>;

enum TQVRIPVersion : std::uint8_t
{
  Id_IPv4,
  Id_IPv6
};

// The TLS settings an application may adjust before Open. The broker's chain
// is always verified and its certificate checked against the host name.
class TQVRMQTTTLSSettings : public TQVRObject
{
public:
  // PEM file of trusted authorities; empty means the system's store.
  std::string CAFile;
  // Folder of hashed CA certificates; empty means the system's store.
  std::string CAPath;
  // Client certificate and its private key (PEM), for brokers that ask for one.
  std::string CertFile;
  std::string KeyFile;
};

// Ends an Open in progress from another thread at once: the name
// resolution, the TCP connect and the TLS handshake wait on it as well as on
// the network. One per attempt; a cancelled one stays cancelled.
class TQVRMQTTOpenCancel
{
public:
  TQVRMQTTOpenCancel();
  ~TQVRMQTTOpenCancel();
  TQVRMQTTOpenCancel(const TQVRMQTTOpenCancel&) = delete;
  TQVRMQTTOpenCancel& operator=(const TQVRMQTTOpenCancel&) = delete;

  void Cancel();
  bool Cancelled() const { return FCancelled.load(); }
  // Readable once cancelled, for poll().
  int Handle() const { return FFd; }

private:
  int FFd = -1;
  std::atomic<bool> FCancelled{false};
};

class TQVRMQTTNetworkConnection : public TQVRObject
{
public:
  explicit TQVRMQTTNetworkConnection(TQVRMQTTLogger* ALogger);
  ~TQVRMQTTNetworkConnection() override;
  TQVRMQTTNetworkConnection(const TQVRMQTTNetworkConnection&) = delete;
  TQVRMQTTNetworkConnection& operator=(const TQVRMQTTNetworkConnection&) = delete;

  // Connects (resolve, TCP, TLS handshake) within the connect time-out;
  // raises EQVRError on failure. Does nothing when already ready. With
  // ACancel it may run on a thread of its own: a Cancel ends it at once with
  // an error (the settings above must not change meanwhile), and OnConnected
  // is raised on that thread.
  void Open(const TQVRMQTTOpenCancel* ACancel = nullptr);
  // Closes the socket; reports the disconnection exactly once if it was ready.
  void Close();
  // Sends all bytes or raises; does nothing when not ready. A peer that takes
  // no data for the write time-out fails the write and ends the link (the
  // reader then reports the close), so that no write waits for good.
  void Write(const TQVRMQTTBytes& AData);
  void Write(const std::uint8_t* AData, std::size_t ACount);
  // Sends what the socket takes without waiting and returns how many bytes
  // that was; a Write of the rest must follow before anything else is sent
  // (TLS resumes the record it began). Raises as Write does; when not ready
  // it does nothing and reports all sent, as Write does.
  std::size_t TryWrite(const std::uint8_t* AData, std::size_t ACount);
  // The same for pieces written one after another as one stream, from byte
  // AOffset of that stream on; TryWrite returns the bytes sent from AOffset
  // on. A plain socket takes the pieces as they lie, in gathered calls.
  void Write(std::span<const TQVRMQTTByteSpan> APieces, std::size_t AOffset = 0);
  std::size_t TryWrite(std::span<const TQVRMQTTByteSpan> APieces, std::size_t AOffset);
  // Counts the links opened: the rest of a write begun on one link must never
  // go out on the next.
  std::uint64_t LinkNumber() const { return FLinkNumber.load(); }
  // Whether bytes are waiting, without waiting. Closes the connection on an error.
  bool HasData();
  // As HasData, but without asking the socket again when its last read did
  // not fill the buffer: whatever came since is left to the next
  // WaitForData. For a reader that would rather hand over what it has
  // framed than spend a refused read on it first.
  bool HasMoreData();
  // One byte, waiting up to the read time-out; does nothing when not ready.
  void Read(std::uint8_t& AByte);
  // Exactly ALength bytes, appended or replacing; does nothing when not ready.
  // On an error AData is as it was; bytes taken before the error are dropped.
  void Read(TQVRMQTTBytes& AData, int ALength, bool AAppend);
  // Exactly ACount bytes into AData; false, with nothing read, when not
  // ready. Times out and raises as Read does (AData then holds some of the
  // bytes). What the input buffer does not hold yet goes from the socket
  // straight into AData when it would fill the buffer.
  bool ReadExactly(std::uint8_t* AData, std::size_t ACount);
  // Waits until bytes can be read, the connection closes, WakeUp is called or
  // ATimeoutMs passes (-1: no limit). Returns HasData(). Open and Close wake it
  // as well, so a wait can end without data: callers loop. Holds no lock while
  // it waits; when not ready it waits for a wake-up or the time-out only.
  bool WaitForData(int ATimeoutMs);
  // Ends a WaitForData in progress (or the next one) at once.
  void WakeUp();
  // Whether a Write is waiting for the peer to take data right now.
  bool WriteBlocked() const { return FWritesBlocked.load() > 0; }
  // Ends the link at once without reporting it, so that a read or write
  // stuck in it returns: for an owner that is going away.
  void Abort();
  // Why the current (or last) link failed: the error a read or write met, or
  // what a reader that closes it says (NoteLossError). Empty when the peer
  // closed it in order, or nothing failed. Set before the disconnection is
  // reported; the first note per link counts, a new link starts empty. Any thread.
  std::string LossError() const;
  void NoteLossError(const std::string& AText);

  // Returns once no log call uses the old logger any more, so that it may be
  // freed; on the application thread it serves hand-overs while it waits.
  void SetLogger(TQVRMQTTLogger* ALogger);

  // Raised on the thread that performs the operation: the application thread
  // during Open and Close, the reader thread when it meets the peer's close.
  TQVRNotifyEvent OnConnected;
  TQVRNotifyEvent OnDisconnected;

  const std::string& HostName() const { return FHostName; }
  void SetHostName(const std::string& AValue) { FHostName = AValue; }
  TQVRIPVersion IPVersion() const { return FIPVersion; }
  void SetIPVersion(TQVRIPVersion AValue) { FIPVersion = AValue; }
  int Port() const { return FPort; }
  void SetPort(int AValue) { FPort = AValue; }
  bool UseSSL() const { return FUseSSL; }
  void SetUseSSL(bool AValue) { FUseSSL = AValue; }
  bool IsReady() const { return FIsReady.load(); }
  TQVRMQTTTLSSettings* SSLIOHandler() { return FSSLIOHandler.get(); }

  // Time-outs in milliseconds; the defaults are those of the protocol layer
  // (connect 5000, first single-byte read 2000, reads after that 5000).
  void SetConnectTimeout(int AMilliseconds) { FConnectTimeout = AMilliseconds; }
  void SetReadTimeouts(int AFirstByteMilliseconds, int AMilliseconds);
  // How long a write may wait for the peer to take any data (default 5000).
  int WriteTimeout() const { return FWriteTimeout.load(); }
  void SetWriteTimeout(int AMilliseconds) { FWriteTimeout.store(AMilliseconds); }

private:
  struct TTransport;
  struct TLink;
  std::shared_ptr<TLink> ConnectLink(bool AUseTLS, const TQVRMQTTOpenCancel* ACancel);
  void Handshake(TLink& ALink, std::chrono::steady_clock::time_point ADeadline, const TQVRMQTTOpenCancel* ACancel);
  void HandleSocketAllocated(TLink& ALink);
  void HandleStatus(const std::string& AReporter, int AStatus);
  void DoConnected();
  void DoDisconnected();
  // The link in use, or none; a reader or writer keeps its copy alive while it waits.
  std::shared_ptr<TLink> CurrentLink();
  // Takes the TCP client out, once no read or write is inside it.
  std::unique_ptr<TTransport> DetachTransport();
  // The peer closed the link: leave Ready, reported on the calling thread.
  void HandlePeerClosed(TLink& ALink);
  // Each keeps the logger in use for the call; no lock is held meanwhile.
  void LogDebug(const std::string& AMessage) const;
  void LogInfo(const std::string& AMessage) const;
  void LogError(const std::string& AMessage, const std::exception* AError) const;

  std::recursive_mutex FReadLock;
  std::recursive_mutex FWriteLock;
  // Guards the FIdTcpClient pointer and its link; held only to swap or copy them.
  std::mutex FTransportLock;
  std::unique_ptr<TTransport> FIdTcpClient;
  std::unique_ptr<TQVRMQTTTLSSettings> FSSLIOHandler;
  std::atomic<bool> FIsReady{false};
  std::atomic<std::uint64_t> FLinkNumber{0};
  std::string FHostName;
  TQVRIPVersion FIPVersion = Id_IPv4;
  int FPort = 1883;
  TQVRSharedValue<TQVRMQTTLogger*> FLog;
  bool FUseSSL = false;
  int FConnectTimeout = 5000;
  std::atomic<int> FFirstReadTimeout{2000};
  std::atomic<int> FReadTimeout{5000};
  std::atomic<int> FWriteTimeout{5000};
  std::atomic<int> FWritesBlocked{0};
  mutable std::mutex FLossLock;
  std::string FLossError;
  // eventfd behind WakeUp; lives as long as the connection.
  int FWakeUpFd = -1;
};
