// Payload formatters: the user's own script that turns a device's payload
// bytes into named values (and values into downlink bytes). The core knows
// only this interface; the script engine lives in a target of its own, so
// that the core stays free of any toolkit and the engine can change.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// What a decoding gave: the data object as compact JSON, the same flattened to
// name/value texts (nested members as "a.b", arrays as JSON), and the script's
// warnings and errors. A script that throws, runs too long or does not return
// an object gives one error and no data.
struct TLoRaDecoded
{
  std::string DataJson;
  std::vector<std::pair<std::string, std::string>> Fields;
  std::vector<std::string> Warnings;
  std::vector<std::string> Errors;

  bool HasData() const { return !DataJson.empty(); }
  // "temperature=21.5 humidity=48 ...", then "error: …" and "warning: …".
  std::string CompactText() const;
};

struct TLoRaEncoded
{
  std::vector<std::uint8_t> Bytes;
  // The port the script asked for, when it named one.
  std::optional<int> FPort;
  std::vector<std::string> Warnings;
  std::vector<std::string> Errors;

  // The bytes as lower-case hex digits, as the downlink's data member wants.
  std::string Hex() const;
};

// What a formatter needs from an uplink document.
struct TLoRaUplinkPayload
{
  std::string DevEUI;
  std::vector<std::uint8_t> Bytes;
  int FPort = 0;
};

// One loaded script. Used from one thread only (the one that created it).
class TLoRaPayloadFormatter
{
public:
  virtual ~TLoRaPayloadFormatter() = default;

  // decodeUplink({bytes, fPort}).
  virtual TLoRaDecoded DecodeUplink(std::span<const std::uint8_t> ABytes, int AFPort) = 0;
  // decodeDownlink({bytes, fPort}); an error when the script has none.
  virtual TLoRaDecoded DecodeDownlink(std::span<const std::uint8_t> ABytes, int AFPort) = 0;
  // encodeDownlink({data, fPort}) with AData the JSON text of the data
  // object; an error when the script has none or AData is not JSON.
  virtual TLoRaEncoded EncodeDownlink(std::string_view ADataJson, std::optional<int> AFPort) = 0;
  virtual bool HasEncodeDownlink() const = 0;
};

// Makes a formatter from a script's source text; raises std::runtime_error
// with the reason when the script does not load (syntax error, no
// decodeUplink). AName names the script in messages.
using TLoRaFormatterFactory =
    std::function<std::unique_ptr<TLoRaPayloadFormatter>(const std::string& ASource, const std::string& AName)>;

// Which script serves which device: one file per device EUI, or a default
// for the others. A file is read when first needed and read again once it
// has changed (looked at no more often than CheckInterval); a file that does
// not load gives that reason as the error of every decoding until it is
// fixed. Used from one thread only.
class TLoRaFormatterSet
{
public:
  explicit TLoRaFormatterSet(TLoRaFormatterFactory AFactory);
  ~TLoRaFormatterSet();
  TLoRaFormatterSet(const TLoRaFormatterSet&) = delete;
  TLoRaFormatterSet& operator=(const TLoRaFormatterSet&) = delete;

  void SetDefaultFile(std::filesystem::path AFileName);
  // ADevEUI in either case.
  void SetDeviceFile(std::string_view ADevEUI, std::filesystem::path AFileName);
  // "DEVEUI=FILE" as typed on a command line; false when it is not that form.
  bool AddDeviceAssignment(std::string_view AAssignment);
  bool Empty() const { return FDefault.empty() && FDevices.empty(); }
  // The file that serves ADevEUI; empty when none does.
  std::filesystem::path FileFor(std::string_view ADevEUI) const;

  std::chrono::milliseconds CheckInterval() const { return FCheckInterval; }
  void SetCheckInterval(std::chrono::milliseconds AInterval) { FCheckInterval = AInterval; }

  // Empty when no file serves ADevEUI.
  std::optional<TLoRaDecoded> DecodeUplink(std::string_view ADevEUI, std::span<const std::uint8_t> ABytes, int AFPort);
  std::optional<TLoRaEncoded> EncodeDownlink(std::string_view ADevEUI, std::string_view ADataJson,
                                             std::optional<int> AFPort);

  // The bytes of a hex text such as "0835ff"; empty when AHex is not an
  // even number of hex digits.
  static std::optional<std::vector<std::uint8_t>> ParseHex(std::string_view AHex);
  // mod.devEUI, mod.data and mod.port of an uplink document; empty when
  // AText is not such a document or its data is not hex.
  static std::optional<TLoRaUplinkPayload> UplinkPayload(std::string_view AText);

private:
  struct TEntry;
  // The loaded formatter for AFileName, or the reason it is not loaded.
  TEntry& Load(const std::filesystem::path& AFileName);

  TLoRaFormatterFactory FFactory;
  std::filesystem::path FDefault;
  std::map<std::string, std::filesystem::path> FDevices;
  std::map<std::filesystem::path, std::unique_ptr<TEntry>> FEntries;
  std::chrono::milliseconds FCheckInterval{1000};
};
