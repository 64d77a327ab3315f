// Turns one received packet (first byte and remaining bytes) into an object of
// the matching packet class.
#pragma once

#include "QVR.MQTT.Packets.h"

#include <cstdint>
#include <memory>

class TQVRMQTTPacketFactory
{
public:
  TQVRMQTTPacketFactory() = delete;

  // The packet's fixed header is AFirst unchanged. Types 0 and 15 raise
  // EQVRError "RESERVED PACKET TYPE"; parse errors ("Could not read") pass
  // through. Flag bits and lengths are not checked against the type.
  static std::unique_ptr<TQVRMQTTPacket> CreateFrom(std::uint8_t AFirst, const TQVRMQTTBytes& ARemainingBytes);
  // The same for remaining bytes received in two parts: a PUBLISH's variable
  // header and its payload, which the packet takes over without a copy (see
  // TQVRMQTTPublishPacket::VariableHeaderSize). Other types are parsed from
  // the two parts joined.
  static std::unique_ptr<TQVRMQTTPacket> CreateFrom(std::uint8_t AFirst, const TQVRMQTTBytes& AVariableHeader,
                                                    TQVRMQTTBytes APayload);
};
