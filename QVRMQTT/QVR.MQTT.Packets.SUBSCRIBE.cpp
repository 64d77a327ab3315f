#include "QVR.MQTT.Packets.SUBSCRIBE.h"

#include "QVR.MQTT.Utils.h"

namespace
{
void CheckSameLength(const TQVRStringArray& ATopics, const TQVRQosArray& ATopicQosLevels)
{
  if (ATopics.size() != ATopicQosLevels.size())
    throw EQVRError(
        "Error Creating subscribe packet - amount of provided Topics does not match the amount of QoSLevels");
}
} // namespace

TQVRMQTTSubscribePacket::TQVRMQTTSubscribePacket(std::uint16_t APacketID, const TQVRStringArray& ATopics,
                                                 const TQVRQosArray& ATopicQosLevels)
    : TQVRMQTTPacket(std::make_unique<TQVRMQTTFixedHeader>(mtSUBSCRIBE),
                     std::make_unique<TQVRMQTTVariableHeader>(APacketID))
{
  CheckSameLength(ATopics, ATopicQosLevels);
  FTopics = ATopics;
  FTopicQosLevels = ATopicQosLevels;
}

// With no variable header set, PacketId() returns 0, and both arrays stay empty.
TQVRMQTTSubscribePacket::TQVRMQTTSubscribePacket(std::unique_ptr<TQVRMQTTFixedHeader> AHeader,
                                                 const TQVRMQTTBytes& ARemainingBytes)
    : TQVRMQTTPacket(std::move(AHeader), ARemainingBytes)
{
}

TQVRMQTTBytes TQVRMQTTSubscribePacket::GetPayload() const
{
  // The setters replace one array at a time, so the lengths may differ by now, and the loop
  // indexes both by the size of FTopics.
  CheckSameLength(FTopics, FTopicQosLevels);
  TQVRMQTTBytes Result;
  for (std::size_t I = 0; I < FTopics.size(); ++I)
  {
    AppendLengthPrefixedBytes(Result, TextToUTF8Bytes(FTopics[I]));
    // Filter "a/b" at QoS 1 becomes 00 03 "a/b" 01, six bytes.
    AppendByte(Result, static_cast<std::uint8_t>(FTopicQosLevels[I] & 0x03));
  }
  return Result;
}
