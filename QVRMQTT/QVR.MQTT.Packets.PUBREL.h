// PUBREL: releases a QoS 2 PUBLISH after its PUBREC; first byte 0x62.
#pragma once

#include "QVR.MQTT.Packets.h"

class TQVRMQTTPubRelPacket : public TQVRMQTTIdentifierOnlyPacket
{
public:
  explicit TQVRMQTTPubRelPacket(std::uint16_t APacketID);
  // "Could not read" with fewer than two remaining bytes; the flag bits are not examined.
  TQVRMQTTPubRelPacket(std::unique_ptr<TQVRMQTTFixedHeader> AHeader, const TQVRMQTTBytes& ARemainingBytes);
};
