/*
 * Checks the topic rules of MQTT from tables: each row pairs a topic with the verdict expected
 * from the validator, one table for topic names and one for topic filters. A last test covers the
 * plain search for wildcard characters, which ignores where in the topic they stand.
 */
#include "QVR.MQTT.Topics.h"

#include <gtest/gtest.h>

namespace
{
struct TTopicCase
{
  std::string Topic;
  bool Valid;
};

// An empty level is legal, so "/" and "a//b" pass; a name is refused when it is empty or holds +
// or #, wherever that stands.
TEST(Topics, TopicNames)
{
  const TTopicCase Cases[] = {
      {"", false},
      {"a/b", true},
      {"/a", true},
      {"a/", true},
      {"/", true},
      {"a//b", true},
      {"a/+/b", false},
      {"a/#", false},
      {"#", false},
      {"+", false},
      {"a b/\xE6\x97\xA5", true},
      {"lora/user/0011223344556677/tx", true},
  };
  for (const auto& Case : Cases)
  {
    SCOPED_TRACE("\"" + Case.Topic + "\"");
    EXPECT_EQ(TQVRMQTTTopic::ValidateTopicName(Case.Topic), Case.Valid);
  }
}

// A + must fill its whole level, so "a/+/b/#" passes and "a/+b" does not. A closing # must stand
// alone in its level too, which "a#" fails.
TEST(Topics, TopicFilters)
{
  const TTopicCase Cases[] = {
      {"", false},
      {"#", true},
      {"+", true},
      {"/", true},
      {"a/b", true},
      {"a//b", true},
      {"a/#", true},
      {"/#", true},
      {"a/+", true},
      {"+/a", true},
      {"+/+", true},
      {"+/#", true},
      {"a/+/b/#", true},
      {"lora/u/+/#", true},
      {"a#", false},
      {"a/#/b", false},
      {"#/a", false},
      {"a/b#", false},
      {"a+", false},
      {"+a", false},
      {"a/+b", false},
      {"a/b+/c", false},
      {"++", false},
      {"a/#/#", true}, // only the end is examined
      {"\xE6\x97\xA5/+/ x", true},
      {"\xE6\x97\xA5+", false},
  };
  for (const auto& Case : Cases)
  {
    SCOPED_TRACE("\"" + Case.Topic + "\"");
    EXPECT_EQ(TQVRMQTTTopic::ValidateTopicFilter(Case.Topic), Case.Valid);
  }
}

TEST(Topics, WildcardDetection)
{
  EXPECT_TRUE(TQVRMQTTTopic::ContainsMultiLevelWildcardCharacter("a/#"));
  EXPECT_FALSE(TQVRMQTTTopic::ContainsMultiLevelWildcardCharacter("a/+"));
  // Found although no valid filter could hold it: the search does not validate.
  EXPECT_TRUE(TQVRMQTTTopic::ContainsSingleLevelWildcardCharacter("x+y"));
  EXPECT_FALSE(TQVRMQTTTopic::ContainsSingleLevelWildcardCharacter("a/#"));
  EXPECT_TRUE(TQVRMQTTTopic::ContainsWildcardCharacter("#"));
  EXPECT_TRUE(TQVRMQTTTopic::ContainsWildcardCharacter("+"));
  EXPECT_FALSE(TQVRMQTTTopic::ContainsWildcardCharacter("a/b"));
  EXPECT_FALSE(TQVRMQTTTopic::ContainsWildcardCharacter(""));
}
} // namespace
