// UNSUBSCRIBE: topic filters to drop.
#pragma once

#include "QVR.MQTT.Packets.h"

class TQVRMQTTUnSubscribePacket : public TQVRMQTTPacket
{
public:
  // First byte 0xA2; the topic list is not examined.
  TQVRMQTTUnSubscribePacket(std::uint16_t APacketID, const TQVRStringArray& ATopics);
  // A received UNSUBSCRIBE keeps only its fixed header.
  TQVRMQTTUnSubscribePacket(std::unique_ptr<TQVRMQTTFixedHeader> AHeader, const TQVRMQTTBytes& ARemainingBytes);

  const TQVRStringArray& Topics() const { return FTopics; }
  void SetTopics(const TQVRStringArray& AValue) { FTopics = AValue; }

  // Each filter as a length-prefixed UTF-8 field.
  TQVRMQTTBytes GetPayload() const override;

private:
  TQVRStringArray FTopics;
};
