/*
 * Builds or parses a PUBREL through TQVRMQTTIdentifierOnlyPacket; when building, the fixed header
 * constructor adds the flag bits MQTT requires.
 */
#include "QVR.MQTT.Packets.PUBREL.h"

TQVRMQTTPubRelPacket::TQVRMQTTPubRelPacket(std::uint16_t APacketID) : TQVRMQTTIdentifierOnlyPacket(mtPUBREL, APacketID)
{
}

TQVRMQTTPubRelPacket::TQVRMQTTPubRelPacket(std::unique_ptr<TQVRMQTTFixedHeader> AHeader,
                                           const TQVRMQTTBytes& ARemainingBytes)
    : TQVRMQTTIdentifierOnlyPacket(std::move(AHeader), ARemainingBytes)
{
}
