/*
 * Carries a program's broker options from the command line to a running client and back down.
 * LongOptions feeds getopt_long, Take checks each value and stores it in TQVRBrokerOptions, and
 * Configure later copies what was given onto the client. Host lists are therefore parsed twice:
 * once to report a mistake at the option, and again when the default port is settled.
 * ConnectAndWait then polls the client's state while running its hand-overs on the calling thread,
 * and TearDown ends the client's life.
 */
#include "QVR.BrokerOptions.h"

#include "QVR.CommandLine.h"
#include "QVR.ConnectMessages.h"
#include "QVR.System.Threading.h"
#include "QVR.ToolLogger.h"

#include <algorithm>

// Two spellings may share a value, as --user and --username do, so Take sees no difference between
// them. --help has no letter because -h means the host.
std::vector<option> QVRBrokerOptions::LongOptions(std::initializer_list<option> AOwn)
{
  std::vector<option> Result = {
      {"host", required_argument, nullptr, 'h'},     {"port", required_argument, nullptr, 'p'},
      {"user", required_argument, nullptr, 'u'},     {"username", required_argument, nullptr, 'u'},
      {"password", required_argument, nullptr, 'P'}, {"client-id", required_argument, nullptr, 'i'},
      {"id", required_argument, nullptr, 'i'},       {"keepalive", required_argument, nullptr, 'k'},
      {"tls", no_argument, nullptr, optTls},         {"cafile", required_argument, nullptr, optCAFile},
      {"help", no_argument, nullptr, optHelp},
  };
  Result.insert(Result.end(), AOwn.begin(), AOwn.end());
  // getopt_long reads up to this all-zero entry, so a program's own options have to be inserted
  // before it.
  Result.push_back({nullptr, 0, nullptr, 0});
  return Result;
}

std::optional<std::string> QVRBrokerOptions::Take(int AOption, const char* AArgument, TQVRBrokerOptions& AOptions)
{
  switch (AOption)
  {
  case 'h':
  {
    if (*AArgument == '\0')
      return std::string("--host: empty host name");
    std::string Error;
    // Only a check: the addresses are dropped and the text is kept, since a --port that applies to
    // them may still follow. 1883 merely fills in for entries without a port.
    if (!QVRMQTTBrokerAddresses::Parse(AArgument, 1883, &Error))
      return "--host: " + Error;
    // Repeated hosts add up, so "-h a -h b:1884" becomes "a,b:1884"; for the other options with a
    // value the last one given wins.
    AOptions.Host = AOptions.Host ? *AOptions.Host + "," + AArgument : std::string(AArgument);
    return std::string();
  }
  case 'p':
    if (const std::optional<long long> Port = QVRCommandLine::ParseWholeNumber(AArgument, 1, 65535))
    {
      AOptions.Port = static_cast<int>(*Port);
      return std::string();
    }
    return std::string("--port: expected a whole number from 1 to 65535, got '") + AArgument + "'";
  case 'u':
    AOptions.UserName = AArgument;
    return std::string();
  case 'P':
    AOptions.Password = AArgument;
    return std::string();
  case 'i':
    AOptions.ClientId = AArgument;
    return std::string();
  case 'k':
    if (const std::optional<long long> Seconds = QVRCommandLine::ParseWholeNumber(AArgument, 0, 65535))
    {
      AOptions.KeepAlive = static_cast<int>(*Seconds);
      return std::string();
    }
    return std::string("--keepalive: expected a whole number from 0 to 65535, got '") + AArgument + "'";
  case optTls:
    AOptions.UseTls = true;
    return std::string();
  case optCAFile:
    // A CA file implies TLS, so --tls need not be given as well.
    AOptions.UseTls = true;
    AOptions.CAFile = AArgument;
    return std::string();
  // --help ends up here too, so the program must handle optHelp itself.
  default:
    return std::nullopt;
  }
}

// The defaults come in as finished text and are only shown here; nothing in this function applies
// them.
std::string QVRBrokerOptions::HelpText(const std::string& ADefaultHost, const std::string& ADefaultPort,
                                       const std::string& ADefaultKeepAlive)
{
  return "  -h, --host HOST         broker host (default " + ADefaultHost +
         ");\n"
         "                          several brokers, tried in turn: -h repeated or\n"
         "                          HOST[:PORT],HOST[:PORT]... ([IPv6]:PORT)\n"
         "  -p, --port PORT         broker port (default " +
         ADefaultPort +
         ")\n"
         "  -u, --user NAME         MQTT user name\n"
         "  -P, --password TEXT     MQTT password (other local users can see command\n"
         "                          lines)\n"
         "  -i, --client-id ID      MQTT client identifier (default: a random one)\n"
         "  -k, --keepalive SECONDS keep-alive interval, 0 (none) to 65535 (default " +
         ADefaultKeepAlive +
         ")\n"
         "      --tls               connect through TLS, verifying the broker's\n"
         "                          certificate and host name with the system's store\n"
         "      --cafile FILE       connect through TLS, trusting the authorities in\n"
         "                          the PEM file FILE\n"
         "      --help              show this help and exit\n";
}

std::optional<std::string> QVRBrokerOptions::SetBrokers(TQVRMQTTClient& AClient, const std::string& AHosts,
                                                        int ADefaultPort)
{
  std::string Error;
  const std::optional<TQVRMQTTBrokerAddresses> Addresses = QVRMQTTBrokerAddresses::Parse(AHosts, ADefaultPort, &Error);
  // Leaves before the first setter, so a bad list changes nothing on the client.
  if (!Addresses)
    return Error;
  AClient.SetBrokerHostName(Addresses->front().HostName);
  AClient.SetBrokerPort(Addresses->front().Port);
  // One address stays in the host and port, as the client has always had it.
  AClient.SetBrokerAddresses(Addresses->size() > 1 ? *Addresses : TQVRMQTTBrokerAddresses{});
  return std::nullopt;
}

void QVRBrokerOptions::Configure(TQVRMQTTClient& AClient, const TQVRBrokerOptions& AOptions)
{
  // Must come before the hosts, which take the client's port as their default. With "-p 1885 -h
  // a,b:1884", a gets 1885 and b keeps 1884. SetBrokers then sets the port again, to that of the
  // first address.
  if (AOptions.Port)
    AClient.SetBrokerPort(*AOptions.Port);
  // Checked when the option was taken.
  if (AOptions.Host)
    SetBrokers(AClient, *AOptions.Host, AClient.BrokerPort());
  // From here on an absent option leaves the client's own value, while one given as empty text is
  // still set.
  if (AOptions.ClientId)
    AClient.SetClientID(*AOptions.ClientId);
  if (AOptions.UserName)
    AClient.Credentials()->SetUsername(*AOptions.UserName);
  if (AOptions.Password)
    AClient.Credentials()->SetPassword(*AOptions.Password);
  if (AOptions.KeepAlive)
  {
    // The cast loses nothing because Take admits only 0 to 65535. An interval of 0 also switches
    // the keep-alive off.
    AClient.KeepAliveSettings()->SetKeepAliveInterval(static_cast<std::uint16_t>(*AOptions.KeepAlive));
    AClient.KeepAliveSettings()->SetKeepConnectionAlive(*AOptions.KeepAlive > 0);
  }
  // Set in either case, so without a TLS option the client is switched to a plain connection.
  AClient.SetUseSSL(AOptions.UseTls);
  if (AOptions.UseTls)
    AClient.Connection()->SSLIOHandler()->CAFile = AOptions.CAFile;
}

// Each pass tests the outcomes in a fixed order: stop signal, success, failure on our side,
// refusal, any other end, then the deadline. Only when none applies does it serve hand-overs for a
// moment and look again. Those hand-overs run on the thread that called this, so handlers may run
// before it returns.
QVRBrokerOptions::TConnectResult
QVRBrokerOptions::ConnectAndWait(TQVRMQTTClient& AClient, bool ACleanSession, const std::string& AWhere,
                                 bool AKeepTrying, std::optional<std::chrono::steady_clock::time_point> AGiveUpAt)
{
  using TClock = std::chrono::steady_clock;
  const TClock::time_point Start = TClock::now();
  AClient.Connect(ACleanSession);
  for (;;)
  {
    if (QVRCommandLine::StopSignal())
      return {coStopped, {}};
    // One snapshot serves all tests of this pass, so they cannot contradict each other if the
    // state changes meanwhile.
    const TQVRMQTTConnectionStatus Status = AClient.ConnectionStatus();
    if (AClient.IsConnected())
      return {coConnected, {}};
    // The attempt failed on our side (no connection could be opened, or no
    // broker answered the CONNECT within the client's time-out). With the
    // client reconnecting by itself, a connection that opened once is tried
    // again; one that never opened is not.
    const std::string Failure = AClient.LastConnectError();
    // The same status also stands for a broker that answered "unavailable"; a non-empty error text
    // marks the failure as ours. If the text begins with the overdue prefix (rfind at position 0
    // tests just that), the outcome is coNoAnswer, otherwise coFailed.
    if (Status == csConnectionRejected_ServerUnavailable && !Failure.empty() &&
        !(AKeepTrying && AClient.RetryingConnection()))
      return {Failure.rfind(TQVRMQTTClient::ConnAckOverduePrefix, 0) == 0 ? coNoAnswer : coFailed,
              QVRConnectMessages::CannotConnectText(AWhere, Failure)};
    // An unavailable server is tried again by the client when it reconnects
    // by itself; a refused login never is.
    if (Failure.empty() && QVRConnectMessages::IsRefusal(Status) && (!AKeepTrying || IsPermanentRefusal(Status)))
      return {coRefused, AWhere + ": " + QVRConnectMessages::RefusalText(Status)};
    // With the client reconnecting by itself, a closed link or a failed
    // attempt is followed by the next attempt.
    const bool Waiting =
        Status == csConnecting ||
        (AKeepTrying && (Status == csConnectionLost || Status == csConnectionClosedUnanswered ||
                         Status == csReconnecting || Status == csConnectionRejected_ServerUnavailable));
    // Without AKeepTrying every status but csConnecting ends the wait here, so a lost link is
    // reported at once.
    if (!Waiting)
      return {coFailed, QVRConnectMessages::ClosedWithoutAnswerText(AWhere)};
    // Tested after the outcomes, so an answer already visible in this pass wins over a deadline
    // that has passed.
    if (AGiveUpAt && TClock::now() >= *AGiveUpAt)
    {
      // Rounds down to whole seconds: 2.9 seconds are reported as 2.
      const auto Waited = std::chrono::duration_cast<std::chrono::seconds>(TClock::now() - Start);
      return {coNoAnswer, QVRConnectMessages::NoAnswerText(AWhere, static_cast<int>(Waited.count()))};
    }
    // Between two addresses of the attempt no connection is open either.
    if (!AKeepTrying && !AClient.Connection()->IsReady() && !AClient.ConnectInProgress())
    {
      // The broker's answer may still wait in a hand-over from the reader.
      const TClock::time_point Grace = TClock::now() + std::chrono::milliseconds(500);
      // Serving hand-overs is what lets a waiting answer change the status, so merely sleeping
      // here would not do.
      while (AClient.ConnectionStatus() == csConnecting && TClock::now() < Grace)
        TQVRSynchronizer::CheckSynchronize(20);
      // Both conditions are read afresh: an answer may have arrived or a new attempt begun during
      // the grace period. In either case the next pass judges the new state from the top.
      if (AClient.ConnectionStatus() == csConnecting && !AClient.ConnectInProgress())
        return {coFailed, QVRConnectMessages::ClosedWithoutAnswerText(AWhere)};
      continue;
    }
    TQVRSynchronizer::CheckSynchronize(20);
  }
}

// Takes the caller's pointer by reference and leaves it null, so a second call does nothing.
void QVRBrokerOptions::TearDown(std::unique_ptr<TQVRMQTTClient>& AClient)
{
  if (!AClient)
    return;
  // With direct events a worker may be raising a handler right now, and
  // changing it under the call would be a data race: they stay until the
  // client is gone, and so must what they refer to.
  if (AClient->DirectEvents())
  {
    if (AClient->IsConnected())
      AClient->Disconnect();
    AClient.reset();
    return;
  }
  // Cleared before the disconnect, so that events raised while the client closes down no longer
  // reach these handlers.
  AClient->OnPublishReceived = nullptr;
  AClient->OnPublishReceivedEx = nullptr;
  AClient->OnSubscriptionAcknowledged = nullptr;
  AClient->OnPacketReceived = nullptr;
  AClient->OnPacketSent = nullptr;
  AClient->OnPingRequest = nullptr;
  AClient->OnPingResponse = nullptr;
  AClient->OnPublishCompleted = nullptr;
  AClient->OnPublishFailed = nullptr;
  if (AClient->IsConnected())
    AClient->Disconnect();
  AClient.reset();
}
