/*
 * Gives the thread tests a TCP peer on the loopback address and small MQTT packets with
 * predictable bytes. The constructor already listens, so a client can connect before Accept takes
 * the connection over; sending and receiving then use that accepted socket. Both receive methods
 * poll through WaitUntil instead of blocking in the socket. PublishBytes supplies the content of a
 * queued PUBLISH as well as the bytes a test expects on the wire, so the two can't drift apart.
 */
#include "ThreadsTestSupport.h"

#include "TestWait.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace
{
[[noreturn]] void Fail(const std::string& AWhat)
{
  throw std::runtime_error(AWhat + ": errno " + std::to_string(errno));
}
} // namespace

TLoopbackPeer::TLoopbackPeer()
{
  FListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (FListener < 0)
    Fail("socket");
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free one; getsockname below finds out which.
  Address.sin_port = 0;
  if (::bind(FListener, reinterpret_cast<sockaddr*>(&Address), sizeof Address) != 0)
    Fail("bind");
  if (::listen(FListener, 4) != 0)
    Fail("listen");
  socklen_t Length = sizeof Address;
  ::getsockname(FListener, reinterpret_cast<sockaddr*>(&Address), &Length);
  FPort = ntohs(Address.sin_port);
}

TLoopbackPeer::~TLoopbackPeer()
{
  CloseClient();
  ::close(FListener);
}

bool TLoopbackPeer::Accept(int ATimeoutMs)
{
  // Waits with a limit first, since accept4 alone would block for good if no client came.
  pollfd Entry{FListener, POLLIN, 0};
  if (::poll(&Entry, 1, ATimeoutMs) != 1)
    return false;
  FClient = ::accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
  if (FClient < 0)
    return false;
  // Sends small writes at once instead of gathering them, which SendByteByByte relies on.
  const int One = 1;
  ::setsockopt(FClient, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
  return true;
}

void TLoopbackPeer::Send(const TQVRMQTTBytes& ABytes)
{
  std::size_t Done = 0;
  while (Done < ABytes.size())
  {
    // May take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed connection into
    // an error instead of a signal that ends the process.
    const ssize_t Sent = ::send(FClient, ABytes.data() + Done, ABytes.size() - Done, MSG_NOSIGNAL);
    if (Sent < 0)
    {
      if (errno == EINTR)
        continue;
      Fail("send");
    }
    Done += static_cast<std::size_t>(Sent);
  }
}

void TLoopbackPeer::SendByteByByte(const TQVRMQTTBytes& ABytes, int APauseMs)
{
  for (const std::uint8_t Byte : ABytes)
  {
    Send({Byte});
    std::this_thread::sleep_for(std::chrono::milliseconds(APauseMs));
  }
}

// Returns fewer bytes on a timeout, so callers must compare the result. It never reads past
// ACount; what follows stays in the socket for the next call.
TQVRMQTTBytes TLoopbackPeer::Receive(std::size_t ACount, int ATimeoutMs)
{
  TQVRMQTTBytes Result;
  // Serves hand-overs while it waits: the writer may be waiting in one.
  WaitUntil(
      [&]
      {
        std::uint8_t Buffer[4096];
        while (Result.size() < ACount)
        {
          const ssize_t Got = ::recv(FClient, Buffer, std::min(sizeof Buffer, ACount - Result.size()), MSG_DONTWAIT);
          if (Got <= 0)
            break;
          Result.insert(Result.end(), Buffer, Buffer + Got);
        }
        return Result.size() >= ACount;
      },
      ATimeoutMs);
  return Result;
}

// Returns after the first look that finds something; more bytes may still arrive later.
TQVRMQTTBytes TLoopbackPeer::ReceiveAvailable(int AWaitMs)
{
  TQVRMQTTBytes Result;
  WaitUntil(
      [&]
      {
        std::uint8_t Buffer[4096];
        for (;;)
        {
          const ssize_t Got = ::recv(FClient, Buffer, sizeof Buffer, MSG_DONTWAIT);
          if (Got <= 0)
            break;
          Result.insert(Result.end(), Buffer, Buffer + Got);
        }
        return !Result.empty();
      },
      AWaitMs);
  return Result;
}

void TLoopbackPeer::CloseClient()
{
  if (FClient >= 0)
    ::close(FClient);
  // Lets the destructor call this again without closing a descriptor twice.
  FClient = -1;
}

// Identifier 1 with QoS 1 and tag 'A' gives 32 06 00 01 74 00 01 41; QoS 0 leaves the identifier
// out: 30 04 00 01 74 41.
TQVRMQTTBytes PublishBytes(std::uint16_t APacketId, TQVRMQTTQoS AQos, std::uint8_t ATag)
{
  TQVRMQTTBytes Bytes{static_cast<std::uint8_t>(0x30 | (AQos << 1)), 0, 0x00, 0x01, 't'};
  if (AQos != qosAtMostOnce)
  {
    Bytes.push_back(static_cast<std::uint8_t>(APacketId >> 8));
    Bytes.push_back(static_cast<std::uint8_t>(APacketId & 0xFF));
  }
  Bytes.push_back(ATag);
  // Filled in last, when the size is known: 8 bytes less the two of the header give 6.
  Bytes[1] = static_cast<std::uint8_t>(Bytes.size() - 2);
  return Bytes;
}

std::unique_ptr<TQueuedOutPacket> QueuedPublish(std::uint16_t APacketId, TQVRMQTTQoS AQos, std::uint8_t ATag)
{
  return std::make_unique<TQueuedOutPacket>(APacketId, AQos, mtPUBLISH, PublishBytes(APacketId, AQos, ATag));
}

std::unique_ptr<TQueuedOutPacket> QueuedPacket(std::uint16_t APacketId, TQVRMQTTPacketType AType, TQVRMQTTQoS AQos)
{
  const std::uint8_t First = static_cast<std::uint8_t>((AType << 4) | (AQos == qosAtLeastOnce ? 0x02 : 0x00));
  return std::make_unique<TQueuedOutPacket>(
      APacketId, AQos, AType,
      TQVRMQTTBytes{First, 0x02, static_cast<std::uint8_t>(APacketId >> 8), static_cast<std::uint8_t>(APacketId)});
}
