// How the tool writes times and numbers, and how it reads gateway dates. The
// separators of the user's locale are kept here and nowhere else.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

// A moment in UTC, to the millisecond.
using TLoRaDateTime = std::chrono::sys_time<std::chrono::milliseconds>;
// A wall-clock reading (local time, or Japan Standard Time), to the millisecond.
using TLoRaLocalDateTime = std::chrono::local_time<std::chrono::milliseconds>;

// A short text held in place, such as a number or a time written for a grid
// cell, so that writing one needs no heap allocation.
class TLoRaShortText
{
public:
  static constexpr std::size_t Capacity = 40;

  std::string_view View() const { return {FData, FSize}; }
  operator std::string_view() const { return View(); }
  std::string ToString() const { return std::string(View()); }

  void Append(char ACharacter) { Append(1, ACharacter); }
  void Append(std::size_t ACount, char ACharacter)
  {
    Reserve(ACount);
    std::memset(FData + FSize, ACharacter, ACount);
    FSize = static_cast<std::uint8_t>(FSize + ACount);
  }
  void Append(std::string_view AText)
  {
    Reserve(AText.size());
    std::memcpy(FData + FSize, AText.data(), AText.size());
    FSize = static_cast<std::uint8_t>(FSize + AText.size());
  }

private:
  void Reserve(std::size_t ACount) const
  {
    if (ACount > Capacity - FSize)
      throw std::length_error("TLoRaShortText: text too long");
  }

  char FData[Capacity]; // only the first FSize characters are set
  std::uint8_t FSize = 0;
};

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
  static std::string Time(TLoRaLocalDateTime AValue) { return TimeText(AValue).ToString(); }
  static TLoRaShortText TimeText(TLoRaLocalDateTime AValue);
  // "YYYYMMDDHHNNSS", for file names.
  static std::string FileStamp(TLoRaLocalDateTime AValue);

  // Shortest text with at most 15 significant digits, trailing zeros dropped;
  // scientific ("1.5E-7", "1E16") only below 0.00001 or beyond 15 integer digits.
  static std::string Number(double AValue) { return NumberText(AValue).ToString(); }
  static TLoRaShortText NumberText(double AValue);
  // The layout of the value that AText reads as, Number(*ReadFloat(AText)),
  // or nothing when it does not read.
  static std::optional<TLoRaShortText> NumberFromText(std::string_view AText);
  static std::string Integer(std::int32_t AValue) { return std::to_string(AValue); }
  static TLoRaShortText IntegerText(std::int32_t AValue);

  // A decimal integer: an optional sign and digits, within 32 bits.
  static std::optional<std::int32_t> ReadInteger(std::string_view AText);
  // A number with "." as its decimal separator whatever the locale: an
  // optional sign, digits with an optional fraction, an optional exponent.
  // A value too small for a double reads as zero of its sign, as strtod has it;
  // one too large does not read.
  static std::optional<double> ReadFloat(std::string_view AText);
  // For a text of ReadFloat's grammar, the decimal exponent M with
  // 10^(M-1) <= |value| < 10^M; nothing for zero. Huge exponents are clamped
  // and still decide the sign of M.
  static std::optional<std::int64_t> DecimalMagnitude(std::string_view AText);

  static TLoRaLocalDateTime ToJST(TLoRaDateTime AValue);
  // The machine's local wall clock at a moment.
  static TLoRaLocalDateTime ToLocal(std::chrono::system_clock::time_point AValue);
  static TLoRaLocalDateTime LocalNow() { return ToLocal(std::chrono::system_clock::now()); }
};

// A gateway's reception time "YYYY-MM-DDThh:nn:ss", read at fixed character
// positions (the separators are not looked at), taken as UTC. After the
// seconds may follow a fraction ("." or "," and digits; it gives the
// milliseconds, rounded half to even) and a zone designator ("Z", "+09:00",
// "-0530", "+09"), which is accepted but not applied; any text after these
// is ignored. Raises ELoRaConvertError for a field that is not a number or
// out of range, a digit right after the seconds, a fraction without digits
// or a malformed zone designator.
TLoRaDateTime ParseGatewayDate(std::string_view AText);
