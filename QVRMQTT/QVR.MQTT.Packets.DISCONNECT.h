// DISCONNECT: the client's last packet on a connection.
#pragma once

#include "QVR.MQTT.Packets.h"

class TQVRMQTTDisconnectPacket : public TQVRMQTTHeaderOnlyPacket
{
public:
  TQVRMQTTDisconnectPacket();
  // Keeps the fixed header; remaining bytes are ignored.
  TQVRMQTTDisconnectPacket(std::unique_ptr<TQVRMQTTFixedHeader> AHeader, const TQVRMQTTBytes& ARemainingBytes);
};
