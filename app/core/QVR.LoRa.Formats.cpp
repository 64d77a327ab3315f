/*
 * Turns moments and numbers into short fixed-layout texts, and reads integers, decimals and
 * gateway dates without consulting the locale. Times are split by FieldsOf and laid out in a
 * TLoRaShortText. Numbers are reduced to a sign, significant digits and a decimal exponent, and
 * NumberLayout alone chooses between plain and scientific form, so a double and a decimal text
 * come out written alike. The number readers return nothing on bad input, while ParseGatewayDate
 * raises ELoRaConvertError through BadDate. No state is kept between calls.
 */
#include "QVR.LoRa.Formats.h"

#include "QVR.LoRa.Errors.h"
#include "QVR.LoRa.Text.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <ctime>

namespace
{

// Calendar and clock parts of one reading, milliseconds dropped. Year is signed because a chrono
// year may be negative.
struct TFields
{
  int Year;
  unsigned Month, Day, Hour, Minute, Second;
};

TFields FieldsOf(TLoRaLocalDateTime AValue)
{
  // Rounding down, not toward zero, keeps AValue - Day between 0 and 24 hours even before 1970:
  // one millisecond before 1970/01/01 00:00:00 gives 1969/12/31 and 23:59:59.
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
void AppendDigits(TLoRaShortText& AText, int AValue, int AWidth)
{
  // Ten places hold the largest 32-bit magnitude, 2147483648 for INT_MIN.
  char Reversed[10];
  int Count = 0;
  auto Magnitude = static_cast<unsigned>(AValue);
  // Negated as unsigned, where wrapping is defined; -AValue would overflow for INT_MIN.
  if (AValue < 0)
    Magnitude = 0U - Magnitude;
  // The remainders come out lowest digit first. The test stands at the end so that 0 still yields
  // one digit.
  do
  {
    Reversed[Count++] = static_cast<char>('0' + Magnitude % 10);
    Magnitude /= 10;
  } while (Magnitude > 0);
  if (AValue < 0)
    AText.Append('-');
  // The padding counts digits only, so -5 at width 4 becomes "-0005". A longer number is written
  // in full, never cut.
  if (Count < AWidth)
    AText.Append(static_cast<std::size_t>(AWidth - Count), '0');
  char Digits[10];
  for (int I = 0; I < Count; ++I)
    Digits[I] = Reversed[Count - 1 - I];
  AText.Append(std::string_view(Digits, static_cast<std::size_t>(Count)));
}

// The number layout of ±d.ddd × 10^AExponent, where ADigits are the value's
// significant digits (1 to 15, the first not 0, no trailing zeros).
TLoRaShortText NumberLayout(bool ANegative, std::string_view ADigits, int AExponent)
{
  TLoRaShortText Out;
  if (ANegative)
    Out.Append('-');
  // Below 0.00001 the exponent is -6 or less; 16 integer digits and more means 15 or more.
  if (AExponent < -5 || AExponent > 14)
  {
    // Digits "15" with exponent -7 give "1.5E-7", and "1" with 16 gives "1E16". A lone digit gets
    // no separator, and a positive exponent no plus sign.
    Out.Append(ADigits[0]);
    if (ADigits.size() > 1)
    {
      Out.Append(TLoRaFormat::DecimalSeparator);
      Out.Append(ADigits.substr(1));
    }
    Out.Append('E');
    AppendDigits(Out, AExponent, 1);
    return Out;
  }
  if (AExponent < 0)
  {
    // The first significant digit stands -AExponent places after the separator, so one zero fewer
    // goes before it: "25" with exponent -3 gives "0.0025".
    Out.Append('0');
    Out.Append(TLoRaFormat::DecimalSeparator);
    Out.Append(static_cast<std::size_t>(-AExponent - 1), '0');
    Out.Append(ADigits);
    return Out;
  }
  const auto IntegerDigits = static_cast<std::size_t>(AExponent) + 1;
  // Too few digits to reach the units place are filled up with zeros: "12" with exponent 3 needs
  // four integer digits and gives "1200".
  if (ADigits.size() <= IntegerDigits)
  {
    Out.Append(ADigits);
    Out.Append(IntegerDigits - ADigits.size(), '0');
    return Out;
  }
  // Digits are left over for a fraction: "12345" with exponent 2 splits after three digits into
  // "123.45".
  Out.Append(ADigits.substr(0, IntegerDigits));
  Out.Append(TLoRaFormat::DecimalSeparator);
  Out.Append(ADigits.substr(IntegerDigits));
  return Out;
}

// A text of the form -?digits(.digits)? with at most 15 significant digits
// and its first one within 10^±300: such a decimal read as a double and
// rounded back to 15 digits gives its own digits again (15 decimal digits
// always survive the trip through a normal double), so Number(*ReadFloat())
// is its layout. Nothing for any other text.
std::optional<TLoRaShortText> PlainDecimalLayout(std::string_view AText)
{
  constexpr std::size_t MaxDigits = 15;
  constexpr std::size_t MaxLength = 300;
  // The length bounds the exponent as well, since each place costs a character. It stays within
  // ±300, far inside the range of normal doubles, and the casts to int below cannot overflow.
  if (AText.size() > MaxLength)
    return std::nullopt;
  std::size_t Pos = 0;
  const bool Negative = !AText.empty() && AText[0] == '-';
  if (Negative)
    ++Pos;
  const auto IsDigitAt = [&](std::size_t APos)
  { return APos < AText.size() && AText[APos] >= '0' && AText[APos] <= '9'; };
  const std::size_t IntegerFirst = Pos;
  while (IsDigitAt(Pos))
    ++Pos;
  const std::size_t IntegerCount = Pos - IntegerFirst;
  // Forms such as ".5" or "+5" end here, and NumberFromText then tries them through ReadFloat.
  if (IntegerCount == 0)
    return std::nullopt;
  std::size_t FractionFirst = Pos;
  if (Pos < AText.size() && AText[Pos] == '.')
  {
    FractionFirst = ++Pos;
    while (IsDigitAt(Pos))
      ++Pos;
    // "5." is also left to ReadFloat, which accepts it.
    if (Pos == FractionFirst)
      return std::nullopt;
  }
  if (Pos != AText.size())
    return std::nullopt;

  // The K-th digit (the point skipped) stands for 10^(IntegerCount - 1 - K).
  char Digits[MaxDigits];
  // Count runs over all digits from the first nonzero one and may pass MaxDigits; only the first
  // 15 are stored.
  std::size_t Count = 0;
  std::size_t Significant = 0; // Count up to the last digit that is not 0
  int Exponent = 0;
  std::size_t K = 0;
  for (std::size_t At = IntegerFirst; At < AText.size(); ++At)
  {
    const char Character = AText[At];
    if (Character == '.')
      continue;
    // Leading zeros are not significant, but each moves the place of the digits after it, so K
    // still advances.
    if (Count == 0 && Character == '0')
    {
      ++K;
      continue;
    }
    // Fixed once, at the first nonzero digit. In "0.0025" IntegerCount is 1 and the 2 has K = 3,
    // so the exponent is 1 - 1 - 3 = -3.
    if (Count == 0)
      Exponent = static_cast<int>(IntegerCount) - 1 - static_cast<int>(K);
    if (Character != '0')
    {
      // A nonzero digit past the fifteenth would need rounding, so the text goes the way through a
      // double. Zeros there are harmless: "1000000000000000000" passes with one significant digit.
      if (Count >= MaxDigits)
        return std::nullopt;
      Significant = Count + 1;
    }
    if (Count < MaxDigits)
      Digits[Count] = Character;
    ++Count;
    ++K;
  }
  if (Significant == 0)
    return NumberLayout(false, "0", 0); // ±0 is written "0"
  // Cutting at Significant drops trailing zeros, as NumberLayout requires: "2.50" arrives as "25"
  // with exponent 0 and is written "2.5".
  return NumberLayout(Negative, std::string_view(Digits, Significant), Exponent);
}

// Quotes the whole input text in the message. It does not return, so callers need no error path
// after it.
[[noreturn]] void BadDate(std::string_view AText, const std::string& AReason)
{
  throw ELoRaConvertError("'" + std::string(AText) + "' is not a valid gateway date: " + AReason);
}

// Takes a whole code point and accepts only ASCII digits; digits of other scripts are refused.
bool IsDigit(char32_t ACharacter)
{
  return ACharacter >= U'0' && ACharacter <= U'9';
}

// The characters of an ASCII text, read like those of a std::u32string.
struct TAsciiCharacters
{
  // Only a view: the text must outlive this object. The lower-case size() and operator[] match the
  // string type, so ParseDate compiles for both.
  std::string_view Text;
  std::size_t size() const { return Text.size(); }
  char32_t operator[](std::size_t APos) const { return static_cast<unsigned char>(Text[APos]); }
};

// Both bounds are allowed values. AName is the word for the field in the message.
void CheckRange(unsigned AValue, unsigned ALow, unsigned AHigh, std::string_view AText, const char* AName)
{
  if (AValue < ALow || AValue > AHigh)
    BadDate(AText, std::string("the ") + AName + " " + std::to_string(AValue) + " is out of range");
}

} // namespace

TLoRaShortText TLoRaFormat::TimeText(TLoRaLocalDateTime AValue)
{
  const TFields Fields = FieldsOf(AValue);
  TLoRaShortText Text;
  // Four digits hold just these years; a negative or longer year takes the padded route below.
  if (Fields.Year >= 0 && Fields.Year <= 9999)
  {
    // The usual case, written in place.
    const auto Digit = [](unsigned AValue, unsigned ADivisor)
    { return static_cast<char>('0' + AValue / ADivisor % 10); };
    // Digit divides the wanted place down to the units and keeps the last digit: for 2024 and
    // divisor 10, 2024 / 10 = 202, then 202 % 10 = 2.
    const auto Year = static_cast<unsigned>(Fields.Year);
    const char Layout[] = {Digit(Year, 1000),
                           Digit(Year, 100),
                           Digit(Year, 10),
                           Digit(Year, 1),
                           DateSeparator,
                           Digit(Fields.Month, 10),
                           Digit(Fields.Month, 1),
                           DateSeparator,
                           Digit(Fields.Day, 10),
                           Digit(Fields.Day, 1),
                           ' ',
                           Digit(Fields.Hour, 10),
                           Digit(Fields.Hour, 1),
                           TimeSeparator,
                           Digit(Fields.Minute, 10),
                           Digit(Fields.Minute, 1),
                           TimeSeparator,
                           Digit(Fields.Second, 10),
                           Digit(Fields.Second, 1)};
    // Layout has no terminating zero, so its size is exactly the 19 characters of the text.
    Text.Append(std::string_view(Layout, sizeof(Layout)));
    return Text;
  }
  // Here the text may be longer than 19 characters, as AppendDigits puts in a sign or a fifth year
  // digit; the rest keeps the same layout.
  AppendDigits(Text, Fields.Year, 4);
  Text.Append(DateSeparator);
  AppendDigits(Text, static_cast<int>(Fields.Month), 2);
  Text.Append(DateSeparator);
  AppendDigits(Text, static_cast<int>(Fields.Day), 2);
  Text.Append(' ');
  AppendDigits(Text, static_cast<int>(Fields.Hour), 2);
  Text.Append(TimeSeparator);
  AppendDigits(Text, static_cast<int>(Fields.Minute), 2);
  Text.Append(TimeSeparator);
  AppendDigits(Text, static_cast<int>(Fields.Second), 2);
  return Text;
}

std::string TLoRaFormat::FileStamp(TLoRaLocalDateTime AValue)
{
  const TFields Fields = FieldsOf(AValue);
  TLoRaShortText Text;
  // Fixed widths make the names sort by time for years 0 to 9999. Two moments within the same
  // second give the same stamp.
  AppendDigits(Text, Fields.Year, 4);
  for (unsigned Field : {Fields.Month, Fields.Day, Fields.Hour, Fields.Minute, Fields.Second})
    AppendDigits(Text, static_cast<int>(Field), 2);
  return Text.ToString();
}

TLoRaShortText TLoRaFormat::NumberText(double AValue)
{
  // Handled apart because zero has no first nonzero digit, and infinities and NaN have no digits.
  // Negative zero compares equal to 0 and loses its sign.
  if (AValue == 0 || !std::isfinite(AValue))
  {
    TLoRaShortText Text;
    Text.Append(AValue == 0 ? "0" : (std::isnan(AValue) ? "NAN" : (AValue > 0 ? "INF" : "-INF")));
    return Text;
  }

  // 15 significant digits, correctly rounded: "d.ddddddddddddddde±x".
  char Buffer[64];
  // Precision 14 counts the digits after the point, which makes 15 with the one before it. The
  // sign is taken off here and handed to NumberLayout separately.
  const auto Result =
      std::to_chars(Buffer, Buffer + sizeof(Buffer), std::fabs(AValue), std::chars_format::scientific, 14);
  const std::string_view Text(Buffer, static_cast<std::size_t>(Result.ptr - Buffer));
  const std::size_t ExponentAt = Text.find('e');
  char Digits[16];
  std::size_t Count = 0;
  for (char Character : Text.substr(0, ExponentAt))
    if (Character != '.')
      Digits[Count++] = Character;
  // 1500 is printed as "1.50000000000000e+03"; dropping the zeros leaves "15", and the exponent 3
  // makes it "1500" again. At least one digit stays.
  while (Count > 1 && Digits[Count - 1] == '0')
    --Count;
  // Read from the rounded text, so a carry is already in it: a value that rounds up to 10 comes
  // with exponent 1.
  int Exponent = 0;
  const std::string_view ExponentText = Text.substr(ExponentAt + 1);
  // from_chars takes a minus sign but no plus, so the plus is stepped over.
  std::from_chars(ExponentText.data() + (ExponentText[0] == '+' ? 1 : 0), ExponentText.data() + ExponentText.size(),
                  Exponent);
  return NumberLayout(AValue < 0, std::string_view(Digits, Count), Exponent);
}

std::optional<TLoRaShortText> TLoRaFormat::NumberFromText(std::string_view AText)
{
  // The short way skips the conversion to a double. Exponents, a leading plus or more than 15
  // significant digits take the way below, where NumberText rounds.
  if (std::optional<TLoRaShortText> Layout = PlainDecimalLayout(AText))
    return Layout;
  const std::optional<double> Value = ReadFloat(AText);
  if (!Value)
    return std::nullopt;
  return NumberText(*Value);
}

TLoRaShortText TLoRaFormat::IntegerText(std::int32_t AValue)
{
  TLoRaShortText Text;
  AppendDigits(Text, AValue, 1);
  return Text;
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
  // Refuses an empty text and a lone sign.
  if (Pos == AText.size())
    return std::nullopt;
  std::int64_t Value = 0;
  for (; Pos < AText.size(); ++Pos)
  {
    if (AText[Pos] < '0' || AText[Pos] > '9')
      return std::nullopt;
    Value = Value * 10 + (AText[Pos] - '0');
    // Checked after each digit, so Value cannot overflow however long the text is. 2147483648
    // itself must pass here because it is valid after a minus sign.
    if (Value > std::int64_t{1} << 31)
      return std::nullopt;
  }
  if (Negative)
    Value = -Value;
  // Refuses the one value the loop let through too far: 2147483648 without a minus.
  if (Value < INT32_MIN || Value > INT32_MAX)
    return std::nullopt;
  return static_cast<std::int32_t>(Value);
}

std::optional<double> TLoRaFormat::ReadFloat(std::string_view AText)
{
  // Checked by hand first: from_chars alone would take "inf", "nan" and hex digits.
  std::size_t Pos = 0;
  // Moves Pos past a run of digits and returns its length, which may be 0.
  const auto Digits = [&]
  {
    const std::size_t First = Pos;
    while (Pos < AText.size() && AText[Pos] >= '0' && AText[Pos] <= '9')
      ++Pos;
    return Pos - First;
  };
  if (Pos < AText.size() && (AText[Pos] == '+' || AText[Pos] == '-'))
    ++Pos;
  // from_chars does not accept a leading plus, so the conversion starts behind it.
  const std::size_t NumberAt = !AText.empty() && AText[0] == '+' ? 1 : 0;
  std::size_t Mantissa = Digits();
  if (Pos < AText.size() && AText[Pos] == '.')
  {
    ++Pos;
    Mantissa += Digits();
  }
  // One digit on either side of the point is enough: "5." and ".5" read, "." does not.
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
  // Value is not set in this case, so the size of the number must come from the text. "1e-400" has
  // magnitude 1 - 400 = -399 and reads as zero; "1e400" has 401 and is refused.
  if (Result.ec == std::errc::result_out_of_range && Result.ptr == AText.data() + AText.size())
  {
    // from_chars reports an underflow to zero as out of range.
    const std::optional<std::int64_t> Magnitude = DecimalMagnitude(AText);
    if (Magnitude && *Magnitude < 0)
      return AText[0] == '-' ? -0.0 : 0.0;
    return std::nullopt;
  }
  // The whole text must have been consumed; a partial read counts as a failure.
  if (Result.ec != std::errc() || Result.ptr != AText.data() + AText.size())
    return std::nullopt;
  return Value;
}

std::optional<std::int64_t> TLoRaFormat::DecimalMagnitude(std::string_view AText)
{
  const auto IsDigit = [](char AChar) { return AChar >= '0' && AChar <= '9'; };
  // The sign has no part in the magnitude and is skipped.
  std::size_t Pos = !AText.empty() && (AText[0] == '-' || AText[0] == '+') ? 1 : 0;
  std::int64_t Leading = 0; // integer digits after leading zeros, or -(zeros after the point)
  bool Seen = false;
  // "123.4" counts three integer digits and gives 3, as 100 <= 123.4 < 1000. Leading zeros are
  // passed over.
  for (; Pos < AText.size() && IsDigit(AText[Pos]); ++Pos)
    if (Seen || AText[Pos] != '0')
    {
      Seen = true;
      ++Leading;
    }
  if (Pos < AText.size() && AText[Pos] == '.')
    for (++Pos; Pos < AText.size() && IsDigit(AText[Pos]); ++Pos)
    {
      // Once a nonzero digit was seen, later fraction digits cannot change the magnitude. For
      // "0.00123" the two zeros after the point give -2, as 0.001 <= 0.00123 < 0.01.
      if (Seen)
        continue;
      if (AText[Pos] != '0')
        Seen = true;
      else
        --Leading;
    }
  if (!Seen)
    return std::nullopt;
  std::int64_t Exponent = 0;
  if (Pos < AText.size() && (AText[Pos] == 'e' || AText[Pos] == 'E'))
  {
    ++Pos;
    const bool Negative = Pos < AText.size() && AText[Pos] == '-';
    if (Pos < AText.size() && (AText[Pos] == '-' || AText[Pos] == '+'))
      ++Pos;
    // Clamping at each step keeps the multiplication by 10 within 64 bits for an exponent of any
    // length.
    for (; Pos < AText.size() && IsDigit(AText[Pos]); ++Pos)
      Exponent = std::min<std::int64_t>(Exponent * 10 + (AText[Pos] - '0'), std::int64_t{1} << 40);
    if (Negative)
      Exponent = -Exponent;
  }
  // The exponent just shifts the decimal point: "12e3" gives 2 + 3 = 5, as 10000 <= 12000 <
  // 100000.
  return Leading + Exponent;
}

TLoRaLocalDateTime TLoRaFormat::ToJST(TLoRaDateTime AValue)
{
  // The shift changes the type too, from a UTC moment to a wall-clock reading, so the compiler
  // rejects mixing the two. 20:00 UTC becomes 05:00 on the next day.
  return TLoRaLocalDateTime{AValue.time_since_epoch() + JSTOffset};
}

TLoRaLocalDateTime TLoRaFormat::ToLocal(std::chrono::system_clock::time_point AValue)
{
  // Rounding down twice leaves a remainder of 0 to 999 ms, also before 1970. It is added back at
  // the end because time_t is converted here in whole seconds.
  const auto Milliseconds = std::chrono::floor<std::chrono::milliseconds>(AValue);
  const auto Seconds = std::chrono::floor<std::chrono::seconds>(Milliseconds);
  const std::time_t Time = std::chrono::system_clock::to_time_t(Seconds);
  std::tm Local{};
  localtime_r(&Time, &Local);
  // tm counts years from 1900 and months from 0, hence the two corrections.
  const std::chrono::local_days Day{std::chrono::year{Local.tm_year + 1900} / (Local.tm_mon + 1) / Local.tm_mday};
  return TLoRaLocalDateTime{Day} + std::chrono::hours{Local.tm_hour} + std::chrono::minutes{Local.tm_min} +
         std::chrono::seconds{Local.tm_sec} + (Milliseconds - Seconds);
}

namespace
{

// Shared by both text types: Characters supplies the positions, AText the text quoted in errors.
// The fields are all read before their ranges are checked, so a non-digit is reported before a
// value out of range.
template <typename TCharacters> TLoRaDateTime ParseDate(const TCharacters& Characters, std::string_view AText)
{
  // The field at 1-based positions AFirst..ALast, all decimal digits.
  const auto Field = [&](std::size_t AFirst, std::size_t ALast, const char* AName)
  {
    unsigned Value = 0;
    for (std::size_t Pos = AFirst; Pos <= ALast; ++Pos)
    {
      // The size test comes first, so a text that ends early is reported as a bad field instead of
      // being read past its end.
      if (Pos > Characters.size() || !IsDigit(Characters[Pos - 1]))
        BadDate(AText, std::string("the ") + AName + " is not a number");
      Value = Value * 10 + (Characters[Pos - 1] - U'0');
    }
    return Value;
  };
  const unsigned Year = Field(1, 4, "year");
  const unsigned Month = Field(6, 7, "month");
  const unsigned Day = Field(9, 10, "day");
  const unsigned Hour = Field(12, 13, "hour");
  const unsigned Minute = Field(15, 16, "minute");
  const unsigned Second = Field(18, 19, "second");
  CheckRange(Year, 1, 9999, AText, "year");
  CheckRange(Month, 1, 12, AText, "month");
  // Needs a month already checked. The last day follows leap years: 29 for 2024/02, 28 for
  // 2023/02.
  const std::chrono::year_month_day_last LastDay{std::chrono::year{static_cast<int>(Year)} / std::chrono::month{Month} /
                                                 std::chrono::last};
  CheckRange(Day, 1, static_cast<unsigned>(LastDay.day()), AText, "day");
  CheckRange(Hour, 0, 23, AText, "hour");
  CheckRange(Minute, 0, 59, AText, "minute");
  CheckRange(Second, 0, 59, AText, "second");

  // From here on Pos is a 0-based index, so 19 is the twentieth character, right after the
  // seconds.
  std::size_t Pos = 19;
  const auto More = [&] { return Pos < Characters.size(); };
  // A third digit would make the seconds field wrong, not a suffix.
  if (More() && IsDigit(Characters[Pos]))
    BadDate(AText, "unexpected digit after character 19");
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
    // Missing digits count as zeros: ".5" gives 500 and ".05" gives 50.
    for (std::size_t I = First; I < First + 3; ++I)
      Milliseconds = Milliseconds * 10 + (I < Pos ? Characters[I] - U'0' : 0);
    if (First + 3 < Pos)
    {
      const char32_t Next = Characters[First + 3];
      bool Beyond = false;
      for (std::size_t I = First + 4; I < Pos; ++I)
        Beyond = Beyond || Characters[I] != U'0';
      // An exact half goes to the even neighbour: ".1225" stays 122 and ".1235" becomes 124. Any
      // nonzero digit behind the 5 means more than half, so ".12251" becomes 123.
      if (Next > U'5' || (Next == U'5' && (Beyond || Milliseconds % 2 == 1)))
        ++Milliseconds;
    }
    // May be 1000, as from ".9996"; the sum at the end then carries into the next second, and
    // further if needed.
    Fraction = std::chrono::milliseconds{Milliseconds};
  }
  if (More() && (Characters[Pos] == U'Z' || Characters[Pos] == U'z'))
    ++Pos;
  else if (More() && (Characters[Pos] == U'+' || Characters[Pos] == U'-'))
  {
    const std::size_t Sign = Pos++;
    // Moves on only when two digits are there, so a failed attempt leaves Pos unchanged.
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
      // The colon is optional, but once present it must be followed by two minute digits. The
      // values are not range-checked.
      if (Characters[Pos] == U':')
        ++Pos;
      Valid = TwoDigits();
    }
    if (!Valid)
      BadDate(AText, "the zone designator at character " + std::to_string(Sign + 1) + " is not valid");
  }
  // Whatever follows (" UTC", a gateway's own note) is not part of the moment.

  const std::chrono::sys_days Date{std::chrono::year{static_cast<int>(Year)} / std::chrono::month{Month} /
                                   std::chrono::day{Day}};
  // Only the fields and the fraction enter the sum; the zone has been checked for its form alone.
  return TLoRaDateTime{Date} + std::chrono::hours{Hour} + std::chrono::minutes{Minute} + std::chrono::seconds{Second} +
         Fraction;
}

} // namespace

TLoRaDateTime ParseGatewayDate(std::string_view AText)
{
  // Positions count characters, not bytes; in ASCII text they are the same.
  for (char Character : AText)
    if (static_cast<unsigned char>(Character) >= 0x80)
      return ParseDate(TLoRaText::CodePoints(AText), AText);
  return ParseDate(TAsciiCharacters{AText}, AText);
}
