/*
 * Binds a listener to a loopback port of the kernel's choice, then connects non-blocking sockets
 * to it one by one until a connect stays unanswered for 300 ms. Sockets that did connect stay open
 * in FFillers and accept is never called, so the queue remains full until the destructor closes
 * them.
 */
#include "SilentListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

namespace
{
// Starts a connect; true when it completed within AWaitMs.
bool ConnectsWithin(int ASocket, int APort, int AWaitMs)
{
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_port = htons(static_cast<std::uint16_t>(APort));
  Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(ASocket, reinterpret_cast<const sockaddr*>(&Address), sizeof Address) == 0)
    return true;
  // On a non-blocking socket EINPROGRESS only means that the handshake is still pending.
  if (errno != EINPROGRESS)
    throw std::runtime_error("connect to the silent listener failed: " + std::to_string(errno));
  pollfd Entry{ASocket, POLLOUT, 0};
  // A result of 0 is the time-out, the outcome the constructor is looking for.
  return ::poll(&Entry, 1, AWaitMs) > 0;
}
} // namespace

TSilentListener::TSilentListener()
{
  FListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t Size = sizeof Address;
  if (FListener < 0 || ::bind(FListener, reinterpret_cast<const sockaddr*>(&Address), sizeof Address) != 0 ||
      ::listen(FListener, 0) != 0 || ::getsockname(FListener, reinterpret_cast<sockaddr*>(&Address), &Size) != 0)
    throw std::runtime_error("cannot make the silent listener");
  FPort = ntohs(Address.sin_port);
  // Fill the queue until a connect stays unanswered; that probe is closed,
  // the queue stays full.
  for (int Attempt = 0; Attempt < 16; ++Attempt)
  {
    // Non-blocking, because a blocking connect would itself hang here once the queue is full.
    const int Socket = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (Socket < 0)
      break;
    if (!ConnectsWithin(Socket, FPort, 300))
    {
      ::close(Socket);
      return;
    }
    // Linux queues one connection more than the backlog, so with 0 the first connect usually lands
    // here and the second hangs.
    FFillers.push_back(Socket);
  }
  throw std::runtime_error("connects to a full accept queue do not hang on this machine");
}

TSilentListener::~TSilentListener()
{
  for (const int Socket : FFillers)
    ::close(Socket);
  if (FListener >= 0)
    ::close(FListener);
}
