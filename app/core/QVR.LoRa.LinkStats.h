// Link quality per device and per gateway, kept up to date uplink by uplink
// in constant time: frame counters (loss, duplicates, resets), the signal of
// the best gateway, and which gateways, data rates and ports were used. The
// window's tables and the recorder's summary read snapshots of it, from the
// thread that counts (it has no lock of its own); a snapshot costs one row
// per device or gateway, cheap enough for a few times a second.
#pragma once

#include "QVR.LoRa.Formats.h"
#include "QVR.LoRa.JSON.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// One gateway's reception of an uplink.
struct TLoRaLinkReception
{
  std::string GatewayId;
  double Rssi = 0;
  double Snr = 0;
};

// What the statistics need of one uplink document.
struct TLoRaLinkUplink
{
  std::string DevEUI;
  std::uint32_t Counter = 0;
  std::string DataRate;
  int Port = 0;
  std::vector<TLoRaLinkReception> Receptions;
};

struct TLoRaSignalRange
{
  double Min = 0;
  double Mean = 0;
  double Max = 0;
};

struct TLoRaDeviceLinkRow
{
  std::string DevEUI;
  // Every uplink message, duplicates included.
  std::int64_t Uplinks = 0;
  // Distinct frames: Uplinks less Duplicates.
  std::int64_t Received = 0;
  std::uint32_t FirstCounter = 0;
  std::uint32_t LastCounter = 0;
  std::int64_t Lost = 0;
  std::int64_t Duplicates = 0;
  std::int64_t Resets = 0;
  // Lost / (Received + Lost), in percent.
  double PacketErrorPercent = 0;
  TLoRaDateTime LastSeen{};
  // The best gateway's figures over the uplinks that any gateway heard.
  bool HasSignal = false;
  TLoRaSignalRange Rssi;
  TLoRaSignalRange Snr;
  int GatewaysHeard = 0;
  // In order of first use.
  std::vector<std::string> DataRates;
  std::vector<int> Ports;
};

// One gateway's reception of one uplink, for a plot over time.
struct TLoRaLinkSample
{
  TLoRaDateTime Received{};
  std::string GatewayId;
  double Rssi = 0;
  double Snr = 0;
};

struct TLoRaGatewayLinkRow
{
  std::string GatewayId;
  std::int64_t Uplinks = 0;
  int DevicesHeard = 0;
  double RssiMean = 0;
  double SnrMean = 0;
  double LastRssi = 0;
  double LastSnr = 0;
  TLoRaDateTime LastSeen{};
};

class TLoRaLinkStats
{
public:
  // A counter that falls back by less than this across 65535 is taken as a
  // wrap with the frames in between lost; one that falls back further is a
  // reset (a rejoin or a reboot), which is not loss.
  static constexpr std::uint32_t MaxWrapGap = 1024;

  // The fields of an uplink document ("gw" array, "mod" object) that the
  // statistics use; nothing when it has no "mod.devEUI" or integer
  // "mod.cnt". Gateways without a numeric rssi and snr are left out.
  static std::optional<TLoRaLinkUplink> ParseUplink(std::string_view AText);

  // Counts one uplink received at AReceived. False (nothing counted) when
  // AText is no uplink document that ParseUplink takes.
  bool AddText(std::string_view AText, TLoRaDateTime AReceived);
  void Add(const TLoRaLinkUplink& AUplink, TLoRaDateTime AReceived);
  void Clear();

  // Rises with every counted uplink: a reader can skip a snapshot that
  // would show what it already shows.
  std::uint64_t Revision() const { return FRevision; }
  std::size_t DeviceCount() const { return FDevices.size(); }
  std::size_t GatewayCount() const { return FGateways.size(); }

  // Snapshots, sorted by devEUI and by gateway id.
  std::vector<TLoRaDeviceLinkRow> Devices() const;
  std::vector<TLoRaGatewayLinkRow> Gateways() const;
  std::optional<TLoRaDeviceLinkRow> Device(std::string_view ADevEUI) const;

  // Keeps the last ALimit receptions of every device (every gateway of every
  // uplink), oldest dropped first; 0 (the start) keeps none. Memory stays
  // bounded by devices x ALimit however long the run.
  void SetHistoryLimit(std::size_t ALimit);
  // The device's kept receptions, oldest first.
  std::vector<TLoRaLinkSample> History(std::string_view ADevEUI) const;

  // The CSV lines (header first, no line ends), cells written as the grid's
  // CSV export writes them.
  static std::vector<std::string> DeviceCsvLines(const std::vector<TLoRaDeviceLinkRow>& ARows);
  static std::vector<std::string> GatewayCsvLines(const std::vector<TLoRaGatewayLinkRow>& ARows);
  // <folder>/<stem>-devices.csv and <folder>/<stem>-gateways.csv beside the
  // grid's CSV file AGridCsv.
  static std::filesystem::path DevicesFileName(const std::filesystem::path& AGridCsv);
  static std::filesystem::path GatewaysFileName(const std::filesystem::path& AGridCsv);
  // Both files, each written whole with CR LF line ends. Raises ELoRaFileError.
  void Export(const std::filesystem::path& AGridCsv) const;

  // "2019-09-11T05:23:45.678Z"; empty for the zero time.
  static std::string TimeText(TLoRaDateTime AMoment);
  // A figure with ADecimals decimals, "-0" written as "0".
  static std::string Number(double AValue, int ADecimals);

private:
  struct TStringHash
  {
    using is_transparent = void;
    std::size_t operator()(std::string_view AText) const { return std::hash<std::string_view>()(AText); }
  };
  using TIndex = std::unordered_map<std::string, int, TStringHash, std::equal_to<>>;

  struct TDevice
  {
    std::string DevEUI;
    std::int64_t Uplinks = 0;
    std::int64_t Lost = 0;
    std::int64_t Duplicates = 0;
    std::int64_t Resets = 0;
    std::uint32_t FirstCounter = 0;
    std::uint32_t LastCounter = 0;
    TLoRaDateTime LastSeen{};
    std::int64_t SignalCount = 0;
    double RssiMin = 0, RssiMax = 0, RssiSum = 0;
    double SnrMin = 0, SnrMax = 0, SnrSum = 0;
    std::unordered_set<int> Gateways;
    std::vector<std::string> DataRates;
    std::vector<int> Ports;
    // A ring of at most FHistoryLimit samples; FHistoryNext is where the next goes.
    std::vector<TLoRaLinkSample> History;
    std::size_t HistoryNext = 0;
  };
  struct TGateway
  {
    std::string GatewayId;
    std::int64_t Uplinks = 0;
    std::unordered_set<int> Devices;
    double RssiSum = 0, SnrSum = 0;
    double LastRssi = 0, LastSnr = 0;
    TLoRaDateTime LastSeen{};
  };

  void CountFrame(TDevice& ADevice, std::uint32_t ACounter);
  TLoRaDeviceLinkRow RowOf(const TDevice& ADevice) const;

  std::vector<TDevice> FDevices;
  std::vector<TGateway> FGateways;
  TIndex FDeviceIndex;
  TIndex FGatewayIndex;
  std::uint64_t FRevision = 0;
  std::size_t FHistoryLimit = 0;
  // Reused from one uplink to the next, so that counting allocates little.
  TLoRaJSONDocument FDocument;
  TLoRaLinkUplink FScratch;
};
