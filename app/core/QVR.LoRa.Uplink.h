// What the window does with a received message: the lines for the message
// pane, the test for an uplink, and the decoding of an uplink document into
// the grid.
#pragma once

#include "QVR.LoRa.Formats.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class TLoRaGrid;

class TLoRaUplink
{
public:
  TLoRaUplink() = delete;

  // The payload as text: UTF-8, ill-formed bytes replaced by U+FFFD. Never throws.
  static std::string PayloadText(std::span<const std::uint8_t> APayload);

  // The pane's lines for one message: an empty line, the receive time in the
  // time layout, "Topic = …", "Payload = …".
  static std::vector<std::string> PaneLines(TLoRaLocalDateTime AReceived, std::string_view ATopic,
                                            std::string_view APayloadText);

  // An uplink's topic contains "/rx" and its text "gw" and "mod" (case-sensitive).
  static bool IsUplink(std::string_view ATopic, std::string_view APayloadText);

  // Columns 12 to 15 from the data text of column 7, written into ARow one by
  // one: the k-th group of four characters as a hexadecimal word in decimal,
  // or empty when the text is shorter. A group that is not four hexadecimal
  // digits raises ELoRaConvertError; the columns before it keep their new values.
  static void WriteDataWords(TLoRaGrid& AGrid, int ARow, std::string_view AData);
  // Four hexadecimal digits (either case) as a decimal text: "1000" gives "4096".
  static std::string HexWordText(std::string_view AGroup);
};

// Decodes one uplink document into the next free grid row. Text that is not
// exactly one JSON object changes nothing; an object without members raises
// ELoRaArgumentOutOfRange before anything changes. A missing member, a value
// that does not convert or a date that does not decode raise at that step
// (ELoRaJSONError, ELoRaConvertError): cells written before it keep their new
// values, as do the selection and an appended row.
void rxToSg(TLoRaGrid& AGrid, std::string_view src);
