/*
 * Checks the conversions between received texts, values and displayed texts: gateway dates, number
 * layout, JST and local times, and the strict reading of integers and floats. Tables pair inputs
 * with exact results or with the reason for a refusal. ParseGatewayDate yields a UTC time that
 * ToJST shifts and Time lays out, and one test runs that whole chain across day boundaries.
 * NumberFromText is held against ReadFloat followed by Number, on chosen and on random texts.
 * Tests in which the machine's zone matters set TZ through a guard, which changes it for the whole
 * process.
 */
#include "QVR.LoRa.Errors.h"
#include "QVR.LoRa.Formats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <random>
#include <string>

using namespace std::chrono;

namespace
{

// Adds the time of day to the calendar date as durations, down to milliseconds. The parts are not
// checked, so callers must pass a valid date.
TLoRaDateTime Utc(int AYear, unsigned AMonth, unsigned ADay, int AHour, int AMinute, int ASecond, int AMillisecond = 0)
{
  return sys_days{year{AYear} / AMonth / ADay} + hours{AHour} + minutes{AMinute} + seconds{ASecond} +
         milliseconds{AMillisecond};
}

// The same sum on local days. The result has a type of its own, so a local time cannot be compared
// with a UTC one by mistake.
TLoRaLocalDateTime Local(int AYear, unsigned AMonth, unsigned ADay, int AHour, int AMinute, int ASecond,
                         int AMillisecond = 0)
{
  return local_days{year{AYear} / AMonth / ADay} + hours{AHour} + minutes{AMinute} + seconds{ASecond} +
         milliseconds{AMillisecond};
}

// Sets TZ for one scope and puts the old value back.
class TTimeZone
{
public:
  // The C library may keep the zone it read last, so tzset has to follow the change of TZ.
  explicit TTimeZone(const char* AZone)
  {
    if (const char* Old = std::getenv("TZ"))
      FOld = Old;
    ::setenv("TZ", AZone, 1);
    ::tzset();
  }
  // Restores the variable and has the C library read it again; otherwise later tests could still
  // run in this zone.
  ~TTimeZone()
  {
    if (FOld)
      ::setenv("TZ", FOld->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

private:
  // Empty if TZ was not set at all, which is not the same as an empty TZ: the variable is then
  // removed again.
  std::optional<std::string> FOld;
};

} // namespace

TEST(ParseGatewayDate, DecodesFieldsFractionAndZone)
{
  struct TCase
  {
    const char* Name;
    const char* Text;
    TLoRaDateTime Expected;
  };
  // Fields are found by character position, so 年 counts as one although it takes three bytes. The
  // fraction is rounded to milliseconds, a half going to the even neighbour: .6785 and .6775 both
  // give 678, while .67650001 lies above the half and gives 677. The carry runs on, so 23:59.9995
  // becomes 24:00. A zone is accepted without shifting the time: with +09:00 the hour stays 5.
  // Text after the last complete part is ignored.
  const TCase Cases[] = {
      {"19 characters", "2019-09-11T05:23:45", Utc(2019, 9, 11, 5, 23, 45)},
      {"separators not looked at", "2019/09/11 05:23:45", Utc(2019, 9, 11, 5, 23, 45)},
      {"positions count characters", "2019年09月11日05時23分45", Utc(2019, 9, 11, 5, 23, 45)},
      {"milliseconds", "2019-09-11T05:23:45.678", Utc(2019, 9, 11, 5, 23, 45, 678)},
      {"comma and one digit", "2019-09-11T05:23:45,5", Utc(2019, 9, 11, 5, 23, 45, 500)},
      {"microseconds round down", "2019-09-11T05:23:45.123449", Utc(2019, 9, 11, 5, 23, 45, 123)},
      {"microseconds round up", "2019-09-11T05:23:45.123501", Utc(2019, 9, 11, 5, 23, 45, 124)},
      {"half to even, even stays", "2019-09-11T05:23:45.6785", Utc(2019, 9, 11, 5, 23, 45, 678)},
      {"half to even, odd goes up", "2019-09-11T05:23:45.6775", Utc(2019, 9, 11, 5, 23, 45, 678)},
      {"just above half", "2019-09-11T05:23:45.67650001", Utc(2019, 9, 11, 5, 23, 45, 677)},
      {"rounding carries into the minute", "2019-09-11T05:23:59.9995", Utc(2019, 9, 11, 5, 24, 0)},
      {"Z", "2019-09-11T05:23:45Z", Utc(2019, 9, 11, 5, 23, 45)},
      {"fraction and Z", "2019-09-11T05:23:45.250Z", Utc(2019, 9, 11, 5, 23, 45, 250)},
      {"offset is accepted, not applied", "2019-09-11T05:23:45+09:00", Utc(2019, 9, 11, 5, 23, 45)},
      {"offset without colon", "2019-09-11T05:23:45.1-0530", Utc(2019, 9, 11, 5, 23, 45, 100)},
      {"offset hours only", "2019-09-11T05:23:45+09", Utc(2019, 9, 11, 5, 23, 45)},
      {"leap day", "2020-02-29T00:00:00", Utc(2020, 2, 29, 0, 0, 0)},
      {"text after the fraction", "2019-09-11T05:23:45.678 UTC", Utc(2019, 9, 11, 5, 23, 45, 678)},
      {"text after the seconds", "2019-09-11T05:23:45abc", Utc(2019, 9, 11, 5, 23, 45)},
      {"text after the zone", "2019-09-11T05:23:45Zx", Utc(2019, 9, 11, 5, 23, 45)},
      {"text after the offset", "2019-09-11T05:23:45.5+09:00 (JST)", Utc(2019, 9, 11, 5, 23, 45, 500)},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    EXPECT_EQ(ParseGatewayDate(Case.Text), Case.Expected);
  }
}

TEST(ParseGatewayDate, RefusesBadFieldsAndMalformedSuffixes)
{
  struct TCase
  {
    const char* Name;
    const char* Text;
    const char* Reason;
  };
  // A short text fails at the field that lacks characters: with 18 of them the second has only one
  // digit. The limit for the day depends on month and year, so 29 is refused for February 2019. A
  // suffix that starts like a fraction or an offset must be complete, and a further digit after
  // the seconds is refused, unlike other text there.
  const TCase Cases[] = {
      {"empty", "", "year is not a number"},
      {"18 characters", "2019-09-11T05:23:4", "second is not a number"},
      {"day not a number", "2019-09-1xT05:23:45", "day is not a number"},
      {"signed field", "2019-+9-11T05:23:45", "month is not a number"},
      {"month 13", "2019-13-11T05:23:45", "month 13 is out of range"},
      {"month 0", "2019-00-11T05:23:45", "month 0 is out of range"},
      {"year 0", "0000-01-01T00:00:00", "year 0 is out of range"},
      {"29 February 2019", "2019-02-29T00:00:00", "day 29 is out of range"},
      {"hour 24", "2019-09-11T24:00:00", "hour 24 is out of range"},
      {"minute 60", "2019-09-11T05:60:00", "minute 60 is out of range"},
      {"leap second", "2019-09-11T05:23:60", "second 60 is out of range"},
      {"fraction without digits", "2019-09-11T05:23:45.", "no digits"},
      {"third digit of the seconds", "2019-09-11T05:23:456", "unexpected digit"},
      {"half an offset", "2019-09-11T05:23:45+9", "zone designator"},
      {"offset minutes cut", "2019-09-11T05:23:45+09:0", "zone designator"},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    try
    {
      ParseGatewayDate(Case.Text);
      // This records a failure without throwing, so the handler below cannot hide it.
      ADD_FAILURE() << "decoded";
    }
    catch (const ELoRaConvertError& Error)
    {
      const std::string Message = Error.what();
      // The message must quote the whole input besides giving the reason.
      EXPECT_NE(Message.find("'" + std::string(Case.Text) + "'"), std::string::npos) << Message;
      EXPECT_NE(Message.find(Case.Reason), std::string::npos) << Message;
    }
  }
}

TEST(FormatTest, NumberLayout)
{
  struct TCase
  {
    double Value;
    const char* Expected;
  };
  // Up to 15 significant digits are kept, which turns 0.1 + 0.2 into 0.3. The choice of form
  // follows the rounded value: 999999999999999.9 rounds up to sixteen digits and so is written
  // 1E15. At the small end 0.00001 is still written out, while 0.0000099 becomes 9.9E-6. Negative
  // zero loses its sign.
  const TCase Cases[] = {
      {7.50, "7.5"},
      {923.2, "923.2"},
      {0.0, "0"},
      {-0.0, "0"},
      {-110, "-110"},
      {100, "100"},
      {0.1 + 0.2, "0.3"},
      {1.0 / 3, "0.333333333333333"},
      {2.0 / 3, "0.666666666666667"},
      {-123.456e-3, "-0.123456"},
      {123456789012345.0, "123456789012345"},
      {999999999999999.9, "1E15"},
      {1234567890123456.0, "1.23456789012346E15"},
      {1e20, "1E20"},
      {0.00001, "0.00001"},
      {-0.000012, "-0.000012"},
      {0.0000099, "9.9E-6"},
      {1.5e-7, "1.5E-7"},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Expected);
    EXPECT_EQ(TLoRaFormat::Number(Case.Value), Case.Expected);
  }
}

TEST(FormatTest, NumberFromTextIsTheLayoutOfTheValueRead)
{
  struct TCase
  {
    const char* Text;
    const char* Expected; // nullptr: the text does not read as a number
  };
  // The spelling of the input does not matter, only its value: 1e3 gives 1000 and leading or
  // trailing zeros go. 0.1234567890123456 has sixteen digits, so the last is rounded away to give
  // 346 at the end. Too small a value becomes 0, but too large a one is refused.
  const TCase Cases[] = {
      {"7.50", "7.5"},
      {"923.2", "923.2"},
      {"-110", "-110"},
      {"0", "0"},
      {"-0.0", "0"},
      {"000123.4500", "123.45"},
      {"0.00001", "0.00001"},
      {"-0.000012", "-0.000012"},
      {"0.0000099", "9.9E-6"},
      {"123456789012345", "123456789012345"},
      {"999999999999999.9", "1E15"},
      {"1234567890123456", "1.23456789012346E15"},
      {"100000000000000000000", "1E20"},
      {"0.1234567890123456", "0.123456789012346"},
      {"2.675", "2.675"},
      {"1e3", "1000"},
      {"1.5E-7", "1.5E-7"},
      {"+2", "2"},
      {".5", "0.5"},
      {"5.", "5"},
      {"1e-400", "0"}, // too small for a double: zero
      {"-1e-400", "0"},
      {"1e400", nullptr},
      {"abc", nullptr},
      {"7,5", nullptr},
      {"", nullptr},
      {"-", nullptr},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Text);
    const std::optional<TLoRaShortText> Text = TLoRaFormat::NumberFromText(Case.Text);
    // ASSERT rather than EXPECT, since the text is dereferenced below.
    ASSERT_EQ(Text.has_value(), Case.Expected != nullptr);
    if (Case.Expected)
    {
      EXPECT_EQ(Text->View(), Case.Expected);
    }
  }

  // Decimal texts of every length around the 15 significant digits that the
  // layout keeps, against the layout of the value they read as.
  std::mt19937 Random(20191211);
  // The generator starts from a fixed number, so each run meets the same 20000 texts and a failure
  // can be repeated.
  for (int I = 0; I < 20000; ++I)
  {
    std::string Text = Random() % 2 ? "-" : "";
    const int IntegerDigits = 1 + static_cast<int>(Random() % 18);
    // About two times in three the first digit is forced to 0. That gives leading zeros, or a
    // value below 1 when it is the only integer digit.
    for (int K = 0; K < IntegerDigits; ++K)
      Text += static_cast<char>('0' + (K == 0 && Random() % 3 ? 0 : Random() % 10));
    if (Random() % 4 != 0)
    {
      Text += '.';
      // About one fraction in three may start with up to nine zeros, to reach the small values
      // that take the exponent form.
      Text += std::string(Random() % 3 == 0 ? Random() % 10 : 0, '0');
      const int FractionDigits = 1 + static_cast<int>(Random() % 18);
      for (int K = 0; K < FractionDigits; ++K)
        Text += static_cast<char>('0' + Random() % 10);
    }
    SCOPED_TRACE(Text);
    const std::optional<TLoRaShortText> Layout = TLoRaFormat::NumberFromText(Text);
    ASSERT_TRUE(Layout.has_value());
    // The layout made from the text must equal the one made through a double. ASSERT ends the test
    // at the first mismatch instead of reporting thousands.
    ASSERT_EQ(Layout->View(), TLoRaFormat::Number(*TLoRaFormat::ReadFloat(Text)));
  }
}

TEST(FormatTest, TimeLayoutAndFileStamp)
{
  // Milliseconds are cut off, not rounded: 45.999 stays 45. The year is filled up to four digits.
  EXPECT_EQ(TLoRaFormat::Time(Local(2019, 9, 11, 14, 23, 45, 999)), "2019/09/11 14:23:45");
  EXPECT_EQ(TLoRaFormat::Time(Local(999, 1, 2, 3, 4, 5)), "0999/01/02 03:04:05");
  EXPECT_EQ(TLoRaFormat::FileStamp(Local(2019, 9, 11, 14, 23, 5, 700)), "20190911142305");
}

TEST(FormatTest, JSTIsNineHoursAheadWhateverTheMachineZone)
{
  // A zone far from JST, to show that it has no influence: 20:00 UTC plus nine hours is 05:00 on
  // the next day.
  const TTimeZone Zone("America/New_York");
  EXPECT_EQ(TLoRaFormat::Time(TLoRaFormat::ToJST(Utc(2019, 12, 31, 20, 0, 0))), "2020/01/01 05:00:00");
}

TEST(FormatTest, GatewayDatesAcrossDayBoundariesIntoJST)
{
  struct TCase
  {
    const char* Date;
    const char* JST;
  };
  // 15:00 UTC is midnight in JST, so a second before it still belongs to the old day. 14:59:59.999
  // stays there, but 14:59:59.9995 is rounded up to 15:00:00 while parsing and lands in the new
  // year. 2000 is a leap year and 2100 is not, so the same time on 28 February leads to the 29th
  // in one and to 1 March in the other.
  const TCase Cases[] = {
      {"2019-09-11T14:59:59", "2019/09/11 23:59:59"},       {"2019-09-11T15:00:00", "2019/09/12 00:00:00"},
      {"2020-02-28T15:00:00Z", "2020/02/29 00:00:00"},      {"2019-02-28T15:00:00Z", "2019/03/01 00:00:00"},
      {"2020-02-29T23:59:59", "2020/03/01 08:59:59"},       {"2019-12-31T14:59:59.999Z", "2019/12/31 23:59:59"},
      {"2019-12-31T14:59:59.9995Z", "2020/01/01 00:00:00"}, {"2000-02-28T15:00:00", "2000/02/29 00:00:00"},
      {"2100-02-28T15:00:00", "2100/03/01 00:00:00"},       {"9999-12-31T14:59:59", "9999/12/31 23:59:59"},
      {"0001-01-01T00:00:00", "0001/01/01 09:00:00"},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Date);
    EXPECT_EQ(TLoRaFormat::Time(TLoRaFormat::ToJST(ParseGatewayDate(Case.Date))), Case.JST);
  }
  EXPECT_THROW(ParseGatewayDate("2100-02-29T00:00:00"), ELoRaConvertError);
}

TEST(FormatTest, LocalTimeFollowsTheMachineZone)
{
  const auto Moment = system_clock::time_point{Utc(2019, 9, 11, 5, 23, 45, 678)};
  {
    // The block limits the guard, so TZ is restored before the next zone is set.
    const TTimeZone Zone("UTC0");
    EXPECT_EQ(TLoRaFormat::ToLocal(Moment), Local(2019, 9, 11, 5, 23, 45, 678));
  }
  {
    // In this POSIX form the sign is reversed: XYZ-9 lies nine hours ahead of UTC, so 5:23 becomes
    // 14:23.
    const TTimeZone Zone("XYZ-9");
    EXPECT_EQ(TLoRaFormat::ToLocal(Moment), Local(2019, 9, 11, 14, 23, 45, 678));
  }
}

TEST(FormatTest, ReadIntegerTakesDecimal32BitIntegersOnly)
{
  EXPECT_EQ(TLoRaFormat::ReadInteger("-110"), -110);
  EXPECT_EQ(TLoRaFormat::ReadInteger("+15"), 15);
  EXPECT_EQ(TLoRaFormat::ReadInteger("2147483647"), 2147483647);
  EXPECT_EQ(TLoRaFormat::ReadInteger("-2147483648"), INT32_MIN);
  // One past either end of the range is refused, not clipped or wrapped. The whole text must be
  // the number, so even a single blank is too much.
  for (const char* Text :
       {"", "-", "2147483648", "-2147483649", "99999999999999999999", "1.0", "1e2", " 1", "1 ", "0x10", "abc"})
  {
    SCOPED_TRACE(Text);
    EXPECT_FALSE(TLoRaFormat::ReadInteger(Text).has_value());
  }
}

TEST(FormatTest, ReadFloatTakesPointDecimalsOnly)
{
  EXPECT_EQ(TLoRaFormat::ReadFloat("7.50"), 7.5);
  EXPECT_EQ(TLoRaFormat::ReadFloat("-1e3"), -1000.0);
  EXPECT_EQ(TLoRaFormat::ReadFloat("+2"), 2.0);
  EXPECT_EQ(TLoRaFormat::ReadFloat(".5"), 0.5);
  EXPECT_EQ(TLoRaFormat::ReadFloat("5."), 5.0);
  EXPECT_EQ(TLoRaFormat::ReadFloat("923.2"), 923.2);
  // Too small for a double: zero of its sign, as other JSON readers give it.
  for (const char* Text : {"5e-400", "-5e-400", "0.00001e-330", "2.4e-324", "100000e-999999999999"})
  {
    SCOPED_TRACE(Text);
    // 2.4e-324 is just under half of the smallest subnormal double, about 4.9e-324, so it rounds
    // to zero like the others.
    const std::optional<double> Value = TLoRaFormat::ReadFloat(Text);
    ASSERT_TRUE(Value.has_value());
    EXPECT_EQ(*Value, 0.0);
    // Zero and negative zero compare equal, so the sign needs a check of its own.
    EXPECT_EQ(std::signbit(*Value), Text[0] == '-');
  }
  EXPECT_EQ(TLoRaFormat::ReadFloat("5e-320"), 5e-320); // subnormal, kept
  // Overflow is refused although underflow is accepted above. inf, nan, 0x10 and a leading blank
  // are texts that strtod would take, so they are tested here as refusals.
  for (const char* Text : {"", ".", "-", "e5", "1e", "1e+", "inf", "nan", "0x10", "1,5", "1e999", " 1", "1.5 ", "--1"})
  {
    SCOPED_TRACE(Text);
    EXPECT_FALSE(TLoRaFormat::ReadFloat(Text).has_value());
  }
}
