// Topic names (no wildcards) and topic filters (MQTT wildcards in whole
// levels). Only "#", "+" and "/" matter; lengths and content are not checked.
#pragma once

#include <string>

class TQVRMQTTTopic
{
public:
  TQVRMQTTTopic() = delete;

  // Non-empty and free of "#" and "+".
  static bool ValidateTopicName(const std::string& ATopicName);
  // Non-empty; a "#" only as the last level ("#" alone, or ending in "/#");
  // every "+" alone in its level.
  static bool ValidateTopicFilter(const std::string& ATopicFilter);
  static bool ContainsWildcardCharacter(const std::string& ATopicFilter);
  static bool ContainsMultiLevelWildcardCharacter(const std::string& ATopicFilter);
  static bool ContainsSingleLevelWildcardCharacter(const std::string& ATopicFilter);
};
