/*
 * Keeps the text of the client's latest error behind a lock, so that one thread can log while
 * another reads or clears it.
 */
#include "ClientErrorLog.h"

#include <exception>

TClientErrorLog::TClientErrorLog() : TQVRMQTTLogger(nullptr)
{
  SetVerbosity(vERROR);
}

TClientErrorLog::~TClientErrorLog()
{
  // The lock and the text go with this part of the object.
  NotifyFreeing();
}

std::string TClientErrorLog::LastError() const
{
  const std::lock_guard<std::mutex> Lock(FLock);
  return FLastError;
}

void TClientErrorLog::Clear()
{
  const std::lock_guard<std::mutex> Lock(FLock);
  FLastError.clear();
}

void TClientErrorLog::Error(const TQVRObject* Sender, const std::string& AMessage, const std::exception* AException)
{
  {
    const std::lock_guard<std::mutex> Lock(FLock);
    // The exception's own text wins over AMessage. The lock ends with this block, before the base
    // class gets the error.
    FLastError = AException ? std::string(AException->what()) : AMessage;
  }
  TQVRMQTTLogger::Error(Sender, AMessage, AException);
}

void TClientErrorLog::WriteLogLine(const std::string&)
{
}
