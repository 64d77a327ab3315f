// The operator's topics and the downlink document.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// What a downlink's fields get wrong, one text per field; empty when fine.
struct TLoRaDownlinkCheck
{
  std::string Port;
  std::string Data;

  bool Passed() const { return Port.empty() && Data.empty(); }
};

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

  // {"conf":false,"ref":"…","port":…,"data":"…"}, with "conf":true when
  // AConfirmed asks the network to have the device acknowledge it. The ref
  // and data texts are written as JSON string contents (quote, backslash and
  // control characters escaped) and the port as a JSON number, so no box text
  // can break the document or add members. Raises ELoRaError (PortRefusal)
  // when the port text is not a port number.
  static std::string Document(std::string_view ARef, std::string_view APort, std::string_view AData,
                              bool AConfirmed = false);
  // The port of a port text: decimal digits only (leading zeros allowed),
  // 0 to 65535; nothing otherwise, an empty text included.
  static std::optional<std::uint16_t> PortNumber(std::string_view APort);
  // Why a port text that PortNumber does not take was refused.
  static std::string PortRefusal(std::string_view APort);
  // AText as the contents of a JSON string.
  static std::string EscapeJSONString(std::string_view AText);

  // The application ports a downlink may use (0 is MAC commands only, 224 and
  // above are reserved).
  static constexpr int MinApplicationPort = 1;
  static constexpr int MaxApplicationPort = 223;
  // The AS923 data rate (0 to 7) of an uplink's "dr" text such as "SF10BW125";
  // nothing for a text it does not name.
  static std::optional<int> AS923DataRate(std::string_view ADataRate);
  // The largest application payload in bytes at an AS923 data rate, with no
  // dwell-time limit in force and no repeater on the path.
  static int AS923MaxPayload(int ADataRate);
  // Checks the port and data texts of a downlink, and the payload's size
  // against ADataRate (the device's last "dr"; unchecked when empty or unknown).
  static TLoRaDownlinkCheck Check(std::string_view APort, std::string_view AData, std::string_view ADataRate);
};
