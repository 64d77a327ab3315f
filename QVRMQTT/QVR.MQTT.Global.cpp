/*
 * Turns QoS levels, packet types and connection statuses into text. Each ToString overload holds a
 * constant table laid out in ordinal order and lets NameOf pick the entry, so a table has to
 * change together with its enumeration in the header.
 */
#include "QVR.MQTT.Global.h"

#include <array>

namespace
{
template <std::size_t N> std::string NameOf(const std::array<const char*, N>& ANames, unsigned AValue)
{
  return AValue < N ? std::string(ANames[AValue]) : std::to_string(AValue);
}
} // namespace

std::string ToString(TQVRMQTTQoS AValue)
{
  static constexpr std::array<const char*, 4> Names{"qosAtMostOnce", "qosAtLeastOnce", "qosExactlyOnce", "qosRESERVED"};
  return NameOf(Names, AValue);
}

std::string ToString(TQVRMQTTPacketType AValue)
{
  static constexpr std::array<const char*, 16> Names{"mtRESERVED0", "mtCONNECT",  "mtCONNACK",     "mtPUBLISH",
                                                     "mtPUBACK",    "mtPUBREC",   "mtPUBREL",      "mtPUBCOMP",
                                                     "mtSUBSCRIBE", "mtSUBACK",   "mtUNSUBSCRIBE", "mtUNSUBACK",
                                                     "mtPINGREQ",   "mtPINGRESP", "mtDISCONNECT",  "mtRESERVED15"};
  return NameOf(Names, AValue);
}

std::string ToString(TQVRMQTTConnectionStatus AValue)
{
  // The "10" entry fills the unused ordinal so that csConnectionClosedUnanswered stays at index
  // 11; status 10 therefore prints as its number.
  static constexpr std::array<const char*, 12> Names{"csNotConnected",
                                                     "csConnectionRejected_InvalidProtocolVersion",
                                                     "csConnectionRejected_InvalidIdentifier",
                                                     "csConnectionRejected_ServerUnavailable",
                                                     "csConnectionRejected_InvalidCredentials",
                                                     "csConnectionRejected_ClientNotAuthorized",
                                                     "csConnectionLost",
                                                     "csConnecting",
                                                     "csReconnecting",
                                                     "csConnected",
                                                     "10",
                                                     "csConnectionClosedUnanswered"};
  return NameOf(Names, AValue);
}
