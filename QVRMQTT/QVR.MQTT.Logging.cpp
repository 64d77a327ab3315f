/*
 * Filters, formats and writes log messages to standard error. The level methods and the byte dumps
 * all end in DoLog, which drops what is too detailed, raises OnLog with the raw message, and then
 * passes the line built by FormatLogLine to WriteLogLine. No lock is taken here: the verbosity is
 * atomic and a line is composed in local variables, so several threads can log at once. The static
 * helper at the end puts a null test in front of the same calls.
 */
#include "QVR.MQTT.Logging.h"

#include "QVR.MQTT.Utils.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <unistd.h>

namespace
{
// At most this many bytes of a byte sequence are dumped.
constexpr std::size_t MaxDumpedBytes = 51;

// Replaces every occurrence, resuming after each inserted text.
void ReplaceAll(std::string& AText, const std::string& APattern, const std::string& AReplacement)
{
  // APattern must not be empty, since an empty pattern matches at every position and the loop
  // would not end. Moving past the inserted text also keeps a replacement that contains the
  // pattern from being replaced again.
  std::size_t Position = 0;
  while ((Position = AText.find(APattern, Position)) != std::string::npos)
  {
    AText.replace(Position, APattern.size(), AReplacement);
    Position += AReplacement.size();
  }
}

// Gives null for vNONE and for values outside the enumeration; FormatLogLine then leaves the
// {level} placeholder as it is.
const char* LevelWord(TQVRMQTTLogLevel ALevel)
{
  switch (ALevel)
  {
  case vFATAL:
    return "FATAL";
  case vERROR:
    return "ERROR";
  case vWARNING:
    return "WARNING";
  case vINFO:
    return "INFO";
  case vDEBUG:
    return "DEBUG";
  case vNONE:
    break;
  }
  return nullptr;
}
} // namespace

// TQVRMQTTLogger

TQVRMQTTLogger::TQVRMQTTLogger(TQVRComponent* AOwner) : TQVRComponent(AOwner), FVerbosity(vINFO)
{
}

TQVRMQTTLogger::~TQVRMQTTLogger()
{
  // Workers may be logging right now: the client waits for them when it is
  // told, which must happen while all of this logger is still whole.
  NotifyFreeing();
}

void TQVRMQTTLogger::SetVerbosity(TQVRMQTTLogLevel AVerbosity)
{
  // Relaxed order is enough because no other data is published through this value; a thread that
  // is logging may still apply the old level for a moment.
  FVerbosity.store(AVerbosity, std::memory_order_relaxed);
}

void TQVRMQTTLogger::Fatal(const TQVRObject* Sender, const std::string& AMessage, const std::exception* AException)
{
  DoLog(Sender, vFATAL, AMessage, AException);
}

void TQVRMQTTLogger::Error(const TQVRObject* Sender, const std::string& AMessage, const std::exception* AException)
{
  DoLog(Sender, vERROR, AMessage, AException);
}

void TQVRMQTTLogger::Warning(const TQVRObject* Sender, const std::string& AMessage, const std::exception* AException)
{
  DoLog(Sender, vWARNING, AMessage, AException);
}

void TQVRMQTTLogger::Info(const TQVRObject* Sender, const std::string& AMessage)
{
  DoLog(Sender, vINFO, AMessage, nullptr);
}

void TQVRMQTTLogger::Debug(const TQVRObject* Sender, const std::string& AMessage)
{
  DoLog(Sender, vDEBUG, AMessage, nullptr);
}

void TQVRMQTTLogger::Debug(const TQVRObject* Sender, const std::string& AMessage, std::uint8_t AByte)
{
  Debug(Sender, AMessage + " --- " + ByteToBinaryString(AByte) + " (" + std::to_string(AByte) + ")");
}

void TQVRMQTTLogger::Debug(const TQVRObject* Sender, const std::string& AMessage, const TQVRMQTTBytes& ABytes)
{
  // The text is composed before DoLog applies the level filter, so it is built even when vDEBUG is
  // filtered out. Callers with large data can ask Passes(vDEBUG) first.
  std::string Message = AMessage + " --- ";
  const std::size_t Shown = std::min(ABytes.size(), MaxDumpedBytes);
  // Nine characters for each byte: eight binary digits and a space. A full dump of 51 bytes
  // reserves 459 on top of the message.
  Message.reserve(Message.size() + Shown * 9);
  for (std::size_t I = 0; I < Shown; ++I)
    Message += ByteToBinaryString(ABytes[I]) + " ";
  Debug(Sender, Message);
}

void TQVRMQTTLogger::DoLog(const TQVRObject* Sender, TQVRMQTTLogLevel ALevel, const std::string& AMessage,
                           const std::exception* AException)
{
  // A higher number means more detail. With verbosity vINFO (4), levels 1 to 4 pass and vDEBUG (5)
  // is dropped; with vNONE (0), all five named levels are dropped.
  if (ALevel > Verbosity())
    return;
  // The handler runs before the line is formatted and written, so an exception it throws keeps the
  // line from being written.
  if (OnLog)
    OnLog(this, ALevel, AMessage);
  WriteLogLine(FormatLogLine(Sender, ALevel, AMessage, AException));
}

std::string TQVRMQTTLogger::FormatLogLine(const TQVRObject* Sender, TQVRMQTTLogLevel ALevel,
                                          const std::string& AMessage, const std::exception* AException)
{
  std::string Line = "{time}: {level} - {sender} -- {message}";
  ReplaceAll(Line, "{time}", FormatDateTime(std::chrono::system_clock::now()));
  // A null Sender is allowed and leaves its place in the line empty.
  ReplaceAll(Line, "{sender}", Sender ? Sender->ClassName() : std::string());
  ReplaceAll(Line, "{message}", AMessage);
  if (const char* Word = LevelWord(ALevel))
    ReplaceAll(Line, "{level}", Word);
  if (AException)
    // No stack trace is kept, so its line stays empty.
    Line += std::string("\r\n") + AException->what() + "\r\n";
  return Line;
}

void TQVRMQTTLogger::WriteLogLine(const std::string& ALine)
{
  // One write per line: lines of concurrent writers never mix.
  const std::string Whole = ALine + "\n";
  // write may accept only part of the line, so the loop goes on from the first byte not yet
  // written.
  std::size_t Written = 0;
  while (Written < Whole.size())
  {
    const ssize_t Count = ::write(STDERR_FILENO, Whole.data() + Written, Whole.size() - Written);
    // A signal interrupted the call before anything was written, so the same bytes are tried
    // again.
    if (Count < 0 && errno == EINTR)
      continue;
    if (Count <= 0)
      return; // Diagnostics must never fail the caller.
    Written += static_cast<std::size_t>(Count);
  }
}

std::string TQVRMQTTLogger::FormatDateTime(std::chrono::system_clock::time_point AMoment)
{
  const std::time_t Seconds = std::chrono::system_clock::to_time_t(AMoment);
  std::tm Local{};
  // localtime_r fills the caller's own structure, whereas localtime shares one between threads
  // that may be logging at the same time.
  localtime_r(&Seconds, &Local);
  const auto SinceEpoch = AMoment.time_since_epoch();
  // True when nothing is left after cutting the time down to whole seconds. Half a second past
  // midnight therefore still prints "00:00:00", while exactly midnight prints the date alone.
  const bool WholeSecond = SinceEpoch - std::chrono::duration_cast<std::chrono::seconds>(SinceEpoch) ==
                           std::chrono::system_clock::duration::zero();
  const bool Midnight = WholeSecond && Local.tm_hour == 0 && Local.tm_min == 0 && Local.tm_sec == 0;
  char Buffer[32];
  const std::size_t Length = std::strftime(Buffer, sizeof Buffer, Midnight ? "%Y/%m/%d" : "%Y/%m/%d %H:%M:%S", &Local);
  return std::string(Buffer, Length);
}

// TQVRMQTTLogHelper

void TQVRMQTTLogHelper::Fatal(TQVRMQTTLogger* ALogger, const TQVRObject* Sender, const std::string& AMessage,
                              const std::exception* AException)
{
  if (ALogger)
    ALogger->Fatal(Sender, AMessage, AException);
}

void TQVRMQTTLogHelper::Error(TQVRMQTTLogger* ALogger, const TQVRObject* Sender, const std::string& AMessage,
                              const std::exception* AException)
{
  if (ALogger)
    ALogger->Error(Sender, AMessage, AException);
}

void TQVRMQTTLogHelper::Warning(TQVRMQTTLogger* ALogger, const TQVRObject* Sender, const std::string& AMessage,
                                const std::exception* AException)
{
  if (ALogger)
    ALogger->Warning(Sender, AMessage, AException);
}

void TQVRMQTTLogHelper::Info(TQVRMQTTLogger* ALogger, const TQVRObject* Sender, const std::string& AMessage)
{
  if (ALogger)
    ALogger->Info(Sender, AMessage);
}

void TQVRMQTTLogHelper::Debug(TQVRMQTTLogger* ALogger, const TQVRObject* Sender, const std::string& AMessage)
{
  if (ALogger)
    ALogger->Debug(Sender, AMessage);
}

void TQVRMQTTLogHelper::Debug(TQVRMQTTLogger* ALogger, const TQVRObject* Sender, const std::string& AMessage,
                              std::uint8_t AByte)
{
  if (ALogger)
    ALogger->Debug(Sender, AMessage, AByte);
}

void TQVRMQTTLogHelper::Debug(TQVRMQTTLogger* ALogger, const TQVRObject* Sender, const std::string& AMessage,
                              const TQVRMQTTBytes& ABytes)
{
  // The null test comes before any text is composed, so without a logger a byte dump costs next to
  // nothing.
  if (ALogger)
    ALogger->Debug(Sender, AMessage, ABytes);
}
