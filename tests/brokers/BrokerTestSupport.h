// The brokers the suites in this folder run against, each started once for
// the test program (starting RabbitMQ takes seconds), and the client steps
// the suites share.
#pragma once

#include "ClientTestSupport.h"

#include <memory>
#include <ostream>
#include <vector>

#include <string>

enum class TBrokerKind
{
  Mosquitto,
  RabbitMQ,
};

std::string NameOf(TBrokerKind AKind);
inline void PrintTo(TBrokerKind AKind, std::ostream* AStream)
{
  *AStream << NameOf(AKind);
}

// One broker with one user who may do everything.
class TSharedBroker
{
public:
  virtual ~TSharedBroker() = default;
  virtual std::string Host() const = 0;
  virtual int Port() const = 0;
  virtual std::string User() const = 0;
  virtual std::string Password() const = 0;
  // A clean stop and a start on the same port; sessions and retained
  // messages survive.
  virtual void Restart() = 0;
  virtual std::string Output() const = 0;
};

// A second user of the shared RabbitMQ, who may use only topics under
// "allowed/".
extern const char* const CLimitedUser;
extern const char* const CLimitedPassword;

// Starts the broker on first use and keeps it until the program ends. Empty
// (with AWhyNot set) when it cannot run here; raises when it fails to start.
TSharedBroker* SharedBroker(TBrokerKind AKind, std::string& AWhyNot);

// A client of ABroker logged in as its user. AProbe watches the client;
// declare it first.
std::unique_ptr<TQVRMQTTClient> MakeClient(const std::string& AHost, int APort, const std::string& AClientId,
                                           TClientProbe& AProbe);
std::unique_ptr<TQVRMQTTClient> MakeClient(const TSharedBroker& ABroker, const std::string& AClientId,
                                           TClientProbe& AProbe);

// Each connects or subscribes and waits for the broker's answer (gtest
// assertions: call through ASSERT_NO_FATAL_FAILURE).
void ConnectAndWait(TQVRMQTTClient& AClient, const TClientProbe& AProbe, bool ACleanSession = true);
// Returns the broker's answer for the one filter in AGranted.
void SubscribeAndWait(TQVRMQTTClient& AClient, const TClientProbe& AProbe, const std::string& AFilter, TQVRMQTTQoS AQoS,
                      TQVRMQTTSubscription& AGranted);

// Waits until the probe saw the publish with AId completed; returns the
// completion event ("completed 3 a/b qosExactlyOnce mtPUBACK"), or empty.
std::string WaitForCompletion(const TClientProbe& AProbe, std::uint16_t AId, int ATimeoutMs = 10000);

// The packets of one type the client received.
std::vector<TQVRMQTTPacketInfo> ReceivedOfType(const TClientProbe& AProbe, TQVRMQTTPacketType AType);

int InFlightCount(TQVRMQTTClient& AClient);
