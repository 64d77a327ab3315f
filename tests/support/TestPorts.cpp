#include "TestPorts.h"

#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
sockaddr_in LoopbackAddress(int APort)
{
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Address.sin_port = htons(static_cast<std::uint16_t>(APort));
  return Address;
}
} // namespace

int PickFreeLoopbackPort()
{
  const int Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (Fd < 0)
    throw std::runtime_error("PickFreeLoopbackPort: socket failed");
  sockaddr_in Address = LoopbackAddress(0);
  socklen_t Size = sizeof Address;
  if (::bind(Fd, reinterpret_cast<sockaddr*>(&Address), Size) != 0 ||
      ::getsockname(Fd, reinterpret_cast<sockaddr*>(&Address), &Size) != 0)
  {
    ::close(Fd);
    throw std::runtime_error("PickFreeLoopbackPort: bind failed");
  }
  ::close(Fd);
  return ntohs(Address.sin_port);
}

bool LoopbackAcceptsConnections(int APort)
{
  const int Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (Fd < 0)
    return false;
  const sockaddr_in Address = LoopbackAddress(APort);
  const bool Result = ::connect(Fd, reinterpret_cast<const sockaddr*>(&Address), sizeof Address) == 0;
  ::close(Fd);
  return Result;
}
