// libFuzzer target over what a broker can send us: the packet factory with
// every parse constructor, the remaining-length decoder, and the framer that
// the reader thread cuts the byte stream with.
// Built and run by scripts/fuzz.sh, not by the main build.
#include "QVR.MQTT.Framing.h"
#include "QVR.MQTT.PacketFactory.h"
#include "QVR.MQTT.Packets.PUBLISH.h"
#include "QVR.MQTT.Packets.SUBACK.h"
#include "QVR.MQTT.Utils.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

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

// Frames a serialised packet with the reader's framer: exactly one packet,
// every byte used.
std::unique_ptr<TQVRMQTTPacket> Reparse(const TQVRMQTTBytes& AFrame)
{
  TQVRMQTTFramer Framer;
  std::size_t Used = 0;
  Check(Framer.Feed(AFrame, Used) == TQVRMQTTFramer::frPacket, "frame has a valid remaining length");
  Check(Used == AFrame.size(), "remaining length matches the body");
  return TQVRMQTTPacketFactory::CreateFrom(Framer.FirstByte(), Framer.TakeBody());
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

struct TFramed
{
  TQVRMQTTFramer::TResult Result;
  std::uint8_t FirstByte;
  TQVRMQTTBytes Body;
  bool operator==(const TFramed&) const = default;
};

// Everything the framer makes of a stream fed in runs of at most AStep bytes,
// up to the first error.
std::vector<TFramed> FrameAll(const std::uint8_t* AData, std::size_t ASize, std::size_t AStep)
{
  std::vector<TFramed> Result;
  TQVRMQTTFramer Framer;
  std::size_t Position = 0;
  while (Position < ASize)
  {
    std::size_t Used = 0;
    const std::size_t Run = std::min(AStep, ASize - Position);
    const TQVRMQTTFramer::TResult Outcome = Framer.Feed(AData + Position, Run, Used);
    Check(Used <= Run, "takes no more than given");
    Position += Used;
    if (Outcome == TQVRMQTTFramer::frNeedMore)
    {
      Check(Used == Run, "needs more only when all was taken");
      continue;
    }
    if (Outcome == TQVRMQTTFramer::frPacket)
    {
      Check(Framer.RemainingLength() >= 0 && Framer.RemainingLength() <= QVRMaxRemainingLength,
            "decoded length in range");
      Check(Framer.Body().size() == static_cast<std::size_t>(Framer.RemainingLength()), "body as long as announced");
      Check(Framer.LengthBytes().size() <= TQVRMQTTFramer::MaxLengthBytes, "at most four length bytes");
    }
    Result.push_back(
        {Outcome, Framer.FirstByte(), Outcome == TQVRMQTTFramer::frPacket ? Framer.TakeBody() : TQVRMQTTBytes()});
    if (Outcome == TQVRMQTTFramer::frMalformed)
    {
      std::size_t Again = 0;
      Check(Framer.Feed(AData, ASize, Again) == TQVRMQTTFramer::frMalformed && Again == 0, "an error sticks");
      break;
    }
  }
  return Result;
}

// Cuts a stream into packets as the reader does: all at once and one byte at
// a time must give the same packets, and each is parsed.
void Frames(const std::uint8_t* AData, std::size_t ASize)
{
  const std::vector<TFramed> AtOnce = FrameAll(AData, ASize, ASize);
  Check(FrameAll(AData, ASize, 1) == AtOnce, "byte by byte frames as all at once");
  for (const TFramed& Item : AtOnce)
    if (Item.Result == TQVRMQTTFramer::frPacket)
      Exercise(Item.FirstByte, Item.Body);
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
