#include "QVR.LoRa.Downlink.h"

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

std::string TLoRaDownlink::Document(std::string_view ARef, std::string_view APort, std::string_view AData)
{
  std::string Result = R"({"conf":false,"ref":")";
  Result += EscapeJSONString(ARef);
  Result += R"(","port":)";
  Result += APort;
  Result += R"(,"data":")";
  Result += EscapeJSONString(AData);
  Result += R"("})";
  return Result;
}
