/*
 * Builds a PUBACK from a packet identifier or reads that identifier from received bytes, both
 * through the TQVRMQTTIdentifierOnlyPacket constructors.
 */
#include "QVR.MQTT.Packets.PUBACK.h"

TQVRMQTTPubAckPacket::TQVRMQTTPubAckPacket(std::uint16_t APacketID) : TQVRMQTTIdentifierOnlyPacket(mtPUBACK, APacketID)
{
}

TQVRMQTTPubAckPacket::TQVRMQTTPubAckPacket(std::unique_ptr<TQVRMQTTFixedHeader> AHeader,
                                           const TQVRMQTTBytes& ARemainingBytes)
    : TQVRMQTTIdentifierOnlyPacket(std::move(AHeader), ARemainingBytes)
{
}
