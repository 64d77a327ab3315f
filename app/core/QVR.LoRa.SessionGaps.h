// What a lost broker session cost. While a subscriber is away, a broker that
// keeps its session holds the uplinks that come for it; one restarted without
// saved sessions has dropped them, and its CONNACK says "no session". The
// time span is known when the loss is found; which frames each device lacks
// only once its next uplink arrives, from its frame counter before and after.
// The recorder and the window feed it from the thread that counts their
// uplinks (it has no lock of its own).
#pragma once

#include "QVR.LoRa.Formats.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class TLoRaLinkStats;

struct TLoRaGapDevice
{
  std::string DevEUI;
  // The device's last frame counter before the gap, and its first after it
  // (none while it has not been heard since).
  std::uint32_t LastBefore = 0;
  std::optional<std::uint32_t> FirstAfter;
  // Frames between the two (16-bit counters, across a wrap); none when the
  // counter fell back (a rejoin or a reboot), which tells nothing.
  std::optional<std::uint32_t> Missing;
};

struct TLoRaSessionGap
{
  // From the last traffic received before the loss to the reconnection that
  // found the session gone.
  TLoRaDateTime From{};
  TLoRaDateTime To{};
  // Every device heard before, by devEUI.
  std::vector<TLoRaGapDevice> Devices;
};

// The device whose first uplink after a gap just arrived, and that gap.
struct TLoRaGapSettled
{
  const TLoRaSessionGap* Gap = nullptr;
  const TLoRaGapDevice* Device = nullptr;
};

class TLoRaSessionGaps
{
public:
  // A session was lost. AStats holds the devices heard so far with their
  // last counters. A device still waiting for its first uplink after an
  // earlier gap stays with that one: its next uplink tells both at once.
  const TLoRaSessionGap& Open(TLoRaDateTime AFrom, TLoRaDateTime ATo, const TLoRaLinkStats& AStats);
  // Whether a device waits for its first uplink after a gap: only then need
  // an uplink be looked at.
  bool Pending() const { return !FPending.empty(); }
  // An uplink of ADevEUI with frame counter ACounter. The device's first one
  // after a gap settles its entry there and returns it; a repeat of the last
  // frame before the gap settles nothing.
  std::optional<TLoRaGapSettled> Settle(std::string_view ADevEUI, std::uint32_t ACounter);
  const std::vector<TLoRaSessionGap>& Gaps() const { return FGaps; }

  // "frames 103-105 missing (3)", "frame 7 missing", "no frame missing",
  // "counter fell back from 102 to 5: missing frames unknown", "not heard since".
  static std::string MissingText(const TLoRaGapDevice& ADevice);

private:
  struct TStringHash
  {
    using is_transparent = void;
    std::size_t operator()(std::string_view AText) const { return std::hash<std::string_view>()(AText); }
  };
  struct TPlace
  {
    std::size_t Gap = 0;
    std::size_t Device = 0;
  };

  std::vector<TLoRaSessionGap> FGaps;
  std::unordered_map<std::string, TPlace, TStringHash, std::equal_to<>> FPending;
};
