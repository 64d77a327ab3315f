/*
 * Turns raw bytes into well-formed UTF-8 and counts or cuts text by characters. FromBytes,
 * CodePoints and Left step through their input with ReadSequence, so they agree on where a
 * character ends and on one U+FFFD per ill-formed part. The functions share no state, and
 * ReadSequence covers at least one byte per step, which is what ends their loops.
 */
#include "QVR.LoRa.Text.h"

#include <cstring>

namespace
{

constexpr char32_t ReplacementCharacter = 0xFFFD;

// Length of the well-formed sequence at APos (0 when ill-formed) and, for an
// ill-formed one, how many bytes its maximal subpart covers.
struct TSequence
{
  std::size_t Length;
  std::size_t Skip;
  char32_t CodePoint;
};

// APos must be below ASize, as the lead byte is read unchecked. Lower and Upper bound the next
// byte; they are narrowed for the first continuation byte alone, to keep out overlong forms,
// surrogates and values past U+10FFFF.
TSequence ReadSequence(const unsigned char* AData, std::size_t ASize, std::size_t APos)
{
  const unsigned char Lead = AData[APos];
  if (Lead < 0x80)
    return {1, 1, Lead};
  std::size_t Need = 0;
  unsigned char Lower = 0x80;
  unsigned char Upper = 0xBF;
  char32_t Value = 0;
  // C0 and C1 could only spell ASCII in two bytes, so they end in the ill-formed case below, as do
  // stray bytes 80 to BF and leads from F5 up.
  if (Lead >= 0xC2 && Lead <= 0xDF)
  {
    Need = 1;
    Value = Lead & 0x1F;
  }
  else if (Lead >= 0xE0 && Lead <= 0xEF)
  {
    Need = 2;
    Value = Lead & 0x0F;
    if (Lead == 0xE0)
      Lower = 0xA0;
    else if (Lead == 0xED)
      Upper = 0x9F; // no surrogates
  }
  else if (Lead >= 0xF0 && Lead <= 0xF4)
  {
    Need = 3;
    Value = Lead & 0x07;
    if (Lead == 0xF0)
      Lower = 0x90;
    else if (Lead == 0xF4)
      Upper = 0x8F; // nothing above U+10FFFF
  }
  else
    return {0, 1, ReplacementCharacter};

  std::size_t Pos = APos + 1;
  for (std::size_t I = 0; I < Need; ++I, ++Pos)
  {
    // The byte that breaks the sequence is not skipped: E2 82 41 gives Skip 2, and 41 is then read
    // as "A".
    if (Pos >= ASize || AData[Pos] < Lower || AData[Pos] > Upper)
      return {0, Pos - APos, ReplacementCharacter};
    // E2 82 AC builds up as 0x2, 0x82, 0x20AC.
    Value = (Value << 6) | (AData[Pos] & 0x3F);
    Lower = 0x80;
    Upper = 0xBF;
  }
  return {Need + 1, Need + 1, Value};
}

void AppendUTF8(std::string& AText, char32_t ACodePoint)
{
  if (ACodePoint < 0x80)
    AText += static_cast<char>(ACodePoint);
  else if (ACodePoint < 0x800)
  {
    AText += static_cast<char>(0xC0 | (ACodePoint >> 6));
    AText += static_cast<char>(0x80 | (ACodePoint & 0x3F));
  }
  else if (ACodePoint < 0x10000)
  {
    AText += static_cast<char>(0xE0 | (ACodePoint >> 12));
    AText += static_cast<char>(0x80 | ((ACodePoint >> 6) & 0x3F));
    AText += static_cast<char>(0x80 | (ACodePoint & 0x3F));
  }
  else
  {
    AText += static_cast<char>(0xF0 | (ACodePoint >> 18));
    AText += static_cast<char>(0x80 | ((ACodePoint >> 12) & 0x3F));
    AText += static_cast<char>(0x80 | ((ACodePoint >> 6) & 0x3F));
    AText += static_cast<char>(0x80 | (ACodePoint & 0x3F));
  }
}

} // namespace

std::string TLoRaText::FromBytes(std::span<const std::uint8_t> ABytes)
{
  const auto* Data = reinterpret_cast<const unsigned char*>(ABytes.data());
  const std::size_t Size = ABytes.size();
  std::string Result;
  Result.reserve(Size);
  std::size_t Pos = 0;
  while (Pos < Size)
  {
    // Runs of ASCII are the common case: find their end eight bytes at a
    // time and copy them whole.
    std::size_t End = Pos;
    while (Size - End >= sizeof(std::uint64_t))
    {
      std::uint64_t Word;
      // Copied out because Data + End need not be aligned for a 64-bit read.
      std::memcpy(&Word, Data + End, sizeof(Word));
      // A set top bit in one of the eight bytes means non-ASCII; the byte order does not matter
      // for this test.
      if (Word & 0x8080808080808080ULL)
        break;
      End += sizeof(Word);
    }
    // Finds the exact end of the run inside the last word, or in a tail shorter than eight bytes.
    while (End < Size && Data[End] < 0x80)
      ++End;
    Result.append(reinterpret_cast<const char*>(Data + Pos), End - Pos);
    Pos = End;
    if (Pos >= Size)
      break;
    const TSequence Sequence = ReadSequence(Data, Size, Pos);
    if (Sequence.Length > 0)
      Result.append(reinterpret_cast<const char*>(Data + Pos), Sequence.Length);
    else
      AppendUTF8(Result, ReplacementCharacter);
    Pos += Sequence.Skip;
  }
  return Result;
}

std::string TLoRaText::FromBytes(std::string_view ABytes)
{
  return FromBytes(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(ABytes.data()), ABytes.size()));
}

std::u32string TLoRaText::CodePoints(std::string_view AText)
{
  const auto* Data = reinterpret_cast<const unsigned char*>(AText.data());
  std::u32string Result;
  Result.reserve(AText.size());
  for (std::size_t Pos = 0; Pos < AText.size();)
  {
    const TSequence Sequence = ReadSequence(Data, AText.size(), Pos);
    Result += Sequence.CodePoint;
    Pos += Sequence.Skip;
  }
  return Result;
}

// The result is a view into AText and lives no longer than its storage. A cut falls between
// characters: the first 1 of "é1" is two bytes.
std::string_view TLoRaText::Left(std::string_view AText, std::size_t ACount)
{
  const auto* Data = reinterpret_cast<const unsigned char*>(AText.data());
  std::size_t Pos = 0;
  for (std::size_t Count = 0; Count < ACount && Pos < AText.size(); ++Count)
    Pos += ReadSequence(Data, AText.size(), Pos).Skip;
  return AText.substr(0, Pos);
}
