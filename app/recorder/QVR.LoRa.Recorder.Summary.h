// What the recorder tells about a run's links: the per-device table on the
// console and summary.json beside the recordings.
#pragma once

#include "QVR.LoRa.Formats.h"
#include "QVR.LoRa.LinkStats.h"
#include "QVR.LoRa.SessionGaps.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

struct TLoRaRunFigures
{
  TLoRaDateTime Started{};
  TLoRaDateTime Ended{};
  std::int64_t Messages = 0;
  std::int64_t Uplinks = 0;
  std::vector<std::filesystem::path> Files;
  // Outages, each counted from the last traffic received before it.
  int Disconnects = 0;
  double DisconnectedSeconds = 0;
  // Sessions the broker had lost on a reconnection.
  std::vector<TLoRaSessionGap> SessionLosses;
};

class TLoRaRecorderSummary
{
public:
  TLoRaRecorderSummary() = delete;

  // One line per device under a header, columns aligned; no line ends.
  static std::vector<std::string> DeviceTable(const std::vector<TLoRaDeviceLinkRow>& ARows);
  // The run, its devices and its gateways as one JSON document, with a final
  // line feed.
  static std::string Json(const TLoRaRunFigures& ARun, const TLoRaLinkStats& AStats);
  // summary.json in the folder of AFirstCsv.
  static std::filesystem::path FileName(const std::filesystem::path& AFirstCsv);
};
