// A loopback address that takes no connection: a listening socket with a
// backlog of 0 whose accept queue is filled by connections that are never
// accepted. The kernel then drops further SYNs, so a connect to it waits
// for its time-out, as with a broker host that does not answer.
#pragma once

#include <vector>

class TSilentListener
{
public:
  // Raises std::runtime_error when a connect to it would not hang.
  TSilentListener();
  ~TSilentListener();
  TSilentListener(const TSilentListener&) = delete;
  TSilentListener& operator=(const TSilentListener&) = delete;

  int Port() const { return FPort; }

private:
  int FListener = -1;
  int FPort = 0;
  std::vector<int> FFillers;
};
