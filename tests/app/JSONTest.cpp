/*
 * Checks the JSON reader in three stages: which texts parse, how values are converted, and how
 * paths and indexes find them. A TLoRaJSONDocument parses the text, and its Root gives a
 * TLoRaJSONValue from which GetText, GetInteger, GetFloat and GetValue follow a path such as
 * "gw[1].date". Failures come in distinct kinds: Parse returns false, a missing path or a wrong
 * kind of value raises ELoRaJSONError, a text that is no number raises ELoRaConvertError, and a
 * bad index raises ELoRaArgumentOutOfRange.
 */
#include "QVR.LoRa.Errors.h"
#include "QVR.LoRa.JSON.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace
{

// The message of the error that AAction raises as EKind, or a failure.
template <typename EKind, typename TAction> std::string ErrorOf(TAction AAction)
{
  // Only EKind is caught. An exception of an unrelated type leaves this function and fails the
  // test by itself, so a wrong error kind cannot pass for the expected one.
  try
  {
    AAction();
  }
  catch (const EKind& Error)
  {
    return Error.what();
  }
  // ADD_FAILURE records the failure and carries on. FAIL would not compile here, because it
  // returns without a value and this function returns a string.
  ADD_FAILURE() << "no error raised";
  return {};
}

} // namespace

TEST(JSONTest, ParsesExactlyOneValue)
{
  using namespace std::string_view_literals;
  // This is a 1 with 400 zeros, far above the largest double of about 1.8e308. It needs a named
  // string, because the case below keeps only a view of it.
  const std::string FourHundredDigits = "[1" + std::string(400, '0') + "]";
  struct TCase
  {
    const char* Name;
    // A view carries its own length, so the cases with the sv suffix keep their NUL bytes:
    // "{}\0"sv is three characters long, while a plain literal would end at the NUL and parse as
    // "{}".
    std::string_view Text;
    bool Parses;
  };
  // The grammar is strict, with two allowances: a complete byte order mark may come first, and a
  // number too small for a double, such as 1e-400, may become zero. A number too large is refused
  // instead of turning into infinity. Surrogate escapes are accepted only as a high one directly
  // followed by a low one.
  const TCase Cases[] = {
      {"object", R"({"gw":[],"mod":{}})", true},
      {"white space around", " \r\n\t{\"a\":1} \n", true},
      {"a scalar", "42", true},
      {"empty", "", false},
      {"white space only", "  ", false},
      {"trailing text", R"({"a":1} x)", false},
      {"two values", "{}{}", false},
      {"trailing comma", R"({"a":1,})", false},
      {"single quotes", "{'a':1}", false},
      {"comment", "{} // c", false},
      {"unterminated", R"({"a":1)", false},
      {"leading zero", R"({"a":01})", false},
      {"NUL after the value", "{}\0"sv, false},
      {"NUL and text after the value", "{}\0{}"sv, false},
      {"byte order mark", "\xEF\xBB\xBF{}", true},
      {"broken byte order mark", "\xEF\xBB{}", false},
      {"all escapes", R"(["\"\\\/\b\f\n\r\t\u0041"])", true},
      {"unknown escape", R"(["\x41"])", false},
      {"short \\u escape", R"(["\u04"])", false},
      {"surrogate pair", R"(["\ud83d\ude00"])", true},
      {"high surrogate alone", R"(["\ud83d"])", false},
      {"high surrogate before a letter", R"(["\ud83dx"])", false},
      {"high surrogate before another high one", R"(["\ud83d\ud83d"])", false},
      {"low surrogate first", R"(["\ude00\ud83d"])", false},
      {"raw control character in a string", "[\"a\tb\"]", false},
      {"raw UTF-8 in a string", "[\"\xE6\x97\xA5\"]", true},
      {"ill-formed UTF-8 in a string", "[\"\xE6\x97\"]", false},
      {"encoded surrogate in a string", "[\"\xED\xA0\x80\"]", false},
      {"byte above ASCII outside a string", "[1]\xC3\xA9", false},
      {"negative zero and exponents", "[-0,-0.5e-3,1E+5,2e0]", true},
      {"a lone minus", "[-]", false},
      {"a point without digits after it", "[1.]", false},
      {"a point without digits before it", "[.5]", false},
      {"a plus sign", "[+1]", false},
      {"an exponent without digits", "[1e+]", false},
      {"beyond the range of a double", "[1e309]", false},
      {"beyond the range, negative", "[-2e308]", false},
      {"just within the range", "[1.7976931348623157e308]", true},
      {"400 digits", FourHundredDigits, false},
      {"a small value that becomes zero", "[1e-400]", true},
      {"a literal cut short", "[tru]", false},
      {"a literal run on", "[nullx]", false},
      {"a member without a value", R"({"a":})", false},
      {"a member without a colon", R"({"a" 1})", false},
      {"a name that is not a string", "{a:1}", false},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    TLoRaJSONDocument Document;
    EXPECT_EQ(Document.Parse(Case.Text), Case.Parses);
    // A failed parse must leave the document empty, so that no half-read values can be reached.
    EXPECT_EQ(Document.IsEmpty(), !Case.Parses);
  }
}

// Numbers keep their spelling as text, so "7.50" does not shrink to "7.5" and a number of 24
// digits loses none, though no 64-bit integer could hold it. The first member has a quote, a comma
// and a bracket inside its string, which must not be taken for structure.
TEST(JSONTest, TextIsAsWrittenInTheDocument)
{
  TLoRaJSONDocument Document;
  ASSERT_TRUE(Document.Parse(R"({"s":"x\"1,-2[","snr":7.50,"z":-0,"e":1E5,"big":123456789012345678901234,)"
                             R"("rssi":-110,"n":null,"t":true,"f":false,"u":"\u00e9\n","a":[0.10,2]})"));
  const TLoRaJSONValue Root = Document.Root();
  EXPECT_EQ(Root.GetText("s"), "x\"1,-2[");
  EXPECT_EQ(Root.GetText("snr"), "7.50");
  EXPECT_EQ(Root.GetText("z"), "-0");
  EXPECT_EQ(Root.GetText("e"), "1E5");
  EXPECT_EQ(Root.GetText("big"), "123456789012345678901234");
  EXPECT_EQ(Root.GetText("rssi"), "-110");
  // A null can be read as text without an error, unlike an object or an array, which raise one.
  EXPECT_EQ(Root.GetText("n"), "");
  EXPECT_EQ(Root.GetText("t"), "true");
  EXPECT_EQ(Root.GetText("f"), "false");
  EXPECT_EQ(Root.GetText("u"), "\xC3\xA9\n");
  EXPECT_EQ(Root.GetText("a[0]"), "0.10");
  EXPECT_EQ(Root.GetText("a[1]"), "2");
  EXPECT_EQ(Root.GetFloat("snr"), 7.5);
}

TEST(JSONTest, StringsAreDecoded)
{
  struct TCase
  {
    const char* Name;
    const char* Document;
    const char* Path;
    // A std::string is needed here because one expected text contains a NUL, and its length of 3
    // is given explicitly. A plain pointer would lose everything after the "a".
    std::string Text;
  };
  const TCase Cases[] = {
      {"simple escapes", R"({"v":"\"\\\/\b\f\n\r\t"})", "v", "\"\\/\b\f\n\r\t"},
      {"escapes between plain text", R"({"v":"a\"b\\c"})", "v", "a\"b\\c"},
      {"one, two and three bytes", R"({"v":"\u0041\u00E9\u65e5"})", "v", "A\xC3\xA9\xE6\x97\xA5"},
      {"surrogate pair", R"({"v":"x\uD83D\uDE00y"})", "v", "x\xF0\x9F\x98\x80y"},
      {"highest code point", R"({"v":"\udbff\udfff"})", "v", "\xF4\x8F\xBF\xBF"},
      {"U+0000", R"({"v":"a\u0000b"})", "v", std::string("a\0b", 3)},
      {"raw UTF-8 kept", "{\"v\":\"\xE6\x97\xA5\xF0\x9F\x98\x80\"}", "v", "\xE6\x97\xA5\xF0\x9F\x98\x80"},
      {"escaped member name", R"({"d\u0061te":"2019"})", "date", "2019"},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    TLoRaJSONDocument Document;
    ASSERT_TRUE(Document.Parse(Case.Document));
    EXPECT_EQ(Document.Root().GetText(Case.Path), Case.Text);
  }
}

TEST(JSONTest, IntegersAndFloatsFromNumbersAndStrings)
{
  TLoRaJSONDocument Document;
  ASSERT_TRUE(Document.Parse(R"({"i":-110,"si":"42","f":923.2,"sf":"7.50","ie":1E2,"big":3000000000,)"
                             R"("bad":"abc","comma":"7,5","o":{},"a":[],"b":true,"n":null})"));
  const TLoRaJSONValue Root = Document.Root();
  EXPECT_EQ(Root.GetInteger("i"), -110);
  EXPECT_EQ(Root.GetInteger("si"), 42);
  EXPECT_EQ(Root.GetFloat("f"), 923.2);
  EXPECT_EQ(Root.GetFloat("sf"), 7.5);
  EXPECT_EQ(Root.GetFloat("i"), -110.0);
  EXPECT_EQ(Root.GetFloat("ie"), 100.0);

  struct TConvertCase
  {
    const char* Path;
    bool AsInteger;
    const char* Text;
  };
  // Integers must be written as plain digits within 32 bits: 1E2 is refused as an integer although
  // GetFloat reads it as 100, and 3000000000 is above 2147483647. A decimal comma is refused too.
  const TConvertCase ConvertCases[] = {
      {"f", true, "'923.2' is not a valid integer value"},
      {"ie", true, "'1E2' is not a valid integer value"},
      {"big", true, "'3000000000' is not a valid integer value"},
      {"bad", true, "'abc' is not a valid integer value"},
      {"bad", false, "'abc' is not a valid floating point value"},
      {"comma", false, "'7,5' is not a valid floating point value"},
  };
  for (const TConvertCase& Case : ConvertCases)
  {
    SCOPED_TRACE(Case.Text);
    const std::string Message = ErrorOf<ELoRaConvertError>(
        [&]
        {
          if (Case.AsInteger)
            Root.GetInteger(Case.Path);
          else
            Root.GetFloat(Case.Path);
        });
    // Only part of the message is looked for here, so other text may surround it; the kind errors
    // further down are compared whole.
    EXPECT_NE(Message.find(Case.Text), std::string::npos) << Message;
  }

  struct TKindCase
  {
    const char* Path;
    int Type; // 0 text, 1 integer, 2 floating point
    const char* Text;
  };
  // These values are neither numbers nor strings, so the error names their kind and path instead
  // of quoting a text.
  const TKindCase KindCases[] = {
      {"o", 0, "Cannot read a JSON object at \"o\" as text"},
      {"a", 0, "Cannot read a JSON array at \"a\" as text"},
      {"o", 1, "Cannot read a JSON object at \"o\" as integer"},
      {"b", 1, "Cannot read a JSON boolean at \"b\" as integer"},
      {"n", 1, "Cannot read a JSON null at \"n\" as integer"},
      {"a", 2, "Cannot read a JSON array at \"a\" as floating point"},
  };
  for (const TKindCase& Case : KindCases)
  {
    SCOPED_TRACE(Case.Text);
    const std::string Message = ErrorOf<ELoRaJSONError>(
        [&]
        {
          if (Case.Type == 0)
            Root.GetText(Case.Path);
          else if (Case.Type == 1)
            Root.GetInteger(Case.Path);
          else
            Root.GetFloat(Case.Path);
        });
    EXPECT_EQ(Message, Case.Text);
  }
}

TEST(JSONTest, PathsAndNotFound)
{
  TLoRaJSONDocument Document;
  ASSERT_TRUE(Document.Parse(R"({"gw":[{"date":"d0"},{"date":"d1"}],"mod":{"fq":1,"x":{"y":[[5,6]]}},"a":1,"a":2})"));
  const TLoRaJSONValue Root = Document.Root();
  EXPECT_EQ(Root.GetText("gw[1].date"), "d1");
  EXPECT_EQ(Root.GetText("mod.x.y[0][1]"), "6");
  EXPECT_EQ(Root.GetText("a"), "1") << "the first of two members of one name";
  EXPECT_EQ(Root.GetValue("gw").Count(), 2);
  // Both members named "a" are counted, although a lookup by name reaches only the first.
  EXPECT_EQ(Root.GetValue("").Count(), 4);

  // The paths fail for different reasons: an index past the end, negative or not a number, a
  // missing bracket, a name used on an array, an index used on an object, a step into a number, a
  // stray dot, and a name in the wrong case. FindValue reports all of them as no value, GetValue
  // as an error that repeats the whole path.
  for (const char* Path : {"gw[2].date", "gw[-1].date", "gw[x].date", "gw[0.date", "gw.date", "mod[0]", "mod.fq.z",
                           "mod.", ".mod", "mod..fq", "Mod.fq", "gw[0].Date", "none"})
  {
    SCOPED_TRACE(Path);
    EXPECT_FALSE(Root.FindValue(Path).has_value());
    EXPECT_EQ(ErrorOf<ELoRaJSONError>([&] { Root.GetValue(Path); }),
              "JSON value not found at \"" + std::string(Path) + "\"");
  }
}

TEST(JSONTest, MembersKeepDocumentOrder)
{
  TLoRaJSONDocument Document;
  ASSERT_TRUE(Document.Parse(R"({"mod":{"fq":1},"gw":[1,2,3]})"));
  const TLoRaJSONValue Root = Document.Root();
  ASSERT_EQ(Root.Count(), 2);
  EXPECT_EQ(Root.Name(0), "mod");
  EXPECT_EQ(Root.Item(0).Kind(), jkObject);
  EXPECT_EQ(Root.Item(1).Count(), 3);
  EXPECT_THROW(Root.Item(2), ELoRaArgumentOutOfRange);

  // Parsing again replaces the content, so the root is fetched anew below instead of using the
  // earlier Root value.
  ASSERT_TRUE(Document.Parse("{}"));
  EXPECT_EQ(Document.Root().Count(), 0);
  EXPECT_THROW(Document.Root().Item(0), ELoRaArgumentOutOfRange);
}

TEST(JSONTest, DeepNestingNeitherRecursesNorCrashes)
{
  // One call per level would need 200000 nested stack frames, more than a usual thread stack
  // holds, so the parser has to track its depth in another way. The same goes for freeing the
  // document.
  constexpr int Depth = 200000;
  const std::string Deep = R"({"gw":)" + std::string(Depth, '[') + std::string(Depth, ']') + R"(,"mod":{}})";
  TLoRaJSONDocument Document;
  ASSERT_TRUE(Document.Parse(Deep));
  EXPECT_EQ(Document.Root().GetValue("gw[0][0]").Kind(), jkArray);
  // The brackets are never closed, so the end of the text arrives at full depth and must give a
  // plain failure.
  EXPECT_FALSE(Document.Parse(std::string(Depth, '[')));
}
