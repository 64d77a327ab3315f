/*
 * Gets loopback ports by binding to port 0 and asking the kernel which one it chose.
 * PickFreeLoopbackPort closes that socket at once, while TRefusingPort holds it until destruction;
 * LoopbackAcceptsConnections probes a port with a real connect.
 */
#include "TestPorts.h"

#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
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

// A socket bound to a port of the kernel's choice on 127.0.0.1, and the port;
// raises on failure, naming AWho.
int BindLoopback(int& APort, const char* AWho)
{
  const int Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (Fd < 0)
    throw std::runtime_error(std::string(AWho) + ": socket failed");
  sockaddr_in Address = LoopbackAddress(0);
  socklen_t Size = sizeof Address;
  // getsockname must follow the bind: it replaces the 0 in Address with the real port.
  if (::bind(Fd, reinterpret_cast<sockaddr*>(&Address), Size) != 0 ||
      ::getsockname(Fd, reinterpret_cast<sockaddr*>(&Address), &Size) != 0)
  {
    ::close(Fd);
    throw std::runtime_error(std::string(AWho) + ": bind failed");
  }
  // Set only on success; after a throw the caller's value is unchanged.
  APort = ntohs(Address.sin_port);
  return Fd;
}
} // namespace

int PickFreeLoopbackPort()
{
  int Port = 0;
  ::close(BindLoopback(Port, "PickFreeLoopbackPort"));
  return Port;
}

TRefusingPort::TRefusingPort()
{
  // Without a listen call the kernel answers a connect with a reset.
  FSocket = BindLoopback(FPort, "TRefusingPort");
}

TRefusingPort::~TRefusingPort()
{
  ::close(FSocket);
}

bool LoopbackAcceptsConnections(int APort)
{
  const int Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (Fd < 0)
    return false;
  const sockaddr_in Address = LoopbackAddress(APort);
  // The server sees a client that connects and leaves without sending. A listener on ::1 alone is
  // not found.
  const bool Result = ::connect(Fd, reinterpret_cast<const sockaddr*>(&Address), sizeof Address) == 0;
  ::close(Fd);
  return Result;
}
