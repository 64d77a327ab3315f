// PUBREC: the first answer to a QoS 2 PUBLISH.
#pragma once

#include "QVR.MQTT.Packets.h"

class TQVRMQTTPubRecPacket : public TQVRMQTTIdentifierOnlyPacket
{
public:
  explicit TQVRMQTTPubRecPacket(std::uint16_t APacketID);
  // "Could not read" with fewer than two remaining bytes; the flag bits are not examined.
  TQVRMQTTPubRecPacket(std::unique_ptr<TQVRMQTTFixedHeader> AHeader, const TQVRMQTTBytes& ARemainingBytes);
};
