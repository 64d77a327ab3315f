// PUBACK: acknowledges a QoS 1 PUBLISH.
#pragma once

#include "QVR.MQTT.Packets.h"

class TQVRMQTTPubAckPacket : public TQVRMQTTIdentifierOnlyPacket
{
public:
  explicit TQVRMQTTPubAckPacket(std::uint16_t APacketID);
  // "Could not read" with fewer than two remaining bytes; the flag bits are not examined.
  TQVRMQTTPubAckPacket(std::unique_ptr<TQVRMQTTFixedHeader> AHeader, const TQVRMQTTBytes& ARemainingBytes);
};
