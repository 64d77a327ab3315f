/*
 * Checks the building blocks of a packet: the bit fields of the first byte, the identifier-only
 * variable header, and the way a packet joins its headers and payload into one frame. Each test
 * builds its own objects and compares their bytes or text with literals, so the tests share no
 * state and need no order. Misuse is expected to raise EQVRAssertionFailure, and data that cannot
 * be read or sent to raise EQVRError.
 */
#include "QVR.MQTT.Packets.DISCONNECT.h"
#include "QVR.MQTT.Packets.PINGREQ.h"
#include "QVR.MQTT.Packets.PINGRESP.h"
#include "QVR.MQTT.Packets.PUBLISH.h"
#include "QVR.MQTT.Packets.h"
#include "TestBytes.h"

#include <gtest/gtest.h>

namespace
{
TEST(FixedHeader, TypeConstructorSetsTheRequiredFlags)
{
  // MQTT fixes the low four bits to 0010 for PUBREL, SUBSCRIBE and UNSUBSCRIBE, hence 0x62, 0x82
  // and 0xA2; the other types start with zero flags.
  const struct
  {
    TQVRMQTTPacketType Type;
    std::uint8_t Byte;
  } Cases[] = {{mtCONNECT, 0x10},  {mtCONNACK, 0x20}, {mtPUBLISH, 0x30},   {mtPUBACK, 0x40},    {mtPUBREC, 0x50},
               {mtPUBREL, 0x62},   {mtPUBCOMP, 0x70}, {mtSUBSCRIBE, 0x82}, {mtSUBACK, 0x90},    {mtUNSUBSCRIBE, 0xA2},
               {mtUNSUBACK, 0xB0}, {mtPINGREQ, 0xC0}, {mtPINGRESP, 0xD0},  {mtDISCONNECT, 0xE0}};
  for (const auto& Case : Cases)
  {
    SCOPED_TRACE(ToString(Case.Type));
    const TQVRMQTTFixedHeader Header(Case.Type);
    EXPECT_EQ(Header.Byte(), Case.Byte);
    EXPECT_EQ(Header.PacketType(), Case.Type);
  }
}

TEST(FixedHeader, PublishConstructorSetsEachFieldInPlace)
{
  // The type sits in bits 7 to 4, duplicate in bit 3, QoS in bits 2 and 1, retain in bit 0: 0x30 +
  // (2 << 1) + 1 = 0x35.
  EXPECT_EQ(TQVRMQTTFixedHeader(mtPUBLISH, false, qosExactlyOnce, true).Byte(), 0x35);
  EXPECT_EQ(TQVRMQTTFixedHeader(mtPUBLISH, true, qosAtLeastOnce, false).Byte(), 0x3A);
  EXPECT_EQ(TQVRMQTTFixedHeader(mtPUBLISH, true, qosRESERVED, true).Byte(), 0x3F);
}

TEST(FixedHeader, WrappedByteReadsAsItsFields)
{
  const TQVRMQTTFixedHeader Header(static_cast<std::uint8_t>(0x3B));
  EXPECT_EQ(Header.Byte(), 0x3B);
  EXPECT_EQ(Header.PacketType(), mtPUBLISH);
  EXPECT_TRUE(Header.IsDuplicate());
  EXPECT_EQ(Header.QoS(), qosAtLeastOnce);
  EXPECT_TRUE(Header.Retain());
}

TEST(FixedHeader, SettersChangeOnlyTheirBits)
{
  TQVRMQTTFixedHeader Header(static_cast<std::uint8_t>(0x32));
  Header.SetIsDuplicate(true);
  EXPECT_EQ(Header.Byte(), 0x3A);
  Header.SetRetain(true);
  EXPECT_EQ(Header.Byte(), 0x3B);
  Header.SetQoS(qosExactlyOnce);
  EXPECT_EQ(Header.Byte(), 0x3D);
  // Only the upper four bits change. Unlike the type constructor, the setter does not put in the
  // flags SUBSCRIBE requires, so 0x3D becomes 0x8D and not 0x82.
  Header.SetPacketType(mtSUBSCRIBE);
  EXPECT_EQ(Header.Byte(), 0x8D);
  Header.SetIsDuplicate(false);
  Header.SetRetain(false);
  EXPECT_EQ(Header.Byte(), 0x84);
}

TEST(FlagsByte, SetFlagRefusesValuesTooWideForTheField)
{
  TFlagsByte Flags(0x81);
  try
  {
    // The arguments are start bit, width and value. Two bits hold 0 to 3, so 4 is refused, and the
    // byte must stay as it was.
    Flags.SetFlag(1, 2, 4);
    ADD_FAILURE() << "no assertion failure";
  }
  catch (const EQVRAssertionFailure& E)
  {
    EXPECT_EQ(E.Message(), "Assertion failure");
    EXPECT_EQ(E.Unit(), "QVR.MQTT.Packets");
  }
  EXPECT_EQ(Flags.Byte(), 0x81);
  EXPECT_THROW(Flags.SetFlag(0, 1, -1), EQVRAssertionFailure);
  // The value 0 would fit, but four bits from bit 6 would run past the end of the byte.
  EXPECT_THROW(Flags.SetFlag(6, 4, 0), EQVRAssertionFailure);
  EXPECT_EQ(Flags.Byte(), 0x81);

  Flags.SetFlag(1, 2, 3);
  EXPECT_EQ(Flags.Byte(), 0x87);
  EXPECT_EQ(Flags.GetFlag(1, 2), 3);
  EXPECT_EQ(Flags.GetFlag(7, 1), 1);
  EXPECT_EQ(Flags.GetFlag(0, 8), 0x87);
}

TEST(FixedHeader, TextListsTheFourFields)
{
  EXPECT_EQ(TQVRMQTTFixedHeader(static_cast<std::uint8_t>(0x82)).ToString(),
            "MessageType: mtSUBSCRIBE\r\nIsDuplicate: 0\r\nQos: qosAtLeastOnce\r\nRetain: 0\r\n");
  // Booleans are printed as -1 for true and 0 for false.
  EXPECT_EQ(TQVRMQTTFixedHeader(static_cast<std::uint8_t>(0x3D)).ToString(),
            "MessageType: mtPUBLISH\r\nIsDuplicate: -1\r\nQos: qosExactlyOnce\r\nRetain: -1\r\n");
}

TEST(VariableHeader, IdentifierZeroMeansNoBytesAndNoText)
{
  const TQVRMQTTVariableHeader None;
  EXPECT_TRUE(None.GetBytes().empty());
  EXPECT_EQ(None.ToString(), "");

  TQVRMQTTVariableHeader Some(258);
  EXPECT_EQ(HexOf(Some.GetBytes()), "01 02");
  EXPECT_EQ(Some.ToString(), "PacketId: 258\r\n");
  Some.SetBytes(Bytes("FF FF")); // ignored by design
  EXPECT_EQ(Some.PacketId(), 258);
}

TEST(VariableHeader, ReadPacketIdAdvancesOrRaises)
{
  TQVRMQTTVariableHeader Header;
  // Starting at 1 skips the FF. The read leaves Index at 3, the end of the data, so the second
  // read raises and must not move it.
  std::size_t Index = 1;
  Header.ReadPacketId(Bytes("FF 12 34"), Index);
  EXPECT_EQ(Header.PacketId(), 0x1234);
  EXPECT_EQ(Index, 3u);
  EXPECT_THROW(Header.ReadPacketId(Bytes("FF 12 34"), Index), EQVRError);
  EXPECT_EQ(Index, 3u);
}

TEST(Packet, HeaderOnlyPacketsAreTwoBytes)
{
  EXPECT_EQ(HexOf(TQVRMQTTPingRequestPacket().GetBytes()), "C0 00");
  EXPECT_EQ(HexOf(TQVRMQTTPingRespPacket().GetBytes()), "D0 00");
  EXPECT_EQ(HexOf(TQVRMQTTDisconnectPacket().GetBytes()), "E0 00");
  EXPECT_EQ(TQVRMQTTPingRequestPacket().PacketId(), 0);
  EXPECT_EQ(TQVRMQTTPingRequestPacket().VariableHeader(), nullptr);
}

TEST(Packet, TwoHundredBytesBodyGetsTwoLengthBytes)
{
  // Topic "a" takes 3 bytes, so 197 payload bytes make a body of 200.
  const TQVRMQTTPublishPacket Packet(0, "a", TQVRMQTTBytes(197, 0xEE), qosAtMostOnce, false);
  const TQVRMQTTBytes Frame = Packet.GetBytes();
  ASSERT_EQ(Frame.size(), 203u);
  // 200 is 1 * 128 + 72. The low seven bits go first with the continuation bit set, 0x48 + 0x80 =
  // 0xC8, followed by 01.
  EXPECT_EQ(HexOf(TQVRMQTTBytes(Frame.begin(), Frame.begin() + 6)), "30 C8 01 00 01 61");
  EXPECT_EQ(Frame.back(), 0xEE);
  EXPECT_EQ(Packet.GetBytes(), Frame) << "GetBytes must not change the packet";
}

TEST(Packet, TopicLongerThanAFieldIsRefusedBeforeSending)
{
  // One byte more than a two-byte length can express. The constructor accepts it; the refusal
  // comes from GetBytes.
  const TQVRMQTTPublishPacket Packet(0, std::string(65536, 'a'), {}, qosAtMostOnce, false);
  EXPECT_THROW(Packet.GetBytes(), EQVRError);
}

TEST(Packet, DefaultsWithoutHeaders)
{
  TQVRMQTTPacket Packet(nullptr, Bytes("01 02"));
  EXPECT_EQ(Packet.PacketType(), mtRESERVED0);
  EXPECT_EQ(Packet.QoS(), qosAtMostOnce);
  EXPECT_FALSE(Packet.IsDuplicate());
  EXPECT_FALSE(Packet.IsRetained());
  EXPECT_EQ(Packet.PacketId(), 0);
  EXPECT_TRUE(Packet.GetRawBytes().empty());
  // Without a fixed header there is no first byte to write, whereas the getters above fall back to
  // defaults.
  EXPECT_THROW(Packet.GetBytes(), EQVRAssertionFailure);

  Packet.SetFixedHeader(std::make_unique<TQVRMQTTFixedHeader>(static_cast<std::uint8_t>(0x3B)));
  Packet.SetVariableHeader(std::make_unique<TQVRMQTTVariableHeader>(9));
  EXPECT_EQ(Packet.PacketType(), mtPUBLISH);
  EXPECT_EQ(Packet.QoS(), qosAtLeastOnce);
  EXPECT_TRUE(Packet.IsDuplicate());
  EXPECT_TRUE(Packet.IsRetained());
  EXPECT_EQ(Packet.PacketId(), 9);
  // The 01 02 given to the constructor is not part of this frame: the length 2 counts only the
  // identifier.
  EXPECT_EQ(HexOf(Packet.GetBytes()), "3B 02 00 09");
}

TEST(Packet, TextNamesTheClassAndItsHeaders)
{
  const TQVRMQTTPublishPacket Packet(10, "a/b", Bytes("68 69"), qosAtLeastOnce, false);
  EXPECT_EQ(Packet.ToString(), "TQVRMQTTPublishPacket\r\n"
                               "MessageType: mtPUBLISH\r\nIsDuplicate: 0\r\nQos: qosAtLeastOnce\r\nRetain: 0\r\n"
                               "PacketId: 10\r\n"
                               "TopicName: a/b\r\nPayload: 2 bytes\r\n");
  EXPECT_EQ(TQVRMQTTDisconnectPacket().ToString(),
            "TQVRMQTTDisconnectPacket\r\nMessageType: mtDISCONNECT\r\nIsDuplicate: 0\r\nQos: qosAtMostOnce\r\n"
            "Retain: 0\r\n");
}
} // namespace
