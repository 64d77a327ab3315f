#include "QVR.MQTT.Connection.h"

#include "QVR.MQTT.Logging.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <thread>
#include <utility>

namespace
{
using TClock = std::chrono::steady_clock;

// The transport's progress reports, as the status handler sees them.
enum TQVRStatus : int
{
  hsResolving,
  hsConnecting,
  hsConnected,
  hsDisconnecting,
  hsDisconnected
};

// The reporters of those statuses: the TCP client and its I/O handler.
const std::string CTcpClientName = "TQVRMQTTTcpClient";
const std::string CSocketHandlerName = "TQVRMQTTIOHandlerSocket";
const std::string CSSLHandlerName = "TQVRMQTTIOHandlerSSL";

// One TLS record's worth of plain text, so one fill usually takes a whole record.
constexpr std::size_t CInputBufferSize = 16384;
// A TLS write that waits for the peer retries at this pace, since the reader
// may take the bytes it waits for.
constexpr int CWantReadRetryMs = 10;
// The most pieces one gathered send takes; the rest follow in the next.
constexpr std::size_t CMaxSendPieces = 256;
// A plain socket: pieces shorter than this are joined in a buffer of
// CJoinedSize, since a gathered send of many tiny pieces costs more than
// copying them, and a batch of small packets then takes one send.
constexpr std::size_t CJoinPiece = 1024;
constexpr std::size_t CJoinedSize = 64 * 1024;
// TLS: a piece at least this long is written from where it lies; shorter
// ones are joined, up to one record's worth, so that small packets do not
// each cost a record and a send.
constexpr std::size_t CTLSDirectPiece = 4096;
constexpr std::size_t CTLSRecordSize = 16384;

std::size_t TotalSize(std::span<const TQVRMQTTByteSpan> APieces)
{
  std::size_t Result = 0;
  for (const TQVRMQTTByteSpan& Piece : APieces)
    Result += Piece.size();
  return Result;
}

std::string SystemErrorText(const std::string& AWhat, int AErrorCode)
{
  return AWhat + ": " + std::system_category().message(AErrorCode);
}

// Drains this thread's OpenSSL error queue into one line.
std::string SSLErrorText()
{
  std::string Result;
  while (unsigned long Code = ERR_get_error())
  {
    char Buffer[256];
    ERR_error_string_n(Code, Buffer, sizeof Buffer);
    if (!Result.empty())
      Result += "; ";
    Result += Buffer;
  }
  return Result.empty() ? std::string("unknown error") : Result;
}

int RemainingMs(TClock::time_point ADeadline)
{
  const auto Left = std::chrono::ceil<std::chrono::milliseconds>(ADeadline - TClock::now()).count();
  return static_cast<int>(std::clamp<long long>(Left, 0, 1'000'000'000));
}

// poll() on one descriptor; 0 on time-out, else the returned events.
short PollFd(int AFd, short AEvents, int ATimeoutMs)
{
  const auto Deadline = TClock::now() + std::chrono::milliseconds(std::max(ATimeoutMs, 0));
  pollfd Entry{AFd, AEvents, 0};
  int Timeout = ATimeoutMs;
  for (;;)
  {
    const int Result = ::poll(&Entry, 1, Timeout);
    if (Result >= 0)
      return Result ? Entry.revents : 0;
    if (errno != EINTR)
      throw EQVRError(SystemErrorText("Socket wait failed", errno));
    if (ATimeoutMs >= 0)
      Timeout = RemainingMs(Deadline);
  }
}

bool IsIPAddress(const std::string& AHost)
{
  in6_addr Address;
  return inet_pton(AF_INET, AHost.c_str(), &Address) == 1 || inet_pton(AF_INET6, AHost.c_str(), &Address) == 1;
}

const char* const CCancelledText = "Connect cancelled";

// As PollFd, but a cancelled open raises instead.
short PollOpen(int AFd, short AEvents, int ATimeoutMs, const TQVRMQTTOpenCancel* ACancel)
{
  if (!ACancel)
    return PollFd(AFd, AEvents, ATimeoutMs);
  const auto Deadline = TClock::now() + std::chrono::milliseconds(std::max(ATimeoutMs, 0));
  pollfd Entries[2] = {{AFd, AEvents, 0}, {ACancel->Handle(), POLLIN, 0}};
  int Timeout = ATimeoutMs;
  for (;;)
  {
    if (ACancel->Cancelled())
      throw EQVRError(CCancelledText);
    const int Result = ::poll(Entries, 2, Timeout);
    if (Result >= 0)
    {
      if (Entries[1].revents != 0 || ACancel->Cancelled())
        throw EQVRError(CCancelledText);
      return Result ? Entries[0].revents : 0;
    }
    if (errno != EINTR)
      throw EQVRError(SystemErrorText("Socket wait failed", errno));
    if (ATimeoutMs >= 0)
      Timeout = RemainingMs(Deadline);
  }
}

// The outcome of a name resolution run on a helper thread.
struct TResolution
{
  TResolution() : FDoneFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~TResolution()
  {
    if (FList)
      ::freeaddrinfo(FList);
    if (FDoneFd >= 0)
      ::close(FDoneFd);
  }
  TResolution(const TResolution&) = delete;
  TResolution& operator=(const TResolution&) = delete;

  const int FDoneFd;
  std::mutex FLock;
  int FResult = EAI_AGAIN;
  int FErrno = 0;
  addrinfo* FList = nullptr;
};

using TAddressListPtr = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

// getaddrinfo cannot be interrupted. When the open may be cancelled and the
// host is a name (an address resolves at once), it runs on a helper thread
// that a cancelled open leaves behind to finish on its own.
TAddressListPtr Resolve(const std::string& AHost, const std::string& AService, const addrinfo& AHints,
                        const TQVRMQTTOpenCancel* ACancel)
{
  addrinfo* RawList = nullptr;
  int Result;
  int Errno = 0;
  if (!ACancel || IsIPAddress(AHost))
  {
    Result = ::getaddrinfo(AHost.c_str(), AService.c_str(), &AHints, &RawList);
    Errno = errno;
  }
  else
  {
    auto State = std::make_shared<TResolution>();
    if (State->FDoneFd < 0)
      throw EQVRError(SystemErrorText("Could not create the wake-up descriptor", errno));
    std::thread(
        [State, AHost, AService, AHints]
        {
          addrinfo* List = nullptr;
          const int Outcome = ::getaddrinfo(AHost.c_str(), AService.c_str(), &AHints, &List);
          const int Error = errno;
          {
            std::lock_guard<std::mutex> Guard(State->FLock);
            State->FResult = Outcome;
            State->FErrno = Error;
            State->FList = List;
          }
          const std::uint64_t One = 1;
          [[maybe_unused]] const ssize_t Ignored = ::write(State->FDoneFd, &One, sizeof One);
        })
        .detach();
    PollOpen(State->FDoneFd, POLLIN, -1, ACancel);
    std::lock_guard<std::mutex> Guard(State->FLock);
    Result = State->FResult;
    Errno = State->FErrno;
    RawList = std::exchange(State->FList, nullptr);
  }
  if (Result != 0)
    throw EQVRError("Could not resolve host " + AHost + ": " +
                    (Result == EAI_SYSTEM ? std::system_category().message(Errno) : gai_strerror(Result)));
  return TAddressListPtr(RawList, &freeaddrinfo);
}

// A socket BIO that writes with MSG_NOSIGNAL: OpenSSL's own uses write(),
// which raises SIGPIPE on a socket the peer has closed.
int SocketBioWrite(BIO* ABio, const char* AData, int ALength)
{
  const int Fd = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(ABio)));
  BIO_clear_retry_flags(ABio);
  const ssize_t Sent = ::send(Fd, AData, static_cast<std::size_t>(ALength), MSG_NOSIGNAL);
  if (Sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
    BIO_set_retry_write(ABio);
  return static_cast<int>(Sent);
}

int SocketBioRead(BIO* ABio, char* AData, int ALength)
{
  const int Fd = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(ABio)));
  BIO_clear_retry_flags(ABio);
  const ssize_t Received = ::recv(Fd, AData, static_cast<std::size_t>(ALength), 0);
  if (Received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
    BIO_set_retry_read(ABio);
  else if (Received == 0)
    BIO_set_flags(ABio, BIO_FLAGS_IN_EOF); // lets TLS tell the peer's close from an error
  return static_cast<int>(Received);
}

long SocketBioCtrl(BIO* ABio, int ACommand, long, void*)
{
  switch (ACommand)
  {
  case BIO_CTRL_FLUSH:
    return 1;
  case BIO_CTRL_EOF:
    return BIO_test_flags(ABio, BIO_FLAGS_IN_EOF) != 0;
  default:
    return 0;
  }
}

int SocketBioCreate(BIO* ABio)
{
  BIO_set_data(ABio, nullptr);
  return 1;
}

int SocketBioDestroy(BIO*)
{
  return 1; // the descriptor belongs to the link
}

const BIO_METHOD* SocketBioMethod()
{
  // Made once and kept for the life of the process.
  static BIO_METHOD* const Method = []
  {
    BIO_METHOD* Result = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "QVR socket");
    if (!Result)
      return Result;
    BIO_meth_set_write(Result, SocketBioWrite);
    BIO_meth_set_read(Result, SocketBioRead);
    BIO_meth_set_ctrl(Result, SocketBioCtrl);
    BIO_meth_set_create(Result, SocketBioCreate);
    BIO_meth_set_destroy(Result, SocketBioDestroy);
    return Result;
  }();
  return Method;
}

using TSSLContextPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
using TSSLPtr = std::unique_ptr<SSL, decltype(&SSL_free)>;
} // namespace

// One connected socket (with its TLS session) and the input buffer read from it.
// Shared by the connection and a reader or writer waiting on it, so that Close
// never frees a descriptor another thread still polls.
struct TQVRMQTTNetworkConnection::TLink
{
  enum TAwait
  {
    awData,
    awClosed,
    awTimedOut
  };

  TLink() : FBuffer(new std::uint8_t[CInputBufferSize]) {}
  ~TLink()
  {
    FSSL.reset();
    FContext.reset();
    if (FSocket >= 0)
      ::close(FSocket);
  }
  TLink(const TLink&) = delete;
  TLink& operator=(const TLink&) = delete;

  // Up to ASize bytes without waiting: > 0 bytes, 0 orderly close, -1 when it
  // would wait (AWait: the poll events to wait for). Raises on errors.
  long Receive(std::uint8_t* AData, std::size_t ASize, short& AWait);
  // Some of the bytes without waiting: the count sent, 0 with AWait set when
  // it would wait. Raises on errors.
  std::size_t Send(const std::uint8_t* AData, std::size_t ASize, short& AWait);
  // Pieces from byte AOffset of their stream on, as Send.
  std::size_t SendPieces(std::span<const TQVRMQTTByteSpan> APieces, std::size_t AOffset, short& AWait);
  // A plain socket's gathered send, as Send.
  std::size_t SendPlain(iovec* AVectors, std::size_t ACount, short& AWait);
  bool TLSPending();
  // Ends the link for both sides so that waits on it return at once; says
  // goodbye to a TLS peer when it can.
  void Shutdown();

  // The rest concerns the input buffer: reader thread, under the read lock.
  bool Buffered() const { return FBegin < FEnd; }
  // Receive, noting whether a plain socket was emptied (FDrained).
  long ReceiveNoting(std::uint8_t* AData, std::size_t ASize, short& AWait);
  long Fill(short& AWait);
  // Waits until the buffer holds a byte, the peer closes or ATimeoutMs passes.
  TAwait Await(int ATimeoutMs);
  // Waits as Await, but receives into AData (at most ASize bytes) instead of
  // the buffer, which must be empty; AReceived: the bytes received.
  TAwait AwaitInto(std::uint8_t* AData, std::size_t ASize, int ATimeoutMs, std::size_t& AReceived);

  int FSocket = -1;
  TSSLContextPtr FContext{nullptr, &SSL_CTX_free};
  TSSLPtr FSSL{nullptr, &SSL_free};
  // OpenSSL allows one call at a time on a session: held around each call only.
  std::mutex FSSLLock;
  bool FSSLFailed = false;
  std::atomic<bool> FDown{false};

  std::unique_ptr<std::uint8_t[]> FBuffer;
  std::size_t FBegin = 0;
  std::size_t FEnd = 0;
  // The first multi-byte read switches single-byte reads to the longer time-out.
  bool FMultiByteReadDone = false;
  // The last read of a plain socket took less than the buffer holds: the
  // socket was empty then, and asking again at once would only be refused.
  bool FDrained = false;

  // Where a write joins small pieces; writer side, under the write lock.
  TQVRMQTTBytes FJoined;
};

long TQVRMQTTNetworkConnection::TLink::Receive(std::uint8_t* AData, std::size_t ASize, short& AWait)
{
  if (!FSSL)
  {
    for (;;)
    {
      const ssize_t Received = ::recv(FSocket, AData, ASize, 0);
      if (Received >= 0)
        return static_cast<long>(Received);
      if (errno == EINTR)
        continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK)
      {
        AWait = POLLIN;
        return -1;
      }
      throw EQVRError(SystemErrorText("Socket read failed", errno));
    }
  }

  std::lock_guard<std::mutex> Guard(FSSLLock);
  if (FSSLFailed)
    throw EQVRError("TLS read failed: the session has failed");
  ERR_clear_error();
  errno = 0;
  std::size_t Received = 0;
  if (SSL_read_ex(FSSL.get(), AData, ASize, &Received) == 1)
    return static_cast<long>(Received);
  const int SavedErrno = errno;
  switch (SSL_get_error(FSSL.get(), 0))
  {
  case SSL_ERROR_WANT_READ:
    AWait = POLLIN;
    return -1;
  case SSL_ERROR_WANT_WRITE:
    AWait = POLLOUT;
    return -1;
  case SSL_ERROR_ZERO_RETURN:
    return 0;
  case SSL_ERROR_SYSCALL:
    FSSLFailed = true;
    if (ERR_peek_error() == 0 && SavedErrno == 0)
      return 0;
    if (ERR_peek_error() == 0)
      throw EQVRError(SystemErrorText("TLS read failed", SavedErrno));
    throw EQVRError("TLS read failed: " + SSLErrorText());
  default:
    FSSLFailed = true;
    throw EQVRError("TLS read failed: " + SSLErrorText());
  }
}

std::size_t TQVRMQTTNetworkConnection::TLink::Send(const std::uint8_t* AData, std::size_t ASize, short& AWait)
{
  if (!FSSL)
  {
    iovec Vector{const_cast<std::uint8_t*>(AData), ASize};
    return SendPlain(&Vector, 1, AWait);
  }

  std::lock_guard<std::mutex> Guard(FSSLLock);
  if (FSSLFailed)
    throw EQVRError("TLS write failed: the session has failed");
  ERR_clear_error();
  errno = 0;
  std::size_t Sent = 0;
  if (SSL_write_ex(FSSL.get(), AData, ASize, &Sent) == 1)
    return Sent;
  const int SavedErrno = errno;
  switch (SSL_get_error(FSSL.get(), 0))
  {
  case SSL_ERROR_WANT_READ:
    AWait = POLLIN;
    return 0;
  case SSL_ERROR_WANT_WRITE:
    AWait = POLLOUT;
    return 0;
  case SSL_ERROR_SYSCALL:
    FSSLFailed = true;
    if (ERR_peek_error() == 0)
      throw EQVRError(SystemErrorText("TLS write failed", SavedErrno ? SavedErrno : EPIPE));
    throw EQVRError("TLS write failed: " + SSLErrorText());
  default:
    FSSLFailed = true;
    throw EQVRError("TLS write failed: " + SSLErrorText());
  }
}

std::size_t TQVRMQTTNetworkConnection::TLink::SendPieces(std::span<const TQVRMQTTByteSpan> APieces, std::size_t AOffset,
                                                         short& AWait)
{
  std::size_t Index = 0;
  while (Index < APieces.size() && AOffset >= APieces[Index].size())
    AOffset -= APieces[Index++].size();
  if (Index == APieces.size())
    return 0;
  const TQVRMQTTByteSpan First = APieces[Index].subspan(AOffset);
  // Whether the piece after the I-th is one the loops below would join.
  const auto NextJoins = [APieces](std::size_t AIndex, std::size_t ALimit)
  { return AIndex + 1 < APieces.size() && APieces[AIndex + 1].size() < ALimit; };

  if (FSSL)
  {
    if (First.size() >= CTLSDirectPiece || !NextJoins(Index, CTLSDirectPiece))
      return Send(First.data(), First.size(), AWait);
    // SSL_write takes one buffer. The join depends only on the offset, so a
    // write that has to be repeated is repeated with the same bytes.
    FJoined.clear();
    FJoined.reserve(CTLSRecordSize);
    for (std::size_t I = Index; I < APieces.size() && FJoined.size() < CTLSRecordSize; ++I)
    {
      const TQVRMQTTByteSpan Piece = I == Index ? First : APieces[I];
      if (I != Index && Piece.size() >= CTLSDirectPiece)
        break;
      const std::size_t Take = std::min(Piece.size(), CTLSRecordSize - FJoined.size());
      FJoined.insert(FJoined.end(), Piece.begin(), Piece.begin() + static_cast<std::ptrdiff_t>(Take));
    }
    return Send(FJoined.data(), FJoined.size(), AWait);
  }

  // Reserved once and never outgrown, so that the vectors into it stay valid.
  FJoined.clear();
  FJoined.reserve(CJoinedSize);
  iovec Vectors[CMaxSendPieces];
  std::size_t Count = 0;
  bool Joining = false;
  for (std::size_t I = Index; I < APieces.size(); ++I)
  {
    const TQVRMQTTByteSpan Piece = I == Index ? First : APieces[I];
    if (Piece.empty())
      continue;
    // A small piece alone is sent as it lies: joining only pays for a run.
    if (Piece.size() < CJoinPiece && (Joining || NextJoins(I, CJoinPiece)))
    {
      if (FJoined.size() + Piece.size() > FJoined.capacity() || (!Joining && Count == CMaxSendPieces))
        break;
      if (!Joining)
        Vectors[Count++] = {FJoined.data() + FJoined.size(), 0};
      Joining = true;
      FJoined.insert(FJoined.end(), Piece.begin(), Piece.end());
      Vectors[Count - 1].iov_len += Piece.size();
      continue;
    }
    if (Count == CMaxSendPieces)
      break;
    Vectors[Count++] = {const_cast<std::uint8_t*>(Piece.data()), Piece.size()};
    Joining = false;
  }
  return SendPlain(Vectors, Count, AWait);
}

std::size_t TQVRMQTTNetworkConnection::TLink::SendPlain(iovec* AVectors, std::size_t ACount, short& AWait)
{
  msghdr Message{};
  Message.msg_iov = AVectors;
  Message.msg_iovlen = ACount;
  for (;;)
  {
    const ssize_t Sent = ::sendmsg(FSocket, &Message, MSG_NOSIGNAL);
    if (Sent >= 0)
      return static_cast<std::size_t>(Sent);
    if (errno == EINTR)
      continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK)
    {
      AWait = POLLOUT;
      return 0;
    }
    throw EQVRError(SystemErrorText("Socket write failed", errno));
  }
}

bool TQVRMQTTNetworkConnection::TLink::TLSPending()
{
  if (!FSSL)
    return false;
  std::lock_guard<std::mutex> Guard(FSSLLock);
  return SSL_pending(FSSL.get()) > 0;
}

void TQVRMQTTNetworkConnection::TLink::Shutdown()
{
  if (FDown.exchange(true))
    return;
  if (FSSL)
  {
    std::lock_guard<std::mutex> Guard(FSSLLock);
    if (!FSSLFailed && SSL_is_init_finished(FSSL.get()))
    {
      ERR_clear_error();
      SSL_shutdown(FSSL.get()); // close_notify if the socket takes it now; never waits
      ERR_clear_error();
    }
  }
  ::shutdown(FSocket, SHUT_RDWR);
}

long TQVRMQTTNetworkConnection::TLink::ReceiveNoting(std::uint8_t* AData, std::size_t ASize, short& AWait)
{
  const long Received = Receive(AData, ASize, AWait);
  FDrained = !FSSL && Received > 0 && static_cast<std::size_t>(Received) < ASize;
  return Received;
}

long TQVRMQTTNetworkConnection::TLink::Fill(short& AWait)
{
  FBegin = FEnd = 0;
  const long Received = ReceiveNoting(FBuffer.get(), CInputBufferSize, AWait);
  if (Received > 0)
    FEnd = static_cast<std::size_t>(Received);
  return Received;
}

TQVRMQTTNetworkConnection::TLink::TAwait TQVRMQTTNetworkConnection::TLink::Await(int ATimeoutMs)
{
  if (Buffered())
    return awData;
  FBegin = FEnd = 0;
  return AwaitInto(FBuffer.get(), CInputBufferSize, ATimeoutMs, FEnd);
}

TQVRMQTTNetworkConnection::TLink::TAwait TQVRMQTTNetworkConnection::TLink::AwaitInto(std::uint8_t* AData,
                                                                                     std::size_t ASize, int ATimeoutMs,
                                                                                     std::size_t& AReceived)
{
  AReceived = 0;
  const auto Deadline = TClock::now() + std::chrono::milliseconds(ATimeoutMs);
  for (;;)
  {
    short Wait = 0;
    const long Received = ReceiveNoting(AData, ASize, Wait);
    if (Received > 0)
    {
      AReceived = static_cast<std::size_t>(Received);
      return awData;
    }
    if (Received == 0)
      return awClosed;
    const int Left = RemainingMs(Deadline);
    if (Left <= 0)
      return awTimedOut;
    PollFd(FSocket, Wait, Left);
  }
}

// The TCP client: kept from the first Open until Close or a failed Open, and
// reused by an Open after the peer closed. Whether it speaks TLS is fixed when
// it is made.
struct TQVRMQTTNetworkConnection::TTransport
{
  bool FUseTLS = false;
  std::shared_ptr<TLink> FLink;

  const std::string& HandlerName() const { return FUseTLS ? CSSLHandlerName : CSocketHandlerName; }
};

TQVRMQTTOpenCancel::TQVRMQTTOpenCancel() : FFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
  if (FFd < 0)
    throw EQVRError(SystemErrorText("Could not create the wake-up descriptor", errno));
}

TQVRMQTTOpenCancel::~TQVRMQTTOpenCancel()
{
  ::close(FFd);
}

void TQVRMQTTOpenCancel::Cancel()
{
  FCancelled.store(true);
  const std::uint64_t One = 1;
  [[maybe_unused]] const ssize_t Ignored = ::write(FFd, &One, sizeof One);
}

TQVRMQTTNetworkConnection::TQVRMQTTNetworkConnection(TQVRMQTTLogger* ALogger)
    : FSSLIOHandler(std::make_unique<TQVRMQTTTLSSettings>()), FLog(ALogger)
{
  FWakeUpFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (FWakeUpFd < 0)
    throw EQVRError(SystemErrorText("Could not create the wake-up descriptor", errno));
}

TQVRMQTTNetworkConnection::~TQVRMQTTNetworkConnection()
{
  // Releasing the TCP client closes the socket; nobody is told any more.
  FIsReady.store(false);
  DetachTransport().reset();
  ::close(FWakeUpFd);
}

void TQVRMQTTNetworkConnection::SetReadTimeouts(int AFirstByteMilliseconds, int AMilliseconds)
{
  FFirstReadTimeout.store(AFirstByteMilliseconds);
  FReadTimeout.store(AMilliseconds);
}

void TQVRMQTTNetworkConnection::SetLogger(TQVRMQTTLogger* ALogger)
{
  // Once this returns the old logger may be freed.
  FLog.Set(ALogger);
}

void TQVRMQTTNetworkConnection::LogDebug(const std::string& AMessage) const
{
  FLog.Use([&](TQVRMQTTLogger* ALogger) { TQVRMQTTLogHelper::Debug(ALogger, this, AMessage); });
}

void TQVRMQTTNetworkConnection::LogInfo(const std::string& AMessage) const
{
  FLog.Use([&](TQVRMQTTLogger* ALogger) { TQVRMQTTLogHelper::Info(ALogger, this, AMessage); });
}

void TQVRMQTTNetworkConnection::LogError(const std::string& AMessage, const std::exception* AError) const
{
  FLog.Use([&](TQVRMQTTLogger* ALogger) { TQVRMQTTLogHelper::Error(ALogger, this, AMessage, AError); });
}

std::shared_ptr<TQVRMQTTNetworkConnection::TLink> TQVRMQTTNetworkConnection::CurrentLink()
{
  std::lock_guard<std::mutex> Guard(FTransportLock);
  return FIdTcpClient ? FIdTcpClient->FLink : nullptr;
}

std::unique_ptr<TQVRMQTTNetworkConnection::TTransport> TQVRMQTTNetworkConnection::DetachTransport()
{
  // End every wait on the link first, so the locks below come free at once.
  if (std::shared_ptr<TLink> Link = CurrentLink())
    Link->Shutdown();
  WakeUp();
  std::lock_guard<std::recursive_mutex> ReadGuard(FReadLock);
  std::lock_guard<std::recursive_mutex> WriteGuard(FWriteLock);
  std::lock_guard<std::mutex> Guard(FTransportLock);
  return std::move(FIdTcpClient);
}

void TQVRMQTTNetworkConnection::Open(const TQVRMQTTOpenCancel* ACancel)
{
  if (FIsReady.load())
    return;

  try
  {
    bool UseTLS;
    {
      std::unique_lock<std::mutex> Guard(FTransportLock);
      if (!FIdTcpClient)
      {
        Guard.unlock();
        LogInfo("Initializing Indy TCP Client");
        auto Transport = std::make_unique<TTransport>();
        Transport->FUseTLS = FUseSSL;
        Guard.lock();
        FIdTcpClient = std::move(Transport);
      }
      UseTLS = FIdTcpClient->FUseTLS;
    }

    LogInfo("Connecting Indy TCP Client");
    std::shared_ptr<TLink> Link = ConnectLink(UseTLS, ACancel);
    std::shared_ptr<TLink> Previous;
    {
      std::lock_guard<std::mutex> Guard(FTransportLock);
      if (!FIdTcpClient)
        throw EQVRError("The connection was closed while it was being opened");
      Previous = std::exchange(FIdTcpClient->FLink, std::move(Link));
      ++FLinkNumber;
    }
    {
      std::lock_guard<std::mutex> Guard(FLossLock);
      FLossError.clear();
    }
    Previous.reset();
    HandleStatus(CTcpClientName, hsConnected);
  }
  catch (const std::exception& E)
  {
    LogError("Exception while connecting ...", &E);
    const bool WasReady = FIsReady.exchange(false);
    DetachTransport().reset();
    // Only when an OnConnected handler raised: the connection was up.
    if (WasReady)
      HandleStatus(CTcpClientName, hsDisconnected);
    throw;
  }
}

std::shared_ptr<TQVRMQTTNetworkConnection::TLink>
TQVRMQTTNetworkConnection::ConnectLink(bool AUseTLS, const TQVRMQTTOpenCancel* ACancel)
{
  const std::string& Handler = AUseTLS ? CSSLHandlerName : CSocketHandlerName;
  const std::string Host = FHostName;
  if (Host.empty())
    throw EQVRError("No host name given");
  if (FPort < 1 || FPort > 65535)
    throw EQVRError("Invalid port number " + std::to_string(FPort));
  const std::string Service = std::to_string(FPort);

  HandleStatus(Handler, hsResolving);
  addrinfo Hints{};
  // IPv6 only when asked for; otherwise either family, so that an IPv6
  // address given as such connects, with a name's IPv4 addresses first.
  Hints.ai_family = FIPVersion == Id_IPv6 ? AF_INET6 : AF_UNSPEC;
  Hints.ai_socktype = SOCK_STREAM;
  Hints.ai_protocol = IPPROTO_TCP;
  Hints.ai_flags = AI_NUMERICSERV;
  const TAddressListPtr List = Resolve(Host, Service, Hints, ACancel);
  std::vector<const addrinfo*> Addresses;
  for (const int Family : {AF_INET, AF_INET6})
    for (const addrinfo* Address = List.get(); Address; Address = Address->ai_next)
      if (Address->ai_family == Family)
        Addresses.push_back(Address);

  const auto Deadline = TClock::now() + std::chrono::milliseconds(FConnectTimeout);
  std::string LastError = "no address";
  for (const addrinfo* Address : Addresses)
  {
    auto Link = std::make_shared<TLink>();
    Link->FSocket =
        ::socket(Address->ai_family, Address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, Address->ai_protocol);
    if (Link->FSocket < 0)
    {
      LastError = std::system_category().message(errno);
      continue;
    }
    HandleSocketAllocated(*Link);
    // MQTT sends small packets and waits for answers: Nagle would hold them back.
    const int One = 1;
    ::setsockopt(Link->FSocket, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);

    HandleStatus(Handler, hsConnecting);
    int Error = 0;
    if (::connect(Link->FSocket, Address->ai_addr, Address->ai_addrlen) != 0)
    {
      Error = errno;
      if (Error == EINPROGRESS || Error == EINTR)
      {
        if (PollOpen(Link->FSocket, POLLOUT, RemainingMs(Deadline), ACancel) == 0)
          throw EQVRError("Connect timed out");
        socklen_t Size = sizeof Error;
        if (::getsockopt(Link->FSocket, SOL_SOCKET, SO_ERROR, &Error, &Size) != 0)
          Error = errno;
      }
    }
    if (Error != 0)
    {
      LastError = std::system_category().message(Error);
      continue;
    }

    if (AUseTLS)
      Handshake(*Link, TClock::now() + std::chrono::milliseconds(FConnectTimeout), ACancel);
    return Link;
  }
  throw EQVRError("Could not connect to " + Host + " port " + Service + ": " + LastError);
}

void TQVRMQTTNetworkConnection::Handshake(TLink& ALink, std::chrono::steady_clock::time_point ADeadline,
                                          const TQVRMQTTOpenCancel* ACancel)
{
  ERR_clear_error();
  ALink.FContext.reset(SSL_CTX_new(TLS_client_method()));
  SSL_CTX* Context = ALink.FContext.get();
  if (!Context)
    throw EQVRError("Could not create the TLS context: " + SSLErrorText());
  SSL_CTX_set_min_proto_version(Context, TLS1_2_VERSION);
  SSL_CTX_set_verify(Context, SSL_VERIFY_PEER, nullptr);
  // A peer that just closes the socket has closed the connection, as over TCP.
  SSL_CTX_set_options(Context, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_mode(Context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);

  const TQVRMQTTTLSSettings& Settings = *FSSLIOHandler;
  if (!Settings.CAFile.empty() || !Settings.CAPath.empty())
  {
    if (SSL_CTX_load_verify_locations(Context, Settings.CAFile.empty() ? nullptr : Settings.CAFile.c_str(),
                                      Settings.CAPath.empty() ? nullptr : Settings.CAPath.c_str()) != 1)
      throw EQVRError("Could not load the trusted authorities: " + SSLErrorText());
  }
  else if (SSL_CTX_set_default_verify_paths(Context) != 1)
    throw EQVRError("Could not load the system's trusted authorities: " + SSLErrorText());
  if (!Settings.CertFile.empty())
  {
    const std::string& KeyFile = Settings.KeyFile.empty() ? Settings.CertFile : Settings.KeyFile;
    if (SSL_CTX_use_certificate_chain_file(Context, Settings.CertFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(Context, KeyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(Context) != 1)
      throw EQVRError("Could not load the client certificate: " + SSLErrorText());
  }

  ALink.FSSL.reset(SSL_new(Context));
  SSL* Session = ALink.FSSL.get();
  if (!Session)
    throw EQVRError("Could not create the TLS session: " + SSLErrorText());
  BIO* Bio = BIO_new(SocketBioMethod());
  if (!Bio)
    throw EQVRError("Could not create the TLS socket layer: " + SSLErrorText());
  BIO_set_data(Bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(ALink.FSocket)));
  BIO_set_init(Bio, 1);
  SSL_set_bio(Session, Bio, Bio);

  const std::string Host = FHostName;
  if (IsIPAddress(Host))
  {
    // No SNI for an address; the certificate must name the address itself.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(Session), Host.c_str()) != 1)
      throw EQVRError("Could not set the address to verify: " + SSLErrorText());
  }
  else
  {
    SSL_set_hostflags(Session, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set_tlsext_host_name(Session, Host.c_str()) != 1 || SSL_set1_host(Session, Host.c_str()) != 1)
      throw EQVRError("Could not set the host name to verify: " + SSLErrorText());
  }
  SSL_set_connect_state(Session);

  for (;;)
  {
    ERR_clear_error();
    const int Result = SSL_connect(Session);
    if (Result == 1)
      return;
    const int SavedErrno = errno;
    const int Error = SSL_get_error(Session, Result);
    short Wait;
    if (Error == SSL_ERROR_WANT_READ)
      Wait = POLLIN;
    else if (Error == SSL_ERROR_WANT_WRITE)
      Wait = POLLOUT;
    else
    {
      const long Verification = SSL_get_verify_result(Session);
      if (Verification != X509_V_OK)
        throw EQVRError(std::string("TLS certificate verification failed: ") +
                        X509_verify_cert_error_string(Verification));
      // A TLS server shows its certificate early; a port that never did may
      // speak plain MQTT, which is what a user most often meets here.
      const std::string Hint = SSL_get0_peer_certificate(Session) == nullptr ? " (the port may not speak TLS)" : "";
      if (Error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)
        throw EQVRError((SavedErrno ? SystemErrorText("TLS handshake failed", SavedErrno)
                                    : std::string("TLS handshake failed: connection closed by the peer")) +
                        Hint);
      throw EQVRError("TLS handshake failed: " + SSLErrorText() + Hint);
    }
    if (PollOpen(ALink.FSocket, Wait, RemainingMs(ADeadline), ACancel) == 0)
      throw EQVRError("TLS handshake timed out");
  }
}

void TQVRMQTTNetworkConnection::HandleSocketAllocated(TLink&)
{
  // Single-byte reads start at the first-byte time-out on every new socket:
  // a new link has not had its first multi-byte read.
  LogInfo("Socket allocated ... ");
}

void TQVRMQTTNetworkConnection::HandleStatus(const std::string& AReporter, int AStatus)
{
  switch (AStatus)
  {
  case hsResolving:
    LogDebug(AReporter + " - resolving...");
    break;
  case hsConnecting:
    LogDebug(AReporter + " - connecting...");
    break;
  case hsConnected:
    FIsReady.store(true);
    DoConnected();
    LogDebug(AReporter + " - connected...");
    break;
  case hsDisconnecting:
    LogDebug(AReporter + " - disconnecting...");
    break;
  case hsDisconnected:
    LogDebug(AReporter + " - disconnected .. .");
    DoDisconnected();
    break;
  default:
    break;
  }
}

void TQVRMQTTNetworkConnection::DoConnected()
{
  LogInfo("Connection opened");
  FIsReady.store(true);
  // A reader asleep in WaitForData starts on the new socket.
  WakeUp();
  if (OnConnected)
    OnConnected(this);
}

void TQVRMQTTNetworkConnection::DoDisconnected()
{
  LogInfo("Connection closed by remote host");
  FIsReady.store(false);
  if (OnDisconnected)
    OnDisconnected(this);
}

void TQVRMQTTNetworkConnection::HandlePeerClosed(TLink& ALink)
{
  ALink.Shutdown();
  // Whoever takes IsReady down reports it; a Close that got there first has.
  if (FIsReady.exchange(false))
  {
    std::string Handler;
    {
      std::lock_guard<std::mutex> Guard(FTransportLock);
      Handler = FIdTcpClient ? FIdTcpClient->HandlerName() : CSocketHandlerName;
    }
    HandleStatus(Handler, hsDisconnected);
  }
}

void TQVRMQTTNetworkConnection::Close()
{
  {
    std::lock_guard<std::mutex> Guard(FTransportLock);
    if (!FIdTcpClient)
      return;
  }
  LogInfo("Disconnecting Indy TCP Client");
  // Claimed before the socket goes down, so that a reader meeting the closed
  // socket does not report this close as the peer's.
  const bool WasReady = FIsReady.exchange(false);
  if (WasReady)
    HandleStatus(CTcpClientName, hsDisconnecting);
  std::unique_ptr<TTransport> Transport = DetachTransport();
  if (WasReady)
    HandleStatus(CTcpClientName, hsDisconnected);
}

void TQVRMQTTNetworkConnection::Write(const TQVRMQTTBytes& AData)
{
  Write(AData.data(), AData.size());
}

void TQVRMQTTNetworkConnection::Write(const std::uint8_t* AData, std::size_t ACount)
{
  const TQVRMQTTByteSpan Piece(AData, ACount);
  Write(std::span<const TQVRMQTTByteSpan>(&Piece, 1));
}

void TQVRMQTTNetworkConnection::Write(std::span<const TQVRMQTTByteSpan> APieces, std::size_t AOffset)
{
  const std::size_t Total = TotalSize(APieces);
  if (!FIsReady.load() || AOffset >= Total)
    return;
  std::lock_guard<std::recursive_mutex> Guard(FWriteLock);
  const std::shared_ptr<TLink> Link = CurrentLink();
  if (!Link)
    return;
  // The deadline counts from the last byte the peer took: a slow peer is
  // fine, one that takes nothing is gone or stuck.
  const int Timeout = std::max(FWriteTimeout.load(), 0);
  auto Deadline = TClock::now() + std::chrono::milliseconds(Timeout);
  std::size_t Done = AOffset;
  while (Done < Total)
  {
    short Wait = 0;
    const std::size_t Sent = Link->SendPieces(APieces, Done, Wait);
    Done += Sent;
    if (Sent > 0)
      Deadline = TClock::now() + std::chrono::milliseconds(Timeout);
    if (Done < Total && Wait)
    {
      const int Left = RemainingMs(Deadline);
      if (Left <= 0)
      {
        // The link is out of step (part of a packet went out), so it ends
        // here; the reader meets the closed socket and reports it.
        const std::string Error = "Write timed out: the peer took no data for " + std::to_string(Timeout) + " ms";
        NoteLossError(Error);
        Link->Shutdown();
        WakeUp();
        throw EQVRError(Error);
      }
      FWritesBlocked.fetch_add(1);
      try
      {
        // A Close shuts the socket down, which ends the wait at once.
        PollFd(Link->FSocket, Wait, Wait == POLLIN ? std::min(CWantReadRetryMs, Left) : Left);
      }
      catch (...)
      {
        FWritesBlocked.fetch_sub(1);
        throw;
      }
      FWritesBlocked.fetch_sub(1);
    }
  }
}

std::size_t TQVRMQTTNetworkConnection::TryWrite(const std::uint8_t* AData, std::size_t ACount)
{
  const TQVRMQTTByteSpan Piece(AData, ACount);
  return TryWrite(std::span<const TQVRMQTTByteSpan>(&Piece, 1), 0);
}

std::size_t TQVRMQTTNetworkConnection::TryWrite(std::span<const TQVRMQTTByteSpan> APieces, std::size_t AOffset)
{
  const std::size_t Total = TotalSize(APieces);
  const std::size_t Count = Total > AOffset ? Total - AOffset : 0;
  if (!FIsReady.load() || Count == 0)
    return Count;
  std::lock_guard<std::recursive_mutex> Guard(FWriteLock);
  const std::shared_ptr<TLink> Link = CurrentLink();
  if (!Link)
    return Count;
  std::size_t Done = AOffset;
  while (Done < Total)
  {
    short Wait = 0;
    const std::size_t Sent = Link->SendPieces(APieces, Done, Wait);
    Done += Sent;
    if (Sent == 0 && Wait)
      break;
  }
  return Done - AOffset;
}

bool TQVRMQTTNetworkConnection::HasMoreData()
{
  if (!FIsReady.load())
    return false;
  {
    std::lock_guard<std::recursive_mutex> Guard(FReadLock);
    const std::shared_ptr<TLink> Link = CurrentLink();
    if (!Link)
      return false;
    if (Link->Buffered())
      return true;
    if (Link->FDrained)
      return false;
  }
  return HasData();
}

bool TQVRMQTTNetworkConnection::HasData()
{
  if (!FIsReady.load())
    return false;
  std::shared_ptr<TLink> Link;
  bool PeerClosed = false;
  bool Failed = false;
  {
    std::lock_guard<std::recursive_mutex> Guard(FReadLock);
    Link = CurrentLink();
    if (!Link)
      return false;
    if (Link->Buffered())
      return true;
    try
    {
      short Wait = 0;
      const long Received = Link->Fill(Wait);
      if (Received > 0)
        return true;
      PeerClosed = Received == 0;
    }
    catch (const std::exception& E)
    {
      NoteLossError(E.what());
      Failed = true;
    }
  }
  // Reported with no lock held: the handlers may call back into the connection.
  if (Failed)
    Close();
  else if (PeerClosed)
    HandlePeerClosed(*Link);
  return false;
}

void TQVRMQTTNetworkConnection::Read(std::uint8_t& AByte)
{
  if (!FIsReady.load())
    return;
  std::shared_ptr<TLink> Link;
  {
    std::lock_guard<std::recursive_mutex> Guard(FReadLock);
    Link = CurrentLink();
    if (!Link)
      return;
    const int Timeout = Link->FMultiByteReadDone ? FReadTimeout.load() : FFirstReadTimeout.load();
    switch (Link->Await(Timeout))
    {
    case TLink::awData:
      AByte = Link->FBuffer[Link->FBegin++];
      return;
    case TLink::awTimedOut:
      throw EQVRError("Read timed out");
    case TLink::awClosed:
      break;
    }
  }
  HandlePeerClosed(*Link);
  throw EQVRError("Connection closed gracefully");
}

void TQVRMQTTNetworkConnection::Read(TQVRMQTTBytes& AData, int ALength, bool AAppend)
{
  if (!FIsReady.load())
    return;
  std::shared_ptr<TLink> Link;
  {
    std::lock_guard<std::recursive_mutex> Guard(FReadLock);
    Link = CurrentLink();
    if (!Link)
      return;
    Link->FMultiByteReadDone = true;
    const int Timeout = FReadTimeout.load();

    // Bytes go into a scratch array (replace) or the tail of AData (append),
    // so that AData is as it was when the read fails.
    TQVRMQTTBytes Fresh;
    TQVRMQTTBytes& Target = AAppend ? AData : Fresh;
    const std::size_t OldSize = Target.size();
    std::size_t Missing = ALength > 0 ? static_cast<std::size_t>(ALength) : 0;
    // Grown as bytes arrive, not by the length a peer announces.
    Target.reserve(OldSize + std::min<std::size_t>(Missing, CInputBufferSize));
    TLink::TAwait Outcome = TLink::awData;
    try
    {
      while (Missing > 0)
      {
        Outcome = Link->Await(Timeout);
        if (Outcome != TLink::awData)
          break;
        const std::size_t Take = std::min(Missing, Link->FEnd - Link->FBegin);
        const std::uint8_t* From = Link->FBuffer.get() + Link->FBegin;
        Target.insert(Target.end(), From, From + Take);
        Link->FBegin += Take;
        Missing -= Take;
      }
    }
    catch (...)
    {
      Target.resize(OldSize);
      throw;
    }
    if (Outcome == TLink::awData)
    {
      if (!AAppend)
        AData.swap(Fresh);
      return;
    }
    Target.resize(OldSize);
    if (Outcome == TLink::awTimedOut)
      throw EQVRError("Read timed out");
  }
  HandlePeerClosed(*Link);
  throw EQVRError("Connection closed gracefully");
}

bool TQVRMQTTNetworkConnection::ReadExactly(std::uint8_t* AData, std::size_t ACount)
{
  if (!FIsReady.load())
    return false;
  std::shared_ptr<TLink> Link;
  {
    std::lock_guard<std::recursive_mutex> Guard(FReadLock);
    Link = CurrentLink();
    if (!Link)
      return false;
    Link->FMultiByteReadDone = true;
    const int Timeout = FReadTimeout.load();
    TLink::TAwait Outcome = TLink::awData;
    while (ACount > 0)
    {
      std::size_t Took = 0;
      if (!Link->Buffered() && ACount >= CInputBufferSize)
      {
        // Spared the trip through the buffer: the bytes land where they belong.
        Outcome = Link->AwaitInto(AData, ACount, Timeout, Took);
        if (Outcome != TLink::awData)
          break;
      }
      else
      {
        Outcome = Link->Await(Timeout);
        if (Outcome != TLink::awData)
          break;
        Took = std::min(ACount, Link->FEnd - Link->FBegin);
        std::copy_n(Link->FBuffer.get() + Link->FBegin, Took, AData);
        Link->FBegin += Took;
      }
      AData += Took;
      ACount -= Took;
    }
    if (Outcome == TLink::awData)
      return true;
    if (Outcome == TLink::awTimedOut)
      throw EQVRError("Read timed out");
  }
  HandlePeerClosed(*Link);
  throw EQVRError("Connection closed gracefully");
}

bool TQVRMQTTNetworkConnection::WaitForData(int ATimeoutMs)
{
  std::shared_ptr<TLink> Link;
  if (FIsReady.load())
  {
    std::lock_guard<std::recursive_mutex> Guard(FReadLock);
    Link = CurrentLink();
    if (Link && (Link->Buffered() || Link->TLSPending()))
      return true;
  }

  pollfd Entries[2] = {{FWakeUpFd, POLLIN, 0}, {-1, POLLIN, 0}};
  nfds_t Count = 1;
  if (Link && !Link->FDown.load())
  {
    Entries[1].fd = Link->FSocket;
    Count = 2;
  }
  const auto Deadline = TClock::now() + std::chrono::milliseconds(std::max(ATimeoutMs, 0));
  int Timeout = ATimeoutMs;
  for (;;)
  {
    if (::poll(Entries, Count, Timeout) >= 0)
      break;
    if (errno != EINTR)
      throw EQVRError(SystemErrorText("Socket wait failed", errno));
    if (ATimeoutMs >= 0)
      Timeout = RemainingMs(Deadline);
  }
  if (Entries[0].revents & POLLIN)
  {
    std::uint64_t Count64;
    [[maybe_unused]] const ssize_t Ignored = ::read(FWakeUpFd, &Count64, sizeof Count64);
  }
  Link.reset();
  return HasData();
}

void TQVRMQTTNetworkConnection::Abort()
{
  // Not ready first: whoever meets the closed socket then has nothing to report.
  FIsReady.store(false);
  if (std::shared_ptr<TLink> Link = CurrentLink())
    Link->Shutdown();
  WakeUp();
}

std::string TQVRMQTTNetworkConnection::LossError() const
{
  std::lock_guard<std::mutex> Guard(FLossLock);
  return FLossError;
}

void TQVRMQTTNetworkConnection::NoteLossError(const std::string& AText)
{
  std::lock_guard<std::mutex> Guard(FLossLock);
  if (FLossError.empty())
    FLossError = AText;
}

void TQVRMQTTNetworkConnection::WakeUp()
{
  const std::uint64_t One = 1;
  [[maybe_unused]] const ssize_t Ignored = ::write(FWakeUpFd, &One, sizeof One);
}
