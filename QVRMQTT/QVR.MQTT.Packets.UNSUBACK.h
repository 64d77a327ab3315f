// UNSUBACK: acknowledges an UNSUBSCRIBE.
#pragma once

#include "QVR.MQTT.Packets.h"

class TQVRMQTTUnsubAckPacket : public TQVRMQTTIdentifierOnlyPacket
{
public:
  explicit TQVRMQTTUnsubAckPacket(std::uint16_t APacketID);
  // "Could not read" with fewer than two remaining bytes; the flag bits are not examined.
  TQVRMQTTUnsubAckPacket(std::unique_ptr<TQVRMQTTFixedHeader> AHeader, const TQVRMQTTBytes& ARemainingBytes);
};
