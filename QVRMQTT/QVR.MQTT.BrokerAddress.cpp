/*
 * Turns a comma-separated broker list into host and port pairs, and an address back into text.
 * Parse cuts the text at each comma, trims the piece and gives it to ParseOne, which splits host
 * from port and has PortNumber check the digits. The first bad entry ends the whole parse, so a
 * caller gets the full list or none of it.
 */
#include "QVR.MQTT.BrokerAddress.h"

namespace
{
std::string_view Trimmed(std::string_view AText)
{
  const auto First = AText.find_first_not_of(" \t");
  if (First == std::string_view::npos)
    return {};
  return AText.substr(First, AText.find_last_not_of(" \t") - First + 1);
}

std::optional<int> PortNumber(std::string_view AText)
{
  // Five characters at most keep Value at 99999 or below, so it cannot overflow. "00080" passes as
  // 80, "000080" is refused.
  if (AText.empty() || AText.size() > 5)
    return std::nullopt;
  int Value = 0;
  for (char C : AText)
  {
    if (C < '0' || C > '9')
      return std::nullopt;
    Value = Value * 10 + (C - '0');
  }
  if (Value < 1 || Value > 65535)
    return std::nullopt;
  return Value;
}

std::optional<TQVRMQTTBrokerAddress> ParseOne(std::string_view AEntry, int ADefaultPort, std::string& AError)
{
  TQVRMQTTBrokerAddress Result;
  Result.Port = ADefaultPort;
  std::string_view PortText;
  bool HasPort = false;
  if (AEntry.starts_with('['))
  {
    const auto Close = AEntry.find(']');
    // Close is 1 for "[]", which holds no address.
    if (Close == std::string_view::npos || Close == 1)
    {
      AError = "broker address \"" + std::string(AEntry) + "\": expected [IPv6 address] or [IPv6 address]:port";
      return std::nullopt;
    }
    Result.HostName = std::string(AEntry.substr(1, Close - 1));
    const std::string_view Rest = AEntry.substr(Close + 1);
    if (!Rest.empty())
    {
      if (Rest[0] != ':')
      {
        AError = "broker address \"" + std::string(AEntry) + "\": expected ':port' after ']'";
        return std::nullopt;
      }
      HasPort = true;
      PortText = Rest.substr(1);
    }
  }
  else if (const auto Colon = AEntry.find(':'); Colon != std::string_view::npos && AEntry.rfind(':') == Colon)
  {
    // "broker:1884" has its one colon at 6 and splits there. "::1" has its first at 0 and its last
    // at 1, so it stays whole.
    Result.HostName = std::string(AEntry.substr(0, Colon));
    HasPort = true;
    PortText = AEntry.substr(Colon + 1);
  }
  else
    // No colon, or several: a host name, or a bare IPv6 literal.
    Result.HostName = std::string(AEntry);
  if (Result.HostName.empty())
  {
    AError = "broker address \"" + std::string(AEntry) + "\": no host name";
    return std::nullopt;
  }
  // HasPort is kept apart from PortText so that "host:" is refused instead of taking the default
  // port.
  if (HasPort)
  {
    const std::optional<int> Port = PortNumber(PortText);
    if (!Port)
    {
      AError = "broker address \"" + std::string(AEntry) + "\": the port is not a number from 1 to 65535";
      return std::nullopt;
    }
    Result.Port = *Port;
  }
  return Result;
}
} // namespace

std::string TQVRMQTTBrokerAddress::ToString() const
{
  // Without brackets the port would read as part of the IPv6 literal; "[::1]:1883" can be parsed
  // back.
  if (HostName.find(':') != std::string::npos)
    return "[" + HostName + "]:" + std::to_string(Port);
  return HostName + ":" + std::to_string(Port);
}

std::optional<TQVRMQTTBrokerAddresses> QVRMQTTBrokerAddresses::Parse(std::string_view AText, int ADefaultPort,
                                                                     std::string* AError)
{
  // AText shrinks with each round; the error message needs the full text.
  const std::string Whole(AText);
  TQVRMQTTBrokerAddresses Result;
  std::string Error;
  for (;;)
  {
    const auto Comma = AText.find(',');
    // Without a comma the count is npos and the entry is the rest. Empty text, or what follows a
    // trailing comma, gives an empty entry and so an error.
    const std::string_view Entry = Trimmed(AText.substr(0, Comma));
    if (Entry.empty())
      Error = "empty broker address in \"" + Whole + "\"";
    else if (std::optional<TQVRMQTTBrokerAddress> Address = ParseOne(Entry, ADefaultPort, Error))
      Result.push_back(std::move(*Address));
    if (!Error.empty())
    {
      if (AError)
        *AError = Error;
      return std::nullopt;
    }
    if (Comma == std::string_view::npos)
      return Result;
    AText.remove_prefix(Comma + 1);
  }
}
