#include "QVR.LoRa.Formats.h"

#include "QVR.LoRa.Errors.h"
#include "QVR.LoRa.Text.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <ctime>

namespace
{

struct TFields
{
  int Year;
  unsigned Month, Day, Hour, Minute, Second;
};

TFields FieldsOf(TLoRaLocalDateTime AValue)
{
  const auto Day = std::chrono::floor<std::chrono::days>(AValue);
  const std::chrono::year_month_day Date{Day};
  const std::chrono::hh_mm_ss Clock{std::chrono::floor<std::chrono::seconds>(AValue - Day)};
  return {static_cast<int>(Date.year()),
          static_cast<unsigned>(Date.month()),
          static_cast<unsigned>(Date.day()),
          static_cast<unsigned>(Clock.hours().count()),
          static_cast<unsigned>(Clock.minutes().count()),
          static_cast<unsigned>(Clock.seconds().count())};
}

// AValue in decimal, zero-padded to at least AWidth digits (the sign before them).
void AppendDigits(std::string& AText, int AValue, int AWidth)
{
  if (AValue < 0)
  {
    AText += '-';
    AValue = -AValue;
  }
  char Digits[16];
  int Count = 0;
  do
  {
    Digits[Count++] = static_cast<char>('0' + AValue % 10);
    AValue /= 10;
  } while (AValue > 0);
  for (int I = Count; I < AWidth; ++I)
    AText += '0';
  while (Count > 0)
    AText += Digits[--Count];
}

[[noreturn]] void BadDate(std::string_view AText, const std::string& AReason)
{
  throw ELoRaConvertError("'" + std::string(AText) + "' is not a valid gateway date: " + AReason);
}

bool IsDigit(char32_t ACharacter)
{
  return ACharacter >= U'0' && ACharacter <= U'9';
}

// The field at 1-based positions AFirst..ALast, all decimal digits.
unsigned DateField(const std::u32string& ACharacters, std::string_view AText, std::size_t AFirst, std::size_t ALast,
                   const char* AName)
{
  unsigned Value = 0;
  for (std::size_t Pos = AFirst; Pos <= ALast; ++Pos)
  {
    if (Pos > ACharacters.size() || !IsDigit(ACharacters[Pos - 1]))
      BadDate(AText, std::string("the ") + AName + " is not a number");
    Value = Value * 10 + (ACharacters[Pos - 1] - U'0');
  }
  return Value;
}

void CheckRange(unsigned AValue, unsigned ALow, unsigned AHigh, std::string_view AText, const char* AName)
{
  if (AValue < ALow || AValue > AHigh)
    BadDate(AText, std::string("the ") + AName + " " + std::to_string(AValue) + " is out of range");
}

} // namespace

std::string TLoRaFormat::Time(TLoRaLocalDateTime AValue)
{
  const TFields Fields = FieldsOf(AValue);
  std::string Text;
  Text.reserve(19);
  AppendDigits(Text, Fields.Year, 4);
  Text += DateSeparator;
  AppendDigits(Text, static_cast<int>(Fields.Month), 2);
  Text += DateSeparator;
  AppendDigits(Text, static_cast<int>(Fields.Day), 2);
  Text += ' ';
  AppendDigits(Text, static_cast<int>(Fields.Hour), 2);
  Text += TimeSeparator;
  AppendDigits(Text, static_cast<int>(Fields.Minute), 2);
  Text += TimeSeparator;
  AppendDigits(Text, static_cast<int>(Fields.Second), 2);
  return Text;
}

std::string TLoRaFormat::FileStamp(TLoRaLocalDateTime AValue)
{
  const TFields Fields = FieldsOf(AValue);
  std::string Text;
  AppendDigits(Text, Fields.Year, 4);
  for (unsigned Field : {Fields.Month, Fields.Day, Fields.Hour, Fields.Minute, Fields.Second})
    AppendDigits(Text, static_cast<int>(Field), 2);
  return Text;
}

std::string TLoRaFormat::Number(double AValue)
{
  if (AValue == 0 || !std::isfinite(AValue))
    return AValue == 0 ? "0" : (std::isnan(AValue) ? "NAN" : (AValue > 0 ? "INF" : "-INF"));

  // 15 significant digits, correctly rounded: "d.ddddddddddddddde±x".
  char Buffer[64];
  const auto Result =
      std::to_chars(Buffer, Buffer + sizeof(Buffer), std::fabs(AValue), std::chars_format::scientific, 14);
  const std::string_view Text(Buffer, static_cast<std::size_t>(Result.ptr - Buffer));
  const std::size_t ExponentAt = Text.find('e');
  std::string Digits;
  for (char Character : Text.substr(0, ExponentAt))
    if (Character != '.')
      Digits += Character;
  while (Digits.size() > 1 && Digits.back() == '0')
    Digits.pop_back();
  int Exponent = 0;
  const std::string_view ExponentText = Text.substr(ExponentAt + 1);
  std::from_chars(ExponentText.data() + (ExponentText[0] == '+' ? 1 : 0), ExponentText.data() + ExponentText.size(),
                  Exponent);

  std::string Out = AValue < 0 ? "-" : "";
  // Below 0.00001 the exponent is -6 or less; 16 integer digits and more means 15 or more.
  if (Exponent < -5 || Exponent > 14)
  {
    Out += Digits[0];
    if (Digits.size() > 1)
    {
      Out += DecimalSeparator;
      Out.append(Digits, 1);
    }
    Out += 'E';
    Out += std::to_string(Exponent);
    return Out;
  }
  if (Exponent < 0)
  {
    Out += '0';
    Out += DecimalSeparator;
    Out.append(static_cast<std::size_t>(-Exponent - 1), '0');
    Out += Digits;
    return Out;
  }
  const auto IntegerDigits = static_cast<std::size_t>(Exponent) + 1;
  if (Digits.size() <= IntegerDigits)
  {
    Out += Digits;
    Out.append(IntegerDigits - Digits.size(), '0');
    return Out;
  }
  Out.append(Digits, 0, IntegerDigits);
  Out += DecimalSeparator;
  Out.append(Digits, IntegerDigits);
  return Out;
}

std::optional<std::int32_t> TLoRaFormat::ReadInteger(std::string_view AText)
{
  std::size_t Pos = 0;
  bool Negative = false;
  if (!AText.empty() && (AText[0] == '+' || AText[0] == '-'))
  {
    Negative = AText[0] == '-';
    Pos = 1;
  }
  if (Pos == AText.size())
    return std::nullopt;
  std::int64_t Value = 0;
  for (; Pos < AText.size(); ++Pos)
  {
    if (AText[Pos] < '0' || AText[Pos] > '9')
      return std::nullopt;
    Value = Value * 10 + (AText[Pos] - '0');
    if (Value > std::int64_t{1} << 31)
      return std::nullopt;
  }
  if (Negative)
    Value = -Value;
  if (Value < INT32_MIN || Value > INT32_MAX)
    return std::nullopt;
  return static_cast<std::int32_t>(Value);
}

std::optional<double> TLoRaFormat::ReadFloat(std::string_view AText)
{
  // Checked by hand first: from_chars alone would take "inf", "nan" and hex digits.
  std::size_t Pos = 0;
  const auto Digits = [&]
  {
    const std::size_t First = Pos;
    while (Pos < AText.size() && AText[Pos] >= '0' && AText[Pos] <= '9')
      ++Pos;
    return Pos - First;
  };
  if (Pos < AText.size() && (AText[Pos] == '+' || AText[Pos] == '-'))
    ++Pos;
  const std::size_t NumberAt = !AText.empty() && AText[0] == '+' ? 1 : 0;
  std::size_t Mantissa = Digits();
  if (Pos < AText.size() && AText[Pos] == '.')
  {
    ++Pos;
    Mantissa += Digits();
  }
  if (Mantissa == 0)
    return std::nullopt;
  if (Pos < AText.size() && (AText[Pos] == 'e' || AText[Pos] == 'E'))
  {
    ++Pos;
    if (Pos < AText.size() && (AText[Pos] == '+' || AText[Pos] == '-'))
      ++Pos;
    if (Digits() == 0)
      return std::nullopt;
  }
  if (Pos != AText.size())
    return std::nullopt;
  double Value = 0;
  const auto Result = std::from_chars(AText.data() + NumberAt, AText.data() + AText.size(), Value);
  if (Result.ec != std::errc() || Result.ptr != AText.data() + AText.size())
    return std::nullopt;
  return Value;
}

TLoRaLocalDateTime TLoRaFormat::ToJST(TLoRaDateTime AValue)
{
  return TLoRaLocalDateTime{AValue.time_since_epoch() + JSTOffset};
}

TLoRaLocalDateTime TLoRaFormat::ToLocal(std::chrono::system_clock::time_point AValue)
{
  const auto Milliseconds = std::chrono::floor<std::chrono::milliseconds>(AValue);
  const auto Seconds = std::chrono::floor<std::chrono::seconds>(Milliseconds);
  const std::time_t Time = std::chrono::system_clock::to_time_t(Seconds);
  std::tm Local{};
  localtime_r(&Time, &Local);
  const std::chrono::local_days Day{std::chrono::year{Local.tm_year + 1900} / (Local.tm_mon + 1) / Local.tm_mday};
  return TLoRaLocalDateTime{Day} + std::chrono::hours{Local.tm_hour} + std::chrono::minutes{Local.tm_min} +
         std::chrono::seconds{Local.tm_sec} + (Milliseconds - Seconds);
}

TLoRaDateTime ParseGatewayDate(std::string_view AText)
{
  // Positions count characters, not bytes.
  const std::u32string Characters = TLoRaText::CodePoints(AText);
  const unsigned Year = DateField(Characters, AText, 1, 4, "year");
  const unsigned Month = DateField(Characters, AText, 6, 7, "month");
  const unsigned Day = DateField(Characters, AText, 9, 10, "day");
  const unsigned Hour = DateField(Characters, AText, 12, 13, "hour");
  const unsigned Minute = DateField(Characters, AText, 15, 16, "minute");
  const unsigned Second = DateField(Characters, AText, 18, 19, "second");
  CheckRange(Year, 1, 9999, AText, "year");
  CheckRange(Month, 1, 12, AText, "month");
  const std::chrono::year_month_day_last LastDay{std::chrono::year{static_cast<int>(Year)} / std::chrono::month{Month} /
                                                 std::chrono::last};
  CheckRange(Day, 1, static_cast<unsigned>(LastDay.day()), AText, "day");
  CheckRange(Hour, 0, 23, AText, "hour");
  CheckRange(Minute, 0, 59, AText, "minute");
  CheckRange(Second, 0, 59, AText, "second");

  std::size_t Pos = 19;
  const auto More = [&] { return Pos < Characters.size(); };
  std::chrono::milliseconds Fraction{0};
  if (More() && (Characters[Pos] == U'.' || Characters[Pos] == U','))
  {
    ++Pos;
    const std::size_t First = Pos;
    while (More() && IsDigit(Characters[Pos]))
      ++Pos;
    if (Pos == First)
      BadDate(AText, "the fraction of the seconds has no digits");
    // Milliseconds = first three digits; the rest decides the rounding, exactly.
    unsigned Milliseconds = 0;
    for (std::size_t I = First; I < First + 3; ++I)
      Milliseconds = Milliseconds * 10 + (I < Pos ? Characters[I] - U'0' : 0);
    if (First + 3 < Pos)
    {
      const char32_t Next = Characters[First + 3];
      bool Beyond = false;
      for (std::size_t I = First + 4; I < Pos; ++I)
        Beyond = Beyond || Characters[I] != U'0';
      if (Next > U'5' || (Next == U'5' && (Beyond || Milliseconds % 2 == 1)))
        ++Milliseconds;
    }
    Fraction = std::chrono::milliseconds{Milliseconds};
  }
  if (More() && (Characters[Pos] == U'Z' || Characters[Pos] == U'z'))
    ++Pos;
  else if (More() && (Characters[Pos] == U'+' || Characters[Pos] == U'-'))
  {
    const std::size_t Sign = Pos++;
    const auto TwoDigits = [&]
    {
      if (Pos + 1 < Characters.size() && IsDigit(Characters[Pos]) && IsDigit(Characters[Pos + 1]))
      {
        Pos += 2;
        return true;
      }
      return false;
    };
    bool Valid = TwoDigits();
    if (Valid && More())
    {
      if (Characters[Pos] == U':')
        ++Pos;
      Valid = TwoDigits();
    }
    if (!Valid)
      BadDate(AText, "the zone designator at character " + std::to_string(Sign + 1) + " is not valid");
  }
  if (More())
    BadDate(AText, "unexpected text after character " + std::to_string(Pos));

  const std::chrono::sys_days Date{std::chrono::year{static_cast<int>(Year)} / std::chrono::month{Month} /
                                   std::chrono::day{Day}};
  return TLoRaDateTime{Date} + std::chrono::hours{Hour} + std::chrono::minutes{Minute} + std::chrono::seconds{Second} +
         Fraction;
}
