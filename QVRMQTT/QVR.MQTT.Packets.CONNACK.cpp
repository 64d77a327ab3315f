/*
 * Builds and parses the broker's answer to a CONNECT. Both packet constructors fill a variable
 * header with the flags byte and the return code, one from arguments and the other from received
 * bytes. The packet's readers go through ConnAckHeader, which checks that this header is there.
 */
#include "QVR.MQTT.Packets.CONNACK.h"

#include "QVR.MQTT.Utils.h"

#include <array>

std::string ToString(TQVRMQTTConnectReturnCode AValue)
{
  static constexpr std::array<const char*, 6> Names{"rcConAccepted",
                                                    "rcConRejected_InvalidProtocolVersion",
                                                    "rcConRejected_InvalidIdentifier",
                                                    "rcConRejected_ServerUnavailable",
                                                    "rcConRejected_InvalidCredentials",
                                                    "rcConRejected_ClientNotAuthorized"};
  // Six names cover codes 0 to 5, so 5 gives the last name and 6 gives "6".
  return AValue < Names.size() ? std::string(Names[AValue]) : std::to_string(AValue);
}

// TQVRMQTTConnAckVariableHeader

TQVRMQTTConnAckVariableHeader::TQVRMQTTConnAckVariableHeader() : FConnAckFlags(0)
{
}

bool TQVRMQTTConnAckVariableHeader::SessionPresent() const
{
  // Session present is bit 0, read as a field one bit wide; the other flag bits do not affect the
  // result.
  return FConnAckFlags.GetFlag(0, 1) == 1;
}

void TQVRMQTTConnAckVariableHeader::SetSessionPresent(bool AValue)
{
  FConnAckFlags.SetFlag(0, 1, AValue ? 1 : 0);
}

TQVRMQTTBytes TQVRMQTTConnAckVariableHeader::GetBytes() const
{
  TQVRMQTTBytes Result = TQVRMQTTVariableHeader::GetBytes();
  AppendByte(Result, FConnAckFlags.Byte());
  AppendByte(Result, FReturnCodeByte);
  return Result;
}

// TQVRMQTTConnAckPacket

TQVRMQTTConnAckPacket::TQVRMQTTConnAckPacket(bool ASessionPresent, TQVRMQTTConnectReturnCode AReturnCode)
    : TQVRMQTTPacket(std::make_unique<TQVRMQTTFixedHeader>(mtCONNACK),
                     std::make_unique<TQVRMQTTConnAckVariableHeader>())
{
  // The unchecked cast holds because the initializer above has just created a header of exactly
  // this type.
  auto* Header = static_cast<TQVRMQTTConnAckVariableHeader*>(VariableHeader());
  Header->SetSessionPresent(ASessionPresent);
  Header->SetReturnCode(AReturnCode);
}

TQVRMQTTConnAckPacket::TQVRMQTTConnAckPacket(std::unique_ptr<TQVRMQTTFixedHeader> AHeader,
                                             const TQVRMQTTBytes& ARemainingBytes)
    : TQVRMQTTPacket(std::move(AHeader), ARemainingBytes)
{
  // Must come before the reads of bytes 0 and 1, which are not bounds-checked.
  if (ARemainingBytes.size() < 2)
    throw EQVRError("Could not read");
  auto Header = std::make_unique<TQVRMQTTConnAckVariableHeader>();
  Header->ConnAckFlags().SetByte(ARemainingBytes[0]);
  // The enumeration has a fixed 8-bit base, so the cast keeps any received byte. The bytes {01,
  // 00} read as session present and rcConAccepted.
  Header->SetReturnCode(static_cast<TQVRMQTTConnectReturnCode>(ARemainingBytes[1]));
  SetVariableHeader(std::move(Header));
}

const TQVRMQTTConnAckVariableHeader& TQVRMQTTConnAckPacket::ConnAckHeader() const
{
  // Never read "accepted" from a packet that carries no answer at all.
  const auto* Header = dynamic_cast<const TQVRMQTTConnAckVariableHeader*>(VariableHeader());
  // The cast gives null both for a missing header and for one of another type, so either case
  // raises here.
  QVRAssert(Header != nullptr, "Assertion failure", "QVR.MQTT.Packets.CONNACK");
  return *Header;
}

TQVRMQTTConnectReturnCode TQVRMQTTConnAckPacket::ReturnCode() const
{
  return ConnAckHeader().ReturnCode();
}

bool TQVRMQTTConnAckPacket::SessionPresent() const
{
  return ConnAckHeader().SessionPresent();
}
