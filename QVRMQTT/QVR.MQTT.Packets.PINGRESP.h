// PINGRESP: the broker's answer to PINGREQ.
#pragma once

#include "QVR.MQTT.Packets.h"

class TQVRMQTTPingRespPacket : public TQVRMQTTHeaderOnlyPacket
{
public:
  TQVRMQTTPingRespPacket();
  // Keeps the fixed header; remaining bytes are ignored.
  TQVRMQTTPingRespPacket(std::unique_ptr<TQVRMQTTFixedHeader> AHeader, const TQVRMQTTBytes& ARemainingBytes);
};
