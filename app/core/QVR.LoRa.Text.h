// UTF-8 text helpers. Texts in the core are std::string holding UTF-8; bytes
// from the network become text here, never by a plain copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

class TLoRaText
{
public:
  TLoRaText() = delete;

  // The bytes read as UTF-8, each ill-formed sequence replaced by U+FFFD
  // (one per maximal ill-formed subpart). Never throws.
  static std::string FromBytes(std::span<const std::uint8_t> ABytes);
  static std::string FromBytes(std::string_view ABytes);

  // The characters (code points) of a text; ill-formed bytes give U+FFFD.
  static std::u32string CodePoints(std::string_view AText);

  // The first ACount characters of a text (all of it when it is shorter).
  static std::string_view Left(std::string_view AText, std::size_t ACount);

  // Case-sensitive substring test.
  static bool Contains(std::string_view AText, std::string_view APart)
  {
    return AText.find(APart) != std::string_view::npos;
  }
};
