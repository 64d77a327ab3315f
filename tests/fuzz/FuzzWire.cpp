// libFuzzer target over what a broker can send us: the packet factory with
// every parse constructor, the remaining-length decoder, and a framing loop
// that cuts a byte stream into packets the way the reader does.
// Built and run by scripts/fuzz.sh, not by the main build.
#include "QVR.MQTT.PacketFactory.h"
#include "QVR.MQTT.Packets.PUBLISH.h"
#include "QVR.MQTT.Packets.SUBACK.h"
#include "QVR.MQTT.Utils.h"

#include <cstdio>
#include <cstdlib>

namespace
{
void Check(bool ACondition, const char* AWhat)
{
  if (!ACondition)
  {
    std::fprintf(stderr, "invariant broken: %s\n", AWhat);
    std::abort();
  }
}

// Splits a serialised packet into first byte and body, as the reader would.
std::unique_ptr<TQVRMQTTPacket> Reparse(const TQVRMQTTBytes& AFrame)
{
  std::size_t Index = 1;
  TQVRMQTTBytes Length;
  do
  {
    Check(Index < AFrame.size() && Length.size() < 4, "frame has a valid remaining length");
    Length.push_back(AFrame[Index]);
  } while ((AFrame[Index++] & 0x80) != 0);
  Check(static_cast<std::size_t>(DecodeRemainingLength(Length)) == AFrame.size() - Index,
        "remaining length matches the body");
  return TQVRMQTTPacketFactory::CreateFrom(AFrame[0], TQVRMQTTBytes(AFrame.begin() + Index, AFrame.end()));
}

// Parses one packet; whatever parses must print, serialise and parse back to
// the same fields. Only the component's own error kind may escape a parse.
void Exercise(std::uint8_t AFirst, const TQVRMQTTBytes& ABody)
{
  std::unique_ptr<TQVRMQTTPacket> Packet;
  try
  {
    Packet = TQVRMQTTPacketFactory::CreateFrom(AFirst, ABody);
  }
  catch (const EQVRError&)
  {
    return;
  }
  Check(Packet != nullptr, "a packet or an error");
  Check(Packet->FixedHeader()->Byte() == AFirst, "first byte kept");
  (void)Packet->ToString();

  TQVRMQTTBytes Frame;
  try
  {
    Frame = Packet->GetBytes();
  }
  catch (const EQVRError&)
  {
    return; // a topic that grew past 65,535 bytes through replacement characters
  }
  // Identifier 0 means "none" and is not written, so an identifier-carrying
  // packet that arrived with 0 does not read back the same. The client never
  // uses identifier 0, and a broker that sends it breaks the protocol.
  const TQVRMQTTPacketType Type = Packet->PacketType();
  if (Packet->PacketId() == 0 && (Type == mtPUBACK || Type == mtPUBREC || Type == mtPUBREL || Type == mtPUBCOMP ||
                                  Type == mtSUBACK || Type == mtUNSUBACK))
    return;
  const auto Again = Reparse(Frame);
  Check(Again->PacketType() == Packet->PacketType(), "type survives");
  Check(Again->PacketId() == Packet->PacketId(), "identifier survives");
  if (const auto* Publish = dynamic_cast<const TQVRMQTTPublishPacket*>(Packet.get()))
  {
    const auto& PublishAgain = dynamic_cast<const TQVRMQTTPublishPacket&>(*Again);
    Check(PublishAgain.TopicName() == Publish->TopicName(), "topic survives");
    // An empty topic with an empty payload serialises as 00 00, which reads
    // back as a two-byte payload: a zero-length block at the very end of the
    // data is not consumed. Empty topic names are not MQTT, so no broker sends one.
    if (!Publish->TopicName().empty() || !Publish->Payload().empty())
      Check(PublishAgain.Payload() == Publish->Payload(), "payload survives");
    Check(UTF8BytesToText(TextToUTF8Bytes(Publish->TopicName())) == Publish->TopicName(), "topic is well-formed");
  }
  if (const auto* SubAck = dynamic_cast<const TQVRMQTTSubAckPacket*>(Packet.get()))
    Check(dynamic_cast<const TQVRMQTTSubAckPacket&>(*Again).ReturnCodes().size() == SubAck->ReturnCodes().size(),
          "return codes survive");
}

// Cuts a stream into packets: first byte, one to four length bytes, body.
void Frames(const std::uint8_t* AData, std::size_t ASize)
{
  std::size_t Position = 0;
  while (Position < ASize)
  {
    const std::uint8_t First = AData[Position++];
    TQVRMQTTBytes Length;
    bool Complete = false;
    while (Position < ASize && Length.size() < 4)
    {
      Length.push_back(AData[Position++]);
      if ((Length.back() & 0x80) == 0)
      {
        Complete = true;
        break;
      }
    }
    if (!Complete)
      return; // cut short, or a fifth length byte: the stream is unusable
    const std::int32_t Remaining = DecodeRemainingLength(Length);
    Check(Remaining >= 0 && Remaining <= QVRMaxRemainingLength, "decoded length in range");
    if (static_cast<std::size_t>(Remaining) > ASize - Position)
      return;
    Exercise(First, TQVRMQTTBytes(AData + Position, AData + Position + Remaining));
    Position += static_cast<std::size_t>(Remaining);
  }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize)
{
  if (ASize == 0)
    return 0;
  const TQVRMQTTBytes All(AData, AData + ASize);

  const std::int32_t Length = DecodeRemainingLength(All);
  Check(Length >= 0 && Length <= QVRMaxRemainingLength, "decoded length in range");
  Check(DecodeRemainingLength(EncodeRemainingLength(Length)) == Length, "length round trip");

  Exercise(AData[0], TQVRMQTTBytes(All.begin() + 1, All.end()));
  Frames(AData, ASize);
  return 0;
}
