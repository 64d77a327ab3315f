/*
 * Builds UNSUBSCRIBE packets from a list of topic filters and writes those filters as the payload;
 * a received one leaves the list empty.
 */
#include "QVR.MQTT.Packets.UNSUBSCRIBE.h"

#include "QVR.MQTT.Utils.h"

TQVRMQTTUnSubscribePacket::TQVRMQTTUnSubscribePacket(std::uint16_t APacketID, const TQVRStringArray& ATopics)
    : TQVRMQTTPacket(std::make_unique<TQVRMQTTFixedHeader>(mtUNSUBSCRIBE),
                     std::make_unique<TQVRMQTTVariableHeader>(APacketID)),
      FTopics(ATopics)
{
}

TQVRMQTTUnSubscribePacket::TQVRMQTTUnSubscribePacket(std::unique_ptr<TQVRMQTTFixedHeader> AHeader,
                                                     const TQVRMQTTBytes& ARemainingBytes)
    : TQVRMQTTPacket(std::move(AHeader), ARemainingBytes)
{
}

TQVRMQTTBytes TQVRMQTTUnSubscribePacket::GetPayload() const
{
  // Unlike SUBSCRIBE, no QoS byte follows a filter; an empty list gives an empty payload.
  TQVRMQTTBytes Result;
  for (const std::string& Topic : FTopics)
    AppendLengthPrefixedBytes(Result, TextToUTF8Bytes(Topic));
  return Result;
}
