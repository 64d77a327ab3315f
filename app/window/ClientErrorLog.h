// The client's log as the window keeps it: nothing is written anywhere, but
// the last error is kept, so that a failed connection can say why (a
// refused certificate, a name that does not resolve).
#pragma once

#include "QVR.MQTT.Logging.h"

#include <mutex>
#include <string>

class TClientErrorLog : public TQVRMQTTLogger
{
public:
  TClientErrorLog();
  ~TClientErrorLog() override;

  // Any thread: the reader thread logs too.
  std::string LastError() const;
  void Clear();

  void Error(const TQVRObject* Sender, const std::string& AMessage, const std::exception* AException) override;

protected:
  void WriteLogLine(const std::string& ALine) override;

private:
  mutable std::mutex FLock;
  std::string FLastError;
};
