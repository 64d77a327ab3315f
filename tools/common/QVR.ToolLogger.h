// The client's log for the command-line programs: on standard error when
// asked for, the password masked and the CONNECT's bytes left out; the last
// error is kept either way, to explain a failed connection.
#pragma once

#include "QVR.MQTT.Logging.h"

#include <mutex>
#include <string>

class TQVRToolLogger : public TQVRMQTTLogger
{
public:
  explicit TQVRToolLogger(bool AEcho, std::string APassword = {});

  std::string LastError() const;

  void Error(const TQVRObject* Sender, const std::string& AMessage, const std::exception* AException) override;

  // ALine as it is shown: the password replaced by "***", a CONNECT's dump cut off.
  std::string Masked(const std::string& ALine) const;

protected:
  void WriteLogLine(const std::string& ALine) override;

private:
  bool FEcho;
  std::string FPassword;
  mutable std::mutex FLock;
  std::string FLastError;
};
