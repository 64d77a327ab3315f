/*
 * Builds the wording for failed connections as plain strings without printing anything; the text
 * for a place comes from Where and is passed into the other functions as AWhere.
 */
#include "QVR.ConnectMessages.h"

#include "QVR.MQTT.BrokerAddress.h"

std::string QVRConnectMessages::Where(const std::string& AHost, int APort)
{
  const std::optional<TQVRMQTTBrokerAddresses> Addresses = QVRMQTTBrokerAddresses::Parse(AHost, APort);
  // An address list that does not parse is still named as given, so a message about it can be
  // written.
  if (!Addresses)
    return AHost + ":" + std::to_string(APort);
  std::string Result;
  // The comma goes in only once Result has text, so a single broker gets none.
  for (const TQVRMQTTBrokerAddress& Address : *Addresses)
    Result += (Result.empty() ? "" : ",") + Address.ToString();
  return Result;
}

std::string QVRConnectMessages::RefusalText(TQVRMQTTConnectionStatus AStatus)
{
  switch (AStatus)
  {
  case csConnectionRejected_InvalidProtocolVersion:
    return "connection refused: unacceptable protocol version";
  case csConnectionRejected_InvalidIdentifier:
    return "connection refused: client identifier rejected";
  case csConnectionRejected_ServerUnavailable:
    return "connection refused: server unavailable";
  case csConnectionRejected_InvalidCredentials:
    return "connection refused: bad user name or password";
  case csConnectionRejected_ClientNotAuthorized:
    return "connection refused: not authorised (wrong user name or password?)";
  default:
    // Any other status lands here and is shown by its own name.
    return "connection refused (" + ToString(AStatus) + ")";
  }
}

bool QVRConnectMessages::IsRefusal(TQVRMQTTConnectionStatus AStatus)
{
  // A range check: it holds only while the enumerators for the five refusals stay in one unbroken
  // run, from InvalidProtocolVersion to ClientNotAuthorized.
  return AStatus >= csConnectionRejected_InvalidProtocolVersion && AStatus <= csConnectionRejected_ClientNotAuthorized;
}

std::string QVRConnectMessages::CannotConnectText(const std::string& AWhere, const std::string& AReason)
{
  return "cannot connect to " + AWhere + ": " + (AReason.empty() ? std::string("no reason given") : AReason);
}

std::string QVRConnectMessages::NoAnswerText(const std::string& AWhere, int ASeconds)
{
  return AWhere + " did not answer the connection request within " + std::to_string(ASeconds) + " s";
}

std::string QVRConnectMessages::ClosedWithoutAnswerText(const std::string& AWhere)
{
  return AWhere + " closed the connection without answering";
}

std::string QVRConnectMessages::LostText(const std::string& AWhere)
{
  return "connection to " + AWhere + " lost";
}

std::string QVRConnectMessages::SubscriptionRefusedText(const std::string& AFilter)
{
  return "the broker refused the subscription to " + AFilter;
}
