// lora-recorder: the test tool without a window. It reads the window's
// settings file, connects, subscribes to the account's uplinks, decodes each
// one into the same grid the window fills, prints it as one line, and appends
// the raw messages (JSON Lines) and the grid rows (CSV) to files as they come.
#include "QVR.BrokerOptions.h"
#include "QVR.CommandLine.h"
#include "QVR.LoRa.Formatter.h"
#include "QVR.LoRa.Password.h"
#include "QVR.LoRa.Paths.h"
#include "QVR.LoRa.Recorder.Output.h"
#include "QVR.LoRa.Recorder.Run.h"
#include "QVR.LoRa.Recorder.Settings.h"
#include "QVR.LoRa.Settings.h"
#include "QVR.MQTT.BrokerAddress.h"

#include <getopt.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace
{

// Printed as it stands by --help through fputs, so a percent sign needs no doubling, but a closing
// parenthesis followed by a quote would end the raw string. The ranges and defaults told here are
// plain text: a change to ParseOptions, such as the 0 to 3600 of --reconnect, has to be repeated
// here by hand.
const char* const UsageText = R"(Usage: lora-recorder [OPTION]...
The test tool without a window: connects to the operator's broker with the
account of the settings file, subscribes to the account's uplinks, prints
each decoded uplink as one line, and appends every received message to a
JSON Lines file and every decoded uplink to a CSV file (the window's grid
columns), until Ctrl-C, SIGTERM, --count or --duration.

Settings (the window's settings file; flags override its values):
  -s, --settings FILE     settings file (default: the window's, where the
                          window lora-mqtt-tool keeps it: beside its
                          executable, or ~/.config/lora-mqtt-tool/
                          lora-mqtt-tool.ini when that folder is not
                          writable)
  -h, --host HOST         broker host           ([Host] HostName; -H also)
                          several brokers, tried in turn: -h repeated or
                          HOST[:PORT],HOST[:PORT]... (in HostName too)
  -p, --port PORT         broker port           ([Host] Port; 1883 if not a number)
  -i, --client-id ID      MQTT client identifier ([Host] ClientID; empty: random)
  -u, --user NAME         MQTT user name and account in topics ([Host] UserName)
  -P, --password TEXT     MQTT password ([Host] Password, plain or protected);
                          also $LORA_RECORDER_PASSWORD. Other local users can
                          see command lines: prefer the settings file.
  -k, --keepalive SECONDS keep-alive interval, 0 (none) to 65535 (default
                          20): a link that falls silent is found within
                          2 x SECONDS + 2 s (a PINGREQ after SECONDS + 1 s
                          without sending, the link closed when the next is
                          due unanswered); costs one PINGREQ/PINGRESP pair
                          (2 bytes each, plus TCP/IP headers) per SECONDS + 1
                          s of silence
  -e, --deveui EUI        device that downlinks go to ([Gateway] devEUI)
  -t, --topic TEMPLATE    uplink subscription ([Subscribe] Topic,
                          default lora/<username>/+/#)
      --downlink-topic TEMPLATE
                          downlink topic ([Publish] Topic,
                          default lora/<username>/<devEUI>/tx)
      --ref TEXT          downlink reference ([Publish] ref)
      --downlink-port N   downlink port ([Publish] port)
      --data HEX          downlink payload in hexadecimal ([Publish] data)
      --tls               connect through TLS, verifying the broker's
                          certificate and host name ([TLS] Enabled) with
                          the authorities of --cafile, else of [TLS]
                          CAFile, else the system's store
      --cafile FILE       connect through TLS, trusting the authorities in
                          the PEM file FILE ([TLS] CAFile)
      --no-tls            connect in plain TCP, whatever [TLS] says (of
                          --tls, --cafile and --no-tls the last one wins);
                          with none of them, plain TCP also when the file
                          has no [TLS] Enabled

Recording:
  -o, --output-dir DIR    folder of the output files (default: the
                          executable's folder, or the documents folder when
                          that is not writable); created when missing
      --csv FILE          CSV file (default: DIR/YYYYMMDDHHNNSS.csv)
      --jsonl FILE        JSON Lines file (default: the CSV name with .jsonl)
  -c, --count N           stop after N decoded uplinks
  -d, --duration SECONDS  stop after this many seconds, the wait for the broker included
  -q, --quiet             do not print the uplink lines
      --qos N             subscribe at quality of service N: 0 (default) or
                          1 (the broker keeps each uplink until we have
                          acknowledged it; a redelivered duplicate is
                          recorded once)
      --keep-session      connect without a clean session, with the client
                          identifier of the settings (required): with
                          --qos 1 the broker keeps the uplinks that arrive
                          while the recorder is disconnected or stopped
                          and delivers them, in order, when it is back; a
                          reconnection that finds the session gone is told
                          at once ("Session lost", a session_lost record,
                          summary.json) with the time span, and each
                          device's next uplink with its missing frames
                          ("Session gap", a session_gap record)
      --rotate WHEN       start new CSV and JSON Lines files: "daily" or
                          "hourly" (local time), or once a file reaches a
                          size such as 10M (K, M, G: KiB, MiB, GiB)
      --stats-every SECONDS
                          also print the per-device table (below) every
                          SECONDS while recording
      --reconnect SECONDS keep trying when the broker cannot be reached at
                          the start or the connection is lost, during the
                          first subscription too: try every SECONDS (1 to
                          3600) and subscribe again once connected; ask
                          again for a subscription not answered within
                          10 s (a refused user name or password, or a
                          refused subscription, still ends the run); 0:
                          never ([Reconnect] Enabled and Interval; none
                          when the file has no [Reconnect] Enabled)
      --publish-downlink  publish the downlink document of the settings
                          (QoS 0, retained) to the downlink topic, then exit
      --save-settings     write the settings (the file's values with the
                          flags' overrides) to the settings file, the
                          password protected, then exit
      --debug             print the MQTT client's log on standard error (the
                          password is masked)
      --formatter FILE    decode every device's payload with the JavaScript
                          payload formatter FILE (decodeUplink); the file is
                          read again when it changes
      --formatter-for EUI=FILE
                          the formatter of one device (repeatable; wins
                          over --formatter)
      --decoded-csv FILE  also append the decoded values to the CSV file FILE:
                          time, devEUI, fPort, errors, then one column per
                          decoded key
      --help              show this help and exit

Files are appended one whole line at a time and kept when the recorder
stops for any reason. CSV lines end with CR LF and hold the grid's 16
columns; a new file starts with the header line. Each JSON line is
{"time":"<UTC, ISO 8601, ms>","topic":"…","payload":"…"}, with
"payload_b64" (base64) in place of "payload" when the payload is not UTF-8.
With a formatter, an uplink's line also holds "decoded" (the data object
decodeUplink returned, null when none) and its "decode_errors" and
"decode_warnings"; a script that throws or runs longer than 100 ms gives an
error there, and the recording goes on. Records that are not messages have
"event" in place of "topic": "session_lost" (with "client_id", "broker",
"from", "to") and "session_gap" (with "devEUI", "from", "to", "last_cnt",
"next_cnt", "missing"), as --keep-session says.

A lost connection is told with its reason (closed by the broker, no answer
to PINGREQ, the network's error); an outage counts from the last packet
received before it.

At the end of every run the recorder prints a table with a line per device
(uplinks, distinct frames received, frames lost from gaps in the 16-bit frame
counter, duplicates, counter resets, packet error rate lost/(received+lost),
first and last counter, the best gateway's RSSI and SNR as min/mean/max,
gateways heard, data rates, ports, last seen) and writes the same figures,
with one entry per gateway, to summary.json in the CSV file's folder, with
the run's outages ("disconnects", "disconnected_seconds") and lost sessions
("session_losses").

Exit status: 0 when the recording ended as asked (count, duration, Ctrl-C
or SIGTERM) or the downlink was sent; 1 when the broker could not be
reached, refused the connection or the subscription, or the connection was
lost or the first subscription went unanswered for 10 s (these two without
reconnection); 2 on a usage error; 3 when the settings file
cannot be read or is malformed, or a setting is unusable; 4 when an output
file cannot be written.
)";

// Ends the process with exUsage and the message on standard error, leaving standard output to the
// uplink lines. Callers rely on it not returning: ParseInteger dereferences its result right after
// the check, and the ':' case of ParseOptions has no break. std::exit runs no destructors of local
// objects, so call it before anything needs an orderly close.
[[noreturn]] void UsageError(const std::string& AMessage)
{
  std::fprintf(stderr, "lora-recorder: %s\nTry 'lora-recorder --help' for more information.\n", AMessage.c_str());
  std::exit(exUsage);
}

// Returns the number only when the text is whole and within AMin to AMax, both included; otherwise
// the run ends here. With --reconnect and its bounds 0 and 3600, "60" gives 60, while "5000" ends
// with "--reconnect: expected a whole number from 0 to 3600, got '5000'".
std::int64_t ParseInteger(const char* AText, std::int64_t AMin, std::int64_t AMax, const char* AFlag)
{
  const std::optional<long long> Value = QVRCommandLine::ParseWholeNumber(AText, AMin, AMax);
  if (!Value)
    UsageError(std::string(AFlag) + ": expected a whole number from " + std::to_string(AMin) + " to " +
               std::to_string(AMax) + ", got '" + AText + "'");
  return *Value;
}

// Collects the flags without touching the settings: main lays them over the file's values later.
// Flags shared with other tools gather in Broker and are moved to Result after the loop, where the
// checks that involve several flags also stand, because flags may come in any order. A faulty
// command line does not return from here.
TRecorderOptions ParseOptions(int AArgc, char** AArgv)
{
  // Codes for options that have no letter. They continue from the shared options' last code, so
  // that one switch can tell both groups apart; a new option belongs in this list, in LongOptions
  // and in the switch.
  enum
  {
    optDownlinkTopic = QVRBrokerOptions::LastOption,
    optRef,
    optDownlinkPort,
    optData,
    optCsv,
    optJsonl,
    optPublishDownlink,
    optSaveSettings,
    optReconnect,
    optQoS,
    optKeepSession,
    optRotate,
    optDebug,
    optStatsEvery,
    optFormatter,
    optFormatterFor,
    optDecodedCsv,
    optNoTls
  };
  // getopt_long reads the array up to an entry of zeros. This list has none, so the merged vector
  // that the call returns must end with one. getopt_long also accepts an unambiguous beginning of
  // a name, so a new option can make a shortening that users type ambiguous.
  static const std::vector<option> LongOptions = QVRBrokerOptions::LongOptions({
      {"settings", required_argument, nullptr, 's'},
      {"deveui", required_argument, nullptr, 'e'},
      {"topic", required_argument, nullptr, 't'},
      {"downlink-topic", required_argument, nullptr, optDownlinkTopic},
      {"ref", required_argument, nullptr, optRef},
      {"downlink-port", required_argument, nullptr, optDownlinkPort},
      {"data", required_argument, nullptr, optData},
      {"output-dir", required_argument, nullptr, 'o'},
      {"csv", required_argument, nullptr, optCsv},
      {"jsonl", required_argument, nullptr, optJsonl},
      {"count", required_argument, nullptr, 'c'},
      {"duration", required_argument, nullptr, 'd'},
      {"quiet", no_argument, nullptr, 'q'},
      {"publish-downlink", no_argument, nullptr, optPublishDownlink},
      {"save-settings", no_argument, nullptr, optSaveSettings},
      {"reconnect", required_argument, nullptr, optReconnect},
      {"qos", required_argument, nullptr, optQoS},
      {"keep-session", no_argument, nullptr, optKeepSession},
      {"rotate", required_argument, nullptr, optRotate},
      {"debug", no_argument, nullptr, optDebug},
      {"stats-every", required_argument, nullptr, optStatsEvery},
      {"formatter", required_argument, nullptr, optFormatter},
      {"formatter-for", required_argument, nullptr, optFormatterFor},
      {"decoded-csv", required_argument, nullptr, optDecodedCsv},
      {"no-tls", no_argument, nullptr, optNoTls},
  });

  TRecorderOptions Result;
  TQVRBrokerOptions Broker;
  // The colon in front makes getopt_long return ':' for a missing value instead of '?', which is
  // how the two messages below are told apart; it must stay the first character. After a letter, a
  // colon means that a value follows: "d:q" is -d with a value and -q without.
  const std::string Letters = std::string(":") + QVRBrokerOptions::ShortOptions + "s:H:e:t:o:c:d:q";
  // Silences getopt's own messages, so that faults are told once, by UsageError.
  opterr = 0;
  int Option;
  // The position is kept in the global optind, so a second parse in the same process would go on
  // where this one stopped. Words that are no options are moved behind the options on the way, and
  // are found after the loop.
  while ((Option = getopt_long(AArgc, AArgv, Letters.c_str(), LongOptions.data(), nullptr)) != -1)
  {
    switch (Option)
    {
    case 's':
      Result.SettingsFile = optarg;
      break;
    case 'H':
      Result.HostName = optarg;
      break;
    case 'e':
      Result.DevEUI = optarg;
      break;
    case 't':
      Result.SubscribeTopic = optarg;
      break;
    case optDownlinkTopic:
      Result.PublishTopic = optarg;
      break;
    case optRef:
      Result.Ref = optarg;
      break;
    case optDownlinkPort:
      Result.PublishPort = optarg;
      break;
    case optData:
      Result.Data = optarg;
      break;
    case optQoS:
      // The range check comes first, so the cast sees 0 or 1 only; "--qos 2" is a usage error.
      Result.QoS = static_cast<TQVRMQTTQoS>(ParseInteger(optarg, 0, 1, "--qos"));
      break;
    case optKeepSession:
      Result.KeepSession = true;
      break;
    case optRotate:
    {
      const std::optional<TLoRaRotation> Rotation = TLoRaRotation::Parse(optarg);
      if (!Rotation)
        UsageError(std::string("--rotate: expected daily, hourly or a size such as 10M, got '") + optarg + "'");
      Result.Rotation = *Rotation;
      break;
    }
    case 'o':
      Result.OutputFolder = optarg;
      break;
    case optCsv:
      Result.CsvFile = optarg;
      break;
    case optJsonl:
      Result.JsonlFile = optarg;
      break;
    case 'c':
      // Zero is refused, so a count that was given asks for at least one uplink.
      Result.Count = ParseInteger(optarg, 1, INT64_MAX, "--count");
      break;
    case 'd':
    {
      // strtod sets errno on a fault but does not clear it on success, so an older value would
      // make a good number fail. The tests below each catch another case: "1e999" overflows and
      // sets errno, "abc" leaves End at the start, "10s" leaves the "s" unread, and "nan" would
      // pass the comparison with zero, hence isfinite. "1.5" and "1e3" are accepted, the latter as
      // 1000 seconds.
      errno = 0;
      char* End = nullptr;
      Result.Duration = std::strtod(optarg, &End);
      if (errno != 0 || End == optarg || *End != '\0' || !std::isfinite(Result.Duration) || Result.Duration <= 0)
        UsageError(std::string("--duration: expected a positive number of seconds, got '") + optarg + "'");
      break;
    }
    case 'q':
      Result.Quiet = true;
      break;
    case optPublishDownlink:
      Result.PublishDownlink = true;
      break;
    case optSaveSettings:
      Result.SaveSettings = true;
      break;
    case optReconnect:
      // 0 is a value of its own and means no reconnection, whatever the file says. Leaving the
      // flag out lets the file's [Reconnect] decide.
      Result.ConnectionFlags.ReconnectInterval = static_cast<int>(ParseInteger(optarg, 0, 3600, "--reconnect"));
      break;
    case optNoTls:
      // Undoes what an earlier --tls or --cafile left behind, so that the last flag wins. After
      // "--cafile ca.pem --no-tls" the file name is gone before it is copied to ConnectionFlags
      // below; after "--no-tls --cafile ca.pem" the default branch switches TLS on again.
      Result.ConnectionFlags.UseTls = false;
      Broker.UseTls = false;
      Broker.CAFile.clear();
      break;
    case optDebug:
      Result.Debug = true;
      break;
    case optStatsEvery:
    {
      // The same tests as for --duration: errno is cleared first, and zero, negative, infinite and
      // partly numeric texts are refused.
      errno = 0;
      char* End = nullptr;
      Result.StatsEvery = std::strtod(optarg, &End);
      if (errno != 0 || End == optarg || *End != '\0' || !std::isfinite(Result.StatsEvery) || Result.StatsEvery <= 0)
        UsageError(std::string("--stats-every: expected a positive number of seconds, got '") + optarg + "'");
      break;
    }
    case optFormatter:
      Result.Formatter = optarg;
      break;
    case optFormatterFor:
      // A throwaway set is used just to test the form of the text, so that a mistake is told as a
      // usage error before any connection. The text itself is kept for later, one entry per use of
      // the flag.
      if (!TLoRaFormatterSet(nullptr).AddDeviceAssignment(optarg))
        UsageError(std::string("--formatter-for: expected DEVEUI=FILE, got '") + optarg + "'");
      Result.DeviceFormatters.push_back(optarg);
      break;
    case optDecodedCsv:
      Result.DecodedCsv = optarg;
      break;
    // Acts as soon as it is met: options after it are not looked at, while a fault in an option
    // before it has already ended the run.
    case QVRBrokerOptions::optHelp:
      std::fputs(UsageText, stdout);
      std::exit(exOK);
    case ':':
      // The option without its value was the last word, and getopt has already stepped past it, so
      // it is found at optind - 1: for "lora-recorder --csv" optind is 2 and the message names
      // AArgv[1].
      UsageError(std::string("option '") + AArgv[optind - 1] + "' needs a value");
    default:
      // Take has three answers: no value when the option is not one of the shared ones, an empty
      // text when it was taken, and a message when its value is bad. Only the first goes on to the
      // unknown option message.
      if (const std::optional<std::string> Fault = QVRBrokerOptions::Take(Option, optarg, Broker))
      {
        if (!Fault->empty())
          UsageError(*Fault);
        // Naming a CA file is enough to ask for TLS. This also overrides a --no-tls given earlier.
        if (Option == QVRBrokerOptions::optTls || Option == QVRBrokerOptions::optCAFile)
          Result.ConnectionFlags.UseTls = true;
        break;
      }
      UsageError(std::string("unknown option '") + AArgv[optind - 1] + "'");
    }
  }
  // getopt_long has gathered the words that are no options at the end, so optind below AArgc means
  // at least one was left over. The recorder takes none, and ignoring one could hide a forgotten
  // flag name.
  if (optind < AArgc)
    UsageError(std::string("unexpected argument '") + AArgv[optind] + "'");
  // Checked after the loop because --decoded-csv may stand before the --formatter that it needs.
  if (!Result.DecodedCsv.empty() && Result.Formatter.empty() && Result.DeviceFormatters.empty())
    UsageError("--decoded-csv needs a formatter: --formatter or --formatter-for");
  // Copied after the loop, so a host given with -h wins over one given with -H, whichever came
  // first.
  if (Broker.Host)
    Result.HostName = Broker.Host;
  // Turned back into text because the settings hold the port as text, as it stands in the file and
  // the window.
  if (Broker.Port)
    Result.Port = std::to_string(*Broker.Port);
  Result.ClientID = Broker.ClientId;
  Result.UserName = Broker.UserName;
  Result.Password = Broker.Password;
  Result.KeepAlive = Broker.KeepAlive;
  Result.ConnectionFlags.CAFile = Broker.CAFile;
  // The environment comes second: --password wins over it, and it wins over the file. A variable
  // that is set but empty still counts as given and replaces the file's password with an empty
  // one; unset it to use the file's.
  if (!Result.Password)
    if (const char* Env = std::getenv("LORA_RECORDER_PASSWORD"))
      Result.Password = Env;
  return Result;
}

// Whether the flag was given decides, not whether it holds text: --client-id "" empties the file's
// identifier, while leaving the flag out keeps it.
void Override(std::string& AValue, const std::optional<std::string>& AOverride)
{
  if (AOverride)
    AValue = *AOverride;
}

} // namespace

// Works in a fixed order: flags, settings file, flags laid over the file's values, saving if
// asked, checks of the final values, then the connection. Each check stands before the first step
// that relies on it, and the exit status tells the stage that failed: exSettings up to the host
// check, exConnection for an exception out of the recorder.
int main(int AArgc, char** AArgv)
{
  // Line-buffered even into a pipe or file: each line is one uplink.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  TRecorderOptions Options = ParseOptions(AArgc, AArgv);

  QVRCommandLine::InstallStopSignals();

  TLoRaSettings Settings;
  // One protector serves the reading, the saving and the connection settings, so all three work
  // with the same key file.
  TLoRaPasswordProtector Protector(TLoRaPaths::PasswordKeyFile());
  // A file named by the user is used for both reading and saving. Without one, the two paths are
  // looked up separately and may differ.
  const bool Given = !Options.SettingsFile.empty();
  const std::filesystem::path Executable = TLoRaPaths::ExecutablePath();
  const std::filesystem::path SettingsFile =
      Given ? std::filesystem::path(Options.SettingsFile) : TLoRaRecorderSettings::DefaultFile(Executable);
  bool PasswordLost = false;
  try
  {
    // The overload with an error code does not throw: a path that cannot be examined, for lack of
    // permission for example, counts as a file that is not there.
    std::error_code Ignored;
    const bool Exists = std::filesystem::exists(SettingsFile, Ignored);
    // Without a file and without a broker on the command line there is
    // nothing to connect to; saving makes the file.
    if (!Exists && !Options.SaveSettings && !Options.HostName)
    {
      std::fprintf(stderr, "lora-recorder: %s\n", TLoRaRecorderSettings::MissingFileHelp(SettingsFile).c_str());
      return exSettings;
    }
    // The third argument is true only for a file named with --settings in a run that does not
    // save. A password that cannot be decrypted comes back through PasswordLost instead of as an
    // exception, because a password given by flag or environment can still replace it.
    Settings = TLoRaRecorderSettings::Read(SettingsFile, Protector, Given && !Options.SaveSettings, &PasswordLost);
    std::fprintf(stderr, "lora-recorder: settings from %s%s\n", SettingsFile.c_str(),
                 Exists ? "" : " (not there: initial values)");
  }
  catch (const std::exception& E)
  {
    std::fprintf(stderr, "lora-recorder: %s\n", E.what());
    return exSettings;
  }
  // The overrides come after the reading and before the checks, so that the checks judge the
  // values that will be used: with Port=1883 in the file and --port 8883, CheckPort sees "8883".
  // They also come before saving, which is how --save-settings stores the flags.
  Override(Settings.HostName, Options.HostName);
  Override(Settings.Port, Options.Port);
  Override(Settings.ClientID, Options.ClientID);
  Override(Settings.UserName, Options.UserName);
  Override(Settings.Password, Options.Password);
  Override(Settings.DevEUI, Options.DevEUI);
  Override(Settings.SubscribeTopic, Options.SubscribeTopic);
  Override(Settings.PublishTopic, Options.PublishTopic);
  Override(Settings.Ref, Options.Ref);
  Override(Settings.PublishPort, Options.PublishPort);
  Override(Settings.Data, Options.Data);
  // A random identifier would be a new session at every start.
  if (Options.KeepSession && Settings.ClientID.empty() && !Options.SaveSettings && !Options.PublishDownlink)
    UsageError("--keep-session needs a client identifier: set [Host] ClientID or --client-id");
  // A password from the flag or the environment has already replaced the lost one, so there is
  // nothing to tell then.
  if (PasswordLost && !Options.Password)
  {
    std::fprintf(stderr,
                 "lora-recorder: the stored password of %s could not be decrypted (a settings file from another "
                 "user or machine?): enter it again in the window, or give it with --password or "
                 "$LORA_RECORDER_PASSWORD\n",
                 SettingsFile.c_str());
    // For a run that saves, the message is a warning and the writing below still takes place; any
    // other run would need the password and stops.
    if (!Options.SaveSettings)
      return exSettings;
  }
  // Stands before the checks of port and host, so that settings can be stored before they are
  // complete enough to connect with.
  if (Options.SaveSettings)
  {
    const std::filesystem::path SaveTo =
        Given ? std::filesystem::path(Options.SettingsFile) : TLoRaRecorderSettings::DefaultSaveFile(Executable);
    try
    {
      // Trouble shows in two ways. An exception skips the "saved" line; a returned text is printed
      // after it, since the call did come back. Both end with exSettings, so a script that looks
      // at the status notices either.
      const std::optional<std::string> Fault = TLoRaSettingsFile(SaveTo, Protector).Write(Settings);
      std::fprintf(stderr, "lora-recorder: settings saved to %s\n", SaveTo.c_str());
      if (Fault)
      {
        std::fprintf(stderr, "lora-recorder: %s\n", Fault->c_str());
        return exSettings;
      }
      return exOK;
    }
    catch (const std::exception& E)
    {
      std::fprintf(stderr, "lora-recorder: %s\n", E.what());
      return exSettings;
    }
  }
  // The port may come from the file as free text, so it is checked here for both sources; the flag
  // alone would not cover it.
  if (const std::optional<std::string> BadPort = TLoRaRecorderSettings::CheckPort(Settings.Port))
  {
    std::fprintf(stderr, "lora-recorder: %s\n", BadPort->c_str());
    return exSettings;
  }
  // The earlier test covers only a missing file. A file whose HostName is empty, or --host "",
  // gets as far as this.
  if (Settings.HostName.empty())
  {
    std::fprintf(stderr, "lora-recorder: no broker host: set [Host] HostName or --host\n");
    return exSettings;
  }
  // Called for its verdict alone: the parsed addresses are dropped and Error supplies the message.
  // A mistake in a list of brokers is thus told as a settings fault before anything connects.
  if (std::string Error; !QVRMQTTBrokerAddresses::Parse(Settings.HostName, 1883, &Error))
  {
    std::fprintf(stderr, "lora-recorder: %s ([Host] HostName)\n", Error.c_str());
    return exSettings;
  }

  // Joins the file's TLS and reconnection settings with the flags. It has to be filled in before
  // the recorder is made, which receives Options, and before the two lines that report it.
  Options.Connection = TLoRaRecorderSettings::Connection(SettingsFile, Protector, Options.ConnectionFlags);
  std::fprintf(stderr, "lora-recorder: %s\n", Options.Connection.TlsText().c_str());
  // Sending a downlink is a single act that ends the program, so the reconnection line is left
  // out.
  if (!Options.PublishDownlink)
    std::fprintf(stderr, "lora-recorder: %s\n", Options.Connection.ReconnectText().c_str());

  // Record and PublishDownlink return the exit status themselves; only an exception that escapes
  // them, or the constructor, becomes exConnection. The recorder is local to the block, so its
  // destructor has run before the message is printed.
  try
  {
    TRecorder Recorder(Options, Settings);
    return Options.PublishDownlink ? Recorder.PublishDownlink() : Recorder.Record();
  }
  catch (const std::exception& E)
  {
    std::fprintf(stderr, "lora-recorder: %s\n", E.what());
    return exConnection;
  }
}
