/*
 * Implements the base that the concrete MQTT packets share: bit access within a flags byte, the
 * fixed and variable headers, and serialization. A packet owns both headers; building supplies
 * them at construction, while parsing stores the fixed header first and leaves the variable header
 * null until a derived constructor sets it. GetBytes then joins first byte, remaining length,
 * variable header and payload, calling virtual methods for the parts that differ by packet type.
 */
#include "QVR.MQTT.Packets.h"

#include "QVR.MQTT.Utils.h"

namespace
{
constexpr const char* UnitName = "QVR.MQTT.Packets";

// How the texts of the packets print a Boolean.
const char* BoolText(bool AValue)
{
  return AValue ? "-1" : "0";
}
} // namespace

// TFlagsByte

TFlagsByte::TFlagsByte(std::uint8_t AValue) : FByte(AValue)
{
}

// Shifts the field down to bit 0 and masks it: for 0x32, GetFlag(1, 2) computes 0x19 & 3 = 1.
int TFlagsByte::GetFlag(int AOffset, int ANrOfBits) const
{
  QVRAssert(AOffset >= 0 && ANrOfBits >= 0 && AOffset + ANrOfBits <= 8, "Assertion failure", UnitName);
  const int Mask = (1 << ANrOfBits) - 1;
  return (FByte >> AOffset) & Mask;
}

void TFlagsByte::SetFlag(int AOffset, int ANrOfBits, int AValue)
{
  QVRAssert(AOffset >= 0 && ANrOfBits >= 0 && AOffset + ANrOfBits <= 8, "Assertion failure", UnitName);
  const int Mask = (1 << ANrOfBits) - 1;
  // A value too wide for its field would spill into the neighbouring bits, so it is rejected, not
  // truncated.
  QVRAssert(AValue >= 0 && AValue <= Mask, "Assertion failure", UnitName);
  // Clears the field before setting it, leaving the other bits alone: writing 2 at offset 1, width
  // 2 turns 0x33 into 0x35.
  FByte = static_cast<std::uint8_t>((FByte & ~(Mask << AOffset)) | (AValue << AOffset));
}

// TQVRMQTTFixedHeader

TQVRMQTTFixedHeader::TQVRMQTTFixedHeader(std::uint8_t AValue) : TFlagsByte(AValue)
{
}

// For PUBREL, type 6 in the high four bits gives 0x60, and QoS 1 in bits 2-1 makes it 0x62.
TQVRMQTTFixedHeader::TQVRMQTTFixedHeader(TQVRMQTTPacketType APacketType) : TFlagsByte(0)
{
  SetPacketType(APacketType);
  // MQTT requires the flags 0010 on these three.
  if (APacketType == mtPUBREL || APacketType == mtSUBSCRIBE || APacketType == mtUNSUBSCRIBE)
    SetQoS(qosAtLeastOnce);
}

// Fills all eight bits: PUBLISH, not a duplicate, QoS 1, retained gives 0x30 + 0x02 + 0x01 = 0x33.
TQVRMQTTFixedHeader::TQVRMQTTFixedHeader(TQVRMQTTPacketType APacketType, bool AIsDuplicate, TQVRMQTTQoS AQoS,
                                         bool ARetain)
    : TFlagsByte(0)
{
  SetPacketType(APacketType);
  SetIsDuplicate(AIsDuplicate);
  SetQoS(AQoS);
  SetRetain(ARetain);
}

TQVRMQTTPacketType TQVRMQTTFixedHeader::PacketType() const
{
  return static_cast<TQVRMQTTPacketType>(GetFlag(4, 4));
}

void TQVRMQTTFixedHeader::SetPacketType(TQVRMQTTPacketType AValue)
{
  SetFlag(4, 4, AValue);
}

bool TQVRMQTTFixedHeader::IsDuplicate() const
{
  return GetFlag(3, 1) == 1;
}

void TQVRMQTTFixedHeader::SetIsDuplicate(bool AValue)
{
  SetFlag(3, 1, AValue ? 1 : 0);
}

TQVRMQTTQoS TQVRMQTTFixedHeader::QoS() const
{
  // Two bits can also hold 3, which MQTT does not define as a QoS; it is passed on unchecked.
  return static_cast<TQVRMQTTQoS>(GetFlag(1, 2));
}

void TQVRMQTTFixedHeader::SetQoS(TQVRMQTTQoS AValue)
{
  SetFlag(1, 2, AValue);
}

bool TQVRMQTTFixedHeader::Retain() const
{
  return GetFlag(0, 1) == 1;
}

void TQVRMQTTFixedHeader::SetRetain(bool AValue)
{
  SetFlag(0, 1, AValue ? 1 : 0);
}

std::string TQVRMQTTFixedHeader::ToString() const
{
  return "MessageType: " + ::ToString(PacketType()) + "\r\n" + "IsDuplicate: " + BoolText(IsDuplicate()) + "\r\n" +
         "Qos: " + ::ToString(QoS()) + "\r\n" + "Retain: " + BoolText(Retain()) + "\r\n";
}

// TQVRMQTTVariableHeader

TQVRMQTTVariableHeader::TQVRMQTTVariableHeader(std::uint16_t APacketId) : FPacketID(APacketId)
{
}

TQVRMQTTBytes TQVRMQTTVariableHeader::GetBytes() const
{
  // Identifier 0 counts as absent and adds no bytes. The PUBLISH header overrides this method and
  // goes by its QoS.
  if (FPacketID == 0)
    return {};
  return WordToBytes(FPacketID);
}

void TQVRMQTTVariableHeader::SetBytes(const TQVRMQTTBytes& /*AValue*/)
{
}

// Moves AIndex past the two bytes so that the caller can go on reading from there.
void TQVRMQTTVariableHeader::ReadPacketId(const TQVRMQTTBytes& ABytes, std::size_t& AIndex)
{
  FPacketID = ReadWord(ABytes, AIndex);
}

std::string TQVRMQTTVariableHeader::ToString() const
{
  if (FPacketID == 0)
    return {};
  return "PacketId: " + std::to_string(FPacketID) + "\r\n";
}

// TQVRMQTTPacket

TQVRMQTTPacket::TQVRMQTTPacket(std::unique_ptr<TQVRMQTTFixedHeader> AHeader, const TQVRMQTTBytes& /*ARemainingBytes*/)
    : FFixedHeader(std::move(AHeader))
{
}

// Takes ownership of both headers. A null variable header is allowed and means that the packet has
// none.
TQVRMQTTPacket::TQVRMQTTPacket(std::unique_ptr<TQVRMQTTFixedHeader> AFixedHeader,
                               std::unique_ptr<TQVRMQTTVariableHeader> AVariableHeader)
    : FFixedHeader(std::move(AFixedHeader)), FVariableHeader(std::move(AVariableHeader))
{
}

TQVRMQTTPacket::~TQVRMQTTPacket() = default;

void TQVRMQTTPacket::SetFixedHeader(std::unique_ptr<TQVRMQTTFixedHeader> AValue)
{
  // Destroys the previous header, so pointers to it become invalid. Null is accepted here, but
  // GetBytes then fails its assertion.
  FFixedHeader = std::move(AValue);
}

void TQVRMQTTPacket::SetVariableHeader(std::unique_ptr<TQVRMQTTVariableHeader> AValue)
{
  FVariableHeader = std::move(AValue);
}

TQVRMQTTPacketType TQVRMQTTPacket::PacketType() const
{
  // The accessors from here to PacketId fall back to a neutral value when their header is null, so
  // they can be called on a packet with no headers.
  return FFixedHeader ? FFixedHeader->PacketType() : mtRESERVED0;
}

TQVRMQTTQoS TQVRMQTTPacket::QoS() const
{
  return FFixedHeader ? FFixedHeader->QoS() : qosAtMostOnce;
}

bool TQVRMQTTPacket::IsDuplicate() const
{
  return FFixedHeader ? FFixedHeader->IsDuplicate() : false;
}

bool TQVRMQTTPacket::IsRetained() const
{
  return FFixedHeader ? FFixedHeader->Retain() : false;
}

std::uint16_t TQVRMQTTPacket::PacketId() const
{
  return FVariableHeader ? FVariableHeader->PacketId() : 0;
}

TQVRMQTTBytes TQVRMQTTPacket::GetPayload() const
{
  return {};
}

// Goes through a temporary from GetPayload. An override has to append exactly PayloadSize() bytes,
// or the remaining length written before them will be wrong.
void TQVRMQTTPacket::AppendPayload(TQVRMQTTBytes& ATarget) const
{
  AppendBytes(ATarget, GetPayload());
}

TQVRMQTTBytes TQVRMQTTPacket::GetBytes() const
{
  QVRAssert(FFixedHeader != nullptr, "A packet needs a fixed header", UnitName);
  // Built before anything is written, because the remaining length precedes these bytes on the
  // wire and must count them.
  const TQVRMQTTBytes Variable = FVariableHeader ? FVariableHeader->GetBytes() : TQVRMQTTBytes();
  const std::size_t RemainingLength = Variable.size() + PayloadSize();
  // Checked before the narrowing below, which would otherwise wrap.
  if (RemainingLength > static_cast<std::size_t>(QVRMaxRemainingLength))
    throw EQVRError("Packet too large: remaining length " + std::to_string(RemainingLength) + " exceeds " +
                    std::to_string(QVRMaxRemainingLength) + " bytes");
  const TQVRMQTTBytes Length = EncodeRemainingLength(static_cast<std::int32_t>(RemainingLength));
  // Sized first, so that the payload is copied once and nothing moves after.
  TQVRMQTTBytes Result;
  // One byte for type and flags, then the length field: 200 remaining bytes need a two-byte
  // length, so 1 + 2 + 200 = 203 are reserved.
  Result.reserve(1 + Length.size() + RemainingLength);
  Result.push_back(FFixedHeader->Byte());
  AppendBytes(Result, Length);
  AppendBytes(Result, Variable);
  AppendPayload(Result);
  return Result;
}

std::string TQVRMQTTPacket::ToString() const
{
  std::string Result = ClassName() + "\r\n";
  // Tests both headers because either may be null; a missing one adds no text.
  if (FFixedHeader)
    Result += FFixedHeader->ToString();
  if (FVariableHeader)
    Result += FVariableHeader->ToString();
  return Result;
}

// TQVRMQTTIdentifierOnlyPacket

TQVRMQTTIdentifierOnlyPacket::TQVRMQTTIdentifierOnlyPacket(TQVRMQTTPacketType APacketType, std::uint16_t APacketID)
    : TQVRMQTTPacket(std::make_unique<TQVRMQTTFixedHeader>(APacketType),
                     std::make_unique<TQVRMQTTVariableHeader>(APacketID))
{
}

TQVRMQTTIdentifierOnlyPacket::TQVRMQTTIdentifierOnlyPacket(std::unique_ptr<TQVRMQTTFixedHeader> AHeader,
                                                           const TQVRMQTTBytes& ARemainingBytes)
    : TQVRMQTTPacket(std::move(AHeader), ARemainingBytes)
{
  // Filled before it is handed over, so a failed read throws out of the constructor and the
  // unique_ptr frees the header. Bytes after the first two are ignored.
  auto Header = std::make_unique<TQVRMQTTVariableHeader>();
  std::size_t Index = 0;
  Header->ReadPacketId(ARemainingBytes, Index);
  SetVariableHeader(std::move(Header));
}

// TQVRMQTTHeaderOnlyPacket

TQVRMQTTHeaderOnlyPacket::TQVRMQTTHeaderOnlyPacket(TQVRMQTTPacketType APacketType)
    : TQVRMQTTPacket(std::make_unique<TQVRMQTTFixedHeader>(APacketType), std::unique_ptr<TQVRMQTTVariableHeader>())
{
}

// Sets no variable header, so GetBytes writes only the fixed header and a remaining length of 0,
// whatever ARemainingBytes held.
TQVRMQTTHeaderOnlyPacket::TQVRMQTTHeaderOnlyPacket(std::unique_ptr<TQVRMQTTFixedHeader> AHeader,
                                                   const TQVRMQTTBytes& ARemainingBytes)
    : TQVRMQTTPacket(std::move(AHeader), ARemainingBytes)
{
}
