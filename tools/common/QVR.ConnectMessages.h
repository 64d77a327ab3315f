// The words every program of the project uses for a connection that failed
// or was refused, so that the same failure reads the same everywhere. Each
// text follows the program's own "name: " prefix.
#pragma once

#include "QVR.MQTT.Global.h"

#include <string>

namespace QVRConnectMessages
{
// "HOST:PORT", the broker as the messages name it; for several brokers in
// AHost ("a,b:1884"), "a:PORT,b:1884".
std::string Where(const std::string& AHost, int APort);
// The broker's CONNACK refusal, e.g. "connection refused: bad user name or password".
std::string RefusalText(TQVRMQTTConnectionStatus AStatus);
// The CONNACK codes 1 to 5.
bool IsRefusal(TQVRMQTTConnectionStatus AStatus);
// The connection could not be opened (name, TCP or TLS); AReason is the
// client's error, e.g. "TLS handshake failed: …".
std::string CannotConnectText(const std::string& AWhere, const std::string& AReason);
std::string NoAnswerText(const std::string& AWhere, int ASeconds);
std::string ClosedWithoutAnswerText(const std::string& AWhere);
std::string LostText(const std::string& AWhere);
std::string SubscriptionRefusedText(const std::string& AFilter);
} // namespace QVRConnectMessages
