/*
 * Converts between byte vectors and blank-separated hexadecimal text.
 */
#include "TestBytes.h"

#include <cstdio>
#include <sstream>
#include <stdexcept>

TQVRMQTTBytes Bytes(const std::string& AHex)
{
  TQVRMQTTBytes Result;
  std::istringstream In(AHex);
  std::string Pair;
  while (In >> Pair)
  {
    // Checked first because stoul would also take "4" or "012".
    if (Pair.size() != 2)
      throw std::invalid_argument("Bytes: not a byte pair: " + Pair);
    Result.push_back(static_cast<std::uint8_t>(std::stoul(Pair, nullptr, 16)));
  }
  return Result;
}

std::string HexOf(const TQVRMQTTBytes& ABytes)
{
  std::string Result;
  char Buffer[4];
  for (std::size_t I = 0; I < ABytes.size(); ++I)
  {
    std::snprintf(Buffer, sizeof Buffer, "%02X", ABytes[I]);
    // The blank goes before each byte but the first, so empty input gives an empty string.
    if (I)
      Result += ' ';
    Result += Buffer;
  }
  return Result;
}
