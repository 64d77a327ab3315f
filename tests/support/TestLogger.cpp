/*
 * Turns each log call that passes the level filter into a TLogEntry and appends it to one vector
 * guarded by a mutex. The query methods take the same mutex and return copies or counts, so a test
 * can keep a result while other threads go on logging.
 */
#include "TestLogger.h"

#include <cstdlib>

// The variable is read once, here; any value turns the echo on, even an empty one.
TCapturingLogger::TCapturingLogger() : TQVRMQTTLogger(nullptr), FEcho(std::getenv("QVR_TEST_LOG") != nullptr)
{
  SetVerbosity(vDEBUG);
}

void TCapturingLogger::DoLog(const TQVRObject* Sender, TQVRMQTTLogLevel ALevel, const std::string& AMessage,
                             const std::exception* AException)
{
  if (!Passes(ALevel))
    return;
  // Built on the logging thread, so get_id names the caller. The exception's text is copied, and a
  // null sender or exception becomes an empty string.
  TLogEntry Entry{ALevel, Sender ? Sender->ClassName() : std::string(), AMessage,
                  AException ? std::string(AException->what()) : std::string(), std::this_thread::get_id()};
  {
    std::lock_guard<std::mutex> Guard(FLock);
    FEntries.push_back(std::move(Entry));
  }
  // Written after the lock is released, so slow output does not hold up other threads; echoed
  // lines may therefore come in another order than the entries.
  if (FEcho)
    WriteLogLine(FormatLogLine(Sender, ALevel, AMessage, AException));
}

std::vector<TLogEntry> TCapturingLogger::Entries() const
{
  std::lock_guard<std::mutex> Guard(FLock);
  return FEntries;
}

std::vector<std::string> TCapturingLogger::Messages() const
{
  std::lock_guard<std::mutex> Guard(FLock);
  std::vector<std::string> Result;
  for (const TLogEntry& Entry : FEntries)
    Result.push_back(Entry.Message);
  return Result;
}

int TCapturingLogger::Count(const std::string& AMessage) const
{
  std::lock_guard<std::mutex> Guard(FLock);
  int Result = 0;
  // The comparison adds 1 or 0.
  for (const TLogEntry& Entry : FEntries)
    Result += Entry.Message == AMessage;
  return Result;
}

int TCapturingLogger::CountContaining(const std::string& AText) const
{
  std::lock_guard<std::mutex> Guard(FLock);
  int Result = 0;
  for (const TLogEntry& Entry : FEntries)
    Result += Entry.Message.find(AText) != std::string::npos;
  return Result;
}

TLogEntry TCapturingLogger::Find(const std::string& AMessage) const
{
  std::lock_guard<std::mutex> Guard(FLock);
  for (const TLogEntry& Entry : FEntries)
    if (Entry.Message == AMessage)
      return Entry;
  return TLogEntry{vNONE, {}, {}, {}, {}};
}

int TCapturingLogger::IndexOf(const std::string& AMessage, int AFrom) const
{
  std::lock_guard<std::mutex> Guard(FLock);
  // A negative AFrom counts as 0, and one past the end gives -1. With messages A, B, A, searching
  // for A from 1 gives 2; pass the last hit plus 1 to find the next.
  for (std::size_t I = static_cast<std::size_t>(AFrom < 0 ? 0 : AFrom); I < FEntries.size(); ++I)
    if (FEntries[I].Message == AMessage)
      return static_cast<int>(I);
  return -1;
}

std::string TCapturingLogger::Dump() const
{
  // Indexed by the level's value, so the names must stay in the order of the enum.
  static const char* const CLevels[] = {"NONE", "FATAL", "ERROR", "WARNING", "INFO", "DEBUG"};
  std::lock_guard<std::mutex> Guard(FLock);
  std::string Result;
  for (const TLogEntry& Entry : FEntries)
  {
    Result += std::string(Entry.Level <= vDEBUG ? CLevels[Entry.Level] : "?") + " " + Entry.Message;
    if (!Entry.Error.empty())
      Result += " [" + Entry.Error + "]";
    Result += "\n";
  }
  return Result;
}

void TCapturingLogger::Clear()
{
  // Indexes taken from IndexOf before this no longer apply.
  std::lock_guard<std::mutex> Guard(FLock);
  FEntries.clear();
}
