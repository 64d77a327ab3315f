#include "QVR.MQTT.Packets.PUBLISH.h"

#include "QVR.MQTT.Utils.h"

// TQVRMQTTPublishVariableHeader

TQVRMQTTPublishVariableHeader::TQVRMQTTPublishVariableHeader(std::uint16_t APacketId, const std::string& ATopic,
                                                             TQVRMQTTQoS AQoS)
    : TQVRMQTTVariableHeader(APacketId), FTopicName(ATopic), FQoS(AQoS)
{
}

TQVRMQTTBytes TQVRMQTTPublishVariableHeader::GetBytes() const
{
  TQVRMQTTBytes Result;
  AppendLengthPrefixedBytes(Result, TextToUTF8Bytes(FTopicName));
  if (FQoS != qosAtMostOnce)
    AppendBytes(Result, WordToBytes(PacketId()));
  return Result;
}

// TQVRMQTTPublishPacket

TQVRMQTTPublishPacket::TQVRMQTTPublishPacket(std::uint16_t APacketId, const std::string& ATopic, TQVRMQTTBytes APayload,
                                             TQVRMQTTQoS AQoS, bool ARetain)
    : TQVRMQTTPacket(std::make_unique<TQVRMQTTFixedHeader>(mtPUBLISH, false, AQoS, ARetain),
                     std::make_unique<TQVRMQTTPublishVariableHeader>(APacketId, ATopic, AQoS)),
      FPayload(std::move(APayload))
{
}

TQVRMQTTPublishPacket::TQVRMQTTPublishPacket(std::unique_ptr<TQVRMQTTFixedHeader> AHeader,
                                             const TQVRMQTTBytes& ARemainingBytes)
    : TQVRMQTTPacket(std::move(AHeader), ARemainingBytes)
{
  std::size_t Index = 0;
  const std::string Topic = UTF8BytesToText(ReadLengthPrefixedBytes(ARemainingBytes, Index));
  TQVRMQTTVariableHeader Identifier;
  if (QoS() != qosAtMostOnce)
    Identifier.ReadPacketId(ARemainingBytes, Index);
  // The header takes the received QoS so that it writes back what it read.
  SetVariableHeader(std::make_unique<TQVRMQTTPublishVariableHeader>(Identifier.PacketId(), Topic, QoS()));
  FPayload = ReadRemainingBytes(ARemainingBytes, Index);
}

std::string TQVRMQTTPublishPacket::TopicName() const
{
  const auto* Header = dynamic_cast<const TQVRMQTTPublishVariableHeader*>(VariableHeader());
  return Header ? Header->TopicName() : std::string();
}

TQVRMQTTBytes TQVRMQTTPublishPacket::GetPayload() const
{
  return FPayload;
}

std::string TQVRMQTTPublishPacket::ToString() const
{
  return TQVRMQTTPacket::ToString() + "TopicName: " + TopicName() + "\r\n" +
         "Payload: " + std::to_string(FPayload.size()) + " bytes\r\n";
}
