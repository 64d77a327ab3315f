/*
 * Produces a repeatable stream of simulated LoRaWAN uplinks from one seeded random state. The
 * constructor draws the starting values of each device and its gateway links; Next then serves the
 * devices in turn, moves those values a little and builds the topic, hex data and JSON document
 * from them. Both draw from the same state, so the result depends on the order of the draws:
 * adding, removing or moving one shifts those that follow for a given seed. The date and channel
 * functions are static and touch no state.
 */
#include "UplinkGenerator.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <numeric>

namespace
{

// Plausible bounds for a device a few hundred metres to a few kilometres from
// a gateway; the walks stay inside them.
constexpr double MinRssi = -125;
constexpr double MaxRssi = -40;
constexpr double MinSnr = -20;
constexpr double MaxSnr = 12;

std::string Hex16(std::uint64_t AValue)
{
  char Buffer[17];
  std::snprintf(Buffer, sizeof Buffer, "%016llx", static_cast<unsigned long long>(AValue));
  return Buffer;
}

std::string FormatFixed1(double AValue)
{
  char Buffer[32];
  std::snprintf(Buffer, sizeof Buffer, "%.1f", AValue);
  return Buffer;
}

} // namespace

TUplinkGenerator::TUplinkGenerator(const TUplinkGeneratorSettings& ASettings)
    : FSettings(ASettings), FState(ASettings.Seed)
{
  for (int G = 1; G <= FSettings.Gateways; ++G)
    FGatewayIds.push_back(Hex16(0x00aa55fffe000000ULL + static_cast<std::uint64_t>(G)));

  for (int D = 1; D <= FSettings.Devices; ++D)
  {
    TDevice Device;
    // A given start is reduced to 16 bits, so 65537 would begin at 1. It also takes no random
    // draw, so with the same seed the devices' other values differ from a run that draws its
    // counters.
    Device.Counter = FSettings.CounterStart >= 0 ? static_cast<std::uint32_t>(FSettings.CounterStart % 65536)
                                                 : static_cast<std::uint32_t>(NextBelow(10000));
    Device.SpreadingFactor = 7 + NextBelow(6);
    Device.Port = 1 + NextBelow(30);
    // Payloads of one to four 16-bit words, so that every data column shows up.
    Device.PayloadWords = 1 + (D - 1) % 4;
    Device.Temperature = NextBetween(15, 28);
    Device.Humidity = NextBetween(40, 75);
    Device.BatteryMillivolts = NextBetween(3300, 3600);
    for (int G = 0; G < FSettings.Gateways; ++G)
    {
      // The SNR below is centred on a line through this value: -90 dBm gives (-90 + 120) / 5 - 4 =
      // 2, and the draw then spreads it over 0 to 4 dB.
      const double Rssi = NextBetween(-115, -60);
      // Stronger links tend to have better SNR.
      const double Snr = std::clamp((Rssi + 120) / 5 - 4 + NextBetween(-2, 2), MinSnr, MaxSnr);
      Device.Links.push_back({Rssi, Snr});
    }
    FDevices.push_back(std::move(Device));
    FDevEUIs.push_back(Hex16(FSettings.DevEUIBase + static_cast<std::uint64_t>(D)));
  }
}

// splitmix64: tiny, well mixed and the same on every platform, unlike the
// standard distributions, whose output differs between libraries.
std::uint64_t TUplinkGenerator::NextRandom()
{
  std::uint64_t Z = (FState += 0x9e3779b97f4a7c15ULL);
  Z = (Z ^ (Z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  Z = (Z ^ (Z >> 27)) * 0x94d049bb133111ebULL;
  return Z ^ (Z >> 31);
}

double TUplinkGenerator::NextUnit()
{
  // Keeps the top 53 bits, as many as a double holds exactly, and scales them by 2^-53; the
  // largest result is 1 - 2^-53, so 1 itself is not reached.
  return static_cast<double>(NextRandom() >> 11) * 0x1.0p-53;
}

// ACount must be at least 1. The cast cuts towards zero, so 0.99 * 6 = 5.94 gives 5, and the min
// bounds the result to a valid index however the product is rounded.
int TUplinkGenerator::NextBelow(int ACount)
{
  return std::min(ACount - 1, static_cast<int>(NextUnit() * ACount));
}

double TUplinkGenerator::NextBetween(double ALow, double AHigh)
{
  return ALow + NextUnit() * (AHigh - ALow);
}

std::vector<double> TUplinkGenerator::Channels()
{
  std::vector<double> Result;
  // Counts in whole tenths of a megahertz and divides once per channel, so no rounding error
  // builds up: step 14 gives (9206 + 28) / 10 = 923.4.
  for (int Step = 0; Step <= 14; ++Step)
    Result.push_back((9206 + 2 * Step) / 10.0);
  return Result;
}

std::string TUplinkGenerator::FormatGatewayDate(std::chrono::system_clock::time_point AMoment)
{
  using namespace std::chrono;
  const auto Millis = duration_cast<milliseconds>(AMoment.time_since_epoch()).count();
  // Division cuts towards zero, so moments before 1970 need one second less: -1 ms gives second -1
  // here and fraction 999 below, not second 0 with a negative fraction.
  const std::time_t Seconds = static_cast<std::time_t>(Millis / 1000 - (Millis % 1000 < 0 ? 1 : 0));
  const int Fraction = static_cast<int>(((Millis % 1000) + 1000) % 1000);
  std::tm Utc{};
  gmtime_r(&Seconds, &Utc);
  char Buffer[80];
  std::snprintf(Buffer, sizeof Buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", Utc.tm_year + 1900, Utc.tm_mon + 1,
                Utc.tm_mday, Utc.tm_hour, Utc.tm_min, Utc.tm_sec, Fraction);
  return Buffer;
}

// Advances the generator by one frame, lost or not. A lost frame is built in full and uses up its
// counter value, so a receiver sees a gap; the caller decides from Lost and Duplicated what to
// publish.
TSimUplink TUplinkGenerator::Next(std::chrono::system_clock::time_point ANow)
{
  // Every frame draws the same amount of randomness in the same order, so the
  // loss and duplicate chances change only which frames are lost or repeated.
  TSimUplink Frame;
  Frame.Index = ++FIndex;
  const int DeviceIndex = static_cast<int>((Frame.Index - 1) % FSettings.Devices);
  TDevice& Device = FDevices[static_cast<std::size_t>(DeviceIndex)];
  Frame.Device = DeviceIndex;

  // The draw stays below 100, so 0 percent loses no frame and 100 percent loses every one.
  Frame.Lost = NextUnit() * 100 < FSettings.LossPercent;
  const bool Repeat = NextUnit() * 100 < FSettings.DupPercent;
  Frame.Duplicated = Repeat && !Frame.Lost;

  // Done before the counter is read, so the frame numbered ResetAt itself carries 0 and the
  // device's next one carries 1.
  if (FSettings.ResetAt > 0 && Frame.Index == FSettings.ResetAt)
  {
    Device.Counter = 0;
    Frame.CounterReset = true;
  }
  Frame.Counter = Device.Counter;
  Device.Counter = (Device.Counter + 1) % 65536;

  Frame.DevEUI = FDevEUIs[static_cast<std::size_t>(DeviceIndex)];
  Frame.Topic = "lora/" + FSettings.User + "/" + Frame.DevEUI + "/rx";
  const std::vector<double> Plan = Channels();
  Frame.Frequency = Plan[static_cast<std::size_t>(NextBelow(static_cast<int>(Plan.size())))];
  Frame.DataRate = "SF" + std::to_string(Device.SpreadingFactor) + "BW125";
  Frame.Port = Device.Port;

  for (TLink& Link : Device.Links)
  {
    // Every link moves, heard or not, and the new value is stored in the device, so its next frame
    // continues from here.
    Link.Rssi = std::clamp(Link.Rssi + NextBetween(-3, 3), MinRssi, MaxRssi);
    Link.Snr = std::clamp(Link.Snr + NextBetween(-1, 1), MinSnr, MaxSnr);
  }

  // Which gateways hear this frame: a random non-empty subset, in random order.
  std::vector<int> Order(static_cast<std::size_t>(FSettings.Gateways));
  std::iota(Order.begin(), Order.end(), 0);
  const int Heard = 1 + NextBelow(FSettings.Gateways);
  for (int I = 0; I < Heard; ++I)
  {
    const int J = I + NextBelow(FSettings.Gateways - I);
    std::swap(Order[static_cast<std::size_t>(I)], Order[static_cast<std::size_t>(J)]);
    const TLink& Link = Device.Links[static_cast<std::size_t>(Order[static_cast<std::size_t>(I)])];
    TSimGatewayReception Reception;
    // Gateways hear the frame a little before the operator forwards it.
    Reception.Date = FormatGatewayDate(ANow - std::chrono::milliseconds(20 + NextBelow(30)));
    Reception.Rssi = static_cast<int>(std::lround(Link.Rssi));
    Reception.Snr = std::round(Link.Snr * 10) / 10;
    if (Reception.Snr == 0)
      Reception.Snr = 0; // no "-0.0" in the document
    Reception.GatewayId = FGatewayIds[static_cast<std::size_t>(Order[static_cast<std::size_t>(I)])];
    Frame.Receptions.push_back(Reception);
  }

  // Sensor words: temperature and humidity in hundredths, battery in mV, and
  // the low word of the counter, as many as the device sends.
  Device.Temperature = std::clamp(Device.Temperature + NextBetween(-0.3, 0.3), 5.0, 35.0);
  Device.Humidity = std::clamp(Device.Humidity + NextBetween(-1, 1), 30.0, 90.0);
  Device.BatteryMillivolts = std::max(3000.0, Device.BatteryMillivolts - NextBetween(0, 0.1));
  // Taken after the walks above, whose limits keep these values inside 16 bits. A temperature of
  // 21.01 becomes 2101, sent as 0835.
  const unsigned Words[4] = {static_cast<unsigned>(std::lround(Device.Temperature * 100)),
                             static_cast<unsigned>(std::lround(Device.Humidity * 100)),
                             static_cast<unsigned>(std::lround(Device.BatteryMillivolts)), Frame.Counter & 0xffffU};
  for (int W = 0; W < Device.PayloadWords; ++W)
  {
    char Buffer[8];
    std::snprintf(Buffer, sizeof Buffer, "%04x", Words[W] & 0xffffU);
    Frame.Data += Buffer;
  }
  static constexpr const char* Names[4] = {"temperature", "humidity", "batteryV", "counter"};
  static constexpr double Scales[4] = {100, 100, 1000, 1};
  for (int W = 0; W < Device.PayloadWords; ++W)
  {
    char Buffer[48];
    // Works back from the encoded words rather than the device's doubles, so the text matches what
    // a decoder gets: 3450 prints as 3.450, and the counter has no decimals.
    std::snprintf(Buffer, sizeof Buffer, "%s%s=%.*f", W > 0 ? " " : "", Names[W],
                  W == 3   ? 0
                  : W == 2 ? 3
                           : 2,
                  (Words[W] & 0xffffU) / Scales[W]);
    Frame.Values += Buffer;
  }

  // Joined by hand without escaping, which works because the pieces are hex digits, numbers, dates
  // and fixed text; the account name goes into the topic alone.
  std::string Json = "{\"gw\":[";
  for (std::size_t I = 0; I < Frame.Receptions.size(); ++I)
  {
    const TSimGatewayReception& R = Frame.Receptions[I];
    if (I > 0)
      Json += ",";
    Json += "{\"date\":\"" + R.Date + "\",\"rssi\":" + std::to_string(R.Rssi) + ",\"snr\":" + FormatFixed1(R.Snr) +
            ",\"gwid\":\"" + R.GatewayId + "\"}";
  }
  Json += "],\"mod\":{\"fq\":" + FormatFixed1(Frame.Frequency) + ",\"cnt\":" + std::to_string(Frame.Counter) +
          ",\"data\":\"" + Frame.Data + "\",\"mt\":\"UnconfirmedDataUp\",\"devEUI\":\"" + Frame.DevEUI +
          "\",\"dr\":\"" + Frame.DataRate + "\",\"port\":" + std::to_string(Frame.Port) + "}}";
  Frame.Payload = std::move(Json);
  return Frame;
}
