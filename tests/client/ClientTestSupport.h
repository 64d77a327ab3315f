// Records what a client reports, in order, for the client's tests.
#pragma once

#include "QVR.MQTT.Client.Session.h"
#include "QVR.MQTT.Client.h"
#include "TestWait.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct TReceivedPublish
{
  std::uint16_t PacketId = 0;
  std::string Topic;
  TQVRMQTTBytes Payload;
};

struct TStatusChange
{
  bool Connected = false;
  TQVRMQTTConnectionStatus Status = csNotConnected;
  std::thread::id Thread;
};

// Binds every event of a client. Status changes may arrive on the reader
// thread, so everything is kept under a lock. Declare the probe before the
// client it watches: a client still raises events while it is destroyed.
class TClientProbe
{
public:
  TClientProbe() = default;
  TClientProbe(const TClientProbe&) = delete;
  TClientProbe& operator=(const TClientProbe&) = delete;

  // Binds the events; AOnStatus, when given, is called after each status
  // change is recorded, on the thread that raised it.
  void Attach(TQVRMQTTClient& AClient, std::function<void(TQVRMQTTConnectionStatus)> AOnStatus = {});

  // Every event as one line ("status csConnected", "received mtCONNACK 0",
  // "sent mtPUBLISH 3", "publish a/b", "suback 2", "pingreq", "pingresp",
  // "completed 4 a/b qosExactlyOnce mtPUBCOMP", "failed 4 mtPUBLISH a/b").
  std::vector<std::string> Events() const;
  std::vector<std::string> EventsStartingWith(const std::string& APrefix) const;
  std::vector<TStatusChange> StatusChanges() const;
  std::vector<TQVRMQTTConnectionStatus> Statuses() const;
  std::vector<TQVRMQTTPacketInfo> Received() const;
  std::vector<TQVRMQTTPacketInfo> Sent() const;
  std::vector<std::thread::id> SentThreads() const;
  std::vector<TReceivedPublish> Publishes() const;
  std::vector<TReceivedPublish> PublishesEx() const;
  std::vector<std::pair<std::uint16_t, TQVRMQTTSubscriptions>> SubAcks() const;
  int PingRequests() const;
  int PingResponses() const;

  int CountReceived(TQVRMQTTPacketType AType) const;
  int CountSent(TQVRMQTTPacketType AType) const;
  bool HasStatus(TQVRMQTTConnectionStatus AStatus) const;
  // Index of the first event equal to AEvent, or -1.
  int IndexOf(const std::string& AEvent) const;
  // When the first event equal to AEvent was reported.
  std::optional<std::chrono::steady_clock::time_point> TimeOf(const std::string& AEvent) const;
  std::string Dump() const;
  void Clear();

private:
  void Add(const std::string& AEvent);

  mutable std::mutex FLock;
  std::vector<std::string> FEvents;
  std::vector<std::chrono::steady_clock::time_point> FEventTimes;
  std::vector<TStatusChange> FStatusChanges;
  std::vector<TQVRMQTTPacketInfo> FReceived;
  std::vector<TQVRMQTTPacketInfo> FSent;
  std::vector<std::thread::id> FSentThreads;
  std::vector<TReceivedPublish> FPublishes;
  std::vector<TReceivedPublish> FPublishesEx;
  std::vector<std::pair<std::uint16_t, TQVRMQTTSubscriptions>> FSubAcks;
  int FPingRequests = 0;
  int FPingResponses = 0;
  std::function<void(TQVRMQTTConnectionStatus)> FOnStatus;
};

// A clock the test moves by hand, for the client's retry, reconnect and
// keep-alive times: give it to the client's session before the first
// Connect. Starts far from the steady clock's zero, so that "zero" times are
// long past.
class TTestClock : public TQVRMQTTClock
{
public:
  TQVRMQTTTimePoint Now() const override { return FNow.load(); }
  // Moves the time on and wakes the client's threads, which wait for their
  // next deadline on the real clock.
  void Advance(TQVRMQTTClient& AClient, std::chrono::nanoseconds ADelta);

private:
  std::atomic<TQVRMQTTTimePoint> FNow{TQVRMQTTTimePoint{} + std::chrono::hours(1000)};
};

// Waits (serving hand-overs) until the client reports AStatus.
bool WaitForStatus(const TClientProbe& AProbe, TQVRMQTTConnectionStatus AStatus, int ATimeoutMs = CHangTimeoutMs);

// The message of the assertion failure ACall raises; otherwise a text that
// says what happened instead.
std::string AssertionFailureOf(const std::function<void()>& ACall);

// Bytes of a text, for payload comparisons.
TQVRMQTTBytes BytesOf(const std::string& AText);
std::string TextOf(const TQVRMQTTBytes& ABytes);
