// The logger component and the facade through which every class of the
// client logs. Without a logger every log call is silent.
#pragma once

#include "QVR.MQTT.Global.h"
#include "QVR.System.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>

enum TQVRMQTTLogLevel : std::uint8_t
{
  vNONE = 0,
  vFATAL = 1,
  vERROR = 2,
  vWARNING = 3,
  vINFO = 4,
  vDEBUG = 5
};

// Raised with the logger as Sender and the raw message (no time, level or sender).
using TQVRMQTTLogEvent = std::function<void(TQVRObject* Sender, TQVRMQTTLogLevel ALevel, const std::string& AMessage)>;

class TQVRMQTTLogger : public TQVRComponent
{
public:
  explicit TQVRMQTTLogger(TQVRComponent* AOwner);
  // Tells the clients that use it first, which return only once no log call
  // uses it any more. A subclass whose own destructor frees what its log
  // calls use calls NotifyFreeing() first in that destructor.
  ~TQVRMQTTLogger() override;

  TQVRMQTTLogLevel Verbosity() const { return FVerbosity.load(std::memory_order_relaxed); }
  virtual void SetVerbosity(TQVRMQTTLogLevel AVerbosity);
  // Cheap test for callers that would otherwise build a message nobody prints.
  bool Passes(TQVRMQTTLogLevel ALevel) const { return ALevel <= Verbosity(); }

  // Set before the logger is shared with other threads; OnLog runs on the
  // thread that logged, possibly on several threads at once, with no lock of
  // the component held: it may call the client, but must not replace the
  // client's logger from inside a log call.
  TQVRMQTTLogEvent OnLog;

  virtual void Fatal(const TQVRObject* Sender, const std::string& AMessage, const std::exception* AException);
  virtual void Error(const TQVRObject* Sender, const std::string& AMessage, const std::exception* AException);
  virtual void Warning(const TQVRObject* Sender, const std::string& AMessage, const std::exception* AException);
  virtual void Info(const TQVRObject* Sender, const std::string& AMessage);
  virtual void Debug(const TQVRObject* Sender, const std::string& AMessage);
  // The byte forms compose "message --- 00100000 (32)" and "message --- b1 b2 … "
  // (at most 51 bytes) and pass it on to Debug(Sender, message).
  virtual void Debug(const TQVRObject* Sender, const std::string& AMessage, std::uint8_t AByte);
  virtual void Debug(const TQVRObject* Sender, const std::string& AMessage, const TQVRMQTTBytes& ABytes);

protected:
  // The one path every message takes: level filter, OnLog, format, write.
  virtual void DoLog(const TQVRObject* Sender, TQVRMQTTLogLevel ALevel, const std::string& AMessage,
                     const std::exception* AException);
  // "{time}: {level} - {sender} -- {message}", then the exception's text.
  virtual std::string FormatLogLine(const TQVRObject* Sender, TQVRMQTTLogLevel ALevel, const std::string& AMessage,
                                    const std::exception* AException);
  // Standard error, one whole line per write.
  virtual void WriteLogLine(const std::string& ALine);
  // The {time} text: local "YYYY/MM/DD hh:nn:ss", the date alone at exactly midnight.
  static std::string FormatDateTime(std::chrono::system_clock::time_point AMoment);

private:
  std::atomic<TQVRMQTTLogLevel> FVerbosity;
};

// Each procedure forwards to the logger's operation of the same name, or does
// nothing when ALogger is null.
class TQVRMQTTLogHelper
{
public:
  TQVRMQTTLogHelper() = delete;

  static void Fatal(TQVRMQTTLogger* ALogger, const TQVRObject* Sender, const std::string& AMessage,
                    const std::exception* AException);
  static void Error(TQVRMQTTLogger* ALogger, const TQVRObject* Sender, const std::string& AMessage,
                    const std::exception* AException);
  static void Warning(TQVRMQTTLogger* ALogger, const TQVRObject* Sender, const std::string& AMessage,
                      const std::exception* AException);
  static void Info(TQVRMQTTLogger* ALogger, const TQVRObject* Sender, const std::string& AMessage);
  static void Debug(TQVRMQTTLogger* ALogger, const TQVRObject* Sender, const std::string& AMessage);
  static void Debug(TQVRMQTTLogger* ALogger, const TQVRObject* Sender, const std::string& AMessage, std::uint8_t AByte);
  static void Debug(TQVRMQTTLogger* ALogger, const TQVRObject* Sender, const std::string& AMessage,
                    const TQVRMQTTBytes& ABytes);
};
