// PINGREQ: the client's keep-alive ping.
#pragma once

#include "QVR.MQTT.Packets.h"

class TQVRMQTTPingRequestPacket : public TQVRMQTTHeaderOnlyPacket
{
public:
  TQVRMQTTPingRequestPacket();
  // Keeps the fixed header; remaining bytes are ignored.
  TQVRMQTTPingRequestPacket(std::unique_ptr<TQVRMQTTFixedHeader> AHeader, const TQVRMQTTBytes& ARemainingBytes);
};
