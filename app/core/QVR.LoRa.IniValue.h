// One value of an INI file that is not one of the window's twelve fields,
// read with the settings file's rules (names compared without regard to case,
// the first of a repeated key).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

class TLoRaIniValue
{
public:
  TLoRaIniValue() = delete;

  // Nothing when the file or the key is missing or the file cannot be read.
  static std::optional<std::string> Read(const std::filesystem::path& AFileName, const char* ASection,
                                         const char* AKey);
  // "true", "yes", "on" or "1", in any case and with blanks around.
  static bool IsTrue(std::string_view AText);
};
