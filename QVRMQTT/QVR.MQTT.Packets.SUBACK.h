// SUBACK: the broker's answer to SUBSCRIBE, one return code per filter.
#pragma once

#include "QVR.MQTT.Packets.h"

#include <string>
#include <vector>

// One return code byte: bit 7 set means refused, bits 1-0 the granted QoS;
// bits 6-2 are ignored.
class TQVRMQTTSubAckReturnCode : public TFlagsByte
{
public:
  using TFlagsByte::TFlagsByte;

  bool IsAccepted() const;
  void SetIsAccepted(bool AValue);
  TQVRMQTTQoS MaximumQoS() const;
  void SetMaximumQoS(TQVRMQTTQoS AValue);

  // "Accepted:-1 maxQoS:qosAtLeastOnce" (0 when refused); no line break.
  std::string ToString() const override;
};

using TQVRMQTTSubAckReturnCodes = std::vector<TQVRMQTTSubAckReturnCode>;

class TQVRMQTTSubAckPacket : public TQVRMQTTPacket
{
public:
  // Building: first byte 0x90; the packet keeps the codes.
  TQVRMQTTSubAckPacket(std::uint16_t APacketID, TQVRMQTTSubAckReturnCodes AReturnCode);
  // The identifier ("Could not read" with fewer than two remaining bytes), then
  // one return code per further byte.
  TQVRMQTTSubAckPacket(std::unique_ptr<TQVRMQTTFixedHeader> AHeader, const TQVRMQTTBytes& ARemainingBytes);

  const TQVRMQTTSubAckReturnCodes& ReturnCodes() const { return FReturnCodes; }

  // One byte per return code, in order.
  TQVRMQTTBytes GetPayload() const override;
  // The class name, then each code's text followed by CR LF.
  std::string ToString() const override;

private:
  TQVRMQTTSubAckReturnCodes FReturnCodes;
};
