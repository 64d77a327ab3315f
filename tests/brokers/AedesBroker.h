// An aedes broker (Node.js) for one test program, on a loopback port it picks.
#pragma once

#include <string>
#include <sys/types.h>

class TAedesBroker
{
public:
  // Empty when node and the aedes package in AModulesDir are there, else why
  // the broker cannot run here.
  static std::string Missing(const std::string& AModulesDir);

  // Starts the broker with the aedes package installed in AModulesDir;
  // raises std::runtime_error (with its output) when it does not come up.
  explicit TAedesBroker(const std::string& AModulesDir);
  ~TAedesBroker();
  TAedesBroker(const TAedesBroker&) = delete;
  TAedesBroker& operator=(const TAedesBroker&) = delete;

  std::string Host() const { return "127.0.0.1"; }
  int Port() const { return FPort; }
  // What the broker printed so far (one line per client error and disconnect).
  std::string Output() const;

private:
  std::string FDir;
  int FPort = 0;
  pid_t FPid = -1;
};
