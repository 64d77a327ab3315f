// uplink-sim: plays the operator's side of the MQTT interface for a test
// account. Publishes uplink documents of N devices heard by up to M gateways
// on lora/<user>/<devEUI>/rx and prints every downlink that arrives on
// lora/<user>/+/tx. Everything but the clock comes from --seed.
#include "QVR.BrokerOptions.h"
#include "QVR.CommandLine.h"
#include "QVR.ConnectMessages.h"
#include "QVR.MQTT.Client.h"
#include "QVR.MQTT.Logging.h"
#include "QVR.System.Threading.h"
#include "QVR.ToolLogger.h"
#include "UplinkGenerator.h"

#include <getopt.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace
{

using TClock = std::chrono::steady_clock;

// A Count or Duration of 0 stands for no limit; the parser refuses 0 for both flags, so it can
// only mean that the flag was not given. An empty TruthFile means that no truth file is written.
struct TOptions
{
  TQVRBrokerOptions Broker;
  double Rate = 1;
  std::int64_t Count = 0;
  double Duration = 0;
  TQVRMQTTQoS QoS = qosAtMostOnce;
  bool DryRun = false;
  bool Verbose = false;
  bool Debug = false;
  std::string TruthFile;
  TUplinkGeneratorSettings Generator;
};

const char* const UsageText = R"(Usage: uplink-sim [OPTION]...
Publishes simulated LoRaWAN uplinks (AS923, Japan) for one account, in the
operator's document layout, on lora/<user>/<devEUI>/rx, and prints every
downlink published on lora/<user>/+/tx.

Connection:
  -h, --host HOST         broker host name or address (default 127.0.0.1)
                          several brokers, tried in turn: -h repeated or
                          HOST[:PORT],HOST[:PORT]...
  -p, --port PORT         broker port (default 1883)
  -u, --user NAME         account: MQTT user name and topic level (default demo)
  -P, --password TEXT     MQTT password (default: $UPLINK_SIM_PASSWORD, else none)
  -i, --client-id ID      MQTT client identifier (default: a random one)
  -k, --keepalive SECONDS keep-alive interval, 0 (none) to 65535 (default 60)
      --tls               connect through TLS, verifying the broker against
                          the system's certificate store
      --cafile FILE       connect through TLS, trusting the authorities in the
                          PEM file FILE
  -q, --qos N             quality of service of uplinks and of the downlink
                          subscription: 0, 1 or 2 (default 0)

Traffic:
  -n, --devices N         number of end devices, 1 to 10000 (default 3)
  -g, --gateways M        number of gateways, 1 to 64 (default 2); each uplink
                          is heard by 1 to M of them
  -r, --rate R            uplink frames per second over all devices (default 1)
  -c, --count K           stop after K published uplinks (default: run until
                          Ctrl-C)
  -d, --duration SECONDS  stop after this many seconds
  -s, --seed S            seed of every random choice (default 1); the same
                          seed and flags give the same frames
      --loss PERCENT      chance that a frame is lost on the air (default 0)
      --dup PERCENT       chance that a frame is delivered twice (default 0)
      --reset-at K        frame K (1-based, lost frames included) restarts its
                          device's frame counter at 0
      --cnt-start N       first frame counter of every device, 0 to 65535
                          (default: drawn per device); counters wrap at 65536
      --deveui-base HEX   device i (1-based) gets the EUI HEX + i
                          (default 00aa11bb22cc3300)
      --truth FILE        at the end, write to FILE (JSON) what each device
                          really did: frames sent (published once), dropped
                          (lost on the air), duplicated (published a second
                          time) and counter resets

Output:
      --dry-run           print the frames without connecting (--count, default 10)
  -v, --verbose           also print each uplink document ("PAYLOAD <json>")
                          and the sensor values its data carries ("VALUES
                          <devEUI> temperature=… humidity=… batteryV=…
                          counter=…", as many words as the device sends)
      --debug             print the MQTT client's log on standard error
      --help              show this help and exit

Lines on standard output, flushed one by one:
  SENT <devEUI> cnt=<n> fq=<MHz> dr=<rate> port=<p> gws=<k> rssi=<dBm> snr=<dB> gwid=<id> data=<hex> [dup] [reset]
  LOST <devEUI> cnt=<n>                  a frame lost on the air (not published)
  DOWNLINK <topic> <payload>             a downlink as it arrives
  DOWNLINK-RETAINED <topic> <payload>    a downlink the broker kept from earlier
  SUMMARY sent=... lost=... duplicates=... resets=... downlinks=... unconfirmed=... seconds=...
rssi, snr and gwid are those of the last gateway in the document.

Exit status: 0 when the run ended as asked (count, duration, Ctrl-C or
SIGTERM), 1 when the broker could not be reached or refused the connection,
or the connection was lost, 2 on a usage error.
)";

// Ends the program with status 2, so the code after a failed check is not reached; ParseInteger
// reads its optional on that ground.
[[noreturn]] void UsageError(const std::string& AMessage)
{
  std::fprintf(stderr, "uplink-sim: %s\nTry 'uplink-sim --help' for more information.\n", AMessage.c_str());
  std::exit(2);
}

std::int64_t ParseInteger(const char* AText, std::int64_t AMin, std::int64_t AMax, const char* AFlag)
{
  const std::optional<long long> Value = QVRCommandLine::ParseWholeNumber(AText, AMin, AMax);
  if (!Value)
    UsageError(std::string(AFlag) + ": expected a whole number from " + std::to_string(AMin) + " to " +
               std::to_string(AMax) + ", got '" + AText + "'");
  return *Value;
}

double ParseNumber(const char* AText, double AMin, double AMax, const char* AFlag)
{
  // strtod leaves errno alone on success, so an old value must be cleared before errno can tell an
  // overflow.
  errno = 0;
  char* End = nullptr;
  const double Value = std::strtod(AText, &End);
  // An empty text leaves End at its start, and 5x leaves it at the x. The finite test is what
  // stops nan: comparisons with it are false, so both range checks would let it pass.
  if (errno != 0 || End == AText || *End != '\0' || !std::isfinite(Value) || Value < AMin || Value > AMax)
  {
    char Range[96];
    std::snprintf(Range, sizeof Range, "a number from %g to %g", AMin, AMax);
    UsageError(std::string(AFlag) + ": expected " + Range + ", got '" + AText + "'");
  }
  return Value;
}

// Reads all flags first and applies defaults and cross-checks afterwards, since flags may come in
// any order. A usage error or --help ends the program from in here, so the caller gets a result
// only when the checks have passed.
TOptions ParseOptions(int AArgc, char** AArgv)
{
  // Codes for the options that have no letter, counted up from QVRBrokerOptions::LastOption.
  // getopt_long returns them into the same switch as the letters and the shared options' codes, so
  // they must stay distinct from both.
  enum
  {
    optLoss = QVRBrokerOptions::LastOption,
    optDup,
    optResetAt,
    optCntStart,
    optDevEUIBase,
    optDryRun,
    optDebug,
    optTruth
  };
  static const std::vector<option> LongOptions = QVRBrokerOptions::LongOptions({
      {"qos", required_argument, nullptr, 'q'},
      {"devices", required_argument, nullptr, 'n'},
      {"gateways", required_argument, nullptr, 'g'},
      {"rate", required_argument, nullptr, 'r'},
      {"count", required_argument, nullptr, 'c'},
      {"duration", required_argument, nullptr, 'd'},
      {"seed", required_argument, nullptr, 's'},
      {"loss", required_argument, nullptr, optLoss},
      {"dup", required_argument, nullptr, optDup},
      {"reset-at", required_argument, nullptr, optResetAt},
      {"cnt-start", required_argument, nullptr, optCntStart},
      {"deveui-base", required_argument, nullptr, optDevEUIBase},
      {"dry-run", no_argument, nullptr, optDryRun},
      {"verbose", no_argument, nullptr, 'v'},
      {"debug", no_argument, nullptr, optDebug},
      {"truth", required_argument, nullptr, optTruth},
  });

  TOptions Result;
  // The leading colon makes getopt_long return ':' for a missing value instead of '?', so that it
  // gets a message of its own; opterr = 0 then silences the messages getopt would print itself.
  const std::string Letters = std::string(":") + QVRBrokerOptions::ShortOptions + "q:n:g:r:c:d:s:v";
  opterr = 0;
  int Option;
  while ((Option = getopt_long(AArgc, AArgv, Letters.c_str(), LongOptions.data(), nullptr)) != -1)
  {
    switch (Option)
    {
    case 'q':
      // Cast straight from the number typed, so the enumerators must keep the values 0, 1 and 2.
      Result.QoS = static_cast<TQVRMQTTQoS>(ParseInteger(optarg, 0, 2, "--qos"));
      break;
    case 'n':
      Result.Generator.Devices = static_cast<int>(ParseInteger(optarg, 1, 10000, "--devices"));
      break;
    case 'g':
      Result.Generator.Gateways = static_cast<int>(ParseInteger(optarg, 1, 64, "--gateways"));
      break;
    case 'r':
      Result.Rate = ParseNumber(optarg, 0.001, 100000, "--rate");
      break;
    case 'c':
      Result.Count = ParseInteger(optarg, 1, INT64_MAX, "--count");
      break;
    case 'd':
      Result.Duration = ParseNumber(optarg, 0.001, 1e9, "--duration");
      break;
    case 's':
      Result.Generator.Seed = static_cast<std::uint64_t>(ParseInteger(optarg, 0, INT64_MAX, "--seed"));
      break;
    case optLoss:
      Result.Generator.LossPercent = ParseNumber(optarg, 0, 100, "--loss");
      break;
    case optDup:
      Result.Generator.DupPercent = ParseNumber(optarg, 0, 100, "--dup");
      break;
    case optResetAt:
      Result.Generator.ResetAt = ParseInteger(optarg, 1, INT64_MAX, "--reset-at");
      break;
    case optCntStart:
      Result.Generator.CounterStart = ParseInteger(optarg, 0, 65535, "--cnt-start");
      break;
    case optDevEUIBase:
    {
      char* End = nullptr;
      errno = 0;
      const unsigned long long Base = std::strtoull(optarg, &End, 16);
      // strtoull stops at the first character that is no hex digit, so 12g fails the check on End.
      // A text longer than 16 characters is refused even if leading zeros would make its value
      // fit.
      if (errno != 0 || End == optarg || *End != '\0' || std::strlen(optarg) > 16)
        UsageError(std::string("--deveui-base: expected up to 16 hexadecimal digits, got '") + optarg + "'");
      Result.Generator.DevEUIBase = Base;
      break;
    }
    case optDryRun:
      Result.DryRun = true;
      break;
    case 'v':
      Result.Verbose = true;
      break;
    case optDebug:
      Result.Debug = true;
      break;
    case optTruth:
      Result.TruthFile = optarg;
      break;
    case QVRBrokerOptions::optHelp:
      std::fputs(UsageText, stdout);
      std::exit(0);
    case ':':
      UsageError(std::string("option '") + AArgv[optind - 1] + "' needs a value");
    default:
      // No value from Take means that the option is not one of the shared ones. An empty text
      // means that it was taken, and any other text is the error to show.
      if (const std::optional<std::string> Fault = QVRBrokerOptions::Take(Option, optarg, Result.Broker))
      {
        if (!Fault->empty())
          UsageError(*Fault);
        break;
      }
      UsageError(std::string("unknown option '") + AArgv[optind - 1] + "'");
    }
  }
  // getopt_long has consumed the options by now, so whatever is left from optind on is a stray
  // word.
  if (optind < AArgc)
    UsageError(std::string("unexpected argument '") + AArgv[optind] + "'");
  // The name goes to the generator first and comes back to the broker options below, so the
  // generator's default serves both the topics and the login.
  if (Result.Broker.UserName)
    Result.Generator.User = *Result.Broker.UserName;
  if (!Result.Broker.Host)
    Result.Broker.Host = "127.0.0.1";
  if (!Result.Broker.Port)
    Result.Broker.Port = 1883;
  Result.Broker.UserName = Result.Generator.User;
  // In MQTT, + and # are wildcards and / starts a new topic level, so a name such as a/b would
  // change the shape of the uplink topics and of the downlink filter.
  if (Result.Generator.User.find_first_of("+#/") != std::string::npos || Result.Generator.User.empty())
    UsageError("--user: the account name must be non-empty and hold no '+', '#' or '/'");
  // With every frame lost, Tally.Sent stays at 0 and a loop waiting for it to reach a count would
  // not end. A dry run has a count even when none is given. A connected run without one may still
  // ask for full loss.
  if (Result.Generator.LossPercent >= 100 && (Result.Count > 0 || Result.DryRun))
    UsageError("--loss 100 publishes nothing, so --count would never be reached");
  // Looked up only when the command line gave no password, so the flag wins over the environment.
  if (!Result.Broker.Password)
    if (const char* Env = std::getenv("UPLINK_SIM_PASSWORD"))
      Result.Broker.Password = Env;
  return Result;
}

// Control characters would break the one-line-per-message output.
std::string Printable(const TQVRMQTTBytes& APayload)
{
  std::string Result;
  for (std::uint8_t Byte : APayload)
  {
    // Bytes from 0x80 up pass unchanged, so UTF-8 text stays readable; a line feed becomes \x0a.
    if (Byte < 0x20 || Byte == 0x7f)
    {
      char Escape[8];
      std::snprintf(Escape, sizeof Escape, "\\x%02x", Byte);
      Result += Escape;
    }
    else
      Result += static_cast<char>(Byte);
  }
  return Result;
}

// Prints one copy of a frame; a repeat is a second call with ADuplicate set. Run calls it for a
// published frame only after Publish has returned true, so a SENT line there stands for a message
// the client took.
void PrintFrame(const TSimUplink& AFrame, bool ADuplicate, bool AVerbose)
{
  if (AFrame.Lost)
  {
    std::printf("LOST %s cnt=%u\n", AFrame.DevEUI.c_str(), AFrame.Counter);
    return;
  }
  // Next puts at least one reception into each frame, so back() has an element to return.
  const TSimGatewayReception& Last = AFrame.Receptions.back();
  // Both copies carry the same document, but reset is shown on the first alone, just as the tally
  // counts it once.
  std::printf("SENT %s cnt=%u fq=%.1f dr=%s port=%d gws=%zu rssi=%d snr=%.1f gwid=%s data=%s%s%s\n",
              AFrame.DevEUI.c_str(), AFrame.Counter, AFrame.Frequency, AFrame.DataRate.c_str(), AFrame.Port,
              AFrame.Receptions.size(), Last.Rssi, Last.Snr, Last.GatewayId.c_str(), AFrame.Data.c_str(),
              ADuplicate ? " dup" : "", AFrame.CounterReset && !ADuplicate ? " reset" : "");
  if (AVerbose)
  {
    std::printf("PAYLOAD %s\n", AFrame.Payload.c_str());
    std::printf("VALUES %s %s\n", AFrame.DevEUI.c_str(), AFrame.Values.c_str());
  }
}

// What one device really did, for checking a receiver's figures.
struct TDeviceTruth
{
  // First copies only; a repeat goes to Duplicated. Sent plus Dropped is thus the number of the
  // device's frames that were counted, whatever the duplicate chance.
  std::int64_t Sent = 0;
  std::int64_t Dropped = 0;
  std::int64_t Duplicated = 0;
  std::int64_t Resets = 0;
};

// Holds totals for the summary line and figures per device for the truth file, which count
// differently: with 10 frames, 2 of them lost and 1 repeated, the total Sent is 9 while the
// devices' Sent add up to 8. The plain fields belong to the thread that runs the frame loop; the
// client's handlers may touch only the atomics.
struct TTally
{
  std::int64_t Sent = 0;
  std::int64_t Lost = 0;
  std::int64_t Duplicates = 0;
  std::int64_t Resets = 0;
  // Counted by the client's handlers, which run on its own threads.
  std::atomic<std::int64_t> Downlinks{0};
  // Uplinks written (QoS 0), acknowledged (QoS 1) or completed (QoS 2).
  std::atomic<std::int64_t> Confirmed{0};
  std::vector<TDeviceTruth> Devices;

  explicit TTally(int ADevices) : Devices(static_cast<std::size_t>(ADevices)) {}

  // A reset on a lost frame enters the device's figures but not the total Resets, so the summary
  // counts the resets that were published and the truth file also those that were lost.
  void CountLost(const TSimUplink& AFrame)
  {
    ++Lost;
    TDeviceTruth& Device = Devices[static_cast<std::size_t>(AFrame.Device)];
    ++Device.Dropped;
    Device.Resets += AFrame.CounterReset ? 1 : 0;
  }
  // Called once per published frame, before any CountDuplicate for it, which adds just the second
  // copy.
  void CountSent(const TSimUplink& AFrame)
  {
    ++Sent;
    Resets += AFrame.CounterReset ? 1 : 0;
    TDeviceTruth& Device = Devices[static_cast<std::size_t>(AFrame.Device)];
    ++Device.Sent;
    Device.Resets += AFrame.CounterReset ? 1 : 0;
  }
  // Raises the total Sent as well, since a repeat is a publish of its own: both --count and the
  // number of confirmations to wait for go by that total.
  void CountDuplicate(const TSimUplink& AFrame)
  {
    ++Sent;
    ++Duplicates;
    ++Devices[static_cast<std::size_t>(AFrame.Device)].Duplicated;
  }
};

// Written to a temporary file renamed into place: a reader never sees half of it.
bool WriteTruth(const TOptions& AOptions, const TTally& ATally, const std::vector<std::string>& ADevEUIs)
{
  // True here lets the callers use the result for the exit status whether or not a file was asked
  // for.
  if (AOptions.TruthFile.empty())
    return true;
  std::string Text = "{\"seed\": " + std::to_string(AOptions.Generator.Seed) + ", \"devices\": [";
  for (std::size_t I = 0; I < ATally.Devices.size(); ++I)
  {
    const TDeviceTruth& Device = ATally.Devices[I];
    Text += std::string(I > 0 ? "," : "") + "\n  {\"devEUI\": \"" + ADevEUIs[I] +
            "\", \"sent\": " + std::to_string(Device.Sent) + ", \"dropped\": " + std::to_string(Device.Dropped) +
            ", \"duplicated\": " + std::to_string(Device.Duplicated) + ", \"reset\": " + std::to_string(Device.Resets) +
            "}";
  }
  Text += "\n]}\n";
  // Kept beside the target, so that the rename stays within one directory and need not cross file
  // systems, where it would fail.
  const std::string Temporary = AOptions.TruthFile + ".tmp";
  std::FILE* File = std::fopen(Temporary.c_str(), "wb");
  bool Written = File && std::fwrite(Text.data(), 1, Text.size(), File) == Text.size();
  // fclose stands first in the expression so that the file is closed even after a short write. Its
  // result counts too, because buffered data may fail to reach the disk only at this point.
  if (File)
    Written = std::fclose(File) == 0 && Written;
  if (Written)
    Written = std::rename(Temporary.c_str(), AOptions.TruthFile.c_str()) == 0;
  if (!Written)
  {
    std::fprintf(stderr, "uplink-sim: cannot write %s: %s\n", AOptions.TruthFile.c_str(), std::strerror(errno));
    std::remove(Temporary.c_str());
  }
  return Written;
}

// AStart is the caller's choice: Run takes it before connecting, so the seconds include the time
// spent on that. Unconfirmed is Sent less Confirmed, repeats included.
void PrintSummary(const TOptions& AOptions, const TTally& ATally, TClock::time_point AStart)
{
  const double Seconds = std::chrono::duration<double>(TClock::now() - AStart).count();
  std::printf("SUMMARY sent=%lld lost=%lld duplicates=%lld resets=%lld downlinks=%lld unconfirmed=%lld devices=%d "
              "gateways=%d seconds=%.1f\n",
              static_cast<long long>(ATally.Sent), static_cast<long long>(ATally.Lost),
              static_cast<long long>(ATally.Duplicates), static_cast<long long>(ATally.Resets),
              static_cast<long long>(ATally.Downlinks.load()),
              static_cast<long long>(ATally.Sent - ATally.Confirmed.load()), AOptions.Generator.Devices,
              AOptions.Generator.Gateways, Seconds);
}

// Drives the same generator and tally as Run, but with no client and no waiting between frames;
// the rate shows only in the reception times.
int RunDry(const TOptions& AOptions)
{
  TUplinkGenerator Generator(AOptions.Generator);
  TTally Tally(AOptions.Generator.Devices);
  const std::int64_t Count = AOptions.Count > 0 ? AOptions.Count : 10;
  const auto Start = TClock::now();
  const auto WallStart = std::chrono::system_clock::now();
  std::int64_t Frame = 0;
  while (Tally.Sent < Count && !QVRCommandLine::StopSignal())
  {
    // Frame counts lost frames too, so each one gets the moment it would have in a paced run: at 2
    // frames per second the fourth, with Frame at 3, is set 1.5 s after the start.
    const auto Moment = WallStart + std::chrono::microseconds(static_cast<std::int64_t>(1e6 * Frame / AOptions.Rate));
    const TSimUplink Uplink = Generator.Next(Moment);
    ++Frame;
    PrintFrame(Uplink, false, AOptions.Verbose);
    if (Uplink.Lost)
    {
      Tally.CountLost(Uplink);
      continue;
    }
    Tally.CountSent(Uplink);
    // The first copy may already have filled the count, and then the repeat is left out; Run keeps
    // the same rule.
    if (Uplink.Duplicated && Tally.Sent < Count)
    {
      PrintFrame(Uplink, true, AOptions.Verbose);
      Tally.CountDuplicate(Uplink);
    }
  }
  // No acknowledgement can arrive in a dry run, so everything is marked as confirmed and the
  // summary shows unconfirmed=0.
  Tally.Confirmed.store(Tally.Sent);
  PrintSummary(AOptions, Tally, Start);
  return WriteTruth(AOptions, Tally, Generator.DevEUIs()) ? 0 : 1;
}

// Connects, subscribes to downlinks, publishes frames at the asked rate, waits for confirmations,
// then disconnects and reports. A stop signal counts as a normal end and by itself gives 0; a
// failed or lost connection or an unwritten truth file gives 1.
int Run(const TOptions& AOptions)
{
  TQVRSynchronizer::SetMainThread();
  // The client's handlers refer to these, so they outlive the client.
  TQVRToolLogger Logger(AOptions.Debug, AOptions.Broker.Password.value_or(""));
  TTally Tally(AOptions.Generator.Devices);
  std::atomic<bool> SubscriptionAnswered{false};
  // A downlink is printed once OnPacketReceived has told whether it was retained.
  std::optional<std::pair<std::string, TQVRMQTTBytes>> PendingDownlink;
  auto Client = std::make_unique<TQVRMQTTClient>(nullptr);
  // The simulator has no event loop: its main thread paces the frames. The
  // handlers below run on the client's threads; they keep to the atomics of
  // the tally, the subscription's answer, and the pending downlink, which
  // only they touch (one thread at a time, in order).
  Client->SetDirectEvents(true);
  Client->SetLogger(&Logger);
  QVRBrokerOptions::Configure(*Client, AOptions.Broker);

  Client->OnPublishReceived = [&](TQVRObject*, std::uint16_t, const std::string& ATopic, const TQVRMQTTBytes& APayload)
  { PendingDownlink.emplace(ATopic, APayload); };
  Client->OnPacketReceived = [&](TQVRObject*, TQVRMQTTPacketInfo AInfo)
  {
    // OnPublishReceived has stored the topic and payload of this packet before; the reset below
    // keeps them from being printed again with a later one.
    if (AInfo.PacketType == mtPUBLISH && PendingDownlink)
    {
      std::printf("%s %s %s\n", AInfo.IsRetained ? "DOWNLINK-RETAINED" : "DOWNLINK", PendingDownlink->first.c_str(),
                  Printable(PendingDownlink->second).c_str());
      PendingDownlink.reset();
      ++Tally.Downlinks;
    }
    else if ((AInfo.PacketType == mtPUBACK && AOptions.QoS == qosAtLeastOnce) ||
             (AInfo.PacketType == mtPUBCOMP && AOptions.QoS == qosExactlyOnce))
      ++Tally.Confirmed;
  };
  Client->OnPacketSent = [&](TQVRObject*, TQVRMQTTPacketInfo AInfo)
  {
    // QoS 0 has no acknowledgement, so the write is the last sign of an uplink there is. At the
    // higher levels OnPacketReceived counts instead, and the QoS test here keeps an uplink from
    // being counted in both places.
    if (AInfo.PacketType == mtPUBLISH && !AInfo.IsDuplicate && AOptions.QoS == qosAtMostOnce)
      ++Tally.Confirmed;
  };
  Client->OnSubscriptionAcknowledged = [&](TQVRObject*, std::uint16_t, const TQVRMQTTSubscriptions& ASubscriptions)
  {
    // The only subscription; its answer may come before Subscribe returns.
    SubscriptionAnswered.store(true);
    // A refusal is reported but does not end the run; the uplinks go out all the same.
    if (ASubscriptions.empty() || !ASubscriptions.front().Accepted)
      std::fprintf(stderr, "uplink-sim: the broker refused the downlink subscription %s\n",
                   ASubscriptions.empty() ? "" : ASubscriptions.front().Topic.c_str());
  };

  const std::string Where = QVRConnectMessages::Where(*AOptions.Broker.Host, *AOptions.Broker.Port);
  const auto Start = TClock::now();
  const QVRBrokerOptions::TConnectResult Connected = QVRBrokerOptions::ConnectAndWait(*Client, true, Where);
  // A signal during the connection attempt is an end the user asked for, so no error is shown.
  // Neither this return nor the next one prints a summary or writes the truth file.
  if (Connected.Outcome == QVRBrokerOptions::coStopped)
    return 0;
  if (Connected.Outcome != QVRBrokerOptions::coConnected)
  {
    std::fprintf(stderr, "uplink-sim: %s\n", Connected.Text.c_str());
    return 1;
  }

  // The + matches exactly one topic level, here the devEUI, so a single subscription covers every
  // device of the account.
  const std::string DownlinkFilter = "lora/" + AOptions.Generator.User + "/+/tx";
  Client->Subscribe(DownlinkFilter, AOptions.QoS);
  const auto SubscribeDeadline = TClock::now() + std::chrono::seconds(5);
  // Publishing starts after this wait, so that a downlink sent in answer to the first uplinks
  // finds the subscription in place. If no answer comes within five seconds, the run goes on
  // anyway.
  while (!SubscriptionAnswered.load() && Client->IsConnected() && !QVRCommandLine::StopSignal() &&
         TClock::now() < SubscribeDeadline)
    TQVRSynchronizer::CheckSynchronize(20);
  std::fprintf(stderr, "uplink-sim: connected to %s as %s; %d devices, %d gateways, %g frames/s, seed %llu\n",
               Where.c_str(), AOptions.Generator.User.c_str(), AOptions.Generator.Devices, AOptions.Generator.Gateways,
               AOptions.Rate, static_cast<unsigned long long>(AOptions.Generator.Seed));

  TUplinkGenerator Generator(AOptions.Generator);
  // Pacing and --duration count from here, not from Start; otherwise the time spent connecting and
  // subscribing would make frames overdue and open the run with a burst.
  const auto PublishStart = TClock::now();
  std::int64_t Frames = 0;
  bool ConnectionLost = false;
  // Turns an exception into false, which the loop below treats as a lost connection: it stops
  // publishing and the run ends with status 1.
  auto Publish = [&](const TSimUplink& AFrame)
  {
    try
    {
      Client->Publish(AFrame.Topic, AFrame.Payload, AOptions.QoS, false);
      return true;
    }
    catch (const std::exception& E)
    {
      std::fprintf(stderr, "uplink-sim: publish failed: %s\n", E.what());
      return false;
    }
  };

  while (!QVRCommandLine::StopSignal() && !ConnectionLost)
  {
    // One reading serves the whole round, so the burst below takes the frames due by this moment
    // and leaves those that fall due while it runs to the next round.
    const auto Now = TClock::now();
    if (AOptions.Count > 0 && Tally.Sent >= AOptions.Count)
      break;
    if (AOptions.Duration > 0 && Now - PublishStart >= std::chrono::duration<double>(AOptions.Duration))
      break;
    if (!Client->IsConnected())
    {
      ConnectionLost = true;
      break;
    }
    // Catch up in bursts when behind, but keep serving the client meanwhile.
    auto NextDue = PublishStart + std::chrono::duration_cast<TClock::duration>(
                                      std::chrono::duration<double>(static_cast<double>(Frames) / AOptions.Rate));
    // The limit lets the checks above and CheckSynchronize below have their turn. After a stall
    // with 250 frames due, the rounds handle 100, 100 and then 50 plus those that have come due
    // since.
    for (int Burst = 0; Burst < 100 && NextDue <= Now; ++Burst)
    {
      // Checked for each frame as well as each round, because the count may be reached in the
      // middle of a burst.
      if (AOptions.Count > 0 && Tally.Sent >= AOptions.Count)
        break;
      const TSimUplink Frame = Generator.Next(std::chrono::system_clock::now());
      ++Frames;
      // Worked out from the start and the number of frames, not by adding to the last due time, so
      // neither rounding nor late wake-ups add up: at 4 frames per second, with 6 frames done, the
      // next is due at 1.5 s.
      NextDue = PublishStart + std::chrono::duration_cast<TClock::duration>(
                                   std::chrono::duration<double>(static_cast<double>(Frames) / AOptions.Rate));
      // A lost frame has used its place in the schedule but does not count towards --count, which
      // goes by published uplinks.
      if (Frame.Lost)
      {
        PrintFrame(Frame, false, AOptions.Verbose);
        Tally.CountLost(Frame);
        continue;
      }
      // Printing and counting wait for success, so a failed publish adds no uplink to the number
      // whose confirmation is awaited at the end.
      if (!Publish(Frame))
      {
        ConnectionLost = true;
        break;
      }
      PrintFrame(Frame, false, AOptions.Verbose);
      Tally.CountSent(Frame);
      // A repeat goes out at once and takes no place in the schedule, so with --dup more messages
      // are published than --rate alone would give.
      if (Frame.Duplicated && (AOptions.Count == 0 || Tally.Sent < AOptions.Count))
      {
        if (!Publish(Frame))
        {
          ConnectionLost = true;
          break;
        }
        PrintFrame(Frame, true, AOptions.Verbose);
        Tally.CountDuplicate(Frame);
      }
    }
    // Rounded up: a wait below a millisecond rounded down to none would spin
    // a core at high rates instead of sleeping.
    const auto Wait = std::chrono::ceil<std::chrono::milliseconds>(NextDue - TClock::now()).count();
    // Waits at most 50 ms at a time, so that a stop signal, a lost connection or the end of
    // --duration is noticed soon even when the next frame is many seconds away. When frames are
    // overdue the wait is 0.
    TQVRSynchronizer::CheckSynchronize(static_cast<int>(std::clamp<long long>(Wait, 0, 50)));
  }

  // Let what was published reach the broker before saying goodbye; a signal
  // leaves half a second for it.
  const auto DrainDeadline =
      TClock::now() + (QVRCommandLine::StopSignal() ? std::chrono::milliseconds(500) : std::chrono::seconds(3));
  // Ends early once every publish is confirmed, or when the connection is gone and further
  // confirmations cannot come.
  while (Tally.Confirmed < Tally.Sent && Client->IsConnected() && TClock::now() < DrainDeadline)
    TQVRSynchronizer::CheckSynchronize(10);
  // Downlinks that arrived meanwhile are printed as well.
  while (TQVRSynchronizer::CheckSynchronize(0))
  {
  }
  // Asked before TearDown, after which the state of the connection would say nothing about how the
  // run went. It also catches a connection that dropped while draining.
  ConnectionLost = ConnectionLost || !Client->IsConnected();
  QVRBrokerOptions::TearDown(Client);

  if (ConnectionLost)
    std::fprintf(stderr, "uplink-sim: %s\n", QVRConnectMessages::LostText(Where).c_str());
  else if (Tally.Confirmed < Tally.Sent)
    std::fprintf(stderr, "uplink-sim: %lld uplinks were not confirmed as delivered before the end\n",
                 static_cast<long long>(Tally.Sent - Tally.Confirmed));
  PrintSummary(AOptions, Tally, Start);
  // Kept as a statement of its own: as a call inside the || below it would be skipped after a lost
  // connection, and the truth file is wanted then too.
  const bool TruthWritten = WriteTruth(AOptions, Tally, Generator.DevEUIs());
  return ConnectionLost || !TruthWritten ? 1 : 0;
}

} // namespace

int main(int AArgc, char** AArgv)
{
  // Line-buffered even into a pipe: each line is a message the reader may wait for.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // setvbuf has to come before the first output to the stream, and --help already prints from in
  // here.
  const TOptions Options = ParseOptions(AArgc, AArgv);

  // Installed before either run starts, since both frame loops poll StopSignal to end in good
  // order with a summary.
  QVRCommandLine::InstallStopSignals();

  try
  {
    return Options.DryRun ? RunDry(Options) : Run(Options);
  }
  catch (const std::exception& E)
  {
    std::fprintf(stderr, "uplink-sim: %s\n", E.what());
    return 1;
  }
}
