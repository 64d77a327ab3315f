/*
 * Builds a PINGRESP packet or wraps a received one through TQVRMQTTHeaderOnlyPacket, which leaves
 * the variable header null.
 */
#include "QVR.MQTT.Packets.PINGRESP.h"

TQVRMQTTPingRespPacket::TQVRMQTTPingRespPacket() : TQVRMQTTHeaderOnlyPacket(mtPINGRESP)
{
}

TQVRMQTTPingRespPacket::TQVRMQTTPingRespPacket(std::unique_ptr<TQVRMQTTFixedHeader> AHeader,
                                               const TQVRMQTTBytes& ARemainingBytes)
    : TQVRMQTTHeaderOnlyPacket(std::move(AHeader), ARemainingBytes)
{
}
