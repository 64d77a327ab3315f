// Each packet built and serialised, and parsed, against literal bytes.
#include "QVR.MQTT.PacketFactory.h"
#include "QVR.MQTT.Packets.CONNACK.h"
#include "QVR.MQTT.Packets.CONNECT.h"
#include "QVR.MQTT.Packets.PUBACK.h"
#include "QVR.MQTT.Packets.PUBCOMP.h"
#include "QVR.MQTT.Packets.PUBLISH.h"
#include "QVR.MQTT.Packets.PUBREC.h"
#include "QVR.MQTT.Packets.PUBREL.h"
#include "QVR.MQTT.Packets.SUBACK.h"
#include "QVR.MQTT.Packets.SUBSCRIBE.h"
#include "QVR.MQTT.Packets.UNSUBACK.h"
#include "QVR.MQTT.Packets.UNSUBSCRIBE.h"
#include "TestBytes.h"

#include <gtest/gtest.h>

#include <functional>

namespace
{
// AHex holds only what follows the remaining length, since the first byte is passed separately.
// Parsing happens in the packet's constructor, so a body that is too short raises from this call.
template <typename TPacket> std::unique_ptr<TPacket> Parse(std::uint8_t AFirst, const char* AHex)
{
  return std::make_unique<TPacket>(std::make_unique<TQVRMQTTFixedHeader>(AFirst), Bytes(AHex));
}

// Runs AAction and returns the message of the EQVRError it raises ("" if none).
std::string ErrorOf(const std::function<void()>& AAction)
{
  // An exception of an unrelated type is not caught here, so it fails the calling test instead of
  // being mistaken for a message.
  try
  {
    AAction();
  }
  catch (const EQVRError& E)
  {
    return E.what();
  }
  // The callers compare with a non-empty text, so an action that raises nothing also fails the
  // test.
  return "";
}

// CONNECT

TEST(Connect, SerialisesEveryCombinationOfFields)
{
  // The shortest frame has length 0x0F: 10 bytes of variable header, then a two-byte length and
  // "abc". Each optional field adds two length bytes plus its text. The will flag, 0x04, follows
  // the will topic: an empty will message is still written as 00 00, while a will QoS without a
  // topic sets its own bits but adds no payload.
  const struct
  {
    const char* Name;
    std::function<void(TQVRMQTTConnectPacket&)> Setup;
    const char* Hex;
  } Cases[] = {
      {"clean session and keep-alive", [](TQVRMQTTConnectPacket&) {},
       "10 0F 00 04 4D 51 54 54 04 02 00 78 00 03 61 62 63"},
      {"will with QoS 1 and retain",
       [](TQVRMQTTConnectPacket& P)
       {
         // The flags 0x2E are retain 0x20, QoS 1 in bits 4 and 3 (0x08), will 0x04 and clean
         // session 0x02. Topic and message add five bytes each, so the length grows from 15 to 25,
         // or 0x19.
         P.SetWillTopic("w/t");
         P.SetWillMessage("bye");
         P.SetWillQoS(qosAtLeastOnce);
         P.SetWillRetain(true);
       },
       "10 19 00 04 4D 51 54 54 04 2E 00 78 00 03 61 62 63 00 03 77 2F 74 00 03 62 79 65"},
      {"user name and password",
       [](TQVRMQTTConnectPacket& P)
       {
         // 0xC2 is user name 0x80, password 0x40 and clean session 0x02.
         P.SetUserName("u");
         P.SetPassword("pw");
       },
       "10 16 00 04 4D 51 54 54 04 C2 00 78 00 03 61 62 63 00 01 75 00 02 70 77"},
      {"password without user name", [](TQVRMQTTConnectPacket& P) { P.SetPassword("pw"); },
       "10 13 00 04 4D 51 54 54 04 42 00 78 00 03 61 62 63 00 02 70 77"},
      {"everything, in payload order",
       [](TQVRMQTTConnectPacket& P)
       {
         // The setters run in a different order from the payload, which must still come out as
         // client identifier, will topic, will message, user name, password.
         P.SetPassword("pw");
         P.SetUserName("u");
         P.SetWillMessage("bye");
         P.SetWillTopic("w/t");
       },
       "10 20 00 04 4D 51 54 54 04 C6 00 78 00 03 61 62 63 00 03 77 2F 74 00 03 62 79 65 00 01 75 00 02 70 77"},
      {"user name of blanks is left out", [](TQVRMQTTConnectPacket& P) { P.SetUserName("   \t"); },
       "10 0F 00 04 4D 51 54 54 04 02 00 78 00 03 61 62 63"},
      {"will topic trimmed, will message kept",
       [](TQVRMQTTConnectPacket& P)
       {
         // Blanks and line breaks around the topic are removed, but the message is content and
         // keeps its blanks as 20 62 20.
         P.SetWillTopic(" w/t \r\n");
         P.SetWillMessage(" b ");
       },
       "10 19 00 04 4D 51 54 54 04 06 00 78 00 03 61 62 63 00 03 77 2F 74 00 03 20 62 20"},
      {"empty will message", [](TQVRMQTTConnectPacket& P) { P.SetWillTopic("w"); },
       "10 14 00 04 4D 51 54 54 04 06 00 78 00 03 61 62 63 00 01 77 00 00"},
      {"will QoS 2 without will topic", [](TQVRMQTTConnectPacket& P) { P.SetWillQoS(qosExactlyOnce); },
       "10 0F 00 04 4D 51 54 54 04 12 00 78 00 03 61 62 63"},
      {"no clean session, keep-alive 0x1234",
       [](TQVRMQTTConnectPacket& P)
       {
         // This undoes the clean session set by the loop below, leaving the flags at 00. The
         // keep-alive is written high byte first.
         P.SetCleanSession(false);
         P.SetKeepAlive(0x1234);
       },
       "10 0F 00 04 4D 51 54 54 04 00 12 34 00 03 61 62 63"},
      {"user name cleared again",
       [](TQVRMQTTConnectPacket& P)
       {
         // The blank name trims to nothing, so the second call must also clear the user name flag:
         // 0x82 goes back to 0x02.
         P.SetUserName("u");
         P.SetUserName(" ");
       },
       "10 0F 00 04 4D 51 54 54 04 02 00 78 00 03 61 62 63"},
  };
  for (const auto& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    TQVRMQTTConnectPacket Packet("abc");
    // These defaults come before Setup so that a case can override them. They account for the 02
    // and the 00 78 (120 seconds) in most of the literals.
    Packet.SetCleanSession(true);
    Packet.SetKeepAlive(120);
    Case.Setup(Packet);
    EXPECT_EQ(HexOf(Packet.GetBytes()), HexOf(Bytes(Case.Hex)));
  }
}

TEST(Connect, PropertiesReadBackWhatWasSet)
{
  TQVRMQTTConnectPacket Packet("");
  // An empty client identifier is still written, as the length 00 00, which makes the body 10 + 2
  // = 12 bytes. Clean session and keep-alive start at zero.
  EXPECT_EQ(HexOf(Packet.GetBytes()), "10 0C 00 04 4D 51 54 54 04 00 00 00 00 00");
  Packet.SetUserName("  user ");
  Packet.SetWillTopic(" t ");
  Packet.SetWillMessage(" m ");
  Packet.SetWillQoS(qosExactlyOnce);
  EXPECT_EQ(Packet.UserName(), "user");
  EXPECT_EQ(Packet.WillTopic(), "t");
  EXPECT_EQ(Packet.WillMessage(), " m ");
  EXPECT_EQ(Packet.WillQoS(), qosExactlyOnce);
  EXPECT_FALSE(Packet.WillRetain());
  EXPECT_FALSE(Packet.CleanSession());

  const auto& Header = dynamic_cast<const TQVRMQTTConnectVariableHeader&>(*Packet.VariableHeader());
  EXPECT_EQ(Header.ProtocolName(), "MQTT");
  EXPECT_EQ(Header.ProtocolVersion(), 4);
  // User name 0x80, will QoS 2 shifted to 0x10 and will 0x04 add up to 0x94.
  EXPECT_EQ(Header.ConnectFlags().Byte(), 0x94);
  EXPECT_TRUE(Header.ConnectFlags().HasUserName());
  EXPECT_TRUE(Header.ConnectFlags().WillFlag());
  EXPECT_FALSE(Header.ConnectFlags().HasPassword());
  // Two length bytes and "MQTT" make six, followed by one byte of version, one of flags and two of
  // keep-alive.
  EXPECT_EQ(Header.GetBytes().size(), 10u);
}

TEST(Connect, NonAsciiFieldsAreSentAsUTF8)
{
  TQVRMQTTConnectPacket Packet("\xE6\x97\xA5"); // 日
  // The length counts bytes, not characters: this single character takes three.
  EXPECT_EQ(HexOf(Packet.GetPayload()), "00 03 E6 97 A5");
}

TEST(Connect, ReceivedConnectHasOnlyItsFixedHeader)
{
  // The body is a complete CONNECT with clean session and a keep-alive of 60, yet none of it is
  // read: the getters return defaults.
  auto Packet = Parse<TQVRMQTTConnectPacket>(0x10, "00 04 4D 51 54 54 04 02 00 3C 00 01 61");
  EXPECT_EQ(Packet->VariableHeader(), nullptr);
  EXPECT_EQ(Packet->ClientIdentifier(), "");
  EXPECT_FALSE(Packet->CleanSession());
  EXPECT_EQ(Packet->KeepAlive(), 0);
  // Clean session and user name both have a flag in the variable header, so their setters assert
  // when that header does not exist.
  EXPECT_THROW(Packet->SetCleanSession(true), EQVRAssertionFailure);
  EXPECT_THROW(Packet->SetUserName("u"), EQVRAssertionFailure);
  EXPECT_EQ(Packet->UserName(), "");
}

// CONNACK

TEST(ConnAck, ParsesFlagsAndReturnCode)
{
  // Session present is bit 0 alone: 0xFE reads as false although the byte itself is kept whole.
  // ReturnCode is an int here so that a code without a name, such as 7, can be listed.
  const struct
  {
    const char* Name;
    const char* Hex;
    bool SessionPresent;
    int ReturnCode;
    std::uint8_t FlagsByte;
  } Cases[] = {
      {"accepted with session", "01 00", true, rcConAccepted, 0x01},
      {"not authorised", "00 05", false, rcConRejected_ClientNotAuthorized, 0x00},
      {"unknown code kept", "00 07", false, 7, 0x00},
      {"reserved flag bits kept, extra bytes ignored", "FE 03 99", false, rcConRejected_ServerUnavailable, 0xFE},
  };
  for (const auto& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    auto Packet = Parse<TQVRMQTTConnAckPacket>(0x20, Case.Hex);
    EXPECT_EQ(Packet->SessionPresent(), Case.SessionPresent);
    EXPECT_EQ(static_cast<int>(Packet->ReturnCode()), Case.ReturnCode);
    EXPECT_EQ(dynamic_cast<const TQVRMQTTConnAckVariableHeader&>(*Packet->VariableHeader()).ConnAckFlags().Byte(),
              Case.FlagsByte);
    // This variable header exists but carries no identifier, so the packet reports 0.
    EXPECT_EQ(Packet->PacketId(), 0);
  }
}

TEST(ConnAck, ShortBodyCannotBeRead)
{
  // Both the flags and the return code are needed, so a body of one byte fails just as an empty
  // one does.
  EXPECT_EQ(ErrorOf([] { Parse<TQVRMQTTConnAckPacket>(0x20, "00"); }), "Could not read");
  EXPECT_EQ(ErrorOf([] { Parse<TQVRMQTTConnAckPacket>(0x20, ""); }), "Could not read");
}

TEST(ConnAck, SerialisesFlagsThenReturnCode)
{
  EXPECT_EQ(HexOf(TQVRMQTTConnAckPacket(true, rcConRejected_InvalidIdentifier).GetBytes()), "20 02 01 02");
  EXPECT_EQ(HexOf(TQVRMQTTConnAckPacket(false, rcConAccepted).GetBytes()), "20 02 00 00");
  EXPECT_EQ(ToString(rcConRejected_InvalidCredentials), "rcConRejected_InvalidCredentials");
  // A value that has no name is printed as its number.
  EXPECT_EQ(ToString(static_cast<TQVRMQTTConnectReturnCode>(9)), "9");
}

// PUBLISH

TEST(Publish, SerialisesTopicIdentifierAndPayload)
{
  // The QoS, not the identifier's value, decides whether an identifier is written: 5 is dropped at
  // QoS 0, while 0 is written as 00 00 at QoS 1. It stands between the topic and the payload.
  const struct
  {
    const char* Name;
    std::uint16_t PacketId;
    std::string Topic;
    const char* Payload;
    TQVRMQTTQoS QoS;
    bool Retain;
    const char* Hex;
  } Cases[] = {
      {"QoS 0 has no identifier", 0, "a/b", "68 69", qosAtMostOnce, false, "30 07 00 03 61 2F 62 68 69"},
      {"QoS 0 ignores a given identifier", 5, "a", "", qosAtMostOnce, false, "30 03 00 01 61"},
      {"QoS 1", 10, "a", "", qosAtLeastOnce, false, "32 05 00 01 61 00 0A"},
      {"QoS 2 with retain", 1, "a", "", qosExactlyOnce, true, "35 05 00 01 61 00 01"},
      {"QoS 1 with identifier 0 still writes it", 0, "a", "FF", qosAtLeastOnce, false, "32 06 00 01 61 00 00 FF"},
      {"two-byte character counts two", 0x0102, "\xC3\xA9", "00", qosAtLeastOnce, false, "32 07 00 02 C3 A9 01 02 00"},
  };
  for (const auto& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    const TQVRMQTTPublishPacket Packet(Case.PacketId, Case.Topic, Bytes(Case.Payload), Case.QoS, Case.Retain);
    EXPECT_EQ(HexOf(Packet.GetBytes()), HexOf(Bytes(Case.Hex)));
    EXPECT_FALSE(Packet.IsDuplicate());
  }
}

TEST(Publish, ParsesTopicIdentifierPayloadAndFlags)
{
  // A topic length beyond the data gives an empty topic, and reading goes on right after the
  // length: in 00 09 61 12 34 the identifier becomes 0x6112 and the payload 34. In the ill-formed
  // topic, C0 and AF each turn into U+FFFD, and 7A remains payload because the length counts the
  // received bytes.
  const struct
  {
    const char* Name;
    std::uint8_t First;
    const char* Hex;
    std::string Topic;
    std::uint16_t PacketId;
    const char* Payload;
  } Cases[] = {
      {"QoS 0", 0x30, "00 03 61 2F 62 68 69", "a/b", 0, "68 69"},
      {"QoS 1, empty payload", 0x32, "00 01 61 00 0A", "a", 10, ""},
      {"DUP, QoS 1, RETAIN", 0x3B, "00 01 61 12 34 FF", "a", 0x1234, "FF"},
      {"reserved QoS 3 reads an identifier", 0x36, "00 01 61 00 02 EE", "a", 2, "EE"},
      {"two-byte character", 0x30, "00 02 C3 A9", "\xC3\xA9", 0, ""},
      {"ill-formed topic gets replacement characters", 0x30, "00 03 61 C0 AF 7A", "a\xEF\xBF\xBD\xEF\xBF\xBD", 0, "7A"},
      {"topic length beyond the data", 0x32, "00 09 61 12 34", "", 0x6112, "34"},
      {"empty body", 0x30, "", "", 0, ""},
  };
  for (const auto& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    auto Packet = Parse<TQVRMQTTPublishPacket>(Case.First, Case.Hex);
    EXPECT_EQ(Packet->TopicName(), Case.Topic);
    EXPECT_EQ(Packet->PacketId(), Case.PacketId);
    EXPECT_EQ(HexOf(Packet->Payload()), HexOf(Bytes(Case.Payload)));
    // The first byte is kept exactly as received, even with the reserved QoS 3 of 0x36.
    EXPECT_EQ(Packet->FixedHeader()->Byte(), Case.First);
  }
  auto Flags = Parse<TQVRMQTTPublishPacket>(0x3B, "00 01 61 12 34 FF");
  EXPECT_TRUE(Flags->IsDuplicate());
  EXPECT_TRUE(Flags->IsRetained());
  EXPECT_EQ(Flags->QoS(), qosAtLeastOnce);
}

TEST(Publish, MissingIdentifierCannotBeRead)
{
  // After the topic "a" one byte is left here and none in the next line; an identifier needs two.
  EXPECT_EQ(ErrorOf([] { Parse<TQVRMQTTPublishPacket>(0x32, "00 01 61 00"); }), "Could not read");
  EXPECT_EQ(ErrorOf([] { Parse<TQVRMQTTPublishPacket>(0x34, "00 01 61"); }), "Could not read");
}

TEST(Publish, ParsedPacketSerialisesBackToTheSameBytes)
{
  const TQVRMQTTBytes Body = Bytes("00 03 61 2F 62 12 34 68 69");
  // The duplicate flag comes only from the received first byte, since the constructor that builds
  // a PUBLISH from its fields does not take one.
  const TQVRMQTTPublishPacket Packet(std::make_unique<TQVRMQTTFixedHeader>(static_cast<std::uint8_t>(0x3B)), Body);
  TQVRMQTTBytes Expected = Bytes("3B 09");
  Expected.insert(Expected.end(), Body.begin(), Body.end());
  EXPECT_EQ(HexOf(Packet.GetBytes()), HexOf(Expected));
}

// Every size of the remaining-length field, at both ends: the frame is the
// first byte, the length as MQTT writes it, the header and the payload moved
// in, and nothing else.
TEST(Publish, FramesPayloadsAcrossEveryRemainingLengthSize)
{
  // Each length byte carries seven bits, lowest group first, with the top bit set while more
  // follow. The field therefore grows at 128, 16384 and 2097152: 127 is 7F, but 128 is 80 01. The
  // lengths alternate between header sizes of three and five bytes.
  const struct
  {
    std::size_t RemainingLength;
    const char* LengthHex;
    TQVRMQTTQoS QoS;
  } Cases[] = {
      {3, "03", qosAtMostOnce},
      {127, "7F", qosAtMostOnce},
      {128, "80 01", qosAtLeastOnce},
      {16383, "FF 7F", qosAtMostOnce},
      {16384, "80 80 01", qosAtLeastOnce},
      {2097151, "FF FF 7F", qosAtMostOnce},
      {2097152, "80 80 80 01", qosAtLeastOnce},
  };
  for (const auto& Case : Cases)
  {
    SCOPED_TRACE(Case.RemainingLength);
    const TQVRMQTTBytes Header = Bytes(Case.QoS == qosAtMostOnce ? "00 01 74" : "00 01 74 12 34");
    // Header and payload together must hit the wanted length exactly: for 128 at QoS 1 that is 5 +
    // 123. The smallest case leaves an empty payload.
    TQVRMQTTBytes Payload(Case.RemainingLength - Header.size());
    // The pattern repeats only after 251 bytes, so a block that is lost, doubled or shifted by a
    // power of two changes the content.
    for (std::size_t I = 0; I < Payload.size(); ++I)
      Payload[I] = static_cast<std::uint8_t>(I * 7 % 251);
    // Expected has to be complete before the packet is built, because Payload is moved into it.
    TQVRMQTTBytes Expected{static_cast<std::uint8_t>(Case.QoS == qosAtMostOnce ? 0x30 : 0x32)};
    for (const TQVRMQTTBytes& Part : {Bytes(Case.LengthHex), Header, Payload})
      Expected.insert(Expected.end(), Part.begin(), Part.end());

    const TQVRMQTTPublishPacket Packet(0x1234, "t", std::move(Payload), Case.QoS, false);
    const TQVRMQTTBytes Frame = Packet.GetBytes();
    // This must stop the test on a mismatch, because the iterators below step the same distance
    // into both buffers.
    ASSERT_EQ(Frame.size(), Expected.size());
    // The head readably; the whole (up to 2 MiB) only as a verdict.
    const auto Head = static_cast<std::ptrdiff_t>(std::min<std::size_t>(Frame.size(), 12));
    // Twelve bytes cover the first byte, up to four length bytes and up to five header bytes.
    EXPECT_EQ(HexOf(TQVRMQTTBytes(Frame.begin(), Frame.begin() + Head)),
              HexOf(TQVRMQTTBytes(Expected.begin(), Expected.begin() + Head)));
    EXPECT_TRUE(Frame == Expected) << "the payload differs";
  }
}

// The reader keeps a PUBLISH's payload apart when the header is regular; the
// packet made from the two parts must be the one the whole body gives.
TEST(Publish, PayloadReadApartGivesThePacketOfTheWholeBody)
{
  const struct
  {
    const char* Name;
    std::uint8_t First;
    const char* Hex;
    std::size_t HeaderSize; // 0: parsed whole
  } Cases[] = {
      {"QoS 0", 0x30, "00 03 61 2F 62 68 69", 5},
      {"QoS 1, empty payload", 0x32, "00 01 61 00 0A", 5},
      {"DUP, QoS 2, RETAIN", 0x3D, "00 01 61 12 34 FF EE", 5},
      {"reserved QoS 3 reads an identifier", 0x36, "00 01 61 00 02 EE", 5},
      {"empty topic, QoS 0", 0x30, "00 00 FF", 2},
      {"empty topic, QoS 1", 0x32, "00 00 00 07", 4},
      {"only a topic length", 0x30, "00 00", 0},
      {"topic length beyond the data", 0x32, "00 09 61 12 34", 0},
      {"no room for the identifier", 0x32, "00 01 61 00", 0},
  };
  for (const auto& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    const TQVRMQTTBytes Body = Bytes(Case.Hex);
    // Reading two bytes here requires that each case has a body of at least two.
    const auto TopicLength = static_cast<std::uint16_t>(Body[0] << 8 | Body[1]);
    // A regular header is the two length bytes, the topic and, unless the QoS is 0, two identifier
    // bytes: 2 + 1 + 2 = 5 for topic "a" at QoS 1. The result is 0 if that exceeds the body, and
    // also for a body that is only 00 00.
    EXPECT_EQ(TQVRMQTTPublishPacket::VariableHeaderSize(Case.First, Body.size(), TopicLength), Case.HeaderSize);
    if (Case.HeaderSize == 0)
      continue;
    const auto Split = Body.begin() + static_cast<std::ptrdiff_t>(Case.HeaderSize);
    // The first part must end exactly where the payload begins, as the header is read from that
    // part alone and cannot borrow bytes from the second.
    const auto Apart = TQVRMQTTPacketFactory::CreateFrom(Case.First, TQVRMQTTBytes(Body.begin(), Split),
                                                         TQVRMQTTBytes(Split, Body.end()));
    const auto Whole = TQVRMQTTPacketFactory::CreateFrom(Case.First, Body);
    const auto& ApartPublish = dynamic_cast<const TQVRMQTTPublishPacket&>(*Apart);
    const auto& WholePublish = dynamic_cast<const TQVRMQTTPublishPacket&>(*Whole);
    EXPECT_EQ(ApartPublish.TopicName(), WholePublish.TopicName());
    EXPECT_EQ(ApartPublish.PacketId(), WholePublish.PacketId());
    EXPECT_EQ(HexOf(ApartPublish.Payload()), HexOf(WholePublish.Payload()));
    EXPECT_EQ(HexOf(Apart->GetBytes()), HexOf(Whole->GetBytes()));
  }
  // A header part of the wrong length is refused rather than misread.
  EXPECT_EQ(ErrorOf([] { TQVRMQTTPacketFactory::CreateFrom(0x32, Bytes("00 01 61 00"), Bytes("07")); }),
            "Could not read");
}

// PUBACK, PUBREC, PUBREL, PUBCOMP and UNSUBACK

struct TAckKind
{
  const char* Name;
  std::uint8_t First;
  // Returning the base class lets one table and one loop cover several packet classes.
  std::function<std::unique_ptr<TQVRMQTTPacket>(std::uint16_t)> Build;
  std::function<std::unique_ptr<TQVRMQTTPacket>(const char*)> Parse;
};

// Ties one packet class to its first byte. AFirst is captured by value because the lambda is
// stored in the table and runs long after this call has returned.
template <typename TPacket> TAckKind AckKind(const char* AName, std::uint8_t AFirst)
{
  return {AName, AFirst, [](std::uint16_t AId) { return std::make_unique<TPacket>(AId); },
          [AFirst](const char* AHex) { return Parse<TPacket>(AFirst, AHex); }};
}

const TAckKind AckKinds[] = {
    AckKind<TQVRMQTTPubAckPacket>("PUBACK", 0x40),     AckKind<TQVRMQTTPubRecPacket>("PUBREC", 0x50),
    AckKind<TQVRMQTTPubRelPacket>("PUBREL", 0x62),     AckKind<TQVRMQTTPubCompPacket>("PUBCOMP", 0x70),
    AckKind<TQVRMQTTUnsubAckPacket>("UNSUBACK", 0xB0),
};

TEST(Acknowledgements, SerialiseAsFirstByteLengthAndIdentifier)
{
  for (const TAckKind& Kind : AckKinds)
  {
    SCOPED_TRACE(Kind.Name);
    const std::string First = HexOf({Kind.First});
    EXPECT_EQ(HexOf(Kind.Build(0x0102)->GetBytes()), First + " 02 01 02");
    EXPECT_EQ(HexOf(Kind.Build(7)->GetBytes()), First + " 02 00 07");
    EXPECT_EQ(HexOf(Kind.Build(0xFFFF)->GetBytes()), First + " 02 FF FF");
    // Identifier 0 means no identifier for these packets, so the variable header writes nothing
    // and the length is 00.
    EXPECT_EQ(HexOf(Kind.Build(0)->GetBytes()), First + " 00");
  }
}

TEST(Acknowledgements, ParseTheFirstTwoBytesAsIdentifier)
{
  for (const TAckKind& Kind : AckKinds)
  {
    SCOPED_TRACE(Kind.Name);
    EXPECT_EQ(Kind.Parse("00 07")->PacketId(), 7);
    // Bytes after the identifier are ignored, not refused.
    EXPECT_EQ(Kind.Parse("00 07 99")->PacketId(), 7);
    EXPECT_EQ(Kind.Parse("AB CD")->PacketId(), 0xABCD);
    EXPECT_EQ(ErrorOf([&Kind] { Kind.Parse("07"); }), "Could not read");
    EXPECT_EQ(ErrorOf([&Kind] { Kind.Parse(""); }), "Could not read");
  }
}

// SUBSCRIBE and UNSUBSCRIBE

TEST(Subscribe, SerialisesEachFilterWithItsQoS)
{
  // Topics and Levels are matched by position. A filter takes two length bytes, its text and one
  // QoS byte, so "a/#" gives 2 + (2 + 3 + 1) = 8 with the packet identifier. An empty list is
  // accepted and leaves only the identifier.
  const struct
  {
    const char* Name;
    std::uint16_t PacketId;
    TQVRStringArray Topics;
    TQVRQosArray Levels;
    const char* Hex;
  } Cases[] = {
      {"one filter", 1, {"a/#"}, {qosAtLeastOnce}, "82 08 00 01 00 03 61 2F 23 01"},
      {"two filters", 1, {"a", "b"}, {qosAtMostOnce, qosExactlyOnce}, "82 0A 00 01 00 01 61 00 00 01 62 02"},
      {"no filters", 1, {}, {}, "82 02 00 01"},
      {"uplink filter", 0x1234, {"lora/u/+/#"}, {qosAtLeastOnce}, "82 0F 12 34 00 0A 6C 6F 72 61 2F 75 2F 2B 2F 23 01"},
  };
  for (const auto& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    EXPECT_EQ(HexOf(TQVRMQTTSubscribePacket(Case.PacketId, Case.Topics, Case.Levels).GetBytes()),
              HexOf(Bytes(Case.Hex)));
  }
}

TEST(Subscribe, MismatchedArraysAreRefused)
{
  const std::string Expected =
      "Error Creating subscribe packet - amount of provided Topics does not match the amount of QoSLevels";
  EXPECT_EQ(ErrorOf([] { TQVRMQTTSubscribePacket(1, {"a", "b"}, {qosAtMostOnce}); }), Expected);

  // The arrays are replaced one at a time, so SetTopics lets them differ for a while. GetBytes
  // repeats the constructor's check and succeeds again once the levels match.
  TQVRMQTTSubscribePacket Packet(1, {"a"}, {qosAtMostOnce});
  Packet.SetTopics({"a", "b"});
  EXPECT_EQ(ErrorOf([&Packet] { Packet.GetBytes(); }), Expected);
  Packet.SetTopicQosLevels({qosAtLeastOnce, qosAtMostOnce});
  EXPECT_EQ(HexOf(Packet.GetBytes()), "82 0A 00 01 00 01 61 01 00 01 62 00");
}

TEST(UnSubscribe, SerialisesEachFilter)
{
  // Unlike SUBSCRIBE, no QoS byte follows a filter: 2 + (2 + 3) = 7.
  EXPECT_EQ(HexOf(TQVRMQTTUnSubscribePacket(2, {"a/#"}).GetBytes()), "A2 07 00 02 00 03 61 2F 23");
  EXPECT_EQ(HexOf(TQVRMQTTUnSubscribePacket(2, {"a", "\xC3\xA9"}).GetBytes()), "A2 09 00 02 00 01 61 00 02 C3 A9");
  EXPECT_EQ(HexOf(TQVRMQTTUnSubscribePacket(3, {}).GetBytes()), "A2 02 00 03");
}

// SUBACK

TEST(SubAck, ParsesIdentifierAndOneCodePerByte)
{
  auto Packet = Parse<TQVRMQTTSubAckPacket>(0x90, "00 01 01 80");
  EXPECT_EQ(Packet->PacketId(), 1);
  ASSERT_EQ(Packet->ReturnCodes().size(), 2u);
  EXPECT_TRUE(Packet->ReturnCodes()[0].IsAccepted());
  EXPECT_EQ(Packet->ReturnCodes()[0].MaximumQoS(), qosAtLeastOnce);
  EXPECT_FALSE(Packet->ReturnCodes()[1].IsAccepted());
  // A refused code still yields a QoS from its low bits, so MaximumQoS means something only when
  // IsAccepted is true.
  EXPECT_EQ(Packet->ReturnCodes()[1].MaximumQoS(), qosAtMostOnce);
  // This text differs from that of other packets: no line break follows the class name, and the
  // headers are not listed.
  EXPECT_EQ(Packet->ToString(),
            "TQVRMQTTSubAckPacketAccepted:-1 maxQoS:qosAtLeastOnce\r\nAccepted:0 maxQoS:qosAtMostOnce\r\n");

  // An identifier without codes is accepted; only a missing identifier raises.
  auto NoCodes = Parse<TQVRMQTTSubAckPacket>(0x90, "00 01");
  EXPECT_EQ(NoCodes->PacketId(), 1);
  EXPECT_TRUE(NoCodes->ReturnCodes().empty());
  EXPECT_EQ(NoCodes->ToString(), "TQVRMQTTSubAckPacket");

  EXPECT_EQ(ErrorOf([] { Parse<TQVRMQTTSubAckPacket>(0x90, "01"); }), "Could not read");
}

TEST(SubAck, ReturnCodeBits)
{
  // Bit 7 means refused and bits 1 and 0 hold the QoS, so 0x82 is a refusal with QoS 2.
  // SetIsAccepted(true) clears bit 7, and neither setter touches the other's bits.
  TQVRMQTTSubAckReturnCode Code(0x82);
  EXPECT_FALSE(Code.IsAccepted());
  EXPECT_EQ(Code.MaximumQoS(), qosExactlyOnce);
  Code.SetIsAccepted(true);
  EXPECT_EQ(Code.Byte(), 0x02);
  Code.SetIsAccepted(false);
  EXPECT_EQ(Code.Byte(), 0x82);
  Code.SetMaximumQoS(qosAtLeastOnce);
  EXPECT_EQ(Code.Byte(), 0x81);
  EXPECT_EQ(TQVRMQTTSubAckReturnCode(0x01).ToString(), "Accepted:-1 maxQoS:qosAtLeastOnce");
  EXPECT_EQ(TQVRMQTTSubAckReturnCode(0x80).ToString(), "Accepted:0 maxQoS:qosAtMostOnce");
  // Bits 6 to 2 do not count.
  EXPECT_TRUE(TQVRMQTTSubAckReturnCode(0x7C).IsAccepted());
  EXPECT_EQ(TQVRMQTTSubAckReturnCode(0x7C).MaximumQoS(), qosAtMostOnce);
}

TEST(SubAck, SerialisesTheCodesItOwns)
{
  const TQVRMQTTSubAckPacket Packet(3, {TQVRMQTTSubAckReturnCode(0x00), TQVRMQTTSubAckReturnCode(0x80)});
  EXPECT_EQ(HexOf(Packet.GetBytes()), "90 04 00 03 00 80");
}
} // namespace
