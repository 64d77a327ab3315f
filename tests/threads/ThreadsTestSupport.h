// What the session and worker-thread tests share: a clock the test moves by
// hand, a loopback peer that plays the broker's side of one TCP connection,
// and small packet builders.
#pragma once

#include "QVR.MQTT.Client.Session.h"
#include "TestWait.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

// Starts far from the steady clock's zero, so that "zero" times are long past.
class TManualClock : public TQVRMQTTClock
{
public:
  TQVRMQTTTimePoint Now() const override { return FNow.load(); }
  void Advance(std::chrono::nanoseconds ADelta) { FNow.store(FNow.load() + ADelta); }

private:
  std::atomic<TQVRMQTTTimePoint> FNow{TQVRMQTTTimePoint{} + std::chrono::hours(1000)};
};

// Listens on 127.0.0.1 (kernel-chosen port) and serves one connection.
class TLoopbackPeer
{
public:
  TLoopbackPeer();
  ~TLoopbackPeer();
  TLoopbackPeer(const TLoopbackPeer&) = delete;
  TLoopbackPeer& operator=(const TLoopbackPeer&) = delete;

  int Port() const { return FPort; }
  // Takes the pending connection; false when none comes within ATimeoutMs.
  bool Accept(int ATimeoutMs = CHangTimeoutMs);
  // One send() call: on loopback the bytes arrive together.
  void Send(const TQVRMQTTBytes& ABytes);
  // One send() per byte with APauseMs between them.
  void SendByteByByte(const TQVRMQTTBytes& ABytes, int APauseMs);
  // Both receives serve hand-overs while they wait.
  // Exactly ACount bytes, or what came before ATimeoutMs passed.
  TQVRMQTTBytes Receive(std::size_t ACount, int ATimeoutMs = CHangTimeoutMs);
  // Whatever arrives within AWaitMs.
  TQVRMQTTBytes ReceiveAvailable(int AWaitMs);
  void CloseClient();

private:
  int FListener = -1;
  int FClient = -1;
  int FPort = 0;
};

// Encoded packets with readable contents.
// PUBLISH on topic "t" with a one-byte payload ATag; QoS 0 has no identifier.
TQVRMQTTBytes PublishBytes(std::uint16_t APacketId, TQVRMQTTQoS AQos, std::uint8_t ATag);
std::unique_ptr<TQueuedOutPacket> QueuedPublish(std::uint16_t APacketId, TQVRMQTTQoS AQos, std::uint8_t ATag = 'A');
// A packet whose bytes do not matter (only its identifier, type and QoS do).
std::unique_ptr<TQueuedOutPacket> QueuedPacket(std::uint16_t APacketId, TQVRMQTTPacketType AType, TQVRMQTTQoS AQos);
