/*
 * Builds a PUBREC from a packet identifier or reads that identifier from received bytes, both by
 * way of TQVRMQTTIdentifierOnlyPacket.
 */
#include "QVR.MQTT.Packets.PUBREC.h"

TQVRMQTTPubRecPacket::TQVRMQTTPubRecPacket(std::uint16_t APacketID) : TQVRMQTTIdentifierOnlyPacket(mtPUBREC, APacketID)
{
}

TQVRMQTTPubRecPacket::TQVRMQTTPubRecPacket(std::unique_ptr<TQVRMQTTFixedHeader> AHeader,
                                           const TQVRMQTTBytes& ARemainingBytes)
    : TQVRMQTTIdentifierOnlyPacket(std::move(AHeader), ARemainingBytes)
{
}
