/*
 * Looks up one value by loading the INI file anew, and judges whether a text means yes. Nothing is
 * kept between calls, so each Read sees the file as it is at that moment.
 */
#include "QVR.LoRa.IniValue.h"

#include "QVR.LoRa.Files.h"

#include <algorithm>
#include <cctype>

// As in the settings file: plain char texts, the templates instantiated here.
#define SI_NO_CONVERSION
#define SI_IMPLEMENTATION
#include <SimpleIni.h>

std::optional<std::string> TLoRaIniValue::Read(const std::filesystem::path& AFileName, const char* ASection,
                                               const char* AKey)
{
  CSimpleIniA Ini(/*a_bIsUtf8=*/true, /*a_bAllowMultiKey=*/true, /*a_bAllowMultiLine=*/false);
  try
  {
    const std::optional<std::string> Contents = TLoRaFiles::ReadWhole(AFileName);
    if (!Contents || Ini.LoadData(*Contents) < 0)
      return std::nullopt;
  }
  catch (const std::exception&)
  {
    return std::nullopt;
  }
  CSimpleIniA::TNamesDepend Values;
  if (!Ini.GetAllValues(ASection, AKey, Values) || Values.empty())
    return std::nullopt;
  // Load order puts the value written first in the file at the front: a key given as 5 and later
  // as 7 yields 5.
  Values.sort(CSimpleIniA::Entry::LoadOrder());
  // pItem points into storage owned by Ini, which ends with this call, so the text is copied.
  return std::string(Values.front().pItem);
}

bool TLoRaIniValue::IsTrue(std::string_view AText)
{
  const auto Blank = [](char ACharacter) { return std::isspace(static_cast<unsigned char>(ACharacter)) != 0; };
  while (!AText.empty() && Blank(AText.front()))
    AText.remove_prefix(1);
  while (!AText.empty() && Blank(AText.back()))
    AText.remove_suffix(1);
  std::string Lower(AText);
  std::transform(Lower.begin(), Lower.end(), Lower.begin(),
                 [](char ACharacter)
                 { return static_cast<char>(std::tolower(static_cast<unsigned char>(ACharacter))); });
  return Lower == "true" || Lower == "yes" || Lower == "on" || Lower == "1";
}
