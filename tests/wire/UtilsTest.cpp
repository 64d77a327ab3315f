/*
 * Pins down the byte-level helpers that MQTT packets are built from and read with: length
 * encoding, big-endian words, length-prefixed blocks, UTF-8 repair, client identifiers and version
 * words. Most tests walk a table whose bytes are written as hex text; Bytes turns that into an
 * array and HexOf turns results back, so a mismatch prints readably. The reading helpers share one
 * convention, an index passed by reference that they advance, so the tests check where the index
 * ends up as well as what was returned.
 */
#include "QVR.MQTT.Utils.h"
#include "QVR.System.h"
#include "TestBytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <set>
#include <thread>

namespace
{
struct TLengthCase
{
  const char* Name;
  std::int32_t Value;
  // Seven bits to a byte, the lowest group first, with the top bit set while more follow. 321 is 2
  // * 128 + 65, so it gives 65 + 128 = C1 and then 02. Both directions are tested from this one
  // table.
  const char* Hex;
};

// Every boundary where the encoding gains a byte, on both sides.
const TLengthCase RemainingLengthCases[] = {
    {"zero", 0, "00"},
    {"one byte max", 127, "7F"},
    {"two bytes min", 128, "80 01"},
    {"two bytes mixed", 321, "C1 02"},
    {"two bytes max", 16383, "FF 7F"},
    {"three bytes min", 16384, "80 80 01"},
    {"three bytes max", 2097151, "FF FF 7F"},
    {"four bytes min", 2097152, "80 80 80 01"},
    {"four bytes max", 268435455, "FF FF FF 7F"},
};

TEST(RemainingLength, EncodesEveryBoundary)
{
  for (const TLengthCase& Case : RemainingLengthCases)
  {
    SCOPED_TRACE(Case.Name);
    EXPECT_EQ(HexOf(EncodeRemainingLength(Case.Value)), HexOf(Bytes(Case.Hex)));
  }
}

TEST(RemainingLength, DecodesEveryBoundary)
{
  for (const TLengthCase& Case : RemainingLengthCases)
  {
    SCOPED_TRACE(Case.Name);
    EXPECT_EQ(DecodeRemainingLength(Bytes(Case.Hex)), Case.Value);
  }
}

// A negative length is clamped to the single byte 00 and raises nothing, unlike a length that is
// too large.
TEST(RemainingLength, NegativeEncodesAsZero)
{
  EXPECT_EQ(HexOf(EncodeRemainingLength(-5)), "00");
  EXPECT_EQ(HexOf(EncodeRemainingLength(INT32_MIN)), "00");
}

TEST(RemainingLength, RefusesWhatFourBytesCannotCarry)
{
  // 268435456 is 128 to the fourth power, the first value that would need a fifth byte.
  EXPECT_THROW(EncodeRemainingLength(268435456), EQVRError);
  EXPECT_THROW(EncodeRemainingLength(INT32_MAX), EQVRError);
}

// The decoder raises no error on odd input; it returns what it has summed when the bytes run out
// or four have been used. "FF FF" gives 127 + 127 * 128 = 16383 although its last byte announces
// another, and six FF bytes give the four-byte maximum.
TEST(RemainingLength, DecodingStopsWhereTheValueEnds)
{
  const struct
  {
    const char* Name;
    const char* Hex;
    std::int32_t Expected;
  } Cases[] = {
      {"empty", "", 0},
      {"bytes after the last length byte", "C1 02 99 01", 321},
      {"continuation at the end of the array", "80", 0},
      {"continuation at the end, two bytes", "FF FF", 16383},
      // A fifth length byte is not MQTT; it must not overflow either.
      {"more than four continuation bytes", "FF FF FF FF FF FF", 268435455},
  };
  for (const auto& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    EXPECT_EQ(DecodeRemainingLength(Bytes(Case.Hex)), Case.Expected);
  }
}

TEST(ReadWord, ReadsBigEndianAndAdvances)
{
  const TQVRMQTTBytes Data = Bytes("12 34 56");
  std::size_t Index = 0;
  EXPECT_EQ(ReadWord(Data, Index), 0x1234);
  EXPECT_EQ(Index, 2u);
}

// A word needs two bytes from the index on, so one byte left fails just as an index beyond the end
// does. The index must come out unmoved, so that a caller catching the error still knows where
// reading stopped.
TEST(ReadWord, ShortInputRaisesAndKeepsTheIndex)
{
  const struct
  {
    const char* Name;
    const char* Hex;
    std::size_t Index;
  } Cases[] = {{"one byte left", "12 34", 1}, {"empty", "", 0}, {"index at end", "12 34", 2}, {"past end", "12", 5}};
  for (const auto& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    std::size_t Index = Case.Index;
    try
    {
      ReadWord(Bytes(Case.Hex), Index);
      // Records the failure without leaving the test, so the index is still checked and the
      // remaining cases still run.
      ADD_FAILURE() << "no error raised";
    }
    catch (const EQVRError& E)
    {
      EXPECT_STREQ(E.what(), "Could not read");
    }
    EXPECT_EQ(Index, Case.Index);
  }
}

// An empty result has several causes, and the index differs between them. A length larger than the
// data still consumes the prefix: "00 05" before three bytes moves the index to 2. A zero prefix
// that ends the array is not consumed, and the index stays at 0.
TEST(ReadLengthPrefixedBytes, ReadsOnlyWhatIsThere)
{
  const struct
  {
    const char* Name;
    const char* Hex;
    std::size_t Start;
    const char* Expected;
    std::size_t IndexAfter;
  } Cases[] = {
      {"whole block", "00 03 61 62 63", 0, "61 62 63", 5},
      {"block followed by more", "00 01 61 62", 0, "61", 3},
      {"length beyond the data", "00 05 61 62 63", 0, "", 2},
      {"zero length at the very end", "00 00", 0, "", 0},
      {"zero length with one byte after", "00 00 41", 0, "", 2},
      {"from the middle", "FF 00 02 61 62", 1, "61 62", 5},
      {"index at end", "00 01", 2, "", 2},
      {"index past end", "00 01", 7, "", 7},
  };
  for (const auto& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    std::size_t Index = Case.Start;
    EXPECT_EQ(HexOf(ReadLengthPrefixedBytes(Bytes(Case.Hex), Index)), HexOf(Bytes(Case.Expected)));
    EXPECT_EQ(Index, Case.IndexAfter);
  }
}

TEST(ReadRemainingBytes, CopiesTheRestAndMovesToTheEnd)
{
  const TQVRMQTTBytes Data = Bytes("01 02 03");
  std::size_t Index = 1;
  EXPECT_EQ(HexOf(ReadRemainingBytes(Data, Index)), "02 03");
  EXPECT_EQ(Index, 3u);
  // Reading again at the end is allowed: it gives nothing and leaves the index there.
  EXPECT_TRUE(ReadRemainingBytes(Data, Index).empty());
  EXPECT_EQ(Index, 3u);
}

TEST(ByteArrays, AppendAndInsert)
{
  TQVRMQTTBytes Data = Bytes("30 61 62");
  InsertBytes(Data, 1, Bytes("05"));
  EXPECT_EQ(HexOf(Data), "30 05 61 62");
  // A position equal to the size is valid and appends; one further is refused below.
  InsertBytes(Data, Data.size(), Bytes("99 98"));
  EXPECT_EQ(HexOf(Data), "30 05 61 62 99 98");
  InsertBytes(Data, 0, {});
  AppendBytes(Data, {});
  EXPECT_EQ(HexOf(Data), "30 05 61 62 99 98");
  AppendByte(Data, 0x7F);
  EXPECT_EQ(Data.back(), 0x7F);
  EXPECT_THROW(InsertBytes(Data, Data.size() + 1, Bytes("01")), EQVRError);

  const std::uint8_t Raw[] = {0xDE, 0xAD, 0xBE};
  EXPECT_EQ(HexOf(BufferToBytes(Raw, 3)), "DE AD BE");
  // A null buffer is accepted when the count is zero.
  EXPECT_TRUE(BufferToBytes(nullptr, 0).empty());
  EXPECT_EQ(HexOf(WordToBytes(0xABCD)), "AB CD");
}

TEST(AppendLengthPrefixedBytes, PrefixCountsBytesNotCharacters)
{
  TQVRMQTTBytes Data = Bytes("AA");
  AppendLengthPrefixedBytes(Data, TextToUTF8Bytes("\xC3\xA9")); // U+00E9
  EXPECT_EQ(HexOf(Data), "AA 00 02 C3 A9");
}

// 65535 is the most a two-byte prefix can state (FF FF). One byte more must be refused before
// anything is written, or the array would be left with half a field in it.
TEST(AppendLengthPrefixedBytes, RefusesMoreThan65535BytesAndLeavesTheArrayAlone)
{
  TQVRMQTTBytes Data = Bytes("AA");
  AppendLengthPrefixedBytes(Data, TQVRMQTTBytes(65535, 0x61));
  EXPECT_EQ(Data.size(), 1u + 2u + 65535u);
  EXPECT_EQ(Data[1], 0xFF);
  EXPECT_EQ(Data[2], 0xFF);

  TQVRMQTTBytes Other = Bytes("AA");
  EXPECT_THROW(AppendLengthPrefixedBytes(Other, TQVRMQTTBytes(65536, 0x61)), EQVRError);
  EXPECT_EQ(HexOf(Other), "AA");
}

TEST(UTF8, WellFormedTextPassesUnchanged)
{
  const std::string Text = "a/\xC3\xA9/\xE2\x82\xAC/\xF0\x9F\x98\x80/\xE6\x97\xA5"; // é € 😀 日
  EXPECT_EQ(UTF8BytesToText(TextToUTF8Bytes(Text)), Text);
  EXPECT_EQ(TextToUTF8Bytes(Text).size(), Text.size());
}

// A cut sequence that was valid so far becomes one replacement character: E2 82 before 41 gives a
// single one and the 41 survives. Where the second byte can never follow the lead byte, as in E0
// 80 AF, each byte is replaced by itself, giving three.
TEST(UTF8, IllFormedSequencesBecomeReplacementCharacters)
{
  const std::string R = "\xEF\xBF\xBD";
  const struct
  {
    const char* Name;
    const char* Hex;
    // A std::string and not a char pointer, because the zero-byte case would end early as C text;
    // its length of 3 is given explicitly for the same reason.
    std::string Expected;
  } Cases[] = {
      {"cut two-byte sequence at the end", "61 C3", "a" + R},
      {"stray continuation byte", "61 80 62", "a" + R + "b"},
      {"overlong slash", "C0 AF", R + R},
      {"overlong three-byte form", "E0 80 AF", R + R + R},
      {"surrogate", "ED A0 80", R + R + R},
      {"above U+10FFFF", "F4 90 80 80", R + R + R + R},
      {"cut three-byte sequence", "E2 82 41", R + "A"},
      {"cut four-byte sequence", "F0 9F 98", R},
      {"invalid lead bytes", "F5 FF FE", R + R + R},
      {"zero byte kept", "61 00 62", std::string("a\0b", 3)},
  };
  for (const auto& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    EXPECT_EQ(UTF8BytesToText(Bytes(Case.Hex)), Case.Expected);
    const TQVRMQTTBytes Raw = Bytes(Case.Hex);
    // The opposite direction must repair ill-formed text in the same way.
    EXPECT_EQ(HexOf(TextToUTF8Bytes(std::string(Raw.begin(), Raw.end()))),
              HexOf(TQVRMQTTBytes(Case.Expected.begin(), Case.Expected.end())));
  }
}

// Compares plain ranges, so the result does not depend on the locale, and a negative char simply
// fails.
bool IsClientIdCharacter(char C)
{
  return (C >= '0' && C <= '9') || (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z');
}

TEST(GenerateRandomClientId, TwentyThreeAlphabetCharacters)
{
  const std::string Id = GenerateRandomClientId();
  // MQTT 3.1.1 obliges a server to accept identifiers of up to 23 bytes from this alphabet.
  EXPECT_EQ(Id.size(), 23u);
  EXPECT_TRUE(std::all_of(Id.begin(), Id.end(), IsClientIdCharacter)) << Id;
}

TEST(GenerateRandomClientId, DistinctAcrossQuickCallsAndThreads)
{
  // Calls within one clock tick and on several threads at once must still
  // give different identifiers.
  constexpr int Threads = 4;
  constexpr int PerThread = 500;
  // Sized before the threads start and never resized, so each thread appends to its own inner list
  // and no lock is needed.
  std::vector<std::vector<std::string>> Ids(Threads);
  std::vector<std::thread> Workers;
  for (int T = 0; T < Threads; ++T)
    Workers.emplace_back(
        [&Ids, T]
        {
          for (int I = 0; I < PerThread; ++I)
            Ids[static_cast<std::size_t>(T)].push_back(GenerateRandomClientId());
        });
  // All threads must have ended before their lists are read, and before an ASSERT below can leave
  // the test while they still run.
  for (std::thread& Worker : Workers)
    Worker.join();
  std::set<std::string> Distinct;
  for (const auto& List : Ids)
    for (const std::string& Id : List)
    {
      ASSERT_EQ(Id.size(), 23u);
      ASSERT_TRUE(std::all_of(Id.begin(), Id.end(), IsClientIdCharacter)) << Id;
      Distinct.insert(Id);
    }
  // The set drops duplicates, so one repeated identifier would make it smaller than 4 * 500 =
  // 2000.
  EXPECT_EQ(Distinct.size(), static_cast<std::size_t>(Threads * PerThread));
}

TEST(ByteToBinaryString, MostSignificantBitFirst)
{
  EXPECT_EQ(ByteToBinaryString(0x00), "00000000");
  EXPECT_EQ(ByteToBinaryString(0xFF), "11111111");
  EXPECT_EQ(ByteToBinaryString(0x80), "10000000");
  EXPECT_EQ(ByteToBinaryString(0x05), "00000101");
  EXPECT_EQ(ByteToBinaryString(0x20), "00100000");
}

TEST(VersionWords, PackAndUnpackOneOneZeroTwo)
{
  // Both helpers take the low part first: the bytes 2, 0 make 0x0002 and 1, 1 make 0x0101, which
  // becomes the high word.
  const std::int32_t Version = CombineWords(CombineBytes(2, 0), CombineBytes(1, 1));
  EXPECT_EQ(Version, 0x01010002);
  const std::uint32_t High = HighWord(static_cast<std::uint32_t>(Version));
  const std::int32_t Low = LowWord(Version);
  EXPECT_EQ(std::to_string(High >> 8) + "." + std::to_string(High & 0xFF) + "." + std::to_string(Low >> 8) + "." +
                std::to_string(Low & 0xFF),
            "1.1.0.2");
  EXPECT_EQ(HighWord(0xFFFF0000u), 0xFFFFu);
  // The sign must not spread into the result: the low word of -1 is 65535, not -1.
  EXPECT_EQ(LowWord(-1), 0xFFFF);
}
} // namespace
