// lora-recorder: the test tool without a window. It reads the window's
// settings file, connects, subscribes to the account's uplinks, decodes each
// one into the same grid the window fills, prints it as one line, and appends
// the raw messages (JSON Lines) and the grid rows (CSV) to files as they come.
#include "QVR.CommandLine.h"
#include "QVR.ConnectMessages.h"
#include "QVR.LoRa.CsvExport.h"
#include "QVR.LoRa.Downlink.h"
#include "QVR.LoRa.Errors.h"
#include "QVR.LoRa.Formats.h"
#include "QVR.LoRa.Grid.h"
#include "QVR.LoRa.JSFormatter.h"
#include "QVR.LoRa.Password.h"
#include "QVR.LoRa.Paths.h"
#include "QVR.LoRa.Recorder.Decoded.h"
#include "QVR.LoRa.Recorder.Output.h"
#include "QVR.LoRa.Recorder.Settings.h"
#include "QVR.LoRa.Settings.h"
#include "QVR.LoRa.Uplink.h"
#include "QVR.MQTT.Client.h"
#include "QVR.MQTT.Logging.h"
#include "QVR.MQTT.Topics.h"
#include "QVR.System.Threading.h"

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace
{

using TClock = std::chrono::steady_clock;

enum TExitStatus
{
  exOK = 0,
  exConnection = 1,
  exUsage = 2,
  exSettings = 3,
  exOutput = 4
};

struct TRecorderOptions
{
  std::string SettingsFile;
  // Overrides of the settings file's values.
  std::optional<std::string> HostName, Port, ClientID, UserName, Password, DevEUI, SubscribeTopic, PublishTopic, Ref,
      PublishPort, Data;
  bool UseTls = false;
  std::string CAFile;
  std::string OutputFolder;
  std::string CsvFile;
  std::string JsonlFile;
  std::int64_t Count = 0;
  double Duration = 0;
  // Seconds between reconnection attempts after a lost connection; 0 ends the run instead.
  int ReconnectInterval = 0;
  TQVRMQTTQoS QoS = qosAtMostOnce;
  // Connect without a clean session, so that the broker keeps what arrives
  // for us while we are away.
  bool KeepSession = false;
  TLoRaRotation Rotation;
  bool PublishDownlink = false;
  bool SaveSettings = false;
  bool Quiet = false;
  bool Debug = false;
  // Payload formatters: the default script, "DEVEUI=FILE" per device, and the decoded CSV.
  std::string Formatter;
  std::vector<std::string> DeviceFormatters;
  std::string DecodedCsv;
};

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
  -H, --host HOST         broker host           ([Host] HostName)
  -p, --port PORT         broker port           ([Host] Port; 1883 if not a number)
  -i, --client-id ID      MQTT client identifier ([Host] ClientID; empty: random)
  -u, --user NAME         MQTT user name and account in topics ([Host] UserName)
  -P, --password TEXT     MQTT password ([Host] Password, plain or protected);
                          also $LORA_RECORDER_PASSWORD. Other local users can
                          see command lines: prefer the settings file.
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
                          certificate and host name with the system's store
      --cafile FILE       connect through TLS, trusting the authorities in
                          the PEM file FILE

Recording:
  -o, --output-dir DIR    folder of the output files (default: the
                          executable's folder, or the documents folder when
                          that is not writable); created when missing
      --csv FILE          CSV file (default: DIR/YYYYMMDDHHNNSS.csv)
      --jsonl FILE        JSON Lines file (default: the CSV name with .jsonl)
  -c, --count N           stop after N decoded uplinks
  -d, --duration SECONDS  stop after this many seconds of recording
  -q, --quiet             do not print the uplink lines
      --qos N             subscribe at quality of service N: 0 (default) or
                          1 (the broker keeps each uplink until we have
                          acknowledged it; a redelivered duplicate is
                          recorded once)
      --keep-session      connect without a clean session, with the client
                          identifier of the settings (required): with
                          --qos 1 the broker keeps the uplinks that arrive
                          while the recorder is disconnected or stopped
                          and delivers them, in order, when it is back
      --rotate WHEN       start new CSV and JSON Lines files: "daily" or
                          "hourly" (local time), or once a file reaches a
                          size such as 10M (K, M, G: KiB, MiB, GiB)
      --reconnect SECONDS keep trying when the broker cannot be reached at
                          the start or the connection is lost: try every
                          SECONDS (1 to 3600) and subscribe again once
                          connected (a refused user name or password still
                          ends the run)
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
error there, and the recording goes on.

Exit status: 0 when the recording ended as asked (count, duration, Ctrl-C
or SIGTERM) or the downlink was sent; 1 when the broker could not be
reached, refused the connection or the subscription, or the connection was
lost (without --reconnect); 2 on a usage error; 3 when the settings file cannot be read or is
malformed, or a setting is unusable; 4 when an output file cannot be written.
)";

[[noreturn]] void UsageError(const std::string& AMessage)
{
  std::fprintf(stderr, "lora-recorder: %s\nTry 'lora-recorder --help' for more information.\n", AMessage.c_str());
  std::exit(exUsage);
}

std::int64_t ParseInteger(const char* AText, std::int64_t AMin, std::int64_t AMax, const char* AFlag)
{
  const std::optional<long long> Value = QVRCommandLine::ParseWholeNumber(AText, AMin, AMax);
  if (!Value)
    UsageError(std::string(AFlag) + ": expected a whole number from " + std::to_string(AMin) + " to " +
               std::to_string(AMax) + ", got '" + AText + "'");
  return *Value;
}

TRecorderOptions ParseOptions(int AArgc, char** AArgv)
{
  enum
  {
    optDownlinkTopic = 1000,
    optRef,
    optDownlinkPort,
    optData,
    optTls,
    optCAFile,
    optCsv,
    optJsonl,
    optPublishDownlink,
    optSaveSettings,
    optReconnect,
    optQoS,
    optKeepSession,
    optRotate,
    optDebug,
    optFormatter,
    optFormatterFor,
    optDecodedCsv,
    optHelp
  };
  static const option LongOptions[] = {
      {"settings", required_argument, nullptr, 's'},
      {"host", required_argument, nullptr, 'H'},
      {"port", required_argument, nullptr, 'p'},
      {"client-id", required_argument, nullptr, 'i'},
      {"user", required_argument, nullptr, 'u'},
      {"password", required_argument, nullptr, 'P'},
      {"deveui", required_argument, nullptr, 'e'},
      {"topic", required_argument, nullptr, 't'},
      {"downlink-topic", required_argument, nullptr, optDownlinkTopic},
      {"ref", required_argument, nullptr, optRef},
      {"downlink-port", required_argument, nullptr, optDownlinkPort},
      {"data", required_argument, nullptr, optData},
      {"tls", no_argument, nullptr, optTls},
      {"cafile", required_argument, nullptr, optCAFile},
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
      {"formatter", required_argument, nullptr, optFormatter},
      {"formatter-for", required_argument, nullptr, optFormatterFor},
      {"decoded-csv", required_argument, nullptr, optDecodedCsv},
      {"help", no_argument, nullptr, optHelp},
      {nullptr, 0, nullptr, 0},
  };

  TRecorderOptions Result;
  opterr = 0;
  int Option;
  while ((Option = getopt_long(AArgc, AArgv, ":s:H:p:i:u:P:e:t:o:c:d:q", LongOptions, nullptr)) != -1)
  {
    switch (Option)
    {
    case 's':
      Result.SettingsFile = optarg;
      break;
    case 'H':
      Result.HostName = optarg;
      break;
    case 'p':
      ParseInteger(optarg, 1, 65535, "--port");
      Result.Port = optarg;
      break;
    case 'i':
      Result.ClientID = optarg;
      break;
    case 'u':
      Result.UserName = optarg;
      break;
    case 'P':
      Result.Password = optarg;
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
    case optTls:
      Result.UseTls = true;
      break;
    case optCAFile:
      Result.UseTls = true;
      Result.CAFile = optarg;
      break;
    case optQoS:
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
      Result.Count = ParseInteger(optarg, 1, INT64_MAX, "--count");
      break;
    case 'd':
    {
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
      Result.ReconnectInterval = static_cast<int>(ParseInteger(optarg, 1, 3600, "--reconnect"));
      break;
    case optDebug:
      Result.Debug = true;
      break;
    case optFormatter:
      Result.Formatter = optarg;
      break;
    case optFormatterFor:
      if (!TLoRaFormatterSet(nullptr).AddDeviceAssignment(optarg))
        UsageError(std::string("--formatter-for: expected DEVEUI=FILE, got '") + optarg + "'");
      Result.DeviceFormatters.push_back(optarg);
      break;
    case optDecodedCsv:
      Result.DecodedCsv = optarg;
      break;
    case optHelp:
      std::fputs(UsageText, stdout);
      std::exit(exOK);
    case ':':
      UsageError(std::string("option '") + AArgv[optind - 1] + "' needs a value");
    default:
      UsageError(std::string("unknown option '") + AArgv[optind - 1] + "'");
    }
  }
  if (optind < AArgc)
    UsageError(std::string("unexpected argument '") + AArgv[optind] + "'");
  if (!Result.DecodedCsv.empty() && Result.Formatter.empty() && Result.DeviceFormatters.empty())
    UsageError("--decoded-csv needs a formatter: --formatter or --formatter-for");
  if (!Result.Password)
    if (const char* Env = std::getenv("LORA_RECORDER_PASSWORD"))
      Result.Password = Env;
  return Result;
}

void Override(std::string& AValue, const std::optional<std::string>& AOverride)
{
  if (AOverride)
    AValue = *AOverride;
}

// The client's log on standard error with --debug, the password masked; the
// last error is kept either way, to explain a failed connection.
class TRecorderLogger : public TQVRMQTTLogger
{
public:
  TRecorderLogger(bool AEcho, std::string APassword)
      : TQVRMQTTLogger(nullptr), FEcho(AEcho), FPassword(std::move(APassword))
  {
    SetVerbosity(AEcho ? vDEBUG : vERROR);
  }

  std::string LastError() const
  {
    std::lock_guard<std::mutex> Lock(FLock);
    return FLastError;
  }

  void Error(const TQVRObject* Sender, const std::string& AMessage, const std::exception* AException) override
  {
    {
      std::lock_guard<std::mutex> Lock(FLock);
      FLastError = AException ? std::string(AException->what()) : AMessage;
    }
    TQVRMQTTLogger::Error(Sender, AMessage, AException);
  }

protected:
  void WriteLogLine(const std::string& ALine) override
  {
    if (!FEcho)
      return;
    std::string Line = ALine;
    // The CONNECT's bytes carry the password: its dump is not shown.
    const std::size_t Dump = Line.find(" --- 00010000 ");
    if (Dump != std::string::npos)
      Line = Line.substr(0, Dump) + " --- (CONNECT bytes not shown: they hold the password)";
    if (FPassword.size() >= 3)
      for (std::size_t At = Line.find(FPassword); At != std::string::npos; At = Line.find(FPassword, At + 3))
        Line.replace(At, FPassword.size(), "***");
    TQVRMQTTLogger::WriteLogLine(Line);
  }

private:
  bool FEcho;
  std::string FPassword;
  mutable std::mutex FLock;
  std::string FLastError;
};

// The local time that names the files and decides their rotation. Tests set
// LORA_RECORDER_CLOCK_FILE to a file holding "YYYY-MM-DD hh:nn:ss" to move
// it across a boundary without waiting for one.
TLoRaLocalDateTime FileClockNow()
{
  static const char* const ClockFile = std::getenv("LORA_RECORDER_CLOCK_FILE");
  if (ClockFile && *ClockFile)
    if (std::FILE* File = std::fopen(ClockFile, "r"))
    {
      int Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;
      const int Read = std::fscanf(File, "%d-%d-%d %d:%d:%d", &Year, &Month, &Day, &Hour, &Minute, &Second);
      std::fclose(File);
      const std::chrono::year_month_day Date{std::chrono::year(Year), std::chrono::month(Month), std::chrono::day(Day)};
      if (Read == 6 && Date.ok())
        return TLoRaLocalDateTime(std::chrono::local_days(Date).time_since_epoch() + std::chrono::hours(Hour) +
                                  std::chrono::minutes(Minute) + std::chrono::seconds(Second));
    }
  return TLoRaFormat::LocalNow();
}

class TRecorder
{
public:
  TRecorder(const TRecorderOptions& AOptions, const TLoRaSettings& ASettings)
      : FOptions(AOptions), FSettings(ASettings), FLogger(AOptions.Debug, ASettings.Password),
        FGrid(std::make_unique<TLoRaGrid>()),
        FWhere(ASettings.HostName + ":" + std::to_string(TLoRaSettings::BrokerPortOf(ASettings.Port)))
  {
  }

  ~TRecorder()
  {
    // The client may still serve a hand-over while it ends its threads.
    FClosing = true;
    FClient.reset();
  }

  int Record();
  int PublishDownlink();

private:
  void CreateClient();
  // False (after saying why) when the broker cannot be reached or refuses.
  bool Connect();
  int OpenOutput();
  void DiscardUnusedOutput();
  void MessageReceived(const std::string& ATopic, const TQVRMQTTBytes& APayload);
  // The DUP flag of a PUBLISH comes with the packet event that follows its
  // message event, so each message waits for it there.
  void PublishPacketReceived(const TQVRMQTTPacketInfo& AInfo);
  void Rotate();
  void Stop();
  void PrintSummary();

  const TRecorderOptions& FOptions;
  TLoRaSettings FSettings;
  TRecorderLogger FLogger;
  std::unique_ptr<TLoRaGrid> FGrid;
  std::string FWhere;
  std::unique_ptr<TQVRMQTTClient> FClient;
  std::unique_ptr<TLoRaAppendFile> FCsv;
  std::unique_ptr<TLoRaAppendFile> FJsonl;
  std::unique_ptr<TLoRaRecorderDecoder> FDecoder;
  bool FClosing = false;
  // The broker answered the connection request with a refusal.
  bool FRefused = false;
  bool FCountReached = false;
  std::string FOutputError;
  std::int64_t FMessages = 0;
  std::int64_t FUplinks = 0;
  std::set<std::string> FDevices;
  TClock::time_point FStart = TClock::now();
  // Handlers that record are set before each connection: a kept session's
  // messages may come right behind the CONNACK.
  bool FRecording = false;
  struct TPending
  {
    std::uint16_t PacketID = 0;
    std::string Topic;
    TQVRMQTTBytes Payload;
  };
  std::optional<TPending> FPending;
  // Per packet identifier, the hash of the last QoS 1 message recorded with
  // it: a DUP redelivery that matches was recorded already.
  // Allocated once: memory stays flat however long the run.
  std::vector<std::size_t> FRecordedIDs = std::vector<std::size_t>(65536, 0);
  std::int64_t FDuplicates = 0;
  int FDisconnects = 0;
  TClock::duration FDisconnected{};
  // Output files in the order opened, and the moment the current pair opened.
  std::vector<std::filesystem::path> FFiles;
  std::filesystem::path FFirstCsv, FFirstJsonl;
  bool FStampedNames = false;
  TLoRaLocalDateTime FOpened{};
};

std::size_t MessageHash(const std::string& ATopic, const TQVRMQTTBytes& APayload)
{
  const std::size_t Topic = std::hash<std::string_view>()(ATopic);
  const std::size_t Payload =
      std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(APayload.data()), APayload.size()));
  return Topic ^ (Payload + 0x9e3779b97f4a7c15ULL + (Topic << 6) + (Topic >> 2));
}

void TRecorder::CreateClient()
{
  TQVRSynchronizer::SetMainThread();
  FClient = std::make_unique<TQVRMQTTClient>(nullptr);
  FClient->SetLogger(&FLogger);
  // As the window's Connect button does.
  FClient->SetBrokerHostName(FSettings.HostName);
  FClient->SetBrokerPort(TLoRaSettings::BrokerPortOf(FSettings.Port));
  FClient->SetClientID(FSettings.ClientID);
  FClient->Credentials()->SetUsername(FSettings.UserName);
  FClient->Credentials()->SetPassword(FSettings.Password);
  FClient->LastWillSettings()->SetTopic("");
  FClient->KeepAliveSettings()->SetAutoReconnect(FOptions.ReconnectInterval > 0);
  if (FOptions.ReconnectInterval > 0)
    FClient->KeepAliveSettings()->SetAutoReconnectInterval(static_cast<std::uint16_t>(FOptions.ReconnectInterval));
  FClient->SetUseSSL(FOptions.UseTls);
  if (FOptions.UseTls)
    FClient->Connection()->SSLIOHandler()->CAFile = FOptions.CAFile;
  if (FRecording)
  {
    FClient->OnPublishReceived = [this](TQVRObject*, std::uint16_t APacketID, const std::string& ATopic,
                                        const TQVRMQTTBytes& APayload) {
      FPending = TPending{APacketID, ATopic, APayload};
    };
    FClient->OnPacketReceived = [this](TQVRObject*, TQVRMQTTPacketInfo AInfo)
    {
      if (AInfo.PacketType == mtPUBLISH)
        PublishPacketReceived(AInfo);
    };
  }
}

void TRecorder::PublishPacketReceived(const TQVRMQTTPacketInfo& AInfo)
{
  if (!FPending)
    return;
  const TPending Message = std::move(*FPending);
  FPending.reset();
  if (AInfo.PacketQos == qosAtLeastOnce)
  {
    const std::size_t Hash = MessageHash(Message.Topic, Message.Payload);
    if (AInfo.IsDuplicate)
    {
      if (FRecordedIDs[Message.PacketID] == Hash)
      {
        ++FDuplicates;
        return;
      }
    }
    FRecordedIDs[Message.PacketID] = Hash;
  }
  MessageReceived(Message.Topic, Message.Payload);
}

bool TRecorder::Connect()
{
  CreateClient();
  // Only a recording keeps a session.
  FClient->Connect(!(FOptions.KeepSession && FRecording));
  // A failed open is reported at once; the broker's answer comes later.
  if (FClient->ConnectionStatus() == csConnectionFailed)
  {
    std::fprintf(stderr, "lora-recorder: %s\n",
                 QVRConnectMessages::CannotConnectText(FWhere, FLogger.LastError()).c_str());
    return false;
  }
  const auto Deadline = TClock::now() + std::chrono::seconds(10);
  while (FClient->ConnectionStatus() == csConnecting && !QVRCommandLine::StopSignal())
  {
    if (TClock::now() > Deadline)
    {
      std::fprintf(stderr, "lora-recorder: %s\n", QVRConnectMessages::NoAnswerText(FWhere, 10).c_str());
      return false;
    }
    if (!FClient->Connection()->IsReady())
    {
      // The broker's answer may still wait in a hand-over from the reader.
      const auto Grace = TClock::now() + std::chrono::milliseconds(500);
      while (FClient->ConnectionStatus() == csConnecting && TClock::now() < Grace)
        TQVRSynchronizer::CheckSynchronize(20);
      if (FClient->ConnectionStatus() != csConnecting && FClient->ConnectionStatus() != csConnectionClosedUnanswered)
        break;
      std::fprintf(stderr, "lora-recorder: %s\n", QVRConnectMessages::ClosedWithoutAnswerText(FWhere).c_str());
      return false;
    }
    TQVRSynchronizer::CheckSynchronize(20);
  }
  if (QVRCommandLine::StopSignal())
    return true;
  if (FClient->ConnectionStatus() == csConnectionClosedUnanswered)
  {
    std::fprintf(stderr, "lora-recorder: %s\n", QVRConnectMessages::ClosedWithoutAnswerText(FWhere).c_str());
    return false;
  }
  if (!FClient->IsConnected())
  {
    // A busy broker may take us later; a refused account will not be.
    FRefused = FClient->ConnectionStatus() != csConnectionRejected_ServerUnavailable;
    std::fprintf(stderr, "lora-recorder: %s: %s\n", FWhere.c_str(),
                 QVRConnectMessages::RefusalText(FClient->ConnectionStatus()).c_str());
    return false;
  }
  std::printf("Connected to %s as %s\n", FWhere.c_str(), FSettings.UserName.c_str());
  return true;
}

int TRecorder::OpenOutput()
{
  try
  {
    namespace fs = std::filesystem;
    fs::path Folder = FOptions.OutputFolder.empty() ? TLoRaPaths::CsvFolder(TLoRaPaths::ExecutablePath())
                                                    : fs::path(FOptions.OutputFolder);
    FOpened = FileClockNow();
    FStampedNames = FOptions.CsvFile.empty();
    const fs::path CsvName =
        FOptions.CsvFile.empty() ? TLoRaCsvExport::FileName(Folder, FOpened) : fs::path(FOptions.CsvFile);
    const fs::path JsonlName = FOptions.JsonlFile.empty()
                                   ? (FOptions.CsvFile.empty() ? fs::path(CsvName).replace_extension(".jsonl")
                                                               : Folder / (CsvName.stem().string() + ".jsonl"))
                                   : fs::path(FOptions.JsonlFile);
    for (const fs::path& Name : {CsvName, JsonlName})
      if (Name.has_parent_path())
      {
        std::error_code Error;
        fs::create_directories(Name.parent_path(), Error);
        if (Error)
          throw ELoRaFileError("Cannot create folder \"" + Name.parent_path().string() + "\": " + Error.message());
      }
    FCsv = std::make_unique<TLoRaAppendFile>(CsvName);
    FJsonl = std::make_unique<TLoRaAppendFile>(JsonlName);
    if (FCsv->Size() == 0)
      FCsv->Append(TLoRaRecorderFormat::CsvLine(*FGrid, 0));
    FFirstCsv = CsvName;
    FFirstJsonl = JsonlName;
    FFiles = {CsvName, JsonlName};
    std::fprintf(stderr, "lora-recorder: recording to %s and %s\n", FCsv->FileName().c_str(),
                 FJsonl->FileName().c_str());
    if (!FOptions.Formatter.empty() || !FOptions.DeviceFormatters.empty())
      FDecoder = TLoRaRecorderDecoder::Create(FOptions.Formatter, FOptions.DeviceFormatters, FOptions.DecodedCsv);
    return exOK;
  }
  catch (const std::exception& E)
  {
    std::fprintf(stderr, "lora-recorder: %s\n", E.what());
    DiscardUnusedOutput();
    return exOutput;
  }
}

// A run that recorded nothing leaves no empty files behind.
void TRecorder::DiscardUnusedOutput()
{
  for (std::unique_ptr<TLoRaAppendFile>* File : {&FCsv, &FJsonl})
    if (*File && (*File)->Created() && FMessages == 0)
    {
      const std::filesystem::path Name = (*File)->FileName();
      File->reset();
      std::error_code Ignored;
      std::filesystem::remove(Name, Ignored);
    }
}

// Raises ELoRaFileError when a file cannot be closed or opened.
void TRecorder::Rotate()
{
  const TLoRaLocalDateTime Now = FileClockNow();
  const std::filesystem::path CsvName = TLoRaRotation::NextName(FFirstCsv, FStampedNames, Now);
  // A pair named alike stays alike.
  const std::filesystem::path JsonlName = std::filesystem::path(FFirstCsv).replace_extension(".jsonl") == FFirstJsonl
                                              ? std::filesystem::path(CsvName).replace_extension(".jsonl")
                                              : TLoRaRotation::NextName(FFirstJsonl, FStampedNames, Now);
  FCsv->Close();
  FJsonl->Close();
  // A pair that got nothing before its time ran out is not kept.
  if (FMessages == 0)
    DiscardUnusedOutput();
  if (!FCsv)
    FFiles.clear();
  FCsv = std::make_unique<TLoRaAppendFile>(CsvName);
  FJsonl = std::make_unique<TLoRaAppendFile>(JsonlName);
  FOpened = Now;
  FFiles.push_back(CsvName);
  FFiles.push_back(JsonlName);
  if (FCsv->Size() == 0)
    FCsv->Append(TLoRaRecorderFormat::CsvLine(*FGrid, 0));
  std::fprintf(stderr, "lora-recorder: recording to %s and %s\n", CsvName.c_str(), JsonlName.c_str());
}

void TRecorder::MessageReceived(const std::string& ATopic, const TQVRMQTTBytes& APayload)
{
  if (FClosing || FCountReached || !FOutputError.empty())
    return;
  const TLoRaDateTime Received = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
  try
  {
    if (FOptions.Rotation.Kind() != TLoRaRotation::rkNone)
    {
      const TLoRaLocalDateTime Now = FOptions.Rotation.Kind() == TLoRaRotation::rkSize ? FOpened : FileClockNow();
      if (FOptions.Rotation.Due(FOpened, Now, std::max(FCsv->Size(), FJsonl->Size())))
        Rotate();
    }
    std::string Line = TLoRaRecorderFormat::JsonLine(Received, ATopic, APayload);
    const std::string Text = TLoRaUplink::PayloadText(APayload);
    const std::string Decoded =
        FDecoder && TLoRaUplink::IsUplink(ATopic, Text) ? FDecoder->AddTo(Line, Received, Text) : std::string();
    FJsonl->Append(Line);
    ++FMessages;
    if (!TLoRaUplink::IsUplink(ATopic, Text))
    {
      if (!FOptions.Quiet)
        std::printf("(message on %s, not an uplink)\n", ATopic.c_str());
      return;
    }
    // The window's decoding, row for row: a row counts once its column 0
    // holds text, even when a later step of the decoding failed.
    const int Row = FGrid->TargetRow();
    std::string DecodeError;
    try
    {
      rxToSg(*FGrid, Text);
    }
    catch (const std::exception& E)
    {
      DecodeError = E.what();
    }
    if (!DecodeError.empty())
      std::fprintf(stderr, "lora-recorder: uplink on %s: %s\n", ATopic.c_str(), DecodeError.c_str());
    if (Row >= FGrid->RowCount() || !FGrid->IsRowInUse(Row))
      return;
    FCsv->Append(TLoRaRecorderFormat::CsvLine(*FGrid, Row));
    ++FUplinks;
    if (!FGrid->Cell(Row, 9).empty())
      FDevices.insert(std::string(FGrid->Cell(Row, 9)));
    if (!FOptions.Quiet)
      std::printf("%s\n", TLoRaRecorderFormat::ConsoleLine(*FGrid, Row).c_str());
    if (!FOptions.Quiet && !Decoded.empty())
      std::printf("  decoded: %s\n", Decoded.c_str());
    // Rows only grow; once the next uplink would open a fresh row, a fresh
    // grid decodes it the same way and keeps memory flat.
    if (FGrid->RowCount() > 1000 && FGrid->TargetRow() == FGrid->RowCount())
      FGrid = std::make_unique<TLoRaGrid>();
    if (FOptions.Count > 0 && FUplinks >= FOptions.Count)
      FCountReached = true;
  }
  catch (const std::exception& E)
  {
    FOutputError = E.what();
  }
}

void TRecorder::PrintSummary()
{
  const double Seconds = std::chrono::duration<double>(TClock::now() - FStart).count();
  const auto Counted = [](long long ACount, const char* AWord)
  { return std::to_string(ACount) + " " + AWord + (ACount == 1 ? "" : "s"); };
  std::printf("Recorded %s from %s in %.1f s (%s)\n", Counted(FUplinks, "uplink").c_str(),
              Counted(static_cast<long long>(FDevices.size()), "device").c_str(), Seconds,
              Counted(FMessages, "message").c_str());
  if (FDuplicates > 0)
    std::printf("Ignored %s (QoS 1 redeliveries of messages already recorded)\n",
                Counted(FDuplicates, "duplicate").c_str());
  if (FDisconnects > 0)
  {
    const double Away = std::chrono::duration<double>(FDisconnected).count();
    // Only a kept session at QoS 1 makes the broker hold what arrives meanwhile.
    if (FOptions.KeepSession && FOptions.QoS == qosAtLeastOnce)
      std::printf("Disconnected %d time%s for %.1f s in all; the broker kept the uplinks of that time for this "
                  "session\n",
                  FDisconnects, FDisconnects == 1 ? "" : "s", Away);
    else
      std::printf("Disconnected %d time%s for %.1f s in all: uplinks published meanwhile are missing (--qos 1 "
                  "--keep-session would keep them)\n",
                  FDisconnects, FDisconnects == 1 ? "" : "s", Away);
  }
  if (FOptions.Rotation.Kind() != TLoRaRotation::rkNone)
  {
    std::printf("Files:");
    for (const std::filesystem::path& Name : FFiles)
      std::printf(" %s", Name.c_str());
    std::printf("\n");
  }
}

int TRecorder::Record()
{
  const std::string Filter = TLoRaDownlink::SubscribeTopic(FSettings.SubscribeTopic, FSettings.UserName);
  if (!TQVRMQTTTopic::ValidateTopicFilter(Filter))
  {
    std::fprintf(stderr, "lora-recorder: the uplink topic \"%s\" is not a valid topic filter\n", Filter.c_str());
    return exSettings;
  }
  if (const int Status = OpenOutput(); Status != exOK)
    return Status;
  FRecording = true;
  while (!Connect())
  {
    if (FOptions.ReconnectInterval == 0 || FRefused || QVRCommandLine::StopSignal())
    {
      DiscardUnusedOutput();
      return QVRCommandLine::StopSignal() ? exOK : exConnection;
    }
    std::fprintf(stderr, "lora-recorder: trying again in %d s\n", FOptions.ReconnectInterval);
    const auto Retry = TClock::now() + std::chrono::seconds(FOptions.ReconnectInterval);
    while (TClock::now() < Retry && !QVRCommandLine::StopSignal())
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (QVRCommandLine::StopSignal())
    {
      DiscardUnusedOutput();
      return exOK;
    }
  }

  std::uint16_t RequestId = 0;
  std::optional<bool> Granted;
  FClient->OnSubscriptionAcknowledged =
      [&](TQVRObject*, std::uint16_t APacketID, const TQVRMQTTSubscriptions& ASubscriptions)
  {
    if (APacketID != RequestId)
      return;
    Granted = !ASubscriptions.empty() && ASubscriptions.front().Accepted;
    if (*Granted && ASubscriptions.front().MaxQoS < FOptions.QoS)
      std::fprintf(stderr,
                   "lora-recorder: the broker granted QoS %d only: uplinks that arrive while the recorder is "
                   "disconnected are lost\n",
                   static_cast<int>(ASubscriptions.front().MaxQoS));
  };
  if (!QVRCommandLine::StopSignal())
  {
    RequestId = FClient->Subscribe(Filter, FOptions.QoS);
    const auto Deadline = TClock::now() + std::chrono::seconds(10);
    while (!Granted && !QVRCommandLine::StopSignal() && FClient->IsConnected() && TClock::now() < Deadline)
      TQVRSynchronizer::CheckSynchronize(20);
    // The handler refers to this function's locals.
    FClient->OnSubscriptionAcknowledged = nullptr;
    if (!QVRCommandLine::StopSignal() && Granted != true)
    {
      std::fprintf(stderr, "lora-recorder: %s\n",
                   !FClient->IsConnected() ? ("connection to " + FWhere + " lost").c_str()
                   : Granted               ? ("the broker refused the subscription to " + Filter).c_str()
                                           : ("no answer to the subscription to " + Filter + " within 10 s").c_str());
      FClosing = true;
      if (FClient->IsConnected())
        FClient->Disconnect();
      DiscardUnusedOutput();
      return exConnection;
    }
    if (!QVRCommandLine::StopSignal())
    {
      std::printf("subscribed %s\n", Filter.c_str());
      if (!FOptions.Quiet)
        std::printf("%s\n", TLoRaRecorderFormat::ConsoleHeader().c_str());
    }
  }

  // After a reconnection the broker may have kept no session for us;
  // subscribing again is harmless when it has.
  std::uint16_t ResubscribeId = 0;
  std::optional<std::string> Refused;
  FClient->OnSubscriptionAcknowledged =
      [&](TQVRObject*, std::uint16_t APacketID, const TQVRMQTTSubscriptions& ASubscriptions)
  {
    if (ResubscribeId == 0 || APacketID != ResubscribeId)
      return;
    if (!ASubscriptions.empty() && ASubscriptions.front().Accepted)
    {
      std::printf("subscribed %s\n", Filter.c_str());
      std::fflush(stdout);
    }
    else
      Refused = "the broker refused the subscription to " + Filter;
  };

  FStart = TClock::now();
  bool Lost = false;
  bool Down = false;
  TClock::time_point DownSince;
  while (!QVRCommandLine::StopSignal() && !FCountReached && FOutputError.empty() && !Refused)
  {
    if (!FClient->IsConnected())
    {
      if (FOptions.ReconnectInterval == 0)
      {
        Lost = true;
        break;
      }
      if (!Down)
      {
        Down = true;
        DownSince = TClock::now();
        ++FDisconnects;
        std::fprintf(stderr, "lora-recorder: connection to %s lost; reconnecting every %d s\n", FWhere.c_str(),
                     FOptions.ReconnectInterval);
      }
    }
    else if (Down)
    {
      Down = false;
      FDisconnected += TClock::now() - DownSince;
      std::printf("Reconnected to %s\n", FWhere.c_str());
      std::fflush(stdout);
      ResubscribeId = FClient->Subscribe(Filter, FOptions.QoS);
    }
    if (FOptions.Duration > 0 && TClock::now() - FStart >= std::chrono::duration<double>(FOptions.Duration))
      break;
    TQVRSynchronizer::CheckSynchronize(50);
  }
  if (Down)
    FDisconnected += TClock::now() - DownSince;
  FClosing = true;
  // The handler refers to this function's locals.
  FClient->OnSubscriptionAcknowledged = nullptr;
  if (FClient->IsConnected())
    FClient->Disconnect();
  FClient.reset();

  int Status = exOK;
  for (TLoRaAppendFile* File : {FCsv.get(), FJsonl.get()})
    try
    {
      File->Close();
    }
    catch (const std::exception& E)
    {
      if (FOutputError.empty())
        FOutputError = E.what();
    }
  PrintSummary();
  if (!FOutputError.empty())
  {
    std::fprintf(stderr, "lora-recorder: %s\n", FOutputError.c_str());
    Status = exOutput;
  }
  else if (Lost)
  {
    std::fprintf(stderr, "lora-recorder: connection to %s lost\n", FWhere.c_str());
    Status = exConnection;
  }
  else if (Refused)
  {
    std::fprintf(stderr, "lora-recorder: %s\n", Refused->c_str());
    Status = exConnection;
  }
  return Status;
}

int TRecorder::PublishDownlink()
{
  if (FSettings.DevEUI.empty())
  {
    std::fprintf(stderr, "lora-recorder: no device for the downlink: set [Gateway] devEUI or --deveui\n");
    return exSettings;
  }
  // The document and topic the window's Publish button builds.
  const std::string Topic = TLoRaDownlink::PublishTopic(FSettings.PublishTopic, FSettings.UserName, FSettings.DevEUI);
  if (!TLoRaDownlink::PortNumber(FSettings.PublishPort))
  {
    std::fprintf(stderr, "lora-recorder: %s: set [Publish] port or --downlink-port\n",
                 TLoRaDownlink::PortRefusal(FSettings.PublishPort).c_str());
    return exSettings;
  }
  const std::string Document = TLoRaDownlink::Document(FSettings.Ref, FSettings.PublishPort, FSettings.Data);
  if (!TQVRMQTTTopic::ValidateTopicName(Topic))
  {
    std::fprintf(stderr, "lora-recorder: the downlink topic \"%s\" is not a valid topic name\n", Topic.c_str());
    return exSettings;
  }
  if (!Connect())
    return exConnection;
  if (QVRCommandLine::StopSignal())
    return exOK;

  bool Sent = false;
  FClient->OnPacketSent = [&](TQVRObject*, TQVRMQTTPacketInfo AInfo)
  {
    if (AInfo.PacketType == mtPUBLISH)
      Sent = true;
  };
  FClient->Publish(Topic, TQVRMQTTBytes(Document.begin(), Document.end()), qosAtMostOnce, true);
  const auto Deadline = TClock::now() + std::chrono::seconds(5);
  while (!Sent && FClient->IsConnected() && !QVRCommandLine::StopSignal() && TClock::now() < Deadline)
    TQVRSynchronizer::CheckSynchronize(20);
  if (FClient->IsConnected())
    FClient->Disconnect();
  // Its handler refers to this function's locals.
  FClient.reset();
  if (!Sent)
  {
    std::fprintf(stderr, "lora-recorder: the downlink to %s was not sent: connection to %s lost\n", Topic.c_str(),
                 FWhere.c_str());
    return exConnection;
  }
  std::printf("published %s %s\n", Topic.c_str(), Document.c_str());
  return exOK;
}

} // namespace

int main(int AArgc, char** AArgv)
{
  // Line-buffered even into a pipe or file: each line is one uplink.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const TRecorderOptions Options = ParseOptions(AArgc, AArgv);

  QVRCommandLine::InstallStopSignals();

  TLoRaSettings Settings;
  TLoRaPasswordProtector Protector(TLoRaPaths::PasswordKeyFile());
  const bool Given = !Options.SettingsFile.empty();
  const std::filesystem::path Executable = TLoRaPaths::ExecutablePath();
  const std::filesystem::path SettingsFile =
      Given ? std::filesystem::path(Options.SettingsFile) : TLoRaRecorderSettings::DefaultFile(Executable);
  bool PasswordLost = false;
  try
  {
    std::error_code Ignored;
    const bool Exists = std::filesystem::exists(SettingsFile, Ignored);
    // Without a file and without a broker on the command line there is
    // nothing to connect to; saving makes the file.
    if (!Exists && !Options.SaveSettings && !Options.HostName)
    {
      std::fprintf(stderr, "lora-recorder: %s\n", TLoRaRecorderSettings::MissingFileHelp(SettingsFile).c_str());
      return exSettings;
    }
    Settings = TLoRaRecorderSettings::Read(SettingsFile, Protector, Given && !Options.SaveSettings, &PasswordLost);
    std::fprintf(stderr, "lora-recorder: settings from %s%s\n", SettingsFile.c_str(),
                 Exists ? "" : " (not there: initial values)");
  }
  catch (const std::exception& E)
  {
    std::fprintf(stderr, "lora-recorder: %s\n", E.what());
    return exSettings;
  }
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
  if (PasswordLost && !Options.Password)
  {
    std::fprintf(stderr,
                 "lora-recorder: the stored password of %s could not be decrypted (a settings file from another "
                 "user or machine?): enter it again in the window, or give it with --password or "
                 "$LORA_RECORDER_PASSWORD\n",
                 SettingsFile.c_str());
    if (!Options.SaveSettings)
      return exSettings;
  }
  if (Options.SaveSettings)
  {
    const std::filesystem::path SaveTo =
        Given ? std::filesystem::path(Options.SettingsFile) : TLoRaRecorderSettings::DefaultSaveFile(Executable);
    try
    {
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
  if (const std::optional<std::string> BadPort = TLoRaRecorderSettings::CheckPort(Settings.Port))
  {
    std::fprintf(stderr, "lora-recorder: %s\n", BadPort->c_str());
    return exSettings;
  }
  if (Settings.HostName.empty())
  {
    std::fprintf(stderr, "lora-recorder: no broker host: set [Host] HostName or --host\n");
    return exSettings;
  }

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
