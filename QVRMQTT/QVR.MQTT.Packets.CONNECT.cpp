/*
 * Composes the CONNECT packet that opens an MQTT session. The flags class maps each option to its
 * bits, the variable header writes protocol name, version, flags and keep-alive, and the packet
 * holds the texts that make up the payload. The text setters update the matching flag along with
 * the text, because the receiver learns from the flags which payload fields follow. Setters need
 * the CONNECT variable header and raise without it, while the getters fall back to defaults.
 */
#include "QVR.MQTT.Packets.CONNECT.h"

#include "QVR.MQTT.Utils.h"

namespace
{
// Removes characters with codes up to 32 at both ends. UTF-8 continuation and
// lead bytes are all above 127, so this never cuts a multi-byte character.
std::string Trimmed(const std::string& AValue)
{
  // The cast matters where char is signed: bytes above 127 would be negative there and count as
  // blanks.
  auto IsBlank = [](char C) { return static_cast<unsigned char>(C) <= 32; };
  std::size_t First = 0;
  std::size_t Last = AValue.size();
  while (First < Last && IsBlank(AValue[First]))
    ++First;
  // Stops at First, so a text of blanks alone ends with both equal and gives an empty string. For
  // " ab " the bounds become 1 and 3, and two characters are kept.
  while (Last > First && IsBlank(AValue[Last - 1]))
    --Last;
  return AValue.substr(First, Last - First);
}
} // namespace

// TQVRMQTTConnectFlags

bool TQVRMQTTConnectFlags::HasUserName() const
{
  return GetFlag(7, 1) == 1;
}

void TQVRMQTTConnectFlags::SetHasUserName(bool AValue)
{
  SetFlag(7, 1, AValue ? 1 : 0);
}

bool TQVRMQTTConnectFlags::HasPassword() const
{
  return GetFlag(6, 1) == 1;
}

void TQVRMQTTConnectFlags::SetHasPassword(bool AValue)
{
  SetFlag(6, 1, AValue ? 1 : 0);
}

bool TQVRMQTTConnectFlags::WillRetain() const
{
  return GetFlag(5, 1) == 1;
}

void TQVRMQTTConnectFlags::SetWillRetain(bool AValue)
{
  SetFlag(5, 1, AValue ? 1 : 0);
}

TQVRMQTTQoS TQVRMQTTConnectFlags::WillQoS() const
{
  // The will QoS takes two bits, 3 and 4, so the result ranges from 0 to 3 and may be qosRESERVED.
  // qosExactlyOnce (2) stands in the byte as 0x10.
  return static_cast<TQVRMQTTQoS>(GetFlag(3, 2));
}

void TQVRMQTTConnectFlags::SetWillQoS(TQVRMQTTQoS AValue)
{
  SetFlag(3, 2, AValue);
}

bool TQVRMQTTConnectFlags::WillFlag() const
{
  return GetFlag(2, 1) == 1;
}

void TQVRMQTTConnectFlags::SetWillFlag(bool AValue)
{
  SetFlag(2, 1, AValue ? 1 : 0);
}

bool TQVRMQTTConnectFlags::CleanSession() const
{
  return GetFlag(1, 1) == 1;
}

void TQVRMQTTConnectFlags::SetCleanSession(bool AValue)
{
  SetFlag(1, 1, AValue ? 1 : 0);
}

// TQVRMQTTConnectVariableHeader

TQVRMQTTConnectVariableHeader::TQVRMQTTConnectVariableHeader() : FConnectFlags(0)
{
}

TQVRMQTTBytes TQVRMQTTConnectVariableHeader::GetBytes() const
{
  // The identifier of a CONNECT is 0, so the base contributes nothing.
  TQVRMQTTBytes Result = TQVRMQTTVariableHeader::GetBytes();
  const std::string Name = ProtocolName();
  // The length goes in front of the name in 16 bits, so the name may have at most 65535 bytes.
  // MQTT fixes the order of this field and those after it.
  AppendBytes(Result, WordToBytes(static_cast<std::uint16_t>(Name.size())));
  AppendBytes(Result, TQVRMQTTBytes(Name.begin(), Name.end()));
  AppendByte(Result, FProtocolVersion);
  AppendByte(Result, FConnectFlags.Byte());
  AppendBytes(Result, WordToBytes(FKeepAlive));
  return Result;
}

// TQVRMQTTConnectPacket

TQVRMQTTConnectPacket::TQVRMQTTConnectPacket(const std::string& AClientIdentifier)
    : TQVRMQTTPacket(std::make_unique<TQVRMQTTFixedHeader>(mtCONNECT),
                     std::make_unique<TQVRMQTTConnectVariableHeader>()),
      FClientIdentifier(AClientIdentifier)
{
}

TQVRMQTTConnectPacket::TQVRMQTTConnectPacket(std::unique_ptr<TQVRMQTTFixedHeader> AHeader,
                                             const TQVRMQTTBytes& ARemainingBytes)
    : TQVRMQTTPacket(std::move(AHeader), ARemainingBytes)
{
}

const TQVRMQTTConnectVariableHeader* TQVRMQTTConnectPacket::ConnectHeader() const
{
  // Gives null when the variable header is absent or of another type. The getters below test for
  // that, while the setters use WritableConnectHeader and raise.
  return dynamic_cast<const TQVRMQTTConnectVariableHeader*>(VariableHeader());
}

TQVRMQTTConnectVariableHeader& TQVRMQTTConnectPacket::WritableConnectHeader()
{
  auto* Header = dynamic_cast<TQVRMQTTConnectVariableHeader*>(VariableHeader());
  QVRAssert(Header != nullptr, "Assertion failure", "QVR.MQTT.Packets.CONNECT");
  return *Header;
}

void TQVRMQTTConnectPacket::SetUserName(const std::string& AValue)
{
  // Fetched before the text is stored, so a missing header raises while the user name is still
  // unchanged. The password and will topic setters keep the same order.
  auto& Flags = WritableConnectHeader().ConnectFlags();
  FUserName = Trimmed(AValue);
  // The flag follows the trimmed text: a name of blanks alone clears it. GetPayload tests the same
  // text, which keeps flag and payload in step.
  Flags.SetHasUserName(!FUserName.empty());
}

void TQVRMQTTConnectPacket::SetPassword(const std::string& AValue)
{
  auto& Flags = WritableConnectHeader().ConnectFlags();
  FPassword = Trimmed(AValue);
  Flags.SetHasPassword(!FPassword.empty());
}

void TQVRMQTTConnectPacket::SetWillTopic(const std::string& AValue)
{
  auto& Flags = WritableConnectHeader().ConnectFlags();
  FWillTopic = Trimmed(AValue);
  // The topic alone decides whether there is a will; the message plays no part in it.
  Flags.SetWillFlag(!FWillTopic.empty());
}

bool TQVRMQTTConnectPacket::CleanSession() const
{
  const auto* Header = ConnectHeader();
  return Header ? Header->ConnectFlags().CleanSession() : false;
}

void TQVRMQTTConnectPacket::SetCleanSession(bool AValue)
{
  WritableConnectHeader().ConnectFlags().SetCleanSession(AValue);
}

bool TQVRMQTTConnectPacket::WillRetain() const
{
  const auto* Header = ConnectHeader();
  return Header ? Header->ConnectFlags().WillRetain() : false;
}

void TQVRMQTTConnectPacket::SetWillRetain(bool AValue)
{
  WritableConnectHeader().ConnectFlags().SetWillRetain(AValue);
}

TQVRMQTTQoS TQVRMQTTConnectPacket::WillQoS() const
{
  const auto* Header = ConnectHeader();
  // Without a CONNECT header the answer is the lowest QoS, just as the other getters give false or
  // 0.
  return Header ? Header->ConnectFlags().WillQoS() : qosAtMostOnce;
}

void TQVRMQTTConnectPacket::SetWillQoS(TQVRMQTTQoS AValue)
{
  WritableConnectHeader().ConnectFlags().SetWillQoS(AValue);
}

std::uint16_t TQVRMQTTConnectPacket::KeepAlive() const
{
  const auto* Header = ConnectHeader();
  return Header ? Header->KeepAlive() : 0;
}

void TQVRMQTTConnectPacket::SetKeepAlive(std::uint16_t AValue)
{
  WritableConnectHeader().SetKeepAlive(AValue);
}

TQVRMQTTBytes TQVRMQTTConnectPacket::GetPayload() const
{
  TQVRMQTTBytes Result;
  // The client identifier is written even when empty, as the payload must begin with it. MQTT
  // fixes the order of the rest: will topic, will message, user name, password.
  AppendLengthPrefixedBytes(Result, TextToUTF8Bytes(FClientIdentifier));
  if (!FWillTopic.empty())
  {
    AppendLengthPrefixedBytes(Result, TextToUTF8Bytes(FWillTopic));
    // Written whenever there is a will topic, even if empty, because the receiver expects both
    // will fields once the will flag is set.
    AppendLengthPrefixedBytes(Result, TextToUTF8Bytes(FWillMessage));
  }
  // An absent field is left out altogether, not sent with length zero. With identifier "a" and
  // user name "bob" alone, the payload holds just those two fields.
  if (!FUserName.empty())
    AppendLengthPrefixedBytes(Result, TextToUTF8Bytes(FUserName));
  if (!FPassword.empty())
    AppendLengthPrefixedBytes(Result, TextToUTF8Bytes(FPassword));
  return Result;
}
