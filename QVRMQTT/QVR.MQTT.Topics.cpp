/*
 * Checks topic strings by plain character searches and keeps no state. The name check rejects both
 * wildcard characters outright, while the filter check looks at a wildcard's neighbours only once
 * a search has found it.
 */
#include "QVR.MQTT.Topics.h"

bool TQVRMQTTTopic::ValidateTopicName(const std::string& ATopicName)
{
  return !ATopicName.empty() && !ContainsWildcardCharacter(ATopicName);
}

bool TQVRMQTTTopic::ValidateTopicFilter(const std::string& ATopicFilter)
{
  const std::size_t Length = ATopicFilter.size();
  if (Length == 0)
    return false;
  // Only the end is examined: "a/#/#" passes, as it always has.
  if (ContainsMultiLevelWildcardCharacter(ATopicFilter) && Length > 1)
  {
    if (ATopicFilter[Length - 1] != '#' || ATopicFilter[Length - 2] != '/')
      return false;
  }
  if (ContainsSingleLevelWildcardCharacter(ATopicFilter) && Length > 1)
  {
    // A plus sign needs a slash or the edge of the string on both sides: "a/+/b" and "+/b" pass,
    // "a+/b" fails on its left neighbour and "+a" on its right.
    for (std::size_t I = 0; I < Length; ++I)
    {
      if (ATopicFilter[I] != '+')
        continue;
      if (I > 0 && ATopicFilter[I - 1] != '/')
        return false;
      if (I + 1 < Length && ATopicFilter[I + 1] != '/')
        return false;
    }
  }
  return true;
}

bool TQVRMQTTTopic::ContainsWildcardCharacter(const std::string& ATopicFilter)
{
  return ContainsMultiLevelWildcardCharacter(ATopicFilter) || ContainsSingleLevelWildcardCharacter(ATopicFilter);
}

bool TQVRMQTTTopic::ContainsMultiLevelWildcardCharacter(const std::string& ATopicFilter)
{
  return ATopicFilter.find('#') != std::string::npos;
}

bool TQVRMQTTTopic::ContainsSingleLevelWildcardCharacter(const std::string& ATopicFilter)
{
  return ATopicFilter.find('+') != std::string::npos;
}
