/*
 * Checks how a downlink is put together from texts: the topics, the JSON document and the check of
 * port, data and data rate. Tables of cases pair the inputs with exact results, and documents are
 * also parsed back to show that a text stays a value and cannot add members. The port has two
 * ranges: the document accepts 0 to 65535, while the check passes only 1 to 223. The payload limit
 * used by the check depends on the data rate, whose names are mapped to numbers in the last test.
 */
#include "QVR.LoRa.Downlink.h"
#include "QVR.LoRa.Errors.h"
#include "QVR.LoRa.JSON.h"

#include <gtest/gtest.h>

#include <string>

TEST(DownlinkTest, TopicsReplaceTheFirstPlaceholderOnly)
{
  struct TCase
  {
    const char* Name;
    // Filled by the call under test while the table is built, so one table serves both topic
    // functions and the loop only compares.
    std::string Topic;
    const char* Expected;
  };
  // The placeholder must match in case, so <UserName> stays as it is. An empty user name leaves an
  // empty level, as in lora//+/#.
  const TCase Cases[] = {
      {"subscription", TLoRaDownlink::SubscribeTopic("lora/<username>/+/#", "alice"), "lora/alice/+/#"},
      {"user name twice", TLoRaDownlink::SubscribeTopic("lora/<username>/<username>/#", "alice"),
       "lora/alice/<username>/#"},
      {"case-sensitive", TLoRaDownlink::SubscribeTopic("lora/<UserName>/+/#", "alice"), "lora/<UserName>/+/#"},
      {"empty user name", TLoRaDownlink::SubscribeTopic("lora/<username>/+/#", ""), "lora//+/#"},
      {"downlink", TLoRaDownlink::PublishTopic("lora/<username>/<devEUI>/tx", "alice", "00aa11bb22cc33dd"),
       "lora/alice/00aa11bb22cc33dd/tx"},
      {"devEUI twice", TLoRaDownlink::PublishTopic("<devEUI>/<devEUI>", "alice", "e"), "e/<devEUI>"},
      // The device EUI is put into the topic after the user name, so a user name
      // holding the placeholder takes it.
      {"user name holding <devEUI>", TLoRaDownlink::PublishTopic("lora/<username>/<devEUI>/tx", "<devEUI>", "e"),
       "lora/e/<devEUI>/tx"},
  };
  for (const TCase& Case : Cases)
  {
    // Names the row in a failure message, as the cases share the same checks below.
    SCOPED_TRACE(Case.Name);
    EXPECT_EQ(Case.Topic, Case.Expected);
  }
}

TEST(DownlinkTest, DocumentOfTheInitialTexts)
{
  const std::string Document = TLoRaDownlink::Document("abcd1234", "15", "1000");
  // The order of the members and the absence of blanks count too. conf is false unless the fourth
  // argument sets it.
  EXPECT_EQ(Document, R"({"conf":false,"ref":"abcd1234","port":15,"data":"1000"})");
  EXPECT_EQ(Document.size(), 55u);
  EXPECT_EQ(TLoRaDownlink::Document("abcd1234", "15", "1000", /*AConfirmed=*/true),
            R"({"conf":true,"ref":"abcd1234","port":15,"data":"1000"})");
}

TEST(DownlinkTest, RefAndDataCannotBreakTheDocument)
{
  struct TCase
  {
    const char* Name;
    std::string Ref;
    std::string Data;
    const char* Expected;
  };
  const TCase Cases[] = {
      {"double quote", R"(ab"cd)", "10", R"({"conf":false,"ref":"ab\"cd","port":15,"data":"10"})"},
      {"added member", R"(x","conf":true,"y":")", "10",
       R"({"conf":false,"ref":"x\",\"conf\":true,\"y\":\"","port":15,"data":"10"})"},
      {"backslash at the end", R"(a\)", R"(b\)", R"({"conf":false,"ref":"a\\","port":15,"data":"b\\"})"},
      {"control characters", "a\nb\tc\x01", "\x1f",
       R"({"conf":false,"ref":"a\u000ab\u0009c\u0001","port":15,"data":"\u001f"})"},
      {"non-ASCII unchanged", "\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88", "ff",
       "{\"conf\":false,\"ref\":\"\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88\",\"port\":15,\"data\":\"ff\"}"},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    const std::string Document = TLoRaDownlink::Document(Case.Ref, "15", Case.Data);
    EXPECT_EQ(Document, Case.Expected);
    TLoRaJSONDocument Parsed;
    ASSERT_TRUE(Parsed.Parse(Document));
    // In the row with the added member, a text that broke out of ref would bring in the member y
    // and raise this count.
    EXPECT_EQ(Parsed.Root().Count(), 4);
    EXPECT_EQ(Parsed.Root().GetText("conf"), "false");
    // Reading back must give the very text that went in, so the escaping loses nothing.
    EXPECT_EQ(Parsed.Root().GetText("ref"), Case.Ref);
    EXPECT_EQ(Parsed.Root().GetText("data"), Case.Data);
  }
}

TEST(DownlinkTest, PortIsWrittenAsANumberOrRefused)
{
  struct TCase
  {
    const char* Name;
    const char* Port;
    const char* Expected; // nullptr: refused
  };
  // The port stands in the document without quotes, so it is read as a number and written anew:
  // 007 becomes 7. Text copied through unread would let the last row add a member. 65535 is the
  // largest port accepted and 65536 is refused.
  const TCase Cases[] = {
      {"normal", "15", R"({"conf":false,"ref":"r","port":15,"data":"d"})"},
      {"leading zeros", "007", R"({"conf":false,"ref":"r","port":7,"data":"d"})"},
      {"zero", "0", R"({"conf":false,"ref":"r","port":0,"data":"d"})"},
      {"largest", "65535", R"({"conf":false,"ref":"r","port":65535,"data":"d"})"},
      {"empty", "", nullptr},
      {"out of range", "65536", nullptr},
      {"far out of range", "99999999999999999999", nullptr},
      {"negative", "-1", nullptr},
      {"blank around", " 15", nullptr},
      {"fraction", "15.0", nullptr},
      {"added member", R"(15,"confirmed":true)", nullptr},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    if (Case.Expected == nullptr)
    {
      // The same bad text is reported in two ways: PortNumber gives an empty optional, Document
      // throws.
      EXPECT_FALSE(TLoRaDownlink::PortNumber(Case.Port).has_value());
      EXPECT_THROW(TLoRaDownlink::Document("r", Case.Port, "d"), ELoRaError);
      continue;
    }
    const std::string Document = TLoRaDownlink::Document("r", Case.Port, "d");
    EXPECT_EQ(Document, Case.Expected);
    TLoRaJSONDocument Parsed;
    ASSERT_TRUE(Parsed.Parse(Document));
    EXPECT_EQ(Parsed.Root().Count(), 4);
  }
}

TEST(DownlinkTest, CheckFindsWhatTheNetworkWouldRefuse)
{
  struct TCase
  {
    std::string Port;
    std::string Data;
    std::string DataRate;
    // Only the presence of a port fault is compared, not its wording.
    bool PortFaulted;
    const char* DataFault; // a part of the text; "" for none
  };
  // Two hex digits make one byte, so 102 digits are 51 bytes and 104 are 52. Those 52 bytes are
  // too many at SF10BW125 but pass at SF9BW125. With an empty or unknown data rate no length limit
  // applies, so 243 bytes pass. Empty data passes as well.
  const TCase Cases[] = {
      {"15", "1000", "SF10BW125", false, ""},
      {"1", "", "", false, ""},
      {"223", "aBcD", "sf12bw125", false, ""},
      {"0", "1000", "", true, ""},
      {"224", "1000", "", true, ""},
      {"", "1000", "", true, ""},
      {"15", "10z0", "", false, "not hexadecimal"},
      {"15", "10 0", "", false, "not hexadecimal"},
      {"15", "100", "", false, "odd number of digits"},
      // 51 bytes fit at DR0 to DR2, 115 at DR3, 242 above.
      {"15", std::string(102, 'a'), "SF12BW125", false, ""},
      {"15", std::string(104, 'a'), "SF10BW125", false, "52 bytes: more than the 51"},
      {"15", std::string(104, 'a'), "SF9BW125", false, ""},
      {"15", std::string(232, 'a'), "SF9BW125", false, "116 bytes: more than the 115"},
      {"15", std::string(484, 'a'), "SF7BW125", false, ""},
      {"15", std::string(486, 'a'), "SF7BW250", false, "243 bytes: more than the 242"},
      {"15", std::string(486, 'a'), "", false, ""},
      {"15", std::string(486, 'a'), "SF13BW999", false, ""},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Port + " / " + Case.Data + " / " + Case.DataRate);
    const TLoRaDownlinkCheck Check = TLoRaDownlink::Check(Case.Port, Case.Data, Case.DataRate);
    EXPECT_EQ(!Check.Port.empty(), Case.PortFaulted) << Check.Port;
    // No fault needs its own branch: an empty text is found in every string, so the search below
    // would pass whatever the check reported.
    if (*Case.DataFault == '\0')
      EXPECT_EQ(Check.Data, "");
    else
      EXPECT_NE(Check.Data.find(Case.DataFault), std::string::npos) << Check.Data;
    // Passed must agree with the two texts: true only when both are empty.
    EXPECT_EQ(Check.Passed(), !Case.PortFaulted && *Case.DataFault == '\0');
  }
}

TEST(DownlinkTest, AS923DataRates)
{
  // Listed in the order of the rate numbers, so the index is the expected result: SF12BW125 is 0
  // and SF7BW250 is 6.
  const char* Names[] = {"SF12BW125", "SF11BW125", "SF10BW125", "SF9BW125", "SF8BW125", "SF7BW125", "SF7BW250"};
  for (int Rate = 0; Rate < 7; ++Rate)
    EXPECT_EQ(TLoRaDownlink::AS923DataRate(Names[Rate]), Rate);
  EXPECT_EQ(TLoRaDownlink::AS923DataRate("FSK"), 7);
  EXPECT_EQ(TLoRaDownlink::AS923DataRate("SF7BW500"), std::nullopt);
  // 8 lies past the highest rate named above, and its payload limit is 0.
  EXPECT_EQ(TLoRaDownlink::AS923MaxPayload(8), 0);
}
