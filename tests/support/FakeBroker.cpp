/*
 * Plays the server's side of an MQTT connection for a test. Bytes from the socket gather in
 * FInput, whole packets are framed out of it, and answers are built from a first byte, an encoded
 * length and a body. Waits for input go through WaitReadable, which on the main thread alternates
 * between polling and serving hand-overs. FPeerClosed records that the client has ended the
 * stream; bytes received before that can still be framed until the connection is closed or
 * replaced. A connection must be accepted before anything is read or sent.
 */
#include "FakeBroker.h"

#include "QVR.MQTT.Framing.h"

#include "QVR.System.Threading.h"
#include "TestBytes.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace
{
using TClock = std::chrono::steady_clock;
// The longest single turn given to hand-overs before the socket or the clock is looked at again.
constexpr int CSliceMs = 2;

// Never negative, because poll takes a negative time-out as "wait for ever".
int RemainingMs(TClock::time_point ADeadline)
{
  const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(ADeadline - TClock::now()).count();
  return Left > 0 ? static_cast<int>(Left) : 0;
}

// Writes seven bits per byte, lowest first, with the high bit set while more follow: 321 is 2 *
// 128 + 65 and becomes C1 02. The loop runs at least once, so a length of 0 still gives its one
// byte 00.
void EncodeLength(TQVRMQTTBytes& AOut, std::size_t ALength)
{
  do
  {
    std::uint8_t Digit = ALength % 128;
    ALength /= 128;
    if (ALength > 0)
      Digit |= 0x80;
    AOut.push_back(Digit);
  } while (ALength > 0);
}
} // namespace

std::uint16_t TFakePacket::PacketId() const
{
  if (Body.size() < 2)
    throw std::runtime_error("FakeBroker: packet has no identifier: " + ToString());
  // The high byte comes first: 01 02 is 258.
  return static_cast<std::uint16_t>(Body[0] << 8 | Body[1]);
}

TQVRMQTTBytes TFakePacket::Bytes() const
{
  TQVRMQTTBytes Result{FirstByte};
  EncodeLength(Result, Body.size());
  Result.insert(Result.end(), Body.begin(), Body.end());
  return Result;
}

std::string TFakePacket::ToString() const
{
  return HexOf({FirstByte}) + " | " + HexOf(Body);
}

TFakeBroker::TFakeBroker()
{
  FListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (FListener < 0)
    throw std::runtime_error("FakeBroker: socket failed");
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t Size = sizeof Address;
  // The port in Address is still 0, which lets the kernel choose one; getsockname then writes the
  // chosen port back into Address.
  if (::bind(FListener, reinterpret_cast<sockaddr*>(&Address), Size) != 0 || ::listen(FListener, 8) != 0 ||
      ::getsockname(FListener, reinterpret_cast<sockaddr*>(&Address), &Size) != 0)
  {
    ::close(FListener);
    // No destructor runs when a constructor throws, which is why the listener is closed here.
    throw std::runtime_error("FakeBroker: cannot listen on 127.0.0.1");
  }
  FPort = ntohs(Address.sin_port);
}

TFakeBroker::~TFakeBroker()
{
  // Joined first, because the collecting thread uses the socket and buffer that are cleared next,
  // and destroying a joinable std::thread ends the program.
  if (FCollector.joinable())
    FCollector.join();
  CloseConnection();
  ::close(FListener);
}

// A closed or broken connection counts as readable too; the receive that follows tells the
// difference. An interrupted poll is repeated with the time that is left.
bool TFakeBroker::WaitReadable(int AFd, int ATimeoutMs)
{
  const auto Deadline = TClock::now() + std::chrono::milliseconds(ATimeoutMs);
  const bool Pump = TQVRSynchronizer::IsMainThread();
  for (;;)
  {
    pollfd Entry{AFd, POLLIN, 0};
    const int Left = RemainingMs(Deadline);
    // The main thread only looks and returns at once, so that its waiting is done in
    // CheckSynchronize. Another thread can sleep in poll for all the time left.
    const int Result = ::poll(&Entry, 1, Pump ? 0 : Left);
    if (Result > 0)
      return true;
    if (Result < 0 && errno != EINTR)
      throw std::runtime_error("FakeBroker: poll failed");
    // Left was taken before the poll, so even a time-out of 0 looks at the socket once.
    if (Left <= 0)
      return false;
    if (Pump)
      TQVRSynchronizer::CheckSynchronize(std::min(Left, CSliceMs));
  }
}

// Bytes not yet framed are dropped as well, so that nothing of an old connection leaks into the
// next one.
void TFakeBroker::CloseConnection()
{
  if (FSocket >= 0)
    ::close(FSocket);
  FSocket = -1;
  FPeerClosed = false;
  FInput.clear();
}

bool TFakeBroker::Accept(int ATimeoutMs)
{
  // The old connection is gone even if no new one comes in time.
  CloseConnection();
  if (!WaitReadable(FListener, ATimeoutMs))
    return false;
  FSocket = ::accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
  if (FSocket < 0)
    throw std::runtime_error("FakeBroker: accept failed");
  // Sends small answers at once instead of holding them back to be joined with later ones.
  const int One = 1;
  ::setsockopt(FSocket, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
  return true;
}

// Takes up to 4096 bytes without blocking. Finding nothing, or being interrupted, still returns
// true: only a closed or failed connection gives false.
bool TFakeBroker::ReceiveSome()
{
  std::uint8_t Buffer[4096];
  const ssize_t Received = ::recv(FSocket, Buffer, sizeof Buffer, MSG_DONTWAIT);
  if (Received > 0)
  {
    FInput.insert(FInput.end(), Buffer, Buffer + Received);
    return true;
  }
  if (Received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
    return true;
  FPeerClosed = true; // orderly close or reset
  return false;
}

std::optional<TFakePacket> TFakeBroker::TakeBufferedPacket()
{
  // Framed afresh from the buffer each time: a packet stays buffered whole
  // until all of it has arrived.
  TQVRMQTTFramer Framer;
  std::size_t Used = 0;
  switch (Framer.Feed(FInput, Used))
  {
  case TQVRMQTTFramer::frNeedMore:
    return std::nullopt;
  case TQVRMQTTFramer::frMalformed:
    throw std::runtime_error("FakeBroker: malformed packet (" + Framer.ErrorText() + "): " + HexOf(FInput));
  case TQVRMQTTFramer::frZeroByte:
    throw std::runtime_error("FakeBroker: a zero byte where a packet should start: " + HexOf(FInput));
  case TQVRMQTTFramer::frPacket:
    break;
  }
  TFakePacket Packet;
  Packet.FirstByte = Framer.FirstByte();
  Packet.Body = Framer.TakeBody();
  // Removes just the framed packet; bytes of further packets wait for the next call.
  FInput.erase(FInput.begin(), FInput.begin() + static_cast<std::ptrdiff_t>(Used));
  return Packet;
}

std::optional<TFakePacket> TFakeBroker::ReadPacket(int ATimeoutMs)
{
  if (FSocket < 0)
    throw std::runtime_error("FakeBroker: no connection to read from");
  const auto Deadline = TClock::now() + std::chrono::milliseconds(ATimeoutMs);
  for (;;)
  {
    // The buffer is tried before the closed flag, so packets that came just ahead of a close are
    // still delivered. A partial packet stays in FInput when the time is up.
    if (std::optional<TFakePacket> Packet = TakeBufferedPacket())
      return Packet;
    if (FPeerClosed || !WaitReadable(FSocket, RemainingMs(Deadline)))
      return std::nullopt;
    ReceiveSome();
  }
}

TFakePacket TFakeBroker::ExpectPacket(TQVRMQTTPacketType AType, int ATimeoutMs)
{
  std::optional<TFakePacket> Packet = ReadPacket(ATimeoutMs);
  if (!Packet)
    throw std::runtime_error("FakeBroker: expected " + ::ToString(AType) + ", but " +
                             (FPeerClosed ? std::string("the client closed the connection")
                                          : "nothing came within " + std::to_string(ATimeoutMs) + " ms") +
                             (FInput.empty() ? std::string() : " (left over: " + HexOf(FInput) + ")"));
  // The packet has already left the buffer, so one of the wrong type cannot be read again after
  // the exception.
  if (Packet->Type() != AType)
    throw std::runtime_error("FakeBroker: expected " + ::ToString(AType) + ", got " + ::ToString(Packet->Type()) +
                             ": " + Packet->ToString());
  return *Packet;
}

// Bytes left over from earlier reads break the silence at once. A client that closes does not, and
// it ends the wait early, as does having no connection.
void TFakeBroker::ExpectSilence(int AMilliseconds)
{
  if (!FInput.empty())
    throw std::runtime_error("FakeBroker: expected silence, but holds " + HexOf(FInput));
  if (FSocket >= 0 && !FPeerClosed && WaitReadable(FSocket, AMilliseconds))
  {
    ReceiveSome();
    if (!FInput.empty())
      throw std::runtime_error("FakeBroker: expected silence, got " + HexOf(FInput));
  }
}

void TFakeBroker::Send(std::uint8_t AFirstByte, const TQVRMQTTBytes& ABody)
{
  TFakePacket Packet;
  Packet.FirstByte = AFirstByte;
  Packet.Body = ABody;
  SendRaw(Packet.Bytes());
}

void TFakeBroker::SendRaw(const TQVRMQTTBytes& ABytes)
{
  if (FSocket < 0)
    throw std::runtime_error("FakeBroker: no connection to send on");
  std::size_t Done = 0;
  // A send may take only part of the bytes. MSG_NOSIGNAL turns writing to a closed client into an
  // error; the signal sent otherwise would end the test program.
  while (Done < ABytes.size())
  {
    const ssize_t Sent = ::send(FSocket, ABytes.data() + Done, ABytes.size() - Done, MSG_NOSIGNAL);
    if (Sent < 0)
    {
      if (errno == EINTR)
        continue;
      throw std::runtime_error("FakeBroker: send failed (client gone?)");
    }
    Done += static_cast<std::size_t>(Sent);
  }
}

void TFakeBroker::SendConnAck(std::uint8_t AReturnCode, bool ASessionPresent)
{
  // The session flag comes before the return code: a resumed session that is accepted goes out as
  // 20 02 01 00.
  Send(0x20, {static_cast<std::uint8_t>(ASessionPresent ? 1 : 0), AReturnCode});
}

void TFakeBroker::SendSubAck(std::uint16_t APacketId, const TQVRMQTTBytes& AReturnCodes)
{
  TQVRMQTTBytes Body = IdBody(APacketId);
  Body.insert(Body.end(), AReturnCodes.begin(), AReturnCodes.end());
  Send(0x90, Body);
}

void TFakeBroker::SendPublish(const std::string& ATopic, const TQVRMQTTBytes& APayload, std::uint8_t AQoS,
                              std::uint16_t APacketId, bool ARetain, bool ADup)
{
  TQVRMQTTBytes Body;
  Body.reserve(4 + ATopic.size() + APayload.size());
  // The topic follows its length in two bytes, high byte first: "t" becomes 00 01 74.
  Body.push_back(static_cast<std::uint8_t>(ATopic.size() >> 8));
  Body.push_back(static_cast<std::uint8_t>(ATopic.size() & 0xFF));
  for (const char C : ATopic)
    Body.push_back(static_cast<std::uint8_t>(C));
  if (AQoS > 0)
  {
    Body.push_back(static_cast<std::uint8_t>(APacketId >> 8));
    Body.push_back(static_cast<std::uint8_t>(APacketId & 0xFF));
  }
  Body.insert(Body.end(), APayload.begin(), APayload.end());
  // The flags share the byte with the packet type: QoS 1 with retain gives 0x33, and 0x3B when it
  // is also a duplicate.
  Send(static_cast<std::uint8_t>(0x30 | (ADup ? 0x08 : 0) | (AQoS << 1) | (ARetain ? 1 : 0)), Body);
}

void TFakeBroker::Drop()
{
  CloseConnection();
}

void TFakeBroker::Reset()
{
  if (FSocket >= 0)
  {
    // Lingering for zero seconds makes the close discard unsent data and send a reset instead of
    // the orderly end.
    const linger Linger{1, 0};
    ::setsockopt(FSocket, SOL_SOCKET, SO_LINGER, &Linger, sizeof Linger);
  }
  CloseConnection();
}

void TFakeBroker::Stall(int AMilliseconds)
{
  const auto Deadline = TClock::now() + std::chrono::milliseconds(AMilliseconds);
  const bool Pump = TQVRSynchronizer::IsMainThread();
  while (TClock::now() < Deadline)
  {
    if (Pump)
      TQVRSynchronizer::CheckSynchronize(std::min(RemainingMs(Deadline), CSliceMs));
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(RemainingMs(Deadline), CSliceMs)));
  }
}

// Having no connection counts as closed. Afterwards the socket stays held, and so do the received
// bytes, until the next accept or drop.
bool TFakeBroker::WaitForClose(int ATimeoutMs)
{
  if (FSocket < 0)
    return true;
  const auto Deadline = TClock::now() + std::chrono::milliseconds(ATimeoutMs);
  while (!FPeerClosed)
  {
    if (!WaitReadable(FSocket, RemainingMs(Deadline)))
      return false;
    ReceiveSome();
  }
  return true;
}

void TFakeBroker::SetReceiveBuffer(int ABytes)
{
  ::setsockopt(FListener, SOL_SOCKET, SO_RCVBUF, &ABytes, sizeof ABytes);
  if (FSocket >= 0)
    ::setsockopt(FSocket, SOL_SOCKET, SO_RCVBUF, &ABytes, sizeof ABytes);
}

void TFakeBroker::StartCollecting(int ADelayMs, int ATimeoutMs)
{
  if (FSocket < 0)
    throw std::runtime_error("FakeBroker: no connection to collect from");
  // Assigning to a thread that is still joinable would end the program.
  if (FCollector.joinable())
    throw std::runtime_error("FakeBroker: already collecting");
  FCollector = std::thread(
      [this, ADelayMs, ATimeoutMs]
      {
        std::this_thread::sleep_for(std::chrono::milliseconds(ADelayMs));
        // The time-out starts after the delay, so the thread can run for ADelayMs plus ATimeoutMs.
        const auto Deadline = TClock::now() + std::chrono::milliseconds(ATimeoutMs);
        while (!FPeerClosed && WaitReadable(FSocket, RemainingMs(Deadline)))
          ReceiveSome();
      });
}

// The join is what makes FInput readable here, since no lock guards it. The caller gets a copy and
// the bytes stay buffered.
TQVRMQTTBytes TFakeBroker::FinishCollecting()
{
  if (FCollector.joinable())
    FCollector.join();
  return FInput;
}

TQVRMQTTBytes TFakeBroker::IdBody(std::uint16_t APacketId)
{
  return {static_cast<std::uint8_t>(APacketId >> 8), static_cast<std::uint8_t>(APacketId & 0xFF)};
}
