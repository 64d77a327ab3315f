/*
 * Keeps a list of gaps and, per device, the place of the entry still waiting for an uplink. Open
 * records a gap and enters the devices heard so far; Settle fills in an entry when its device is
 * heard again and stops the waiting. MissingText words an entry in either state.
 */
#include "QVR.LoRa.SessionGaps.h"

#include "QVR.LoRa.LinkStats.h"

const TLoRaSessionGap& TLoRaSessionGaps::Open(TLoRaDateTime AFrom, TLoRaDateTime ATo, const TLoRaLinkStats& AStats)
{
  TLoRaSessionGap& Gap = FGaps.emplace_back();
  Gap.From = AFrom;
  Gap.To = ATo;
  for (const TLoRaDeviceLinkRow& Row : AStats.Devices())
  {
    if (FPending.contains(Row.DevEUI))
      continue;
    // Places are indexes because both vectors may move their elements as they grow. For the same
    // reason, references and pointers handed out by Open and Settle hold only until the next Open.
    FPending.emplace(Row.DevEUI, TPlace{FGaps.size() - 1, Gap.Devices.size()});
    Gap.Devices.push_back({Row.DevEUI, Row.LastCounter, std::nullopt, std::nullopt});
  }
  return Gap;
}

std::optional<TLoRaGapSettled> TLoRaSessionGaps::Settle(std::string_view ADevEUI, std::uint32_t ACounter)
{
  const auto Pending = FPending.find(ADevEUI);
  if (Pending == FPending.end())
    return std::nullopt;
  TLoRaSessionGap& Gap = FGaps[Pending->second.Gap];
  TLoRaGapDevice& Device = Gap.Devices[Pending->second.Device];
  // Counted as the link statistics count: 16 bits, a short fall back across
  // 65535 is a wrap, a longer one a reset.
  const std::uint32_t Counter = ACounter & 0xffffU;
  const std::uint32_t Last = Device.LastBefore;
  if (Counter == Last)
    return std::nullopt;
  // The mask makes the difference count across the wrap: from 65533 to 2 is 5 ahead, so 4 frames
  // are missing (65534, 65535, 0, 1).
  const std::uint32_t Ahead = (Counter - Last) & 0xffffU;
  Device.FirstAfter = Counter;
  if (Counter > Last || Ahead <= TLoRaLinkStats::MaxWrapGap)
    Device.Missing = Ahead - 1;
  FPending.erase(Pending);
  return TLoRaGapSettled{&Gap, &Device};
}

std::string TLoRaSessionGaps::MissingText(const TLoRaGapDevice& ADevice)
{
  if (!ADevice.FirstAfter)
    return "not heard since";
  if (!ADevice.Missing)
    return "counter fell back from " + std::to_string(ADevice.LastBefore) + " to " +
           std::to_string(*ADevice.FirstAfter) + ": missing frames unknown";
  if (*ADevice.Missing == 0)
    return "no frame missing";
  const std::uint32_t First = (ADevice.LastBefore + 1) & 0xffffU;
  if (*ADevice.Missing == 1)
    return "frame " + std::to_string(First) + " missing";
  // Adding 0xffff and masking subtracts one modulo 65536, so a first counter of 0 gives 65535.
  const std::uint32_t Last = (*ADevice.FirstAfter + 0xffffU) & 0xffffU;
  return "frames " + std::to_string(First) + "-" + std::to_string(Last) + " missing (" +
         std::to_string(*ADevice.Missing) + ")";
}
