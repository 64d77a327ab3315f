/*
 * Fills in topic templates, builds the JSON text of a downlink and checks an operator's input
 * before it is sent. Document and Check both read the port through PortNumber but differ in
 * strictness: Document takes any number from 0 to 65535, while Check narrows it to the application
 * ports. Document does not look at whether the data is hexadecimal or fits the data rate, so a
 * caller that needs this must call Check first. The functions keep no state between calls.
 */
#include "QVR.LoRa.Downlink.h"

#include "QVR.LoRa.Errors.h"

#include <algorithm>
#include <array>
#include <cctype>

std::string TLoRaDownlink::ReplaceFirst(std::string_view AText, std::string_view APlaceholder, std::string_view AValue)
{
  std::string Result(AText);
  // A template without the placeholder comes back unchanged, so a fixed topic works too.
  const std::size_t Pos = Result.find(APlaceholder);
  if (Pos != std::string::npos)
    Result.replace(Pos, APlaceholder.size(), AValue);
  return Result;
}

std::string TLoRaDownlink::SubscribeTopic(std::string_view ATemplate, std::string_view AUserName)
{
  return ReplaceFirst(ATemplate, UserNamePlaceholder, AUserName);
}

std::string TLoRaDownlink::PublishTopic(std::string_view ATemplate, std::string_view AUserName,
                                        std::string_view ADevEUI)
{
  return ReplaceFirst(ReplaceFirst(ATemplate, UserNamePlaceholder, AUserName), DevEUIPlaceholder, ADevEUI);
}

std::string TLoRaDownlink::EscapeJSONString(std::string_view AText)
{
  static constexpr char HexDigits[] = "0123456789abcdef";
  std::string Result;
  Result.reserve(AText.size());
  for (char Character : AText)
  {
    // The unsigned value matters where char is signed: bytes from 0x80 up would otherwise be
    // negative and pass the test for control characters. They are copied as they are, which keeps
    // UTF-8 text intact.
    const auto Byte = static_cast<unsigned char>(Character);
    if (Character == '"' || Character == '\\')
    {
      Result += '\\';
      Result += Character;
    }
    else if (Byte < 0x20)
    {
      Result += "\\u00";
      Result += HexDigits[Byte >> 4];
      Result += HexDigits[Byte & 0x0F];
    }
    else
      Result += Character;
  }
  return Result;
}

std::optional<std::uint16_t> TLoRaDownlink::PortNumber(std::string_view APort)
{
  if (APort.empty())
    return std::nullopt;
  std::uint32_t Value = 0;
  for (char Character : APort)
  {
    if (Character < '0' || Character > '9')
      return std::nullopt;
    Value = Value * 10 + static_cast<std::uint32_t>(Character - '0');
    // Checking after each digit also prevents overflow: Value is at most 65535 before a step, so
    // it reaches at most 655359, which fits 32 bits. Leading zeros keep it at 0, however many
    // there are.
    if (Value > 65535)
      return std::nullopt;
  }
  return static_cast<std::uint16_t>(Value);
}

std::string TLoRaDownlink::PortRefusal(std::string_view APort)
{
  return "The downlink port \"" + EscapeJSONString(APort) + "\" is not a whole number from 0 to 65535";
}

std::string TLoRaDownlink::Document(std::string_view ARef, std::string_view APort, std::string_view AData,
                                    bool AConfirmed)
{
  const std::optional<std::uint16_t> Port = PortNumber(APort);
  if (!Port)
    throw ELoRaError(PortRefusal(APort));
  std::string Result = AConfirmed ? R"({"conf":true,"ref":")" : R"({"conf":false,"ref":")";
  Result += EscapeJSONString(ARef);
  Result += R"(","port":)";
  // Writes the parsed number, not the box text, since JSON allows no leading zeros: "007" goes out
  // as 7.
  Result += std::to_string(*Port);
  Result += R"(,"data":")";
  Result += EscapeJSONString(AData);
  Result += R"("})";
  return Result;
}

std::optional<int> TLoRaDownlink::AS923DataRate(std::string_view ADataRate)
{
  std::string Text;
  // Spaces and letter case do not matter: "sf10 bw125" is compared as "SF10BW125".
  for (const char Character : ADataRate)
    if (!std::isspace(static_cast<unsigned char>(Character)))
      Text += static_cast<char>(std::toupper(static_cast<unsigned char>(Character)));
  static constexpr std::array<std::string_view, 7> LoRaRates = {"SF12BW125", "SF11BW125", "SF10BW125", "SF9BW125",
                                                                "SF8BW125",  "SF7BW125",  "SF7BW250"};
  // The position in the table is the data rate itself, so the order of the entries must not
  // change; "SF10BW125" gives 2.
  for (std::size_t Rate = 0; Rate < LoRaRates.size(); ++Rate)
    if (Text == LoRaRates[Rate])
      return static_cast<int>(Rate);
  // Rate 7 is FSK, which has no spreading factor; its bit rate, 50000, is accepted as another name
  // for it.
  if (Text == "FSK" || Text == "50000")
    return 7;
  return std::nullopt;
}

int TLoRaDownlink::AS923MaxPayload(int ADataRate)
{
  // Indexed by data rate, so it needs one entry for each value AS923DataRate can return, 0 to 7. A
  // rate outside the table yields 0.
  static constexpr std::array<int, 8> Payload = {51, 51, 51, 115, 242, 242, 242, 242};
  if (ADataRate < 0 || ADataRate >= static_cast<int>(Payload.size()))
    return 0;
  return Payload[static_cast<std::size_t>(ADataRate)];
}

TLoRaDownlinkCheck TLoRaDownlink::Check(std::string_view APort, std::string_view AData, std::string_view ADataRate)
{
  TLoRaDownlinkCheck Result;
  const std::optional<std::uint16_t> Port = PortNumber(APort);
  // "0" and "224" are valid for PortNumber but refused here.
  if (!Port || *Port < MinApplicationPort || *Port > MaxApplicationPort)
    Result.Port = "port must be " + std::to_string(MinApplicationPort) + " to " + std::to_string(MaxApplicationPort);
  const bool Hex = std::all_of(AData.begin(), AData.end(),
                               [](char ACharacter) { return std::isxdigit(static_cast<unsigned char>(ACharacter)); });
  // The tests run from the basic to the specific, so Data holds one text at most and the byte
  // count is only worked out for whole pairs of hex digits. Empty data passes them all.
  if (!Hex)
    Result.Data = "data is not hexadecimal";
  else if (AData.size() % 2 != 0)
    Result.Data = "data has an odd number of digits";
  else if (const std::optional<int> Rate = AS923DataRate(ADataRate))
  {
    // Two digits make one byte: 104 digits are 52 bytes, one more than the 51 allowed at
    // "SF10BW125" (rate 2), and are refused.
    const std::size_t Bytes = AData.size() / 2;
    const int Max = AS923MaxPayload(*Rate);
    if (Bytes > static_cast<std::size_t>(Max))
      Result.Data = std::to_string(Bytes) + " bytes: more than the " + std::to_string(Max) + " that fit at " +
                    std::string(ADataRate) + " (AS923 DR" + std::to_string(*Rate) + ")";
  }
  return Result;
}
