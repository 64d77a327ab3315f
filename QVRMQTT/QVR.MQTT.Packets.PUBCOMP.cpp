/*
 * Builds a PUBCOMP from a packet identifier or reads that identifier from received bytes;
 * TQVRMQTTIdentifierOnlyPacket does both jobs.
 */
#include "QVR.MQTT.Packets.PUBCOMP.h"

TQVRMQTTPubCompPacket::TQVRMQTTPubCompPacket(std::uint16_t APacketID)
    : TQVRMQTTIdentifierOnlyPacket(mtPUBCOMP, APacketID)
{
}

TQVRMQTTPubCompPacket::TQVRMQTTPubCompPacket(std::unique_ptr<TQVRMQTTFixedHeader> AHeader,
                                             const TQVRMQTTBytes& ARemainingBytes)
    : TQVRMQTTIdentifierOnlyPacket(std::move(AHeader), ARemainingBytes)
{
}
