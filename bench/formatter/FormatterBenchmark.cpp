// 100,000 uplinks, as the simulator publishes them, decoded by the demo
// payload formatter on the script engine: once from the payload bytes
// (decodeUplink alone, with its watchdog), once from the uplink document's
// text through the formatter set, as the window and the recorder do it.
// CPU time is the whole process's (the watchdog thread included).
#include "QVR.LoRa.Formatter.h"
#include "QVR.LoRa.JSFormatter.h"
#include "UplinkGenerator.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace
{

// Times two routes to the same decoder over one shared list of messages. The list is built on
// first use and kept for the process, so both benchmarks see identical input, each message holding
// the document text and the payload already parsed from it. One benchmark feeds the parsed bytes
// straight to the formatter; the other parses the text again and goes through the set, so the
// difference between them is the cost of parsing and lookup.
constexpr int CUplinks = 100000;

struct TMessage
{
  std::string Text;
  TLoRaUplinkPayload Payload;
};

const std::vector<TMessage>& Messages()
{
  static const std::vector<TMessage> Result = []
  {
    TUplinkGeneratorSettings Settings;
    Settings.Devices = 200;
    Settings.Gateways = 3;
    Settings.Seed = 42;
    TUplinkGenerator Generator(Settings);
    std::chrono::system_clock::time_point Now{std::chrono::seconds(1568179425)};
    std::vector<TMessage> Messages;
    Messages.reserve(CUplinks);
    // Counts the messages kept, not those generated: a lost uplink still moves the clock on by 250
    // ms but adds nothing, so the list ends at exactly CUplinks.
    while (static_cast<int>(Messages.size()) < CUplinks)
    {
      TSimUplink Uplink = Generator.Next(Now);
      Now += std::chrono::milliseconds(250);
      if (Uplink.Lost)
        continue;
      Messages.push_back({Uplink.Payload, *TLoRaFormatterSet::UplinkPayload(Uplink.Payload)});
    }
    return Messages;
  }();
  return Result;
}

std::string DemoSource()
{
  std::ifstream File(QVR_DEMO_FORMATTER);
  std::ostringstream Text;
  Text << File.rdbuf();
  return Text.str();
}

void SetCounters(benchmark::State& AState, std::size_t AFields)
{
  AState.counters["uplinks"] = CUplinks;
  // The inverted rate gives CPU seconds per uplink: a pass that takes 2 s shows as 2 / 100,000 =
  // 20 microseconds.
  AState.counters["per_uplink"] =
      benchmark::Counter(CUplinks, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  AState.counters["fields"] = static_cast<double>(AFields);
}

void BM_DecodeBytes(benchmark::State& AState)
{
  // Fetched before the timed loop, so that generating the messages is not measured; the same goes
  // for building the formatter.
  const std::vector<TMessage>& All = Messages();
  TLoRaJSFormatter Formatter(DemoSource(), "demo-formatter.js");
  std::size_t Fields = 0;
  for (auto _ : AState)
  {
    Fields = 0;
    for (const TMessage& Message : All)
    {
      const TLoRaDecoded Decoded = Formatter.DecodeUplink(Message.Payload.Bytes, Message.Payload.FPort);
      Fields += Decoded.Fields.size();
      benchmark::DoNotOptimize(Decoded.DataJson.data());
    }
  }
  SetCounters(AState, Fields);
}

void BM_DecodeDocuments(benchmark::State& AState)
{
  const std::vector<TMessage>& All = Messages();
  TLoRaFormatterSet Set(TLoRaJSFormatter::Factory());
  Set.SetDefaultFile(QVR_DEMO_FORMATTER);
  std::size_t Fields = 0;
  for (auto _ : AState)
  {
    // Restarted on each pass, so that the counter reports the fields of one pass and not the sum
    // of three.
    Fields = 0;
    for (const TMessage& Message : All)
    {
      const std::optional<TLoRaUplinkPayload> Payload = TLoRaFormatterSet::UplinkPayload(Message.Text);
      const std::optional<TLoRaDecoded> Decoded = Set.DecodeUplink(Payload->DevEUI, Payload->Bytes, Payload->FPort);
      Fields += Decoded->Fields.size();
      benchmark::DoNotOptimize(Decoded->DataJson.data());
    }
  }
  SetCounters(AState, Fields);
}

} // namespace

BENCHMARK(BM_DecodeBytes)->Unit(benchmark::kMillisecond)->Iterations(3)->MeasureProcessCPUTime();
BENCHMARK(BM_DecodeDocuments)->Unit(benchmark::kMillisecond)->Iterations(3)->MeasureProcessCPUTime();
BENCHMARK_MAIN();
