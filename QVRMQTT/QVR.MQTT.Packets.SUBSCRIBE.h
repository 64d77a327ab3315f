// SUBSCRIBE: topic filters with their requested QoS levels.
#pragma once

#include "QVR.MQTT.Packets.h"

class TQVRMQTTSubscribePacket : public TQVRMQTTPacket
{
public:
  // First byte 0x82. Arrays of different lengths raise EQVRError "Error
  // Creating subscribe packet - amount of provided Topics does not match the
  // amount of QoSLevels" before anything is stored.
  TQVRMQTTSubscribePacket(std::uint16_t APacketID, const TQVRStringArray& ATopics, const TQVRQosArray& ATopicQosLevels);
  // A received SUBSCRIBE keeps only its fixed header.
  TQVRMQTTSubscribePacket(std::unique_ptr<TQVRMQTTFixedHeader> AHeader, const TQVRMQTTBytes& ARemainingBytes);

  // Whoever replaces one array replaces the other with one of the same length.
  const TQVRStringArray& Topics() const { return FTopics; }
  void SetTopics(const TQVRStringArray& AValue) { FTopics = AValue; }
  const TQVRQosArray& TopicQosLevels() const { return FTopicQosLevels; }
  void SetTopicQosLevels(const TQVRQosArray& AValue) { FTopicQosLevels = AValue; }

  // Per topic: the filter as a length-prefixed UTF-8 field and one QoS byte.
  // Raises the error above when the arrays have come to differ in length.
  TQVRMQTTBytes GetPayload() const override;

private:
  TQVRStringArray FTopics;
  TQVRQosArray FTopicQosLevels;
};
