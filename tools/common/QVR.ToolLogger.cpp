/*
 * Keeps the last error under a lock for other threads to read, and passes each log line through
 * Masked before the base class writes it, or drops it without echo.
 */
#include "QVR.ToolLogger.h"

TQVRToolLogger::TQVRToolLogger(bool AEcho, std::string APassword)
    : TQVRMQTTLogger(nullptr), FEcho(AEcho), FPassword(std::move(APassword))
{
  SetVerbosity(AEcho ? vDEBUG : vERROR);
}

std::string TQVRToolLogger::LastError() const
{
  std::lock_guard<std::mutex> Lock(FLock);
  return FLastError;
}

void TQVRToolLogger::Error(const TQVRObject* Sender, const std::string& AMessage, const std::exception* AException)
{
  {
    std::lock_guard<std::mutex> Lock(FLock);
    FLastError = AException ? std::string(AException->what()) : AMessage;
  }
  // Called after the lock is released, so slow output does not hold up LastError.
  TQVRMQTTLogger::Error(Sender, AMessage, AException);
}

// The search resumes three characters on, past the inserted "***"; otherwise a password of three
// asterisks would be found again for ever.
std::string TQVRToolLogger::Masked(const std::string& ALine) const
{
  std::string Line = ALine;
  // The CONNECT's bytes carry the password: its dump is not shown.
  const std::size_t Dump = Line.find(" --- 00010000 ");
  if (Dump != std::string::npos)
    Line = Line.substr(0, Dump) + " --- (CONNECT bytes not shown: they hold the password)";
  // Shorter ones would mask ordinary words of the log.
  if (FPassword.size() >= 3)
    for (std::size_t At = Line.find(FPassword); At != std::string::npos; At = Line.find(FPassword, At + 3))
      Line.replace(At, FPassword.size(), "***");
  return Line;
}

void TQVRToolLogger::WriteLogLine(const std::string& ALine)
{
  if (FEcho)
    TQVRMQTTLogger::WriteLogLine(Masked(ALine));
}
