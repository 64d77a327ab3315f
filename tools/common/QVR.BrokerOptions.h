// What every command-line program of the project shares about its broker:
// the options (the same letters everywhere, as the usual MQTT command-line
// clients have them), their help lines, the client's configuration from
// them, connecting and waiting for the broker's answer, and taking the client
// down again.
#pragma once

#include "QVR.MQTT.Client.h"

#include <getopt.h>

#include <chrono>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class TQVRToolLogger;

struct TQVRBrokerOptions
{
  // One broker host, or several brokers as "host[:port],..." (-h repeated
  // adds to the list); an entry without a port takes Port.
  std::optional<std::string> Host;
  // 1 to 65535 when given.
  std::optional<int> Port;
  std::optional<std::string> UserName;
  std::optional<std::string> Password;
  std::optional<std::string> ClientId;
  // Seconds, 0 to 65535; 0 sends no pings.
  std::optional<int> KeepAlive;
  bool UseTls = false;
  std::string CAFile;
};

namespace QVRBrokerOptions
{
// Values of getopt_long for the shared options without a letter; a program's
// own start above LastOption.
enum
{
  optTls = 900,
  optCAFile,
  optHelp,
  LastOption = 950
};

// getopt_long's letters of the shared options: -h -p -u -P -i -k.
inline constexpr const char* ShortOptions = "h:p:u:P:i:k:";

// The shared long options (--host, --port, --user, --username, --password,
// --client-id, --id, --keepalive, --tls, --cafile, --help), then AOwn,
// then the terminating entry.
std::vector<option> LongOptions(std::initializer_list<option> AOwn = {});

// Takes AOption (a value from getopt_long) with its argument when it is a
// shared one. Nothing when AOption is not shared; otherwise an empty text, or
// what is wrong with the value. --help is the program's own to act on.
std::optional<std::string> Take(int AOption, const char* AArgument, TQVRBrokerOptions& AOptions);

// The help lines of the shared options, for a program whose defaults are
// ADefaultHost, ADefaultPort and ADefaultKeepAlive.
std::string HelpText(const std::string& ADefaultHost, const std::string& ADefaultPort,
                     const std::string& ADefaultKeepAlive);

// The brokers in AHosts ("host[:port],...", entries without a port on
// ADefaultPort) on the client, tried in turn; the first is also its
// BrokerHostName and BrokerPort. What is wrong with AHosts when it does not
// read, and the client is left alone.
std::optional<std::string> SetBrokers(TQVRMQTTClient& AClient, const std::string& AHosts, int ADefaultPort);

// Host, port, identifier, user name, password, keep-alive and TLS on the
// client, each only where AOptions has it.
void Configure(TQVRMQTTClient& AClient, const TQVRBrokerOptions& AOptions);

enum TConnectOutcome
{
  coConnected,
  // A stop signal came first.
  coStopped,
  // The connection could not be opened, or closed before the answer.
  coFailed,
  coRefused,
  coNoAnswer
};

struct TConnectResult
{
  TConnectOutcome Outcome = coFailed;
  // What went wrong, in the words every program uses; empty on success.
  std::string Text;
};

// Connects and serves the client's hand-overs until the broker has answered,
// the attempt failed (the client's ConnAckTimeout bounds the wait for an
// answer), a stop signal came or AGiveUpAt has come. With AKeepTrying (the
// client reconnects by itself) a connection closed before the answer, or
// one that opened once and failed, is not the end: the wait goes on for the
// next attempt.
TConnectResult ConnectAndWait(TQVRMQTTClient& AClient, bool ACleanSession, const std::string& AWhere,
                              bool AKeepTrying = false,
                              std::optional<std::chrono::steady_clock::time_point> AGiveUpAt = std::nullopt);

// Clears every handler (they may refer to the caller's locals), says goodbye
// to the broker when still connected, and destroys the client. With direct
// events the handlers are left in place (see TQVRMQTTClient::SetDirectEvents):
// what they refer to must outlive this call.
void TearDown(std::unique_ptr<TQVRMQTTClient>& AClient);
} // namespace QVRBrokerOptions
