#include "QVR.LoRa.Recorder.Run.h"

#include "QVR.BrokerOptions.h"
#include "QVR.CommandLine.h"
#include "QVR.ConnectMessages.h"
#include "QVR.LoRa.CsvExport.h"
#include "QVR.LoRa.Downlink.h"
#include "QVR.LoRa.Errors.h"
#include "QVR.LoRa.Files.h"
#include "QVR.LoRa.Formats.h"
#include "QVR.LoRa.Grid.h"
#include "QVR.LoRa.Password.h"
#include "QVR.LoRa.Paths.h"
#include "QVR.LoRa.Recorder.Output.h"
#include "QVR.LoRa.Recorder.Settings.h"
#include "QVR.LoRa.Recorder.Summary.h"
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

std::size_t MessageHash(const std::string& ATopic, const TQVRMQTTBytes& APayload)
{
  const std::size_t Topic = std::hash<std::string_view>()(ATopic);
  const std::size_t Payload =
      std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(APayload.data()), APayload.size()));
  return Topic ^ (Payload + 0x9e3779b97f4a7c15ULL + (Topic << 6) + (Topic >> 2));
}

} // namespace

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

void TRecorder::CreateClient()
{
  TQVRSynchronizer::SetMainThread();
  FClient = std::make_unique<TQVRMQTTClient>(nullptr);
  // No event loop here: the client raises its events on its own threads.
  // Its handlers share this object's state under FLock; they are assigned
  // here, before the connection, and stay while the client lives.
  FClient->SetDirectEvents(true);
  FClient->SetLogger(&FLogger);
  // As the window's Connect button does.
  FClient->SetBrokerHostName(FSettings.HostName);
  FClient->SetBrokerPort(TLoRaSettings::BrokerPortOf(FSettings.Port));
  // HostName may name several brokers, tried in turn.
  QVRBrokerOptions::SetBrokers(*FClient, FSettings.HostName, FClient->BrokerPort());
  FClient->SetClientID(FSettings.ClientID);
  FClient->Credentials()->SetUsername(FSettings.UserName);
  FClient->Credentials()->SetPassword(FSettings.Password);
  FClient->LastWillSettings()->SetTopic("");
  FClient->KeepAliveSettings()->SetAutoReconnect(FOptions.Connection.ReconnectInterval > 0);
  if (FOptions.Connection.ReconnectInterval > 0)
    FClient->KeepAliveSettings()->SetAutoReconnectInterval(
        static_cast<std::uint16_t>(FOptions.Connection.ReconnectInterval));
  TQVRBrokerOptions Broker;
  Broker.KeepAlive = FOptions.KeepAlive;
  Broker.UseTls = FOptions.Connection.UseTls;
  Broker.CAFile = FOptions.Connection.CAFile;
  QVRBrokerOptions::Configure(*FClient, Broker);
  if (FRecording)
  {
    FClient->OnPublishReceived =
        [this](TQVRObject*, std::uint16_t APacketID, const std::string& ATopic, const TQVRMQTTBytes& APayload)
    {
      std::lock_guard<std::mutex> Guard(FLock);
      FPending = TPending{APacketID, ATopic, APayload};
    };
    FClient->OnPacketReceived = [this](TQVRObject*, TQVRMQTTPacketInfo AInfo)
    {
      if (AInfo.PacketType != mtPUBLISH)
        return;
      std::lock_guard<std::mutex> Guard(FLock);
      PublishPacketReceived(AInfo);
    };
    FClient->OnSubscriptionAcknowledged =
        [this](TQVRObject*, std::uint16_t APacketID, const TQVRMQTTSubscriptions& ASubscriptions)
    {
      std::lock_guard<std::mutex> Guard(FLock);
      FSubscriptionAnswers[APacketID] = !ASubscriptions.empty() && ASubscriptions.front().Accepted
                                            ? std::optional<TQVRMQTTQoS>(ASubscriptions.front().MaxQoS)
                                            : std::nullopt;
    };
  }
  else
    FClient->OnPacketSent = [this](TQVRObject*, TQVRMQTTPacketInfo AInfo)
    {
      if (AInfo.PacketType == mtPUBLISH)
        FDownlinkSent.store(true);
    };
}

std::optional<std::optional<TQVRMQTTQoS>> TRecorder::TakeSubscriptionAnswer(std::uint16_t APacketID)
{
  std::lock_guard<std::mutex> Guard(FLock);
  const auto Answer = FSubscriptionAnswers.find(APacketID);
  if (Answer == FSubscriptionAnswers.end())
    return std::nullopt;
  const std::optional<TQVRMQTTQoS> Granted = Answer->second;
  FSubscriptionAnswers.erase(Answer);
  return Granted;
}

void TRecorder::StopRecording()
{
  // Once this holds the lock, no handler is half-way through a message.
  std::lock_guard<std::mutex> Guard(FLock);
  FClosing.store(true);
}

bool TRecorder::Recording() const
{
  std::lock_guard<std::mutex> Guard(FLock);
  return !FCountReached && FOutputError.empty();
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
  const QVRBrokerOptions::TConnectResult Result =
      QVRBrokerOptions::ConnectAndWait(*FClient, !(FOptions.KeepSession && FRecording), FWhere);
  if (Result.Outcome == QVRBrokerOptions::coStopped)
    return true;
  if (Result.Outcome != QVRBrokerOptions::coConnected)
  {
    // A busy broker may take us later; a refused account will not be.
    FRefused = Result.Outcome == QVRBrokerOptions::coRefused &&
               FClient->ConnectionStatus() != csConnectionRejected_ServerUnavailable;
    std::fprintf(stderr, "lora-recorder: %s\n", Result.Text.c_str());
    return false;
  }
  std::printf("Connected to %s as %s (%s)\n", FClient->CurrentBrokerAddress().ToString().c_str(),
              FSettings.UserName.c_str(), FOptions.Connection.UseTls ? "TLS" : "plain TCP");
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
    FStats.AddText(Text, Received);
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

void TRecorder::PrintDeviceTable()
{
  if (FStats.DeviceCount() == 0)
    return;
  for (const std::string& Line : TLoRaRecorderSummary::DeviceTable(FStats.Devices()))
    std::printf("%s\n", Line.c_str());
  std::fflush(stdout);
}

bool TRecorder::WriteSummaryFile()
{
  // A run whose files were discarded has nothing to sum up beside them.
  if (FMessages == 0 || FFirstCsv.empty())
    return true;
  TLoRaRunFigures Run;
  Run.Started = FStartedAt;
  Run.Ended = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
  Run.Messages = FMessages;
  Run.Uplinks = FUplinks;
  Run.Files = FFiles;
  const std::filesystem::path Name = TLoRaRecorderSummary::FileName(FFirstCsv);
  try
  {
    TLoRaFiles::WriteWhole(Name, TLoRaRecorderSummary::Json(Run, FStats));
    return true;
  }
  catch (const std::exception& E)
  {
    std::fprintf(stderr, "lora-recorder: %s\n", E.what());
    return false;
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
    if (FOptions.Connection.ReconnectInterval == 0 || FRefused || QVRCommandLine::StopSignal())
    {
      DiscardUnusedOutput();
      return QVRCommandLine::StopSignal() ? exOK : exConnection;
    }
    std::fprintf(stderr, "lora-recorder: trying again in %d s\n", FOptions.Connection.ReconnectInterval);
    const auto Retry = TClock::now() + std::chrono::seconds(FOptions.Connection.ReconnectInterval);
    while (TClock::now() < Retry && !QVRCommandLine::StopSignal())
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (QVRCommandLine::StopSignal())
    {
      DiscardUnusedOutput();
      return exOK;
    }
  }

  if (!QVRCommandLine::StopSignal())
  {
    // The answer may be handled before Subscribe has returned the identifier.
    const std::uint16_t RequestId = FClient->Subscribe(Filter, FOptions.QoS);
    std::optional<std::optional<TQVRMQTTQoS>> Answer;
    const auto Deadline = TClock::now() + std::chrono::seconds(10);
    while (!(Answer = TakeSubscriptionAnswer(RequestId)) && !QVRCommandLine::StopSignal() && FClient->IsConnected() &&
           TClock::now() < Deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const bool Granted = Answer && *Answer;
    if (Granted && **Answer < FOptions.QoS)
      std::fprintf(stderr,
                   "lora-recorder: the broker granted QoS %d only: uplinks that arrive while the recorder is "
                   "disconnected are lost\n",
                   static_cast<int>(**Answer));
    if (!QVRCommandLine::StopSignal() && !Granted)
    {
      std::fprintf(stderr, "lora-recorder: %s\n",
                   !FClient->IsConnected() ? ("connection to " + FWhere + " lost").c_str()
                   : Answer                ? ("the broker refused the subscription to " + Filter).c_str()
                                           : ("no answer to the subscription to " + Filter + " within 10 s").c_str());
      StopRecording();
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

  FStart = TClock::now();
  FStartedAt = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
  const auto StatsInterval =
      std::chrono::duration_cast<TClock::duration>(std::chrono::duration<double>(FOptions.StatsEvery));
  TClock::time_point NextStats = FStart + StatsInterval;
  bool Lost = false;
  bool Down = false;
  // The client moves on to the next broker as soon as it tries again.
  std::string ConnectedTo = FClient->CurrentBrokerAddress().ToString();
  TClock::time_point DownSince;
  while (!QVRCommandLine::StopSignal() && Recording() && !Refused)
  {
    if (ResubscribeId != 0)
      if (const std::optional<std::optional<TQVRMQTTQoS>> Answer = TakeSubscriptionAnswer(ResubscribeId))
      {
        ResubscribeId = 0;
        if (*Answer)
        {
          std::printf("subscribed %s\n", Filter.c_str());
          std::fflush(stdout);
        }
        else
          Refused = "the broker refused the subscription to " + Filter;
      }
    if (!FClient->IsConnected())
    {
      if (FOptions.Connection.ReconnectInterval == 0)
      {
        Lost = true;
        break;
      }
      // The client does not log in again with what the broker refused.
      if (const TQVRMQTTConnectionStatus Status = FClient->ConnectionStatus(); IsPermanentRefusal(Status))
      {
        Refused = FWhere + ": " + QVRConnectMessages::RefusalText(Status) + "; not tried again";
        break;
      }
      if (!Down)
      {
        Down = true;
        DownSince = TClock::now();
        ++FDisconnects;
        std::fprintf(stderr, "lora-recorder: connection to %s lost; reconnecting every %d s\n", ConnectedTo.c_str(),
                     FOptions.Connection.ReconnectInterval);
      }
    }
    else if (Down)
    {
      Down = false;
      FDisconnected += TClock::now() - DownSince;
      ConnectedTo = FClient->CurrentBrokerAddress().ToString();
      std::printf("Reconnected to %s\n", ConnectedTo.c_str());
      std::fflush(stdout);
      ResubscribeId = FClient->Subscribe(Filter, FOptions.QoS);
    }
    if (FOptions.Duration > 0 && TClock::now() - FStart >= std::chrono::duration<double>(FOptions.Duration))
      break;
    if (FOptions.StatsEvery > 0 && TClock::now() >= NextStats)
    {
      std::lock_guard<std::mutex> Guard(FLock);
      PrintDeviceTable();
      NextStats += StatsInterval;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (Down)
    FDisconnected += TClock::now() - DownSince;
  StopRecording();
  QVRBrokerOptions::TearDown(FClient);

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
  PrintDeviceTable();
  const bool SummaryWritten = WriteSummaryFile();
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
  else if (!SummaryWritten)
    Status = exOutput;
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

  FClient->Publish(Topic, TQVRMQTTBytes(Document.begin(), Document.end()), qosAtMostOnce, true);
  const auto Deadline = TClock::now() + std::chrono::seconds(5);
  while (!FDownlinkSent.load() && FClient->IsConnected() && !QVRCommandLine::StopSignal() && TClock::now() < Deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  QVRBrokerOptions::TearDown(FClient);
  if (!FDownlinkSent.load())
  {
    std::fprintf(stderr, "lora-recorder: the downlink to %s was not sent: connection to %s lost\n", Topic.c_str(),
                 FWhere.c_str());
    return exConnection;
  }
  std::printf("published %s %s\n", Topic.c_str(), Document.c_str());
  return exOK;
}
