// What the connection tests share: a connection with a capturing logger and
// an event recorder, and a reader that frames one packet at a time.
#pragma once

#include "QVR.MQTT.Connection.h"
#include "TestBytes.h"
#include "TestLogger.h"
#include "TestWait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <sys/types.h>
#include <thread>
#include <vector>

// CONNECT for client id "a", clean session, keep-alive 60 s, and its answer.
inline const TQVRMQTTBytes CConnect = Bytes("10 0D 00 04 4D 51 54 54 04 02 00 3C 00 01 61");
inline const TQVRMQTTBytes CConnAckAccepted = Bytes("20 02 00 00");

// Counts the connection's events and the threads that raised them.
class TEventRecorder
{
public:
  explicit TEventRecorder(TQVRMQTTNetworkConnection& AConnection);

  int Connected() const { return FConnected.load(); }
  int Disconnected() const { return FDisconnected.load(); }
  std::vector<std::thread::id> ConnectedThreads() const;
  std::vector<std::thread::id> DisconnectedThreads() const;

private:
  std::atomic<int> FConnected{0};
  std::atomic<int> FDisconnected{0};
  mutable std::mutex FLock;
  std::vector<std::thread::id> FConnectedThreads;
  std::vector<std::thread::id> FDisconnectedThreads;
};

class TConnectionTest : public ::testing::Test
{
protected:
  void Target(const std::string& AHost, int APort, TQVRIPVersion AVersion = Id_IPv4, bool AUseSSL = false);
  // Writes CONNECT and checks that CONNACK "accepted" comes back.
  void ExpectConnAck();

  TCapturingLogger Log;
  TQVRMQTTNetworkConnection Connection{&Log};
  TEventRecorder Events{Connection};
};

// Frames one packet the way the reader thread does (first byte, length bytes,
// body) and returns it whole. Raises std::runtime_error when none arrives
// within ATimeoutMs or the connection closes.
TQVRMQTTBytes ReadWholePacket(TQVRMQTTNetworkConnection& AConnection, int ATimeoutMs = CHangTimeoutMs);

// Loops on WaitForData (a wait may end early) until bytes are waiting;
// false when none came within ATimeoutMs.
bool WaitForBytes(TQVRMQTTNetworkConnection& AConnection, int ATimeoutMs);

// Waits (with WaitForData) until the connection is no longer ready, the way a
// reader thread meets the peer's close. False when it stays ready.
bool ReadUntilClosed(TQVRMQTTNetworkConnection& AConnection, int ATimeoutMs = CHangTimeoutMs);

// Whether thread ATid of this process sleeps in poll(), where every wait of
// the connection sleeps: so that a test closes or wakes a connection under a
// wait that is under way, not ahead of one that has yet to begin.
bool SleepsInPoll(pid_t ATid);
