/*
 * Picks a payload formatter file for a device, loads it on demand and runs it on uplink bytes or
 * downlink JSON. DecodeUplink and EncodeDownlink both go through FileFor to find the path and Load
 * to get the cached entry for it, so devices with the same path share one loaded formatter. Load
 * looks at the file again after FCheckInterval and rebuilds the formatter when its time or size
 * changed. Load failures are kept as text in the entry and handed out in the Errors of the result.
 * The remaining functions convert between hex, text and payload structures.
 */
#include "QVR.LoRa.Formatter.h"

#include "QVR.LoRa.JSON.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace
{

std::string Lower(std::string_view AText)
{
  // The lambda takes unsigned char because tolower is undefined for negative char values.
  std::string Result(AText);
  std::transform(Result.begin(), Result.end(), Result.begin(),
                 [](unsigned char C) { return static_cast<char>(std::tolower(C)); });
  return Result;
}

// Accepts both letter cases; -1 marks any other character.
int HexDigit(char C)
{
  if (C >= '0' && C <= '9')
    return C - '0';
  if (C >= 'a' && C <= 'f')
    return C - 'a' + 10;
  if (C >= 'A' && C <= 'F')
    return C - 'A' + 10;
  return -1;
}

} // namespace

// Joins everything with single spaces, fields first, then errors, then warnings, such as
// "temp=21.5 warning: low". Values are not quoted or escaped, and with nothing to show the text is
// empty.
std::string TLoRaDecoded::CompactText() const
{
  std::string Result;
  const auto Add = [&Result](std::string_view APart)
  {
    if (!Result.empty())
      Result += ' ';
    Result += APart;
  };
  for (const auto& [Name, Value] : Fields)
    Add(Name + "=" + Value);
  for (const std::string& Error : Errors)
    Add("error: " + Error);
  for (const std::string& Warning : Warnings)
    Add("warning: " + Warning);
  return Result;
}

std::string TLoRaEncoded::Hex() const
{
  static constexpr char Digits[] = "0123456789abcdef";
  std::string Result;
  Result.reserve(Bytes.size() * 2);
  for (const std::uint8_t Byte : Bytes)
  {
    // High half first: byte 0x0f becomes "0f". ParseHex reads the result back.
    Result += Digits[Byte >> 4];
    Result += Digits[Byte & 0x0f];
  }
  return Result;
}

// Cached state of one formatter file. Formatter is null while nothing usable is loaded, and
// LoadError then says why. Modified and Size describe the file at the last load attempt; Tried
// tells a new entry from one already checked.
struct TLoRaFormatterSet::TEntry
{
  std::unique_ptr<TLoRaPayloadFormatter> Formatter;
  std::string LoadError;
  std::optional<std::filesystem::file_time_type> Modified;
  std::uintmax_t Size = 0;
  std::chrono::steady_clock::time_point Checked;
  bool Tried = false;
};

TLoRaFormatterSet::TLoRaFormatterSet(TLoRaFormatterFactory AFactory) : FFactory(std::move(AFactory))
{
}

// Defined here, where TEntry is complete, because destroying the unique_ptr entries needs its full
// definition.
TLoRaFormatterSet::~TLoRaFormatterSet() = default;

void TLoRaFormatterSet::SetDefaultFile(std::filesystem::path AFileName)
{
  FDefault = std::move(AFileName);
}

void TLoRaFormatterSet::SetDeviceFile(std::string_view ADevEUI, std::filesystem::path AFileName)
{
  // Keys are kept in lower case and FileFor lowers its argument too, so letter case does not
  // matter. A second call for the same device replaces the path.
  FDevices[Lower(ADevEUI)] = std::move(AFileName);
}

bool TLoRaFormatterSet::AddDeviceAssignment(std::string_view AAssignment)
{
  // Splits at the first equals sign, so the path may contain more of them. An empty side on either
  // end is refused and nothing is stored.
  const std::size_t Equals = AAssignment.find('=');
  if (Equals == std::string_view::npos || Equals == 0 || Equals + 1 == AAssignment.size())
    return false;
  SetDeviceFile(AAssignment.substr(0, Equals), std::filesystem::path(AAssignment.substr(Equals + 1)));
  return true;
}

std::filesystem::path TLoRaFormatterSet::FileFor(std::string_view ADevEUI) const
{
  // A device's own entry wins over the default, even when its path is empty; such a device has no
  // formatter.
  if (const auto Found = FDevices.find(Lower(ADevEUI)); Found != FDevices.end())
    return Found->second;
  return FDefault;
}

TLoRaFormatterSet::TEntry& TLoRaFormatterSet::Load(const std::filesystem::path& AFileName)
{
  // The entry lives behind a pointer, so the returned reference does not depend on where the
  // container keeps its slots.
  std::unique_ptr<TEntry>& Slot = FEntries[AFileName];
  if (!Slot)
    Slot = std::make_unique<TEntry>();
  TEntry& Entry = *Slot;
  const auto Now = std::chrono::steady_clock::now();
  // Limits file system access when many messages arrive. The steady clock keeps the interval right
  // when the system time is changed.
  if (Entry.Tried && Now - Entry.Checked < FCheckInterval)
    return Entry;
  Entry.Checked = Now;

  std::error_code Error;
  const auto Modified = std::filesystem::last_write_time(AFileName, Error);
  const std::uintmax_t Size = Error ? 0 : std::filesystem::file_size(AFileName, Error);
  if (Error)
  {
    // Keep a loaded script while its file is briefly away (an editor saving).
    if (!Entry.Formatter)
      Entry.LoadError = "formatter " + AFileName.string() + ": " + Error.message();
    Entry.Tried = true;
    return Entry;
  }
  // An unchanged file keeps its outcome, good or bad. Size is compared as well because a quick
  // rewrite may leave the same time stamp.
  if (Entry.Tried && Entry.Modified == Modified && Entry.Size == Size)
    return Entry;
  Entry.Tried = true;
  // Recorded before the build, so a script that fails is not built again until its file changes.
  Entry.Modified = Modified;
  Entry.Size = Size;

  std::ifstream File(AFileName, std::ios::binary);
  std::ostringstream Source;
  Source << File.rdbuf();
  if (!File)
  {
    Entry.Formatter.reset();
    Entry.LoadError = "formatter " + AFileName.string() + ": cannot be read";
    return Entry;
  }
  try
  {
    Entry.Formatter = FFactory(Source.str(), AFileName.string());
    Entry.LoadError.clear();
  }
  catch (const std::exception& E)
  {
    // The older formatter is dropped too: after a failed edit the device reports the error instead
    // of running the previous script.
    Entry.Formatter.reset();
    Entry.LoadError = E.what();
  }
  return Entry;
}

std::optional<TLoRaDecoded> TLoRaFormatterSet::DecodeUplink(std::string_view ADevEUI,
                                                            std::span<const std::uint8_t> ABytes, int AFPort)
{
  const std::filesystem::path FileName = FileFor(ADevEUI);
  // Nothing means that no file is assigned; a result with an error means that one is assigned but
  // cannot be used. EncodeDownlink keeps the same distinction.
  if (FileName.empty())
    return std::nullopt;
  TEntry& Entry = Load(FileName);
  if (!Entry.Formatter)
  {
    TLoRaDecoded Result;
    Result.Errors.push_back(Entry.LoadError);
    return Result;
  }
  return Entry.Formatter->DecodeUplink(ABytes, AFPort);
}

std::optional<TLoRaEncoded> TLoRaFormatterSet::EncodeDownlink(std::string_view ADevEUI, std::string_view ADataJson,
                                                              std::optional<int> AFPort)
{
  const std::filesystem::path FileName = FileFor(ADevEUI);
  if (FileName.empty())
    return std::nullopt;
  TEntry& Entry = Load(FileName);
  if (!Entry.Formatter)
  {
    TLoRaEncoded Result;
    Result.Errors.push_back(Entry.LoadError);
    return Result;
  }
  return Entry.Formatter->EncodeDownlink(ADataJson, AFPort);
}

std::optional<std::vector<std::uint8_t>> TLoRaFormatterSet::ParseHex(std::string_view AHex)
{
  // Two characters make a byte, so an odd length cannot be valid. An empty text gives an empty
  // vector, not nothing.
  if (AHex.size() % 2 != 0)
    return std::nullopt;
  std::vector<std::uint8_t> Result;
  Result.reserve(AHex.size() / 2);
  for (std::size_t I = 0; I < AHex.size(); I += 2)
  {
    const int High = HexDigit(AHex[I]);
    const int Low = HexDigit(AHex[I + 1]);
    if (High < 0 || Low < 0)
      return std::nullopt;
    Result.push_back(static_cast<std::uint8_t>(High * 16 + Low));
  }
  return Result;
}

std::optional<TLoRaUplinkPayload> TLoRaFormatterSet::UplinkPayload(std::string_view AText)
{
  TLoRaJSONDocument Document;
  // The top level must be an object, since the lookups below go by member path.
  if (!Document.Parse(AText) || Document.Root().Kind() != jkObject)
    return std::nullopt;
  try
  {
    const TLoRaJSONValue Root = Document.Root();
    TLoRaUplinkPayload Result;
    Result.DevEUI = Root.GetText("mod.devEUI");
    Result.FPort = Root.GetInteger("mod.port");
    // Data that is not clean hex rejects the whole payload, so no partly filled result gets out.
    std::optional<std::vector<std::uint8_t>> Bytes = ParseHex(Root.GetText("mod.data"));
    if (!Bytes)
      return std::nullopt;
    Result.Bytes = std::move(*Bytes);
    return Result;
  }
  catch (const std::exception&)
  {
    // An exception from the lookups is treated like unreadable text: the caller gets nothing and
    // no reason.
    return std::nullopt;
  }
}
