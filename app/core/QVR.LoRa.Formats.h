// How the tool writes times and numbers, and how it reads gateway dates. The
// separators of the user's locale are kept here and nowhere else.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// A moment in UTC, to the millisecond.
using TLoRaDateTime = std::chrono::sys_time<std::chrono::milliseconds>;
// A wall-clock reading (local time, or Japan Standard Time), to the millisecond.
using TLoRaLocalDateTime = std::chrono::local_time<std::chrono::milliseconds>;

class TLoRaFormat
{
public:
  TLoRaFormat() = delete;

  // The locale of the systems the tool runs on.
  static constexpr char DateSeparator = '/';
  static constexpr char TimeSeparator = ':';
  static constexpr char DecimalSeparator = '.';

  // Japan Standard Time is UTC + 9 hours, whatever the machine's time zone.
  static constexpr std::chrono::minutes JSTOffset{540};

  // "YYYY/MM/DD hh:nn:ss"; the milliseconds are not shown.
  static std::string Time(TLoRaLocalDateTime AValue);
  // "YYYYMMDDHHNNSS", for file names.
  static std::string FileStamp(TLoRaLocalDateTime AValue);

  // Shortest text with at most 15 significant digits, trailing zeros dropped;
  // scientific ("1.5E-7", "1E16") only below 0.00001 or beyond 15 integer digits.
  static std::string Number(double AValue);
  static std::string Integer(std::int32_t AValue) { return std::to_string(AValue); }

  // A decimal integer: an optional sign and digits, within 32 bits.
  static std::optional<std::int32_t> ReadInteger(std::string_view AText);
  // A number with "." as its decimal separator whatever the locale: an
  // optional sign, digits with an optional fraction, an optional exponent.
  static std::optional<double> ReadFloat(std::string_view AText);

  static TLoRaLocalDateTime ToJST(TLoRaDateTime AValue);
  // The machine's local wall clock at a moment.
  static TLoRaLocalDateTime ToLocal(std::chrono::system_clock::time_point AValue);
  static TLoRaLocalDateTime LocalNow() { return ToLocal(std::chrono::system_clock::now()); }
};

// A gateway's reception time "YYYY-MM-DDThh:nn:ss", read at fixed character
// positions (the separators are not looked at), taken as UTC. After the
// seconds may follow a fraction ("." or "," and digits; it gives the
// milliseconds, rounded half to even) and a zone designator ("Z", "+09:00",
// "-0530", "+09"), which is accepted but not applied. Raises ELoRaConvertError
// for a field that is not a number or out of range, or any other text.
TLoRaDateTime ParseGatewayDate(std::string_view AText);
