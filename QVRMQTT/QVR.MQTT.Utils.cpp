/*
 * Converts between values in memory and the byte layout of MQTT packets. The readers take the
 * whole array and an index they advance by reference, so calls made in wire order walk a packet
 * field by field, and the writers mirror them by appending to the caller's array. Length-prefixed
 * fields build on the word routines in both directions. Text entering or leaving goes through one
 * shared UTF-8 repair routine. Only the client identifier generator keeps state between calls,
 * behind a mutex.
 */
#include "QVR.MQTT.Utils.h"

#include "QVR.System.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <random>
#include <string_view>

namespace
{
constexpr std::string_view ClientIdAlphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::size_t ClientIdLength = 23;
// MQTT allows at most four remaining-length bytes.
constexpr int MaxRemainingLengthBytes = 4;
constexpr char ReplacementCharacter[] = "\xEF\xBF\xBD";

// Appends ABytes to AOut, each maximal ill-formed subsequence replaced by U+FFFD
// (the substitution Unicode recommends, so decoders agree on the result).
template <typename TOut> void AppendWellFormedUTF8(TOut& AOut, const std::uint8_t* ABytes, std::size_t ACount)
{
  std::size_t I = 0;
  while (I < ACount)
  {
    const std::uint8_t Lead = ABytes[I];
    if (Lead < 0x80)
    {
      AOut.push_back(static_cast<typename TOut::value_type>(Lead));
      ++I;
      continue;
    }
    // Needed stays 0 for a byte that cannot start a sequence (80 to C1, F5 to FF), which sends it
    // to the replacement branch alone. Low and High start as the range of an ordinary continuation
    // byte and are narrowed for leads whose second byte is restricted.
    int Needed = 0;
    std::uint8_t Low = 0x80;
    std::uint8_t High = 0xBF;
    if (Lead >= 0xC2 && Lead <= 0xDF)
      Needed = 1;
    else if (Lead == 0xE0)
    {
      Needed = 2;
      Low = 0xA0; // no overlong forms
    }
    else if (Lead == 0xED)
    {
      Needed = 2;
      High = 0x9F; // no surrogates
    }
    else if (Lead >= 0xE1 && Lead <= 0xEF)
      Needed = 2;
    else if (Lead == 0xF0)
    {
      Needed = 3;
      Low = 0x90; // no overlong forms
    }
    else if (Lead >= 0xF1 && Lead <= 0xF3)
      Needed = 3;
    else if (Lead == 0xF4)
    {
      Needed = 3;
      High = 0x8F; // nothing above U+10FFFF
    }
    std::size_t End = I + 1;
    int Found = 0;
    // The narrowed range applies to the second byte only, so it is widened again after each match.
    // The scan stops before the first byte that does not fit, and that byte is then examined as a
    // new lead: E2 82 41 gives one U+FFFD followed by "A".
    while (Needed > 0 && Found < Needed && End < ACount && ABytes[End] >= Low && ABytes[End] <= High)
    {
      ++End;
      ++Found;
      Low = 0x80;
      High = 0xBF;
    }
    if (Needed > 0 && Found == Needed)
    {
      for (std::size_t K = I; K < End; ++K)
        AOut.push_back(static_cast<typename TOut::value_type>(ABytes[K]));
    }
    else
    {
      for (const char C : std::string_view(ReplacementCharacter))
        AOut.push_back(static_cast<typename TOut::value_type>(C));
    }
    I = End;
  }
}
} // namespace

TQVRMQTTBytes WordToBytes(std::uint16_t AValue)
{
  return TQVRMQTTBytes{static_cast<std::uint8_t>(AValue >> 8), static_cast<std::uint8_t>(AValue & 0xFF)};
}

std::uint16_t ReadWord(const TQVRMQTTBytes& ABytes, std::size_t& AIndex)
{
  // The size is tested first because the subtraction is unsigned and would wrap for an array
  // shorter than two bytes.
  if (ABytes.size() < 2 || AIndex > ABytes.size() - 2)
    throw EQVRError("Could not read");
  const std::uint16_t Result = static_cast<std::uint16_t>((ABytes[AIndex] << 8) | ABytes[AIndex + 1]);
  AIndex += 2;
  return Result;
}

TQVRMQTTBytes ReadLengthPrefixedBytes(const TQVRMQTTBytes& ABytes, std::size_t& AIndex)
{
  TQVRMQTTBytes Result;
  // Testing the index first keeps the unsigned subtraction from wrapping when it lies past the
  // end.
  if (AIndex >= ABytes.size() || ABytes.size() - AIndex <= 2)
    return Result;
  const std::size_t Length = ReadWord(ABytes, AIndex);
  if (ABytes.size() - AIndex >= Length)
  {
    const auto First = ABytes.begin() + static_cast<std::ptrdiff_t>(AIndex);
    Result.assign(First, First + static_cast<std::ptrdiff_t>(Length));
    AIndex += Length;
  }
  return Result;
}

TQVRMQTTBytes ReadRemainingBytes(const TQVRMQTTBytes& ABytes, std::size_t& AIndex)
{
  TQVRMQTTBytes Result;
  if (AIndex >= ABytes.size())
    return Result;
  Result.assign(ABytes.begin() + static_cast<std::ptrdiff_t>(AIndex), ABytes.end());
  AIndex = ABytes.size();
  return Result;
}

void AppendByte(TQVRMQTTBytes& ABytes, std::uint8_t AByte)
{
  ABytes.push_back(AByte);
}

void AppendBytes(TQVRMQTTBytes& ABytes, const TQVRMQTTBytes& AOther)
{
  ABytes.insert(ABytes.end(), AOther.begin(), AOther.end());
}

void InsertBytes(TQVRMQTTBytes& ABytes, std::size_t APosition, const TQVRMQTTBytes& AOther)
{
  if (APosition > ABytes.size())
    throw EQVRArgumentOutOfRange();
  ABytes.insert(ABytes.begin() + static_cast<std::ptrdiff_t>(APosition), AOther.begin(), AOther.end());
}

void AppendLengthPrefixedBytes(TQVRMQTTBytes& ABytes, const TQVRMQTTBytes& AOther)
{
  // Checked before anything is appended, so a failure leaves the target as it was. Without it the
  // cast below would drop the high bits and announce 65536 bytes as 0.
  if (AOther.size() > QVRMaxLengthPrefixedBytes)
    throw EQVRError("Field too long: " + std::to_string(AOther.size()) + " bytes, at most " +
                    std::to_string(QVRMaxLengthPrefixedBytes) + " allowed");
  AppendBytes(ABytes, WordToBytes(static_cast<std::uint16_t>(AOther.size())));
  AppendBytes(ABytes, AOther);
}

TQVRMQTTBytes BufferToBytes(const void* ABuffer, std::size_t ACount)
{
  TQVRMQTTBytes Result(ACount);
  // With a count of 0 the buffer may be null, which memcpy does not permit even when it copies
  // nothing.
  if (ACount > 0)
    std::memcpy(Result.data(), ABuffer, ACount);
  return Result;
}

TQVRMQTTBytes EncodeRemainingLength(std::int32_t AValue)
{
  if (AValue > QVRMaxRemainingLength)
    throw EQVRError("Packet too large: remaining length " + std::to_string(AValue) + " exceeds " +
                    std::to_string(QVRMaxRemainingLength) + " bytes");
  // The initial byte is what 0 and negative values return, since the loop does not run for them.
  TQVRMQTTBytes Result{0x00};
  std::size_t Position = 0;
  // Emits seven bits per byte, lowest group first, with bit 7 set while more follow. For 321 the
  // first digit is 65 with 2 left over, giving C1, then 02.
  while (AValue > 0)
  {
    std::uint8_t Digit = static_cast<std::uint8_t>(AValue % 128);
    AValue /= 128;
    if (AValue > 0)
      Digit |= 0x80;
    Result[Position] = Digit;
    if (AValue > 0)
    {
      ++Position;
      Result.push_back(0x00);
    }
  }
  return Result;
}

std::int32_t DecodeRemainingLength(const TQVRMQTTBytes& ABytes)
{
  std::int32_t Value = 0;
  std::int32_t Multiplier = 1;
  const std::size_t Count = std::min<std::size_t>(ABytes.size(), MaxRemainingLengthBytes);
  for (std::size_t I = 0; I < Count; ++I)
  {
    // Undoes the encoding group by group: C1 02 gives 65 + 2 * 128 = 321. Four groups total at
    // most 268435455, so the 32-bit sum cannot overflow.
    Value += (ABytes[I] & 0x7F) * Multiplier;
    if ((ABytes[I] & 0x80) == 0)
      break;
    Multiplier *= 128;
  }
  return Value;
}

TQVRMQTTBytes TextToUTF8Bytes(const std::string& AText)
{
  TQVRMQTTBytes Result;
  Result.reserve(AText.size());
  AppendWellFormedUTF8(Result, reinterpret_cast<const std::uint8_t*>(AText.data()), AText.size());
  return Result;
}

std::string UTF8BytesToText(const TQVRMQTTBytes& ABytes)
{
  std::string Result;
  Result.reserve(ABytes.size());
  AppendWellFormedUTF8(Result, ABytes.data(), ABytes.size());
  return Result;
}

std::string GenerateRandomClientId()
{
  // One generator for the process, seeded once; identifiers drawn in the same
  // clock tick still differ.
  static std::mutex Lock;
  static std::mt19937 Generator{std::random_device{}()};
  // Both bounds of the distribution are inclusive, hence the last index rather than the size.
  std::uniform_int_distribution<std::size_t> Pick(0, ClientIdAlphabet.size() - 1);
  std::string Result;
  Result.reserve(ClientIdLength);
  // Drawing a number changes the shared generator, so the lock is held until the whole identifier
  // is built.
  const std::lock_guard<std::mutex> Guard(Lock);
  while (Result.size() < ClientIdLength)
    Result += ClientIdAlphabet[Pick(Generator)];
  return Result;
}

std::string ByteToBinaryString(std::uint8_t AByte)
{
  std::string Result(8, '0');
  // Bit 0 lands in the last character, so 5 gives "00000101".
  for (int Bit = 0; Bit < 8; ++Bit)
    if (AByte & (1u << Bit))
      Result[static_cast<std::size_t>(7 - Bit)] = '1';
  return Result;
}

std::uint32_t HighWord(std::uint32_t AValue)
{
  return AValue >> 16;
}

std::int32_t LowWord(std::int32_t AValue)
{
  // The mask also clears the sign, so the result lies between 0 and 65535; -1 gives 65535.
  return AValue & 0xFFFF;
}

std::int32_t CombineBytes(std::int32_t ALow, std::int32_t AHigh)
{
  // Neither argument is masked: an ALow above 255 would spill into the bits of AHigh. Low 2 and
  // high 1 give 258.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(ALow) | (static_cast<std::uint32_t>(AHigh) << 8));
}

std::int32_t CombineWords(std::int32_t ALow, std::int32_t AHigh)
{
  // Shifting as unsigned keeps a large AHigh from overflowing a signed value; from 0x8000 to
  // 0xFFFF it makes the result negative. Low 3 and high 2 give 131075, which LowWord and HighWord
  // split again.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(ALow) | (static_cast<std::uint32_t>(AHigh) << 16));
}
