/*
 * Checks that the packet factory turns a first byte and a body into the right packet class, or
 * into an error. The first tests feed it hand-written bytes, including reserved types, bodies that
 * are too short and every possible first byte. The round trips build packets with their own
 * classes, serialise them, cut the frame apart in ThroughTheFactory and compare the result with
 * what went in. Packets that the client only sends are expected to keep their first byte and
 * nothing else.
 */
#include "QVR.MQTT.PacketFactory.h"
#include "QVR.MQTT.Packets.CONNACK.h"
#include "QVR.MQTT.Packets.CONNECT.h"
#include "QVR.MQTT.Packets.DISCONNECT.h"
#include "QVR.MQTT.Packets.PINGREQ.h"
#include "QVR.MQTT.Packets.PINGRESP.h"
#include "QVR.MQTT.Packets.PUBACK.h"
#include "QVR.MQTT.Packets.PUBCOMP.h"
#include "QVR.MQTT.Packets.PUBLISH.h"
#include "QVR.MQTT.Packets.PUBREC.h"
#include "QVR.MQTT.Packets.PUBREL.h"
#include "QVR.MQTT.Packets.SUBACK.h"
#include "QVR.MQTT.Packets.SUBSCRIBE.h"
#include "QVR.MQTT.Packets.UNSUBACK.h"
#include "QVR.MQTT.Packets.UNSUBSCRIBE.h"
#include "QVR.MQTT.Utils.h"
#include "TestBytes.h"

#include <gtest/gtest.h>

namespace
{
// Returns the text of the factory's error, or an empty string when a packet was built. Only
// EQVRError is caught, so any other exception escapes and fails the calling test.
std::string ErrorOf(std::uint8_t AFirst, const char* AHex)
{
  try
  {
    TQVRMQTTPacketFactory::CreateFrom(AFirst, Bytes(AHex));
  }
  catch (const EQVRError& E)
  {
    return E.what();
  }
  return "";
}

TEST(PacketFactory, BuildsTheClassOfEveryTypeCode)
{
  // The expected identifier is 0 where the packet has none, but also for SUBSCRIBE and
  // UNSUBSCRIBE, whose bodies do start with one (5 and 6): the factory leaves those bodies unread.
  const struct
  {
    std::uint8_t First;
    const char* Hex;
    const char* ClassName;
    std::uint16_t PacketId;
  } Cases[] = {
      {0x10, "00 04 4D 51 54 54", "TQVRMQTTConnectPacket", 0},
      {0x20, "00 00", "TQVRMQTTConnAckPacket", 0},
      {0x30, "00 01 61 62", "TQVRMQTTPublishPacket", 0},
      {0x40, "00 01", "TQVRMQTTPubAckPacket", 1},
      {0x50, "00 02", "TQVRMQTTPubRecPacket", 2},
      {0x60, "00 09", "TQVRMQTTPubRelPacket", 9}, // without its 0010 flags
      {0x70, "00 04", "TQVRMQTTPubCompPacket", 4},
      {0x82, "00 05 00 01 61 01", "TQVRMQTTSubscribePacket", 0},
      {0x90, "00 07 00", "TQVRMQTTSubAckPacket", 7},
      {0xA2, "00 06 00 01 61", "TQVRMQTTUnSubscribePacket", 0},
      {0xB0, "00 08", "TQVRMQTTUnsubAckPacket", 8},
      {0xC0, "", "TQVRMQTTPingRequestPacket", 0},
      {0xD0, "00", "TQVRMQTTPingRespPacket", 0},
      {0xD0, "", "TQVRMQTTPingRespPacket", 0},
      {0xE0, "", "TQVRMQTTDisconnectPacket", 0},
  };
  for (const auto& Case : Cases)
  {
    SCOPED_TRACE(Case.ClassName);
    const auto Packet = TQVRMQTTPacketFactory::CreateFrom(Case.First, Bytes(Case.Hex));
    ASSERT_NE(Packet, nullptr);
    EXPECT_EQ(Packet->ClassName(), Case.ClassName);
    // The first byte must survive unchanged, flags included, even for 0x60.
    EXPECT_EQ(Packet->FixedHeader()->Byte(), Case.First);
    EXPECT_EQ(Packet->PacketId(), Case.PacketId);
  }
}

TEST(PacketFactory, ReceivedSpecifics)
{
  const auto ConnAck = TQVRMQTTPacketFactory::CreateFrom(0x20, Bytes("00 00"));
  EXPECT_EQ(dynamic_cast<TQVRMQTTConnAckPacket&>(*ConnAck).ReturnCode(), rcConAccepted);

  const auto SubAck = TQVRMQTTPacketFactory::CreateFrom(0x90, Bytes("00 07 00"));
  // The body is identifier 7 followed by one return code, 00, which grants quality of service 0.
  const auto& Codes = dynamic_cast<TQVRMQTTSubAckPacket&>(*SubAck).ReturnCodes();
  ASSERT_EQ(Codes.size(), 1u);
  EXPECT_TRUE(Codes[0].IsAccepted());
  EXPECT_EQ(Codes[0].MaximumQoS(), qosAtMostOnce);

  const auto PubRel = TQVRMQTTPacketFactory::CreateFrom(0x60, Bytes("00 09"));
  // Bits 1 and 2 of 0x60 are clear, and MQTT reads those as quality of service 0.
  EXPECT_EQ(PubRel->QoS(), qosAtMostOnce);

  const auto Subscribe = TQVRMQTTPacketFactory::CreateFrom(0x82, Bytes("00 05 00 01 61 01"));
  EXPECT_EQ(Subscribe->VariableHeader(), nullptr);
  EXPECT_TRUE(dynamic_cast<TQVRMQTTSubscribePacket&>(*Subscribe).Topics().empty());
}

TEST(PacketFactory, ReservedTypesAndShortBodiesAreRefused)
{
  // The upper four bits give type 0 for the first two values and 15 for the others; the lower bits
  // make no difference.
  for (const std::uint8_t First : {0x00, 0x0F, 0xF0, 0xFF})
  {
    SCOPED_TRACE(HexOf({First}));
    EXPECT_EQ(ErrorOf(First, "00 01"), "RESERVED PACKET TYPE");
  }
  EXPECT_EQ(ErrorOf(0x40, "05"), "Could not read");
  EXPECT_EQ(ErrorOf(0x20, "05"), "Could not read");
  EXPECT_EQ(ErrorOf(0x90, ""), "Could not read");
  EXPECT_EQ(ErrorOf(0xB0, "01"), "Could not read");
  // 0x32 announces quality of service 1, so an identifier must follow the topic "a", but the body
  // ends there. With 0x30 the same bytes would be a complete PUBLISH with an empty payload.
  EXPECT_EQ(ErrorOf(0x32, "00 01 61"), "Could not read");
}

TEST(PacketFactory, EveryFirstByteGivesAPacketOrAnError)
{
  // Enough bytes for every parser: topic "a", identifier 1, payload FF.
  const TQVRMQTTBytes Body = Bytes("00 01 61 00 01 FF");
  // The counter is an int because an 8-bit one would wrap from 255 to 0 and the loop would never
  // end.
  for (int First = 0; First < 256; ++First)
  {
    SCOPED_TRACE(First);
    const int Type = First >> 4;
    if (Type == 0 || Type == 15)
    {
      EXPECT_THROW(TQVRMQTTPacketFactory::CreateFrom(static_cast<std::uint8_t>(First), Body), EQVRError);
      continue;
    }
    const auto Packet = TQVRMQTTPacketFactory::CreateFrom(static_cast<std::uint8_t>(First), Body);
    ASSERT_NE(Packet, nullptr);
    // This holds for odd flags too: 0x36 has both quality-of-service bits set and still has to
    // give a packet of type 3.
    EXPECT_EQ(Packet->FixedHeader()->Byte(), First);
    EXPECT_EQ(Packet->PacketType(), Type);
  }
}

// Splits one frame as the reader does (first byte, length bytes, body) and
// hands it to the factory, checking the length against the body.
std::unique_ptr<TQVRMQTTPacket> ThroughTheFactory(const TQVRMQTTBytes& AFrame)
{
  // This check records a failure but does not stop; the bounds-checked at() below throws if the
  // frame ends within its length.
  EXPECT_GE(AFrame.size(), 2u);
  // Index 0 is the packet's first byte, so the length starts at 1. After the loop Index points
  // just past the last length byte, where the body begins.
  std::size_t Index = 1;
  TQVRMQTTBytes Length;
  do
    Length.push_back(AFrame.at(Index));
  while ((AFrame.at(Index++) & 0x80) != 0);
  // With a 128-byte body the length bytes are 80 01, the frame has 131 bytes and Index is 3, so
  // both sides are 128.
  EXPECT_EQ(static_cast<std::size_t>(DecodeRemainingLength(Length)), AFrame.size() - Index);
  return TQVRMQTTPacketFactory::CreateFrom(AFrame[0], TQVRMQTTBytes(AFrame.begin() + Index, AFrame.end()));
}

// The reference points into the packet that APacket owns, so the caller must keep that pointer
// while using it. A wrong class throws with its name instead of leading to a null dereference.
template <typename TPacket> TPacket& As(const std::unique_ptr<TQVRMQTTPacket>& APacket)
{
  auto* Typed = dynamic_cast<TPacket*>(APacket.get());
  if (!Typed)
    throw std::runtime_error("wrong class: " + APacket->ClassName());
  return *Typed;
}

TEST(PacketFactory, RoundTripOfEveryReceivablePacket)
{
  {
    SCOPED_TRACE("CONNACK");
    const auto Parsed = ThroughTheFactory(TQVRMQTTConnAckPacket(true, rcConRejected_InvalidCredentials).GetBytes());
    EXPECT_TRUE(As<TQVRMQTTConnAckPacket>(Parsed).SessionPresent());
    EXPECT_EQ(As<TQVRMQTTConnAckPacket>(Parsed).ReturnCode(), rcConRejected_InvalidCredentials);
  }
  const struct
  {
    // Id is 0 in the row with quality of service 0, since such a PUBLISH carries no identifier and
    // it reads back as 0.
    std::uint16_t Id;
    // The last row uses the longest topic a two-byte length can describe. With the payload its
    // remaining length is 2 + 65535 + 2 + 70000 = 135539, which takes three length bytes.
    std::string Topic;
    TQVRMQTTBytes Payload;
    TQVRMQTTQoS QoS;
    bool Retain;
  } Publishes[] = {
      {0, "lora/u/0011/rx", Bytes("7B 7D"), qosAtMostOnce, false},
      {1, "a", {}, qosAtLeastOnce, true},
      {65535, "\xE6\x97\xA5/\xC3\xA9", TQVRMQTTBytes(300, 0x5A), qosExactlyOnce, false},
      {7, std::string(65535, 't'), TQVRMQTTBytes(70000, 0x01), qosAtLeastOnce, false},
  };
  for (const auto& Case : Publishes)
  {
    SCOPED_TRACE("PUBLISH " + std::to_string(Case.Id));
    const auto Parsed =
        ThroughTheFactory(TQVRMQTTPublishPacket(Case.Id, Case.Topic, Case.Payload, Case.QoS, Case.Retain).GetBytes());
    const auto& Publish = As<TQVRMQTTPublishPacket>(Parsed);
    EXPECT_EQ(Publish.PacketId(), Case.Id);
    EXPECT_EQ(Publish.TopicName(), Case.Topic);
    EXPECT_EQ(Publish.Payload(), Case.Payload);
    EXPECT_EQ(Publish.QoS(), Case.QoS);
    EXPECT_EQ(Publish.IsRetained(), Case.Retain);
    EXPECT_FALSE(Publish.IsDuplicate());
  }
  {
    SCOPED_TRACE("SUBACK");
    const auto Parsed =
        ThroughTheFactory(TQVRMQTTSubAckPacket(0x4242, {TQVRMQTTSubAckReturnCode(0x02), TQVRMQTTSubAckReturnCode(0x80),
                                                        TQVRMQTTSubAckReturnCode(0x00)})
                              .GetBytes());
    const auto& SubAck = As<TQVRMQTTSubAckPacket>(Parsed);
    EXPECT_EQ(SubAck.PacketId(), 0x4242);
    ASSERT_EQ(SubAck.ReturnCodes().size(), 3u);
    // The codes must come back in the order sent, because each one answers the topic filter at the
    // same position of a SUBSCRIBE.
    EXPECT_EQ(SubAck.ReturnCodes()[0].Byte(), 0x02);
    EXPECT_EQ(SubAck.ReturnCodes()[1].Byte(), 0x80);
    EXPECT_EQ(SubAck.ReturnCodes()[2].Byte(), 0x00);
  }
  // The two bytes of each identifier differ, so swapping them on one side only would show, 0x0102
  // coming back as 0x0201.
  const std::unique_ptr<TQVRMQTTPacket> Acks[] = {
      std::make_unique<TQVRMQTTPubAckPacket>(0x0102), std::make_unique<TQVRMQTTPubRecPacket>(0x0304),
      std::make_unique<TQVRMQTTPubRelPacket>(0x0506), std::make_unique<TQVRMQTTPubCompPacket>(0x0708),
      std::make_unique<TQVRMQTTUnsubAckPacket>(0x090A)};
  for (const auto& Ack : Acks)
  {
    SCOPED_TRACE(Ack->ClassName());
    const auto Parsed = ThroughTheFactory(Ack->GetBytes());
    EXPECT_EQ(Parsed->ClassName(), Ack->ClassName());
    EXPECT_EQ(Parsed->FixedHeader()->Byte(), Ack->FixedHeader()->Byte());
    EXPECT_EQ(Parsed->PacketId(), Ack->PacketId());
  }
}

TEST(PacketFactory, RoundTripOfPacketsOnlySentKeepsTheFixedHeader)
{
  // The client never receives these; the factory keeps only their first byte.
  TQVRMQTTConnectPacket Connect("abc");
  Connect.SetUserName("u");
  const std::unique_ptr<TQVRMQTTPacket> Sent[] = {
      std::make_unique<TQVRMQTTSubscribePacket>(1, TQVRStringArray{"a/#"}, TQVRQosArray{qosAtLeastOnce}),
      std::make_unique<TQVRMQTTUnSubscribePacket>(2, TQVRStringArray{"a/#"}),
      std::make_unique<TQVRMQTTPingRequestPacket>(), std::make_unique<TQVRMQTTPingRespPacket>(),
      std::make_unique<TQVRMQTTDisconnectPacket>()};
  const auto ParsedConnect = ThroughTheFactory(Connect.GetBytes());
  EXPECT_EQ(ParsedConnect->ClassName(), "TQVRMQTTConnectPacket");
  // "abc" was sent, so an empty identifier shows that the body was not parsed.
  EXPECT_EQ(As<TQVRMQTTConnectPacket>(ParsedConnect).ClientIdentifier(), "");
  for (const auto& Packet : Sent)
  {
    SCOPED_TRACE(Packet->ClassName());
    const auto Parsed = ThroughTheFactory(Packet->GetBytes());
    EXPECT_EQ(Parsed->ClassName(), Packet->ClassName());
    EXPECT_EQ(Parsed->FixedHeader()->Byte(), Packet->FixedHeader()->Byte());
    // Holds even for the subscribe frames, whose bodies are not empty: what follows the length is
    // dropped.
    EXPECT_EQ(Parsed->VariableHeader(), nullptr);
    EXPECT_TRUE(Parsed->GetPayload().empty());
  }
}
} // namespace
