// Free loopback ports for brokers the tests start themselves.
#pragma once

// Binds port 0 on 127.0.0.1, reads the port the kernel chose and lets it go
// again: the caller's broker binds it next and must retry on a clash.
int PickFreeLoopbackPort();

// True when something accepts a TCP connection on 127.0.0.1:APort.
bool LoopbackAcceptsConnections(int APort);

// A loopback port bound but never listened on, for as long as this lives: a
// connect to it is refused at once, and no one else takes the port meanwhile.
class TRefusingPort
{
public:
  TRefusingPort();
  ~TRefusingPort();
  TRefusingPort(const TRefusingPort&) = delete;
  TRefusingPort& operator=(const TRefusingPort&) = delete;
  int Port() const { return FPort; }

private:
  int FSocket = -1;
  int FPort = 0;
};
