/*
 * Builds, parses and serializes PUBLISH packets. The topic and identifier live in the variable
 * header object, the payload in the packet itself, and the QoS in both the fixed and the variable
 * header, which have to agree. Received bytes arrive either whole or already split;
 * VariableHeaderSize gives the split point for the second form.
 */
#include "QVR.MQTT.Packets.PUBLISH.h"

#include "QVR.MQTT.Utils.h"

namespace
{
// The topic's length field, the topic, then the identifier unless the QoS is 0.
std::size_t RegularHeaderSize(std::uint8_t AFirstByte, std::uint16_t ATopicLength)
{
  // Topic "a/b" at QoS 1 gives 2 + 3 + 2 = 7; at QoS 0 it gives 5.
  return 2 + std::size_t{ATopicLength} + (TQVRMQTTFixedHeader(AFirstByte).QoS() != qosAtMostOnce ? 2 : 0);
}
} // namespace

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
  // The QoS decides here, not the identifier's value as in the base class, because a receiver
  // looks for the two bytes whenever the QoS is not 0.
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
  // Each read moves Index past what it took, so topic, identifier and payload must be read in this
  // order.
  std::size_t Index = 0;
  const std::string Topic = UTF8BytesToText(ReadLengthPrefixedBytes(ARemainingBytes, Index));
  TQVRMQTTVariableHeader Identifier;
  // QoS() works here because the base constructor has already stored the header; AHeader itself
  // has been moved from.
  if (QoS() != qosAtMostOnce)
    Identifier.ReadPacketId(ARemainingBytes, Index);
  // The header takes the received QoS so that it writes back what it read.
  SetVariableHeader(std::make_unique<TQVRMQTTPublishVariableHeader>(Identifier.PacketId(), Topic, QoS()));
  FPayload = ReadRemainingBytes(ARemainingBytes, Index);
}

TQVRMQTTPublishPacket::TQVRMQTTPublishPacket(std::unique_ptr<TQVRMQTTFixedHeader> AHeader,
                                             const TQVRMQTTBytes& AVariableHeader, TQVRMQTTBytes APayload)
    : TQVRMQTTPacket(std::move(AHeader), AVariableHeader), FPayload(std::move(APayload))
{
  std::size_t Index = 0;
  const std::uint16_t TopicLength = ReadWord(AVariableHeader, Index);
  // Needs a non-null fixed header. The exact match also guarantees that the topic range taken
  // below stays inside AVariableHeader.
  if (AVariableHeader.size() != RegularHeaderSize(FixedHeader()->Byte(), TopicLength))
    throw EQVRError("Could not read");
  const auto Topic = AVariableHeader.begin() + static_cast<std::ptrdiff_t>(Index);
  Index += TopicLength;
  TQVRMQTTVariableHeader Identifier;
  if (QoS() != qosAtMostOnce)
    Identifier.ReadPacketId(AVariableHeader, Index);
  SetVariableHeader(std::make_unique<TQVRMQTTPublishVariableHeader>(
      Identifier.PacketId(), UTF8BytesToText(TQVRMQTTBytes(Topic, Topic + TopicLength)), QoS()));
}

std::size_t TQVRMQTTPublishPacket::VariableHeaderSize(std::uint8_t AFirstByte, std::size_t ARemainingLength,
                                                      std::uint16_t ATopicLength)
{
  // As the whole-body parse reads it: a topic only when more than its two
  // length bytes arrived and all its bytes did, then the identifier.
  const std::size_t Size = RegularHeaderSize(AFirstByte, ATopicLength);
  // First byte 0x32 (QoS 1) with topic length 3 needs 7 bytes: a remaining length of 10 returns 7,
  // one of 6 returns 0.
  return ARemainingLength > 2 && Size <= ARemainingLength ? Size : 0;
}

std::string TQVRMQTTPublishPacket::TopicName() const
{
  // The cast gives null both for an absent header and for one of another type, so either case
  // yields an empty topic.
  const auto* Header = dynamic_cast<const TQVRMQTTPublishVariableHeader*>(VariableHeader());
  return Header ? Header->TopicName() : std::string();
}

TQVRMQTTBytes TQVRMQTTPublishPacket::GetPayload() const
{
  return FPayload;
}

void TQVRMQTTPublishPacket::AppendPayload(TQVRMQTTBytes& ATarget) const
{
  // Appends the stored payload directly, avoiding the copy GetPayload would return; the bytes
  // added must match PayloadSize, from which GetBytes computes the remaining length.
  AppendBytes(ATarget, FPayload);
}

std::string TQVRMQTTPublishPacket::ToString() const
{
  return TQVRMQTTPacket::ToString() + "TopicName: " + TopicName() + "\r\n" +
         "Payload: " + std::to_string(FPayload.size()) + " bytes\r\n";
}
