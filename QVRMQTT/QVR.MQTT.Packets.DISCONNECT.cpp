/*
 * Builds a DISCONNECT packet or wraps a received one through TQVRMQTTHeaderOnlyPacket; a built one
 * serializes to two bytes.
 */
#include "QVR.MQTT.Packets.DISCONNECT.h"

TQVRMQTTDisconnectPacket::TQVRMQTTDisconnectPacket() : TQVRMQTTHeaderOnlyPacket(mtDISCONNECT)
{
}

TQVRMQTTDisconnectPacket::TQVRMQTTDisconnectPacket(std::unique_ptr<TQVRMQTTFixedHeader> AHeader,
                                                   const TQVRMQTTBytes& ARemainingBytes)
    : TQVRMQTTHeaderOnlyPacket(std::move(AHeader), ARemainingBytes)
{
}
