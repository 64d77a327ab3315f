// The tool's ingest path without the window: 100,000 uplink documents, as the
// simulator publishes them, taken as text, recognised as uplinks and decoded
// into the grid model, as the window's publish handler does for each message.
// Reports CPU time per run and per uplink, and what the filled grid holds in
// memory (heap bytes in use and resident-set growth). With the link
// statistics on, each uplink is counted per device and per gateway as well.
#include "QVR.LoRa.Grid.h"
#include "QVR.LoRa.LinkStats.h"
#include "QVR.LoRa.Uplink.h"
#include "UplinkGenerator.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <malloc.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

constexpr int CUplinks = 100000;

struct TMessage
{
  std::string Topic;
  std::vector<std::uint8_t> Payload;
  std::string Text;
};

// Generated once, outside every measurement: 200 devices heard by one to
// three of three gateways, so that documents carry 1 to 3 gateway entries.
const std::vector<TMessage>& Messages()
{
  static const std::vector<TMessage> Result = []
  {
    TUplinkGeneratorSettings Settings;
    Settings.Devices = 200;
    Settings.Gateways = 3;
    Settings.Seed = 42;
    TUplinkGenerator Generator(Settings);
    std::chrono::system_clock::time_point Now{std::chrono::seconds(1568179425)}; // 2019-09-11T05:23:45Z
    std::vector<TMessage> Messages;
    Messages.reserve(CUplinks);
    while (static_cast<int>(Messages.size()) < CUplinks)
    {
      TSimUplink Uplink = Generator.Next(Now);
      Now += std::chrono::milliseconds(250);
      if (Uplink.Lost)
        continue;
      TMessage Message;
      Message.Topic = Uplink.Topic;
      Message.Payload.assign(Uplink.Payload.begin(), Uplink.Payload.end());
      Message.Text = std::move(Uplink.Payload);
      Messages.push_back(std::move(Message));
    }
    return Messages;
  }();
  return Result;
}

std::int64_t HeapInUse()
{
  const struct mallinfo2 Info = ::mallinfo2();
  return static_cast<std::int64_t>(Info.uordblks + Info.hblkhd);
}

std::int64_t ResidentBytes()
{
  long Pages = 0;
  long Resident = 0;
  FILE* File = std::fopen("/proc/self/statm", "r");
  if (!File)
    return 0;
  if (std::fscanf(File, "%ld %ld", &Pages, &Resident) != 2)
    Resident = 0;
  std::fclose(File);
  return static_cast<std::int64_t>(Resident) * ::sysconf(_SC_PAGESIZE);
}

constexpr double CMB = 1024.0 * 1024.0;

// AFromBytes: the handler's whole path (payload bytes to text, the uplink
// test, the decode); otherwise the decode of prepared text alone.
void IngestUplinks(benchmark::State& AState, bool AFromBytes, bool AWithStats = false)
{
  std::size_t Devices = 0;
  std::size_t Gateways = 0;
  const std::vector<TMessage>& Input = Messages();
  std::int64_t Heap = 0;
  std::int64_t Resident = 0;
  int Rows = 0;
  for (auto _ : AState)
  {
    ::malloc_trim(0);
    const std::int64_t HeapBefore = HeapInUse();
    const std::int64_t ResidentBefore = ResidentBytes();
    auto Grid = std::make_unique<TLoRaGrid>();
    auto Stats = std::make_unique<TLoRaLinkStats>();
    const TLoRaDateTime Received{std::chrono::milliseconds(1568179425000)};
    for (const TMessage& Message : Input)
    {
      if (AFromBytes)
      {
        const std::string Text = TLoRaUplink::PayloadText(Message.Payload);
        if (TLoRaUplink::IsUplink(Message.Topic, Text))
        {
          rxToSg(*Grid, Text);
          if (AWithStats)
            Stats->AddText(Text, Received);
        }
      }
      else
        rxToSg(*Grid, Message.Text);
    }
    AState.PauseTiming();
    Heap = HeapInUse() - HeapBefore;
    Resident = ResidentBytes() - ResidentBefore;
    Rows = Grid->RowCount();
    Devices = Stats->DeviceCount();
    Gateways = Stats->GatewayCount();
    Grid.reset();
    Stats.reset();
    AState.ResumeTiming();
  }
  if (Rows < CUplinks)
    AState.SkipWithError("the grid did not get a row per uplink");
  if (AWithStats && (Devices != 200 || Gateways != 3))
    AState.SkipWithError("the statistics did not count every device and gateway");
  AState.SetItemsProcessed(AState.iterations() * CUplinks);
  AState.counters["rows"] = Rows;
  AState.counters["grid_heap_MB"] = static_cast<double>(Heap) / CMB;
  AState.counters["grid_rss_MB"] = static_cast<double>(Resident) / CMB;
  AState.counters["heap_B_per_row"] = static_cast<double>(Heap) / Rows;
}

void BM_IngestUplinks(benchmark::State& AState)
{
  IngestUplinks(AState, true);
}

// The window's path with its link statistics on, the goal being under 1 s of
// CPU for the 100,000.
void BM_IngestUplinksWithStats(benchmark::State& AState)
{
  IngestUplinks(AState, true, true);
}

void BM_DecodeIntoGrid(benchmark::State& AState)
{
  IngestUplinks(AState, false);
}

BENCHMARK(BM_IngestUplinks)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_IngestUplinksWithStats)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DecodeIntoGrid)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

BENCHMARK_MAIN();
