// A logger that keeps what it is told, for tests that check log texts.
#pragma once

#include "QVR.MQTT.Logging.h"

#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct TLogEntry
{
  TQVRMQTTLogLevel Level;
  std::string Sender;  // class name of the object that logged
  std::string Message; // as passed in, without time, level or sender
  std::string Error;   // what() of the exception logged with it, or empty
  std::thread::id Thread;
};

// Verbosity vDEBUG by default; keeps every entry that passes the level filter
// and writes nothing, unless QVR_TEST_LOG is set in the environment (then the
// ordinary line goes to standard error too). Safe to log into from any thread.
class TCapturingLogger : public TQVRMQTTLogger
{
public:
  TCapturingLogger();

  std::vector<TLogEntry> Entries() const;
  std::vector<std::string> Messages() const;
  // How many entries carry exactly this message.
  int Count(const std::string& AMessage) const;
  // How many entries have AText somewhere in their message.
  int CountContaining(const std::string& AText) const;
  // The first entry whose message is exactly AMessage, or one with Level vNONE.
  TLogEntry Find(const std::string& AMessage) const;
  // Index of the first entry with exactly AMessage at or after AFrom, or -1.
  int IndexOf(const std::string& AMessage, int AFrom = 0) const;
  // Every entry as "LEVEL message [error]", one a line, for failure messages.
  std::string Dump() const;
  void Clear();

protected:
  void DoLog(const TQVRObject* Sender, TQVRMQTTLogLevel ALevel, const std::string& AMessage,
             const std::exception* AException) override;

private:
  mutable std::mutex FLock;
  std::vector<TLogEntry> FEntries;
  bool FEcho;
};
