// PUBCOMP: completes a QoS 2 flow.
#pragma once

#include "QVR.MQTT.Packets.h"

class TQVRMQTTPubCompPacket : public TQVRMQTTIdentifierOnlyPacket
{
public:
  explicit TQVRMQTTPubCompPacket(std::uint16_t APacketID);
  // "Could not read" with fewer than two remaining bytes; the flag bits are not examined.
  TQVRMQTTPubCompPacket(std::unique_ptr<TQVRMQTTFixedHeader> AHeader, const TQVRMQTTBytes& ARemainingBytes);
};
