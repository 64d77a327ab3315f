// The uplink simulator's traffic model: devices heard by gateways on the
// AS923 (Japan) plan, drawn from one seed so that a run repeats exactly.
// Knows nothing of MQTT; the program publishes what it produces.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

struct TUplinkGeneratorSettings
{
  int Devices = 3;
  int Gateways = 2;
  std::uint64_t Seed = 1;
  // Chances in percent that a frame is lost on the air or arrives twice.
  double LossPercent = 0;
  double DupPercent = 0;
  // The frame (1-based, lost frames included) at which its device restarts
  // counting from 0; 0 for none.
  std::int64_t ResetAt = 0;
  // The account name in the topic.
  std::string User = "demo";
  // Device i (1-based) has the EUI DevEUIBase + i.
  std::uint64_t DevEUIBase = 0x00aa11bb22cc3300ULL;
  // Every device's first frame counter; negative draws one per device.
  std::int64_t CounterStart = -1;
};

struct TSimGatewayReception
{
  std::string Date;
  int Rssi = 0;
  double Snr = 0;
  std::string GatewayId;
};

struct TSimUplink
{
  // 1-based number of the frame, lost ones included.
  std::int64_t Index = 0;
  // 0-based number of the device, as in DevEUIs().
  int Device = 0;
  std::string DevEUI;
  std::string Topic;
  std::uint32_t Counter = 0;
  double Frequency = 0;
  std::string DataRate;
  int Port = 0;
  std::string Data;
  // What Data carries, as the device measured it: "temperature=21.01
  // humidity=62.52 batteryV=3.450 counter=1", as many as it sends.
  std::string Values;
  std::vector<TSimGatewayReception> Receptions;
  bool Lost = false;
  bool Duplicated = false;
  bool CounterReset = false;
  // The uplink document, gateway array first.
  std::string Payload;
};

class TUplinkGenerator
{
public:
  explicit TUplinkGenerator(const TUplinkGeneratorSettings& ASettings);

  // The next frame, devices in turn. ANow stamps the gateways' reception
  // times; nothing else depends on it.
  TSimUplink Next(std::chrono::system_clock::time_point ANow);

  const std::vector<std::string>& DevEUIs() const { return FDevEUIs; }

  // "2019-09-11T05:23:45.678Z".
  static std::string FormatGatewayDate(std::chrono::system_clock::time_point AMoment);
  // Channel frequencies in MHz: 920.6 to 923.4 in steps of 0.2.
  static std::vector<double> Channels();

private:
  struct TLink
  {
    double Rssi;
    double Snr;
  };
  struct TDevice
  {
    std::uint32_t Counter;
    int SpreadingFactor;
    int Port;
    int PayloadWords;
    double Temperature;
    double Humidity;
    double BatteryMillivolts;
    std::vector<TLink> Links;
  };

  std::uint64_t NextRandom();
  // Uniform in [0, 1).
  double NextUnit();
  // Uniform in [0, ACount).
  int NextBelow(int ACount);
  double NextBetween(double ALow, double AHigh);

  TUplinkGeneratorSettings FSettings;
  std::uint64_t FState;
  std::int64_t FIndex = 0;
  std::vector<TDevice> FDevices;
  std::vector<std::string> FDevEUIs;
  std::vector<std::string> FGatewayIds;
};
