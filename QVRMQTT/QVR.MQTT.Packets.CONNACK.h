// CONNACK: the broker's answer to CONNECT.
#pragma once

#include "QVR.MQTT.Packets.h"

#include <cstdint>
#include <string>

// A received byte above 5 is kept and reads back as that number.
enum TQVRMQTTConnectReturnCode : std::uint8_t
{
  rcConAccepted = 0,
  rcConRejected_InvalidProtocolVersion = 1,
  rcConRejected_InvalidIdentifier = 2,
  rcConRejected_ServerUnavailable = 3,
  rcConRejected_InvalidCredentials = 4,
  rcConRejected_ClientNotAuthorized = 5
};

// The name as written above ("rcConAccepted"); other values print as their number.
std::string ToString(TQVRMQTTConnectReturnCode AValue);

// The acknowledge flags byte and the return code byte; no packet identifier.
class TQVRMQTTConnAckVariableHeader : public TQVRMQTTVariableHeader
{
public:
  TQVRMQTTConnAckVariableHeader();

  TFlagsByte& ConnAckFlags() { return FConnAckFlags; }
  const TFlagsByte& ConnAckFlags() const { return FConnAckFlags; }
  bool SessionPresent() const;
  void SetSessionPresent(bool AValue);
  TQVRMQTTConnectReturnCode ReturnCode() const { return static_cast<TQVRMQTTConnectReturnCode>(FReturnCodeByte); }
  void SetReturnCode(TQVRMQTTConnectReturnCode AValue) { FReturnCodeByte = AValue; }

  // The acknowledge flags byte, then the return code byte.
  TQVRMQTTBytes GetBytes() const override;

private:
  TFlagsByte FConnAckFlags;
  std::uint8_t FReturnCodeByte = 0;
};

class TQVRMQTTConnAckPacket : public TQVRMQTTPacket
{
public:
  // Building: 20 02, flags byte (0x01 with a session present), return code.
  TQVRMQTTConnAckPacket(bool ASessionPresent, TQVRMQTTConnectReturnCode AReturnCode);
  // Reads the flags byte and the return code byte; further bytes are ignored.
  // Fewer than two remaining bytes raise EQVRError "Could not read".
  TQVRMQTTConnAckPacket(std::unique_ptr<TQVRMQTTFixedHeader> AHeader, const TQVRMQTTBytes& ARemainingBytes);

  // Both raise an assertion failure when the variable header was removed.
  TQVRMQTTConnectReturnCode ReturnCode() const;
  bool SessionPresent() const;

private:
  const TQVRMQTTConnAckVariableHeader& ConnAckHeader() const;
};
