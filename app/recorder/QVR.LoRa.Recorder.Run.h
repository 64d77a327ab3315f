// The headless recorder's run: connect with the window's settings, subscribe
// to the account's uplinks, and append what arrives to the output files; or
// publish the settings' downlink once. The program's main only parses the
// command line and maps the result to its exit status.
#pragma once

#include "QVR.ConnectMessages.h"
#include "QVR.LoRa.Formats.h"
#include "QVR.LoRa.Grid.h"
#include "QVR.LoRa.LinkStats.h"
#include "QVR.LoRa.Recorder.Decoded.h"
#include "QVR.LoRa.Recorder.Output.h"
#include "QVR.LoRa.Recorder.Settings.h"
#include "QVR.LoRa.SessionGaps.h"
#include "QVR.LoRa.Settings.h"
#include "QVR.MQTT.Client.h"
#include "QVR.MQTT.Logging.h"
#include "QVR.ToolLogger.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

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
  // Keep-alive interval in seconds; TRecorder::DefaultKeepAlive when not given.
  std::optional<int> KeepAlive;
  // TLS and reconnection as the command line gives them, and as the run
  // uses them once the settings file has had its say (main resolves them).
  TLoRaRecorderConnectionFlags ConnectionFlags;
  TLoRaRecorderConnection Connection;
  std::string OutputFolder;
  std::string CsvFile;
  std::string JsonlFile;
  std::int64_t Count = 0;
  double Duration = 0;
  // Seconds between per-device tables while recording; 0 prints one at the end only.
  double StatsEvery = 0;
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

// The local time that names the files and decides their rotation. Tests set
// LORA_RECORDER_CLOCK_FILE to a file holding "YYYY-MM-DD hh:nn:ss" to move
// it across a boundary without waiting for one.
TLoRaLocalDateTime FileClockNow();

class TRecorder
{
public:
  using TClock = std::chrono::steady_clock;

  // A link that falls silent is found within 2 x 20 + 2 s (a ping after 21 s
  // without sending, the link closed when the next one is due unanswered),
  // at one PINGREQ/PINGRESP pair per 21 s of silence. The client's 120 s
  // would let TCP ride out a 30 s outage unseen.
  static constexpr int DefaultKeepAlive = 20;
  // How long a subscription may wait for its answer before it is given up
  // (without reconnection) or asked for again.
  static constexpr std::chrono::seconds SubscribeAnswerTime{10};

  TRecorder(const TRecorderOptions& AOptions, const TLoRaSettings& ASettings)
      : FOptions(AOptions), FSettings(ASettings), FLogger(AOptions.Debug, ASettings.Password),
        FGrid(std::make_unique<TLoRaGrid>()),
        FWhere(QVRConnectMessages::Where(ASettings.HostName, TLoRaSettings::BrokerPortOf(ASettings.Port)))
  {
  }

  ~TRecorder()
  {
    // The client may still raise an event while it ends its threads.
    FClosing.store(true);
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
  // The answer to the subscription APacketID: the granted QoS, or none when
  // refused. The broker's SUBACK comes here, and so must a refusal learnt
  // otherwise (a broker that refuses by closing the connection before its
  // SUBACK, as the client may come to judge): Record ends the run on any
  // refusal, with or without reconnection. Any thread.
  void SubscriptionAnswered(std::uint16_t APacketID, std::optional<TQVRMQTTQoS> AGranted);
  // The broker's answer to the subscription APacketID once it came: the
  // granted QoS, or none when refused.
  std::optional<std::optional<TQVRMQTTQoS>> TakeSubscriptionAnswer(std::uint16_t APacketID);
  // Ends the recording of messages; the handlers ignore those that follow.
  void StopRecording();
  // A connection lost or made, as the client's status handler saw it.
  struct TLinkEvent
  {
    bool Connected = false;
    TClock::time_point At;
    TLoRaDateTime AtUtc{};
    // The last packet received before it (a loss).
    TClock::time_point LastTraffic;
    std::string Address;
    std::string LossReason;
    bool SessionPresent = false;
  };
  std::vector<TLinkEvent> TakeLinkEvents();
  // The broker answered a reconnection without the session kept for us:
  // says so, records it, and waits for each device's next uplink.
  void SessionLost(TLoRaDateTime AFrom, TLoRaDateTime ATo, const std::string& ABroker);
  // Appends a record that is not a message to the JSON Lines file.
  void AppendEvent(const std::string& ALine);
  // Anything written to the files: messages or records.
  bool WroteAny() const { return FMessages > 0 || FEvents > 0; }
  // Neither the count reached nor an output error.
  bool Recording() const;
  void Rotate();
  void Stop();
  void PrintSummary();
  void PrintDeviceTable();
  // summary.json beside the recordings; false (after saying why) when it cannot be written.
  bool WriteSummaryFile();

  const TRecorderOptions& FOptions;
  TLoRaSettings FSettings;
  TQVRToolLogger FLogger;
  std::unique_ptr<TLoRaGrid> FGrid;
  std::string FWhere;
  std::unique_ptr<TQVRMQTTClient> FClient;
  std::unique_ptr<TLoRaAppendFile> FCsv;
  std::unique_ptr<TLoRaAppendFile> FJsonl;
  std::unique_ptr<TLoRaRecorderDecoder> FDecoder;
  // The client's handlers run on its threads (direct events): they hold
  // FLock while they touch the state below, and so does this thread while
  // the client lives.
  mutable std::mutex FLock;
  std::atomic<bool> FClosing{false};
  std::map<std::uint16_t, std::optional<TQVRMQTTQoS>> FSubscriptionAnswers;
  std::atomic<bool> FDownlinkSent{false};
  // The broker answered the connection request with a refusal.
  bool FRefused = false;
  bool FCountReached = false;
  std::string FOutputError;
  std::int64_t FMessages = 0;
  std::int64_t FUplinks = 0;
  std::set<std::string> FDevices;
  TLoRaLinkStats FStats;
  TLoRaDateTime FStartedAt{};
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
  // Records among the messages in the JSON Lines file.
  std::int64_t FEvents = 0;
  int FDisconnects = 0;
  TClock::duration FDisconnected{};
  // When the client last received a packet (steady clock, since its epoch):
  // an outage counts from there, not from when it was noticed.
  std::atomic<TClock::rep> FLastTraffic{0};
  std::vector<TLinkEvent> FLinkEvents;
  TLoRaSessionGaps FGaps;
  // Output files in the order opened, and the moment the current pair opened.
  std::vector<std::filesystem::path> FFiles;
  std::filesystem::path FFirstCsv, FFirstJsonl;
  bool FStampedNames = false;
  TLoRaLocalDateTime FOpened{};
};
