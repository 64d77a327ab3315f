// A scripted broker on 127.0.0.1 for exchanges a real broker will not
// produce on cue: a test accepts the client, expects its packets, answers
// with literal bytes, drops or stalls the connection. One connection at a time.
//
// Every wait is bounded. While waiting on the application thread it keeps
// serving the workers' hand-overs, so that the client under test can go on.
// Failures of the script (time-out, wrong packet, closed connection) raise
// std::runtime_error with a readable message, which fails the test.
#pragma once

#include "QVR.MQTT.Global.h"
#include "TestWait.h"

#include <cstdint>
#include <optional>
#include <string>
#include <thread>

struct TFakePacket
{
  std::uint8_t FirstByte = 0;
  TQVRMQTTBytes Body; // everything after the remaining length

  TQVRMQTTPacketType Type() const { return static_cast<TQVRMQTTPacketType>(FirstByte >> 4); }
  std::uint8_t Flags() const { return FirstByte & 0x0F; }
  // The packet identifier in the first two body bytes (PUBACK, SUBSCRIBE, …).
  std::uint16_t PacketId() const;
  // First byte, remaining length and body, as on the wire.
  TQVRMQTTBytes Bytes() const;
  // "82 | 00 01 00 01 74 00", for messages.
  std::string ToString() const;
};

class TFakeBroker
{
public:
  // Listens on 127.0.0.1 with a port the kernel picks.
  TFakeBroker();
  ~TFakeBroker();
  TFakeBroker(const TFakeBroker&) = delete;
  TFakeBroker& operator=(const TFakeBroker&) = delete;

  int Port() const { return FPort; }
  std::string Host() const { return "127.0.0.1"; }

  // Waits for the next connection, closing the current one first.
  // False when none came within ATimeoutMs.
  bool Accept(int ATimeoutMs = CHangTimeoutMs);
  // A connection is open and the client has not closed it.
  bool Connected() const { return FSocket >= 0 && !FPeerClosed; }

  // The next packet, or none when ATimeoutMs passed or the client closed
  // (bytes already received are framed first).
  std::optional<TFakePacket> ReadPacket(int ATimeoutMs = CHangTimeoutMs);
  // The next packet, which must be of type AType.
  TFakePacket ExpectPacket(TQVRMQTTPacketType AType, int ATimeoutMs = CHangTimeoutMs);
  // Raises when any byte arrives within AMilliseconds.
  void ExpectSilence(int AMilliseconds);

  // Frames ABody behind AFirstByte with its remaining length and sends it.
  void Send(std::uint8_t AFirstByte, const TQVRMQTTBytes& ABody = {});
  // Sends exactly these bytes (partial packets, several packets at once, garbage).
  void SendRaw(const TQVRMQTTBytes& ABytes);

  void SendConnAck(std::uint8_t AReturnCode = 0, bool ASessionPresent = false);
  void SendPubAck(std::uint16_t APacketId) { Send(0x40, IdBody(APacketId)); }
  void SendPubRec(std::uint16_t APacketId) { Send(0x50, IdBody(APacketId)); }
  void SendPubRel(std::uint16_t APacketId) { Send(0x62, IdBody(APacketId)); }
  void SendPubComp(std::uint16_t APacketId) { Send(0x70, IdBody(APacketId)); }
  // One return code per filter (0, 1, 2 or 0x80).
  void SendSubAck(std::uint16_t APacketId, const TQVRMQTTBytes& AReturnCodes);
  void SendUnsubAck(std::uint16_t APacketId) { Send(0xB0, IdBody(APacketId)); }
  void SendPingResp() { Send(0xD0); }
  // APacketId is written only for QoS 1 and 2.
  void SendPublish(const std::string& ATopic, const TQVRMQTTBytes& APayload, std::uint8_t AQoS = 0,
                   std::uint16_t APacketId = 0, bool ARetain = false, bool ADup = false);

  // Closes the connection in order (FIN).
  void Drop();
  // Closes it with a reset (RST), like a peer that vanished.
  void Reset();
  // Keeps the connection open for AMilliseconds, reading and answering
  // nothing (bytes that arrive stay queued for later reads).
  void Stall(int AMilliseconds);
  // Reads until the client closes the connection (true) or ATimeoutMs passes
  // (false). What arrived meanwhile can still be read with ReadPacket.
  bool WaitForClose(int ATimeoutMs = CHangTimeoutMs);

  // The receive buffer of the listener (so of the next connection) and of the
  // current connection: a small one fills the client's window within a few
  // hundred kB when the broker stops reading.
  void SetReceiveBuffer(int ABytes);
  // Reads on a thread of its own, from ADelayMs on, until the client closes
  // or ATimeoutMs passes, so that the application thread may block in the
  // client meanwhile. Leave the broker alone until FinishCollecting, which
  // joins that thread and returns all bytes not yet framed; ReadPacket frames
  // them afterwards.
  void StartCollecting(int ADelayMs, int ATimeoutMs);
  TQVRMQTTBytes FinishCollecting();

  static TQVRMQTTBytes IdBody(std::uint16_t APacketId);

private:
  // Waits up to ATimeoutMs for AFd to become readable; serves hand-overs.
  static bool WaitReadable(int AFd, int ATimeoutMs);
  // Receives what is there; false when the client closed.
  bool ReceiveSome();
  std::optional<TFakePacket> TakeBufferedPacket();
  void CloseConnection();

  int FListener = -1;
  int FPort = 0;
  int FSocket = -1;
  bool FPeerClosed = false;
  TQVRMQTTBytes FInput;
  std::thread FCollector;
};
