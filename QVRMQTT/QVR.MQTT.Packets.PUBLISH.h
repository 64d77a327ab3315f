// PUBLISH: an application message, in either direction.
#pragma once

#include "QVR.MQTT.Packets.h"

#include <string>

// The topic name, then the packet identifier unless the QoS is 0.
class TQVRMQTTPublishVariableHeader : public TQVRMQTTVariableHeader
{
public:
  TQVRMQTTPublishVariableHeader() = default;
  TQVRMQTTPublishVariableHeader(std::uint16_t APacketId, const std::string& ATopic, TQVRMQTTQoS AQoS);

  const std::string& TopicName() const { return FTopicName; }
  TQVRMQTTQoS QoS() const { return FQoS; }

  // The topic as a length-prefixed UTF-8 field; then, for QoS 1 to 3, the
  // identifier's two bytes, 0 included.
  TQVRMQTTBytes GetBytes() const override;

private:
  std::string FTopicName;
  TQVRMQTTQoS FQoS = qosAtMostOnce;
};

class TQVRMQTTPublishPacket : public TQVRMQTTPacket
{
public:
  // Building: DUP clear; the identifier is written only for QoS 1 to 3.
  TQVRMQTTPublishPacket(std::uint16_t APacketId, const std::string& ATopic, TQVRMQTTBytes APayload, TQVRMQTTQoS AQoS,
                        bool ARetain);
  // Topic (decoded from UTF-8, ill-formed sequences replaced by U+FFFD), the
  // identifier when the first byte's QoS is not 0 ("Could not read" when it is
  // missing), then every remaining byte as the payload.
  TQVRMQTTPublishPacket(std::unique_ptr<TQVRMQTTFixedHeader> AHeader, const TQVRMQTTBytes& ARemainingBytes);
  // The same from remaining bytes received in two parts: the variable header
  // (the topic with its length, then the identifier unless the QoS is 0,
  // nothing more or less: "Could not read" otherwise) and the payload, which
  // is taken over as it is.
  TQVRMQTTPublishPacket(std::unique_ptr<TQVRMQTTFixedHeader> AHeader, const TQVRMQTTBytes& AVariableHeader,
                        TQVRMQTTBytes APayload);

  // The length of the variable header of a received PUBLISH whose remaining
  // bytes begin with the topic length ATopicLength: the point where its
  // payload begins. 0 when the remaining bytes are too short for that header
  // (or the topic length itself): such a packet is parsed whole.
  static std::size_t VariableHeaderSize(std::uint8_t AFirstByte, std::size_t ARemainingLength,
                                        std::uint16_t ATopicLength);

  const TQVRMQTTBytes& Payload() const { return FPayload; }
  std::string TopicName() const;

  TQVRMQTTBytes GetPayload() const override;
  // The base's text, then "TopicName: …" and "Payload: N bytes", each with CR LF.
  std::string ToString() const override;

protected:
  std::size_t PayloadSize() const override { return FPayload.size(); }
  void AppendPayload(TQVRMQTTBytes& ATarget) const override;

private:
  TQVRMQTTBytes FPayload;
};
