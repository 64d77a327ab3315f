// A broker address (host and port) and the text form of a list of them, as
// users type it: "host[:port][,host[:port]...]", an IPv6 literal in brackets
// when it carries a port ("[::1]:1883"); a bare IPv6 literal takes the
// default port.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct TQVRMQTTBrokerAddress
{
  std::string HostName;
  int Port = 1883;

  // "host:port", with an IPv6 literal in brackets.
  std::string ToString() const;
  bool operator==(const TQVRMQTTBrokerAddress&) const = default;
};

using TQVRMQTTBrokerAddresses = std::vector<TQVRMQTTBrokerAddress>;

namespace QVRMQTTBrokerAddresses
{
// The addresses in AText (separated by commas; blanks around an entry are
// ignored), each without a port taking ADefaultPort. Nothing, with the reason
// in AError if given, when an entry is empty or its port is not 1 to 65535.
std::optional<TQVRMQTTBrokerAddresses> Parse(std::string_view AText, int ADefaultPort, std::string* AError = nullptr);
} // namespace QVRMQTTBrokerAddresses
