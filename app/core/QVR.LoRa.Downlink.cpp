#include "QVR.LoRa.Downlink.h"

#include "QVR.LoRa.Errors.h"

std::string TLoRaDownlink::ReplaceFirst(std::string_view AText, std::string_view APlaceholder, std::string_view AValue)
{
  std::string Result(AText);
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
    if (Value > 65535)
      return std::nullopt;
  }
  return static_cast<std::uint16_t>(Value);
}

std::string TLoRaDownlink::PortRefusal(std::string_view APort)
{
  return "The downlink port \"" + EscapeJSONString(APort) + "\" is not a whole number from 0 to 65535";
}

std::string TLoRaDownlink::Document(std::string_view ARef, std::string_view APort, std::string_view AData)
{
  const std::optional<std::uint16_t> Port = PortNumber(APort);
  if (!Port)
    throw ELoRaError(PortRefusal(APort));
  std::string Result = R"({"conf":false,"ref":")";
  Result += EscapeJSONString(ARef);
  Result += R"(","port":)";
  Result += std::to_string(*Port);
  Result += R"(,"data":")";
  Result += EscapeJSONString(AData);
  Result += R"("})";
  return Result;
}
