// The vocabulary every layer of the client shares: enumerations with their
// wire ordinals, the packet summary and subscription records, array types.
#pragma once

#include "QVR.System.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

enum TQVRMQTTQoS : std::uint8_t
{
  qosAtMostOnce = 0,
  qosAtLeastOnce = 1,
  qosExactlyOnce = 2,
  qosRESERVED = 3
};

enum TQVRMQTTPacketType : std::uint8_t
{
  mtRESERVED0 = 0,
  mtCONNECT = 1,
  mtCONNACK = 2,
  mtPUBLISH = 3,
  mtPUBACK = 4,
  mtPUBREC = 5,
  mtPUBREL = 6,
  mtPUBCOMP = 7,
  mtSUBSCRIBE = 8,
  mtSUBACK = 9,
  mtUNSUBSCRIBE = 10,
  mtUNSUBACK = 11,
  mtPINGREQ = 12,
  mtPINGRESP = 13,
  mtDISCONNECT = 14,
  mtRESERVED15 = 15
};

// Values 1 to 5 equal the CONNACK return codes of the same number.
enum TQVRMQTTConnectionStatus : std::uint8_t
{
  csNotConnected = 0,
  csConnectionRejected_InvalidProtocolVersion = 1,
  csConnectionRejected_InvalidIdentifier = 2,
  csConnectionRejected_ServerUnavailable = 3,
  csConnectionRejected_InvalidCredentials = 4,
  csConnectionRejected_ClientNotAuthorized = 5,
  csConnectionLost = 6,
  csConnecting = 7,
  csReconnecting = 8,
  csConnected = 9,
  // 10 is not used: a connection that could not be opened is reported as
  // csConnectionRejected_ServerUnavailable, with the reason in the client's
  // LastConnectError.
  // The broker closed the connection before it answered the CONNECT.
  csConnectionClosedUnanswered = 11
};

// The enumeration names exactly as written in the code ("mtSUBSCRIBE");
// values outside the enumeration print as their number.
std::string ToString(TQVRMQTTQoS AValue);
std::string ToString(TQVRMQTTPacketType AValue);
std::string ToString(TQVRMQTTConnectionStatus AValue);

// A broker's refusal of the login itself (CONNACK 1, 2, 4 or 5): the same
// CONNECT would be refused again, so it is never retried automatically. An
// unavailable server (3) may take it later.
constexpr bool IsPermanentRefusal(TQVRMQTTConnectionStatus AStatus)
{
  return AStatus == csConnectionRejected_InvalidProtocolVersion || AStatus == csConnectionRejected_InvalidIdentifier ||
         AStatus == csConnectionRejected_InvalidCredentials || AStatus == csConnectionRejected_ClientNotAuthorized;
}

using TQVRMQTTBytes = std::vector<std::uint8_t>;
using TQVRStringArray = std::vector<std::string>;
using TQVRQosArray = std::vector<TQVRMQTTQoS>;

struct TQVRMQTTPacketInfo
{
  std::uint16_t PacketId = 0;
  TQVRMQTTPacketType PacketType = mtRESERVED0;
  TQVRMQTTQoS PacketQos = qosAtMostOnce;
  bool IsDuplicate = false;
  bool IsRetained = false;

  bool operator==(const TQVRMQTTPacketInfo&) const = default;
};

struct TQVRMQTTSubscription
{
  std::string Topic;
  bool Accepted = false;
  TQVRMQTTQoS MaxQoS = qosAtMostOnce;
  // False when no SUBACK answered: the broker closed the connection before
  // answering twice in a row, which the client takes as a refusal.
  bool Answered = true;
};

using TQVRMQTTSubscriptions = std::vector<TQVRMQTTSubscription>;

// One SUBSCRIBE waiting for its SUBACK: the filters in the order they were
// sent, and the QoS asked for each (empty when not known).
class TQVRMQTTRequestedSubscription
{
public:
  std::uint16_t PacketId = 0;
  TQVRStringArray Topics;
  TQVRQosArray QosLevels;
};

using TQVRMQTTRequestedSubscriptions = std::vector<std::unique_ptr<TQVRMQTTRequestedSubscription>>;

// The client cannot take another packet now: its outgoing queue is full, or
// every packet identifier is in use. Retrying after some packets went out
// (or were acknowledged) may succeed.
class EQVRMQTTOutgoingLimit : public EQVRError
{
public:
  using EQVRError::EQVRError;
};
