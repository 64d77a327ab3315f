/*
 * Picks the packet class from the type in the first byte and lets that class's constructor parse
 * the remaining bytes. The two-part overload keeps a PUBLISH payload separate and sends every
 * other type through the one-part overload, so the choice of class is made in a single switch. The
 * caller owns the packet returned.
 */
#include "QVR.MQTT.PacketFactory.h"

#include "QVR.MQTT.Packets.CONNACK.h"
#include "QVR.MQTT.Packets.CONNECT.h"
#include "QVR.MQTT.Packets.DISCONNECT.h"
#include "QVR.MQTT.Packets.PINGREQ.h"
#include "QVR.MQTT.Packets.PINGRESP.h"
#include "QVR.MQTT.Packets.PUBACK.h"
#include "QVR.MQTT.Packets.PUBCOMP.h"
#include "QVR.MQTT.Packets.PUBLISH.h"
#include "QVR.MQTT.Packets.PUBREC.h"
#include "QVR.MQTT.Packets.PUBREL.h"
#include "QVR.MQTT.Packets.SUBACK.h"
#include "QVR.MQTT.Packets.SUBSCRIBE.h"
#include "QVR.MQTT.Packets.UNSUBACK.h"
#include "QVR.MQTT.Packets.UNSUBSCRIBE.h"

namespace
{
// Returning the base pointer gives every case of the switch the same result type. The header moves
// into the packet, so the caller's pointer is null afterwards.
template <typename TPacket>
std::unique_ptr<TQVRMQTTPacket> Make(std::unique_ptr<TQVRMQTTFixedHeader> AHeader, const TQVRMQTTBytes& ABytes)
{
  return std::make_unique<TPacket>(std::move(AHeader), ABytes);
}
} // namespace

std::unique_ptr<TQVRMQTTPacket> TQVRMQTTPacketFactory::CreateFrom(std::uint8_t AFirst,
                                                                  const TQVRMQTTBytes& ARemainingBytes)
{
  // The header comes first because its type selects the class; a first byte of 0x20, for example,
  // gives mtCONNACK.
  auto Header = std::make_unique<TQVRMQTTFixedHeader>(AFirst);
  switch (Header->PacketType())
  {
  case mtCONNECT:
    return Make<TQVRMQTTConnectPacket>(std::move(Header), ARemainingBytes);
  case mtCONNACK:
    return Make<TQVRMQTTConnAckPacket>(std::move(Header), ARemainingBytes);
  case mtPUBLISH:
    return Make<TQVRMQTTPublishPacket>(std::move(Header), ARemainingBytes);
  case mtPUBACK:
    return Make<TQVRMQTTPubAckPacket>(std::move(Header), ARemainingBytes);
  case mtPUBREC:
    return Make<TQVRMQTTPubRecPacket>(std::move(Header), ARemainingBytes);
  case mtPUBREL:
    return Make<TQVRMQTTPubRelPacket>(std::move(Header), ARemainingBytes);
  case mtPUBCOMP:
    return Make<TQVRMQTTPubCompPacket>(std::move(Header), ARemainingBytes);
  case mtSUBSCRIBE:
    return Make<TQVRMQTTSubscribePacket>(std::move(Header), ARemainingBytes);
  case mtSUBACK:
    return Make<TQVRMQTTSubAckPacket>(std::move(Header), ARemainingBytes);
  case mtUNSUBSCRIBE:
    return Make<TQVRMQTTUnSubscribePacket>(std::move(Header), ARemainingBytes);
  case mtUNSUBACK:
    return Make<TQVRMQTTUnsubAckPacket>(std::move(Header), ARemainingBytes);
  case mtPINGREQ:
    return Make<TQVRMQTTPingRequestPacket>(std::move(Header), ARemainingBytes);
  case mtPINGRESP:
    return Make<TQVRMQTTPingRespPacket>(std::move(Header), ARemainingBytes);
  case mtDISCONNECT:
    return Make<TQVRMQTTDisconnectPacket>(std::move(Header), ARemainingBytes);
  // Both reserved types are listed instead of using a default, so a compiler that checks switches
  // can report an enumerator without a case.
  case mtRESERVED0:
  case mtRESERVED15:
    break;
  }
  throw EQVRError("RESERVED PACKET TYPE");
}

std::unique_ptr<TQVRMQTTPacket>
TQVRMQTTPacketFactory::CreateFrom(std::uint8_t AFirst, const TQVRMQTTBytes& AVariableHeader, TQVRMQTTBytes APayload)
{
  auto Header = std::make_unique<TQVRMQTTFixedHeader>(AFirst);
  if (Header->PacketType() == mtPUBLISH)
    return std::make_unique<TQVRMQTTPublishPacket>(std::move(Header), AVariableHeader, std::move(APayload));
  // Other types need their bytes in one piece: parts {00} and {05} of a CONNACK are parsed as {00,
  // 05}. The one-part overload builds its own header from AFirst, and the one made above is
  // dropped.
  TQVRMQTTBytes Whole = AVariableHeader;
  Whole.insert(Whole.end(), APayload.begin(), APayload.end());
  return CreateFrom(AFirst, Whole);
}
