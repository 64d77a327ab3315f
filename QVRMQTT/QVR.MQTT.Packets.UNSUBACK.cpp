/*
 * Builds an UNSUBACK from a packet identifier or reads that identifier from received bytes,
 * leaving both jobs to TQVRMQTTIdentifierOnlyPacket.
 */
#include "QVR.MQTT.Packets.UNSUBACK.h"

TQVRMQTTUnsubAckPacket::TQVRMQTTUnsubAckPacket(std::uint16_t APacketID)
    : TQVRMQTTIdentifierOnlyPacket(mtUNSUBACK, APacketID)
{
}

TQVRMQTTUnsubAckPacket::TQVRMQTTUnsubAckPacket(std::unique_ptr<TQVRMQTTFixedHeader> AHeader,
                                               const TQVRMQTTBytes& ARemainingBytes)
    : TQVRMQTTIdentifierOnlyPacket(std::move(AHeader), ARemainingBytes)
{
}
