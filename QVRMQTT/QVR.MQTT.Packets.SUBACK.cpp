/*
 * Converts SUBACK return codes between packed bytes and their accepted and QoS values, and builds
 * or parses the packet that holds them. A received packet reads its identifier first and turns
 * each later byte into a code; GetPayload writes the codes back in the same order.
 */
#include "QVR.MQTT.Packets.SUBACK.h"

// TQVRMQTTSubAckReturnCode

bool TQVRMQTTSubAckReturnCode::IsAccepted() const
{
  return GetFlag(7, 1) == 0;
}

void TQVRMQTTSubAckReturnCode::SetIsAccepted(bool AValue)
{
  // The bit marks refusal, hence the inversion. The QoS bits stay as they are.
  SetFlag(7, 1, AValue ? 0 : 1);
}

TQVRMQTTQoS TQVRMQTTSubAckReturnCode::MaximumQoS() const
{
  // A refused 0x80 also reads as 0 here, so check IsAccepted first.
  return static_cast<TQVRMQTTQoS>(GetFlag(0, 2));
}

void TQVRMQTTSubAckReturnCode::SetMaximumQoS(TQVRMQTTQoS AValue)
{
  SetFlag(0, 2, AValue);
}

std::string TQVRMQTTSubAckReturnCode::ToString() const
{
  return std::string("Accepted:") + (IsAccepted() ? "-1" : "0") + " maxQoS:" + ::ToString(MaximumQoS());
}

// TQVRMQTTSubAckPacket

TQVRMQTTSubAckPacket::TQVRMQTTSubAckPacket(std::uint16_t APacketID, TQVRMQTTSubAckReturnCodes AReturnCode)
    : TQVRMQTTPacket(std::make_unique<TQVRMQTTFixedHeader>(mtSUBACK),
                     std::make_unique<TQVRMQTTVariableHeader>(APacketID)),
      FReturnCodes(std::move(AReturnCode))
{
}

TQVRMQTTSubAckPacket::TQVRMQTTSubAckPacket(std::unique_ptr<TQVRMQTTFixedHeader> AHeader,
                                           const TQVRMQTTBytes& ARemainingBytes)
    : TQVRMQTTPacket(std::move(AHeader), ARemainingBytes)
{
  auto Header = std::make_unique<TQVRMQTTVariableHeader>();
  std::size_t Index = 0;
  Header->ReadPacketId(ARemainingBytes, Index);
  SetVariableHeader(std::move(Header));
  // Cannot underflow: ReadPacketId has thrown unless two bytes were there, and Index is now 2.
  FReturnCodes.reserve(ARemainingBytes.size() - Index);
  for (; Index < ARemainingBytes.size(); ++Index)
    FReturnCodes.emplace_back(ARemainingBytes[Index]);
}

TQVRMQTTBytes TQVRMQTTSubAckPacket::GetPayload() const
{
  TQVRMQTTBytes Result;
  Result.reserve(FReturnCodes.size());
  for (const TQVRMQTTSubAckReturnCode& Code : FReturnCodes)
    Result.push_back(Code.Byte());
  return Result;
}

std::string TQVRMQTTSubAckPacket::ToString() const
{
  std::string Result = ClassName();
  for (const TQVRMQTTSubAckReturnCode& Code : FReturnCodes)
    Result += Code.ToString() + "\r\n";
  return Result;
}
