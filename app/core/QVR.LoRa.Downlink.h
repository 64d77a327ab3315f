// The operator's topics and the downlink document.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class TLoRaDownlink
{
public:
  TLoRaDownlink() = delete;

  static constexpr std::string_view UserNamePlaceholder = "<username>";
  static constexpr std::string_view DevEUIPlaceholder = "<devEUI>";
  static constexpr std::string_view InitialSubscribeTopic = "lora/<username>/+/#";
  static constexpr std::string_view InitialPublishTopic = "lora/<username>/<devEUI>/tx";

  // AText with the first occurrence of APlaceholder (case-sensitive) replaced.
  static std::string ReplaceFirst(std::string_view AText, std::string_view APlaceholder, std::string_view AValue);

  // The subscription filter: the first "<username>" replaced.
  static std::string SubscribeTopic(std::string_view ATemplate, std::string_view AUserName);
  // The downlink topic: the first "<username>" replaced, then in the result
  // the first "<devEUI>".
  static std::string PublishTopic(std::string_view ATemplate, std::string_view AUserName, std::string_view ADevEUI);

  // {"conf":false,"ref":"…","port":…,"data":"…"}. The ref and data texts are
  // written as JSON string contents (quote, backslash and control characters
  // escaped) and the port as a JSON number, so no box text can break the
  // document or add members. Raises ELoRaError (PortRefusal) when the port
  // text is not a port number.
  static std::string Document(std::string_view ARef, std::string_view APort, std::string_view AData);
  // The port of a port text: decimal digits only (leading zeros allowed),
  // 0 to 65535; nothing otherwise, an empty text included.
  static std::optional<std::uint16_t> PortNumber(std::string_view APort);
  // Why a port text that PortNumber does not take was refused.
  static std::string PortRefusal(std::string_view APort);
  // AText as the contents of a JSON string.
  static std::string EscapeJSONString(std::string_view AText);
};
