// CONNECT: the first packet a client sends on a new network connection.
#pragma once

#include "QVR.MQTT.Packets.h"

#include <string>

// The CONNECT flags byte. The properties do not enforce the combination rules
// of the protocol; the packet sends what it is given.
class TQVRMQTTConnectFlags : public TFlagsByte
{
public:
  using TFlagsByte::TFlagsByte;

  bool HasUserName() const;
  void SetHasUserName(bool AValue);
  bool HasPassword() const;
  void SetHasPassword(bool AValue);
  bool WillRetain() const;
  void SetWillRetain(bool AValue);
  TQVRMQTTQoS WillQoS() const;
  void SetWillQoS(TQVRMQTTQoS AValue);
  bool WillFlag() const;
  void SetWillFlag(bool AValue);
  bool CleanSession() const;
  void SetCleanSession(bool AValue);
};

// Protocol name "MQTT", level 4, the flags and the keep-alive interval; no
// packet identifier.
class TQVRMQTTConnectVariableHeader : public TQVRMQTTVariableHeader
{
public:
  TQVRMQTTConnectVariableHeader();

  TQVRMQTTConnectFlags& ConnectFlags() { return FConnectFlags; }
  const TQVRMQTTConnectFlags& ConnectFlags() const { return FConnectFlags; }
  // Seconds.
  std::uint16_t KeepAlive() const { return FKeepAlive; }
  void SetKeepAlive(std::uint16_t AValue) { FKeepAlive = AValue; }
  std::string ProtocolName() const { return "MQTT"; }
  std::uint8_t ProtocolVersion() const { return FProtocolVersion; }

  // Exactly 10 bytes: 00 04 "MQTT", level, flags, keep-alive.
  TQVRMQTTBytes GetBytes() const override;

private:
  TQVRMQTTConnectFlags FConnectFlags;
  std::uint16_t FKeepAlive = 0;
  std::uint8_t FProtocolVersion = 4;
};

class TQVRMQTTConnectPacket : public TQVRMQTTPacket
{
public:
  // Building: first byte 0x10, level 4, flags 0, keep-alive 0.
  explicit TQVRMQTTConnectPacket(const std::string& AClientIdentifier);
  // A received CONNECT keeps only its fixed header: no variable header, no fields.
  TQVRMQTTConnectPacket(std::unique_ptr<TQVRMQTTFixedHeader> AHeader, const TQVRMQTTBytes& ARemainingBytes);

  const std::string& ClientIdentifier() const { return FClientIdentifier; }

  // User name, password and will topic are stored trimmed (characters with
  // codes up to 32 removed at both ends) and set their flag to whether the
  // stored text is non-empty. The will message is stored as given.
  const std::string& UserName() const { return FUserName; }
  void SetUserName(const std::string& AValue);
  const std::string& Password() const { return FPassword; }
  void SetPassword(const std::string& AValue);
  const std::string& WillTopic() const { return FWillTopic; }
  void SetWillTopic(const std::string& AValue);
  const std::string& WillMessage() const { return FWillMessage; }
  void SetWillMessage(const std::string& AValue) { FWillMessage = AValue; }

  // These reach the variable header: on a received CONNECT they read as
  // false, qosAtMostOnce and 0, and the setters (like those of the texts
  // above, which set flags) raise an assertion failure.
  bool CleanSession() const;
  void SetCleanSession(bool AValue);
  bool WillRetain() const;
  void SetWillRetain(bool AValue);
  TQVRMQTTQoS WillQoS() const;
  void SetWillQoS(TQVRMQTTQoS AValue);
  std::uint16_t KeepAlive() const;
  void SetKeepAlive(std::uint16_t AValue);

  // Client identifier; will topic and message when there is a will topic;
  // user name; password. Each a length-prefixed UTF-8 field.
  TQVRMQTTBytes GetPayload() const override;

private:
  const TQVRMQTTConnectVariableHeader* ConnectHeader() const;
  TQVRMQTTConnectVariableHeader& WritableConnectHeader();

  std::string FUserName;
  std::string FPassword;
  std::string FClientIdentifier;
  std::string FWillTopic;
  std::string FWillMessage;
};
