/*
 * Builds a PINGREQ packet or wraps a received one through TQVRMQTTHeaderOnlyPacket; neither gets a
 * variable header or payload.
 */
#include "QVR.MQTT.Packets.PINGREQ.h"

TQVRMQTTPingRequestPacket::TQVRMQTTPingRequestPacket() : TQVRMQTTHeaderOnlyPacket(mtPINGREQ)
{
}

TQVRMQTTPingRequestPacket::TQVRMQTTPingRequestPacket(std::unique_ptr<TQVRMQTTFixedHeader> AHeader,
                                                     const TQVRMQTTBytes& ARemainingBytes)
    : TQVRMQTTHeaderOnlyPacket(std::move(AHeader), ARemainingBytes)
{
}
