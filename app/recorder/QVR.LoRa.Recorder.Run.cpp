/*
 * Runs a headless MQTT client that either records uplinks to a CSV file and a JSON Lines file or
 * publishes one downlink, and turns the outcome into an exit code. The client's handlers run on
 * its own threads: they write messages straight to the files, but only queue link events and
 * subscription answers, which the loop in Record polls every 50 ms. What both sides touch is
 * therefore guarded by FLock or atomic. FRecording must be set before Connect, because the
 * handlers are chosen when the client is created. At the end recording is stopped first, then the
 * client is torn down, then the files are closed and the figures printed.
 */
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
#include "QVR.LoRa.LinkStats.h"
#include "QVR.LoRa.Password.h"
#include "QVR.LoRa.Paths.h"
#include "QVR.LoRa.Recorder.Output.h"
#include "QVR.LoRa.Recorder.Settings.h"
#include "QVR.LoRa.Recorder.Summary.h"
#include "QVR.LoRa.SessionGaps.h"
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
#include <utility>
#include <vector>

namespace
{

// Gives a fingerprint that tells a redelivered message from a different one under the same packet
// identifier. Equal hashes are taken as equal messages. std::hash values need not agree between
// runs, so the result must not be saved.
std::size_t MessageHash(const std::string& ATopic, const TQVRMQTTBytes& APayload)
{
  const std::size_t Topic = std::hash<std::string_view>()(ATopic);
  const std::size_t Payload =
      std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(APayload.data()), APayload.size()));
  // Shifting and adding before the XOR makes the order count and keeps a topic that equals its
  // payload from cancelling out to zero.
  return Topic ^ (Payload + 0x9e3779b97f4a7c15ULL + (Topic << 6) + (Topic >> 2));
}

} // namespace

// The local time by which files are named and rotated; the times inside the records come from the
// system clock instead. A clock file, when set, is read again on every call, so its time can move
// during a run. An unset variable, an unreadable file or a malformed date falls back to the real
// local time.
TLoRaLocalDateTime FileClockNow()
{
  // The static keeps the variable's value from the first call; changing the environment later has
  // no effect.
  static const char* const ClockFile = std::getenv("LORA_RECORDER_CLOCK_FILE");
  if (ClockFile && *ClockFile)
    if (std::FILE* File = std::fopen(ClockFile, "r"))
    {
      int Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;
      const int Read = std::fscanf(File, "%d-%d-%d %d:%d:%d", &Year, &Month, &Day, &Hour, &Minute, &Second);
      std::fclose(File);
      const std::chrono::year_month_day Date{std::chrono::year(Year), std::chrono::month(Month), std::chrono::day(Day)};
      // All six numbers must be read and the date must exist: 2024-02-30 fails ok() and the system
      // clock is used.
      if (Read == 6 && Date.ok())
        return TLoRaLocalDateTime(std::chrono::local_days(Date).time_since_epoch() + std::chrono::hours(Hour) +
                                  std::chrono::minutes(Minute) + std::chrono::seconds(Second));
    }
  return TLoRaFormat::LocalNow();
}

// Connect calls this for each attempt, so every retry starts with a fresh client and newly
// assigned handlers.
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
  // An interval of 0 turns reconnection off, and Record then ends the run at the first loss.
  FClient->KeepAliveSettings()->SetAutoReconnect(FOptions.Connection.ReconnectInterval > 0);
  if (FOptions.Connection.ReconnectInterval > 0)
    FClient->KeepAliveSettings()->SetAutoReconnectInterval(
        static_cast<std::uint16_t>(FOptions.Connection.ReconnectInterval));
  TQVRBrokerOptions Broker;
  Broker.KeepAlive = FOptions.KeepAlive.value_or(DefaultKeepAlive);
  Broker.UseTls = FOptions.Connection.UseTls;
  Broker.CAFile = FOptions.Connection.CAFile;
  QVRBrokerOptions::Configure(*FClient, Broker);
  if (FRecording)
  {
    // The content arrives here without its QoS and duplicate flag, so it is only parked. The
    // packet event that follows carries those and completes the message.
    FClient->OnPublishReceived =
        [this](TQVRObject*, std::uint16_t APacketID, const std::string& ATopic, const TQVRMQTTBytes& APayload)
    {
      std::lock_guard<std::mutex> Guard(FLock);
      FPending = TPending{APacketID, ATopic, APayload};
    };
    FClient->OnPacketReceived = [this](TQVRObject*, TQVRMQTTPacketInfo AInfo)
    {
      // Every packet counts as traffic, not just messages, so a quiet but living connection does
      // not look like an outage. The atomic spares taking FLock for packets that are not messages.
      FLastTraffic.store(TClock::now().time_since_epoch().count());
      if (AInfo.PacketType != mtPUBLISH)
        return;
      std::lock_guard<std::mutex> Guard(FLock);
      PublishPacketReceived(AInfo);
    };
    // Raised after the status changed, in order with the packets: the loss
    // comes after the last packet received before it.
    FClient->OnConnectedStatusChanged = [this](TQVRObject* ASender, bool AConnected, TQVRMQTTConnectionStatus AStatus)
    {
      if (AStatus != csConnected && AStatus != csConnectionLost)
        return;
      // FClient may be on its way out (its pointer already cleared) while the client still raises events.
      const auto* Client = dynamic_cast<const TQVRMQTTClient*>(ASender);
      if (!Client)
        return;
      TLinkEvent Event;
      Event.Connected = AConnected;
      // Two clocks are read side by side: At serves for measuring durations, AtUtc for moments
      // that are printed or recorded. Record uses the pair to carry a difference on the first
      // clock over to the second.
      Event.At = TClock::now();
      Event.AtUtc = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
      Event.LastTraffic = TClock::time_point(TClock::duration(FLastTraffic.load()));
      Event.Address = Client->CurrentBrokerAddress().ToString();
      if (AConnected)
        Event.SessionPresent = Client->SessionPresent();
      else
        Event.LossReason = Client->LastLossReason();
      std::lock_guard<std::mutex> Guard(FLock);
      // Only queued here: counting the outage, noting a lost session and subscribing again must
      // happen in order, and Record's loop does that.
      FLinkEvents.push_back(std::move(Event));
    };
    FClient->OnSubscriptionAcknowledged =
        [this](TQVRObject*, std::uint16_t APacketID, const TQVRMQTTSubscriptions& ASubscriptions)
    {
      // Each request names one filter, so the first entry is the whole answer. An empty list and
      // an entry not accepted both become nullopt, a refusal.
      SubscriptionAnswered(APacketID, !ASubscriptions.empty() && ASubscriptions.front().Accepted
                                          ? std::optional<TQVRMQTTQoS>(ASubscriptions.front().MaxQoS)
                                          : std::nullopt);
    };
  }
  else
    FClient->OnPacketSent = [this](TQVRObject*, TQVRMQTTPacketInfo AInfo)
    {
      // A QoS 0 publish gets no acknowledgement from the broker, so the packet leaving is the only
      // sign PublishDownlink can wait for.
      if (AInfo.PacketType == mtPUBLISH)
        FDownlinkSent.store(true);
    };
}

// Keeps the answer under its packet identifier until TakeSubscriptionAnswer collects it. An empty
// AGranted is stored too: it means refused, not unanswered.
void TRecorder::SubscriptionAnswered(std::uint16_t APacketID, std::optional<TQVRMQTTQoS> AGranted)
{
  std::lock_guard<std::mutex> Guard(FLock);
  FSubscriptionAnswers[APacketID] = AGranted;
}

// The two levels of optional mean different things: outer empty, no answer yet; outer filled but
// inner empty, refused; both filled, the granted QoS. An answer is handed out once and then
// forgotten.
std::optional<std::optional<TQVRMQTTQoS>> TRecorder::TakeSubscriptionAnswer(std::uint16_t APacketID)
{
  std::lock_guard<std::mutex> Guard(FLock);
  const auto Answer = FSubscriptionAnswers.find(APacketID);
  if (Answer == FSubscriptionAnswers.end())
    return std::nullopt;
  const std::optional<TQVRMQTTQoS> Granted = Answer->second;
  FSubscriptionAnswers.erase(Answer);
  // This fills the outer optional even when Granted is empty, so a refusal does not come out as
  // "no answer yet".
  return Granted;
}

// After this returns, MessageReceived drops whatever still comes in, while the connection itself
// may stay up a little longer.
void TRecorder::StopRecording()
{
  // Once this holds the lock, no handler is half-way through a message.
  std::lock_guard<std::mutex> Guard(FLock);
  FClosing.store(true);
}

// Tells Record's loop whether to go on. A handler thread sets both conditions, so they are read
// under the lock.
bool TRecorder::Recording() const
{
  std::lock_guard<std::mutex> Guard(FLock);
  return !FCountReached && FOutputError.empty();
}

// Joins the parked content with its packet details and drops redeliveries. The caller must hold
// FLock; it is not recursive, so locking it again here would deadlock. A packet event with nothing
// parked is ignored.
void TRecorder::PublishPacketReceived(const TQVRMQTTPacketInfo& AInfo)
{
  if (!FPending)
    return;
  const TPending Message = std::move(*FPending);
  FPending.reset();
  // Only QoS 1 messages are compared, since that level allows a message to be delivered more than
  // once.
  if (AInfo.PacketQos == qosAtLeastOnce)
  {
    const std::size_t Hash = MessageHash(Message.Topic, Message.Payload);
    if (AInfo.IsDuplicate)
    {
      // The identifier alone is not enough, because brokers reuse it. If 7 was recorded with hash
      // A, a duplicate-flagged 7 with A is skipped, while one with hash B is another message whose
      // first copy never got here, and is recorded.
      if (FRecordedIDs[Message.PacketID] == Hash)
      {
        ++FDuplicates;
        return;
      }
    }
    // A newer message replaces the older one under its identifier, so the map cannot outgrow the
    // 16-bit range of identifiers.
    FRecordedIDs[Message.PacketID] = Hash;
  }
  MessageReceived(Message.Topic, Message.Payload);
}

// Makes one attempt. True also covers a stop signal during the wait, so callers must test
// StopSignal before they use the connection. On failure the reason has been printed, and FRefused
// tells Record whether another try makes sense.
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

// Opens both files before any connection is tried, so a bad folder or name ends the run at once.
// Errors are printed here and come back as exOutput.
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
    // Without a CSV name both files share one time-stamped name. A CSV given as /data/a.csv with
    // no JSON Lines name puts a.jsonl into Folder, not beside the CSV.
    const fs::path JsonlName = FOptions.JsonlFile.empty()
                                   ? (FOptions.CsvFile.empty() ? fs::path(CsvName).replace_extension(".jsonl")
                                                               : Folder / (CsvName.stem().string() + ".jsonl"))
                                   : fs::path(FOptions.JsonlFile);
    // A bare file name has no parent and lies in the current folder, so there is nothing to
    // create. An existing folder is no error.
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
    // Grid row 0 is the header. A file that already holds rows is continued without a second
    // header in its middle.
    if (FCsv->Size() == 0)
      FCsv->Append(TLoRaRecorderFormat::CsvLine(*FGrid, 0));
    FFirstCsv = CsvName;
    FFirstJsonl = JsonlName;
    FFiles = {CsvName, JsonlName};
    std::fprintf(stderr, "lora-recorder: recording to %s and %s\n", FCsv->FileName().c_str(),
                 FJsonl->FileName().c_str());
    // Comes last but inside the try: if the decoder cannot be created, the files just made are
    // removed again by the handler below.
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
  // Created() protects files that were there before the run: they stay, even when nothing was
  // added to them.
  for (std::unique_ptr<TLoRaAppendFile>* File : {&FCsv, &FJsonl})
    if (*File && (*File)->Created() && !WroteAny())
    {
      // The name is copied because reset() destroys the object that holds it. The file is let go
      // before it is removed, and a failed removal is ignored.
      const std::filesystem::path Name = (*File)->FileName();
      File->reset();
      std::error_code Ignored;
      std::filesystem::remove(Name, Ignored);
    }
}

// Raises ELoRaFileError when a file cannot be closed or opened.
void TRecorder::Rotate()
{
  // Runs inside MessageReceived with FLock held. The time is taken once, so both names and FOpened
  // agree even when the clock ticks over in between.
  const TLoRaLocalDateTime Now = FileClockNow();
  const std::filesystem::path CsvName = TLoRaRotation::NextName(FFirstCsv, FStampedNames, Now);
  // A pair named alike stays alike.
  const std::filesystem::path JsonlName = std::filesystem::path(FFirstCsv).replace_extension(".jsonl") == FFirstJsonl
                                              ? std::filesystem::path(CsvName).replace_extension(".jsonl")
                                              : TLoRaRotation::NextName(FFirstJsonl, FStampedNames, Now);
  // Closing first brings out a failed flush of the old pair before new files exist.
  FCsv->Close();
  FJsonl->Close();
  // A pair that got nothing before its time ran out is not kept.
  if (!WroteAny())
    DiscardUnusedOutput();
  // FCsv is empty here only if the old CSV was just removed; the list must then not go on naming
  // it.
  if (!FCsv)
    FFiles.clear();
  FCsv = std::make_unique<TLoRaAppendFile>(CsvName);
  FJsonl = std::make_unique<TLoRaAppendFile>(JsonlName);
  // Rotation is judged against this moment. Left at the old value, a daily or hourly run would
  // count as due again at the next message.
  FOpened = Now;
  FFiles.push_back(CsvName);
  FFiles.push_back(JsonlName);
  if (FCsv->Size() == 0)
    FCsv->Append(TLoRaRecorderFormat::CsvLine(*FGrid, 0));
  std::fprintf(stderr, "lora-recorder: recording to %s and %s\n", CsvName.c_str(), JsonlName.c_str());
}

// Writes one message, with FLock held by the caller. The raw line goes first, so a message whose
// decoding fails is still kept. No std::exception leaves this method for the client's thread: it
// ends in FOutputError, which stops further writing and ends Record's loop.
void TRecorder::MessageReceived(const std::string& ATopic, const TQVRMQTTBytes& APayload)
{
  if (FClosing || FCountReached || !FOutputError.empty())
    return;
  const TLoRaDateTime Received = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
  try
  {
    if (FOptions.Rotation.Kind() != TLoRaRotation::rkNone)
    {
      // Rotation by size does not depend on the time, so the clock is not read for each message.
      const TLoRaLocalDateTime Now = FOptions.Rotation.Kind() == TLoRaRotation::rkSize ? FOpened : FileClockNow();
      // The larger file decides for both, so the pair always changes together. This comes before
      // the line is built, so the message goes whole into the new pair.
      if (FOptions.Rotation.Due(FOpened, Now, std::max(FCsv->Size(), FJsonl->Size())))
        Rotate();
    }
    std::string Line = TLoRaRecorderFormat::JsonLine(Received, ATopic, APayload);
    const std::string Text = TLoRaUplink::PayloadText(APayload);
    // The decoder is handed Line before it is appended; the text it returns is used for the
    // console only.
    const std::string Decoded =
        FDecoder && TLoRaUplink::IsUplink(ATopic, Text) ? FDecoder->AddTo(Line, Received, Text) : std::string();
    FJsonl->Append(Line);
    // Counted after the append, so a write that raised is not in the figures.
    ++FMessages;
    if (!TLoRaUplink::IsUplink(ATopic, Text))
    {
      if (!FOptions.Quiet)
        std::printf("(message on %s, not an uplink)\n", ATopic.c_str());
      // Other messages live in the JSON Lines file only; they add no CSV row and do not count
      // towards FOptions.Count.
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
    // A decoding that failed early may have left no row or an empty one; the message then stays
    // out of the CSV and the uplink count.
    if (Row >= FGrid->RowCount() || !FGrid->IsRowInUse(Row))
      return;
    FCsv->Append(TLoRaRecorderFormat::CsvLine(*FGrid, Row));
    ++FUplinks;
    // The set ignores repeats, so its size is the number of distinct values in column 9. An empty
    // cell is no device.
    if (!FGrid->Cell(Row, 9).empty())
      FDevices.insert(std::string(FGrid->Cell(Row, 9)));
    if (!FOptions.Quiet)
      std::printf("%s\n", TLoRaRecorderFormat::ConsoleLine(*FGrid, Row).c_str());
    if (!FOptions.Quiet && !Decoded.empty())
      std::printf("  decoded: %s\n", Decoded.c_str());
    // Uplinks are parsed a second time only while some device still has a gap to settle.
    if (FGaps.Pending())
      if (const std::optional<TLoRaLinkUplink> Uplink = TLoRaLinkStats::ParseUplink(Text))
        if (const std::optional<TLoRaGapSettled> Settled = FGaps.Settle(Uplink->DevEUI, Uplink->Counter))
        {
          std::printf("Session gap %s: %s across the lost session (last frame before it %u)\n",
                      Settled->Device->DevEUI.c_str(), TLoRaSessionGaps::MissingText(*Settled->Device).c_str(),
                      static_cast<unsigned>(Settled->Device->LastBefore));
          AppendEvent(TLoRaRecorderFormat::SessionGapLine(Received, *Settled->Gap, *Settled->Device));
        }
    // Rows only grow; once the next uplink would open a fresh row, a fresh
    // grid decodes it the same way and keeps memory flat.
    if (FGrid->RowCount() > 1000 && FGrid->TargetRow() == FGrid->RowCount())
      FGrid = std::make_unique<TLoRaGrid>();
    // A count of 0 sets no limit. The limit counts CSV rows, not messages.
    if (FOptions.Count > 0 && FUplinks >= FOptions.Count)
      FCountReached = true;
  }
  catch (const std::exception& E)
  {
    FOutputError = E.what();
  }
}

// Runs after the client is torn down, which is why the counters are read without the lock. The
// time runs from the first granted subscription, or from the connection if none was granted.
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
  // What is said of the missing uplinks depends on whether the broker could hold them: it lost the
  // session, kept it at QoS 1, or was never asked to.
  if (FDisconnects > 0)
  {
    const double Away = std::chrono::duration<double>(FDisconnected).count();
    const std::string Outages = "Disconnected " + Counted(FDisconnects, "time") + " for " +
                                TLoRaLinkStats::Number(Away, 1) + " s in all (from the last traffic received)";
    const std::vector<TLoRaSessionGap>& Losses = FGaps.Gaps();
    // Only a kept session at QoS 1 makes the broker hold what arrives
    // meanwhile, and only as long as it keeps the session.
    if (!Losses.empty())
    {
      std::string Spans;
      for (const TLoRaSessionGap& Gap : Losses)
        Spans += std::string(Spans.empty() ? "" : ", ") + TLoRaRecorderFormat::IsoTime(Gap.From) + " to " +
                 TLoRaRecorderFormat::IsoTime(Gap.To);
      // The last part appears only if some outage kept its session: 3 disconnections with 1 loss
      // leave 2 such outages, while 1 with 1 leaves none.
      std::printf(
          "%s; the broker lost this session %s: the uplinks from %s are missing (see the Session gap lines)%s\n",
          Outages.c_str(), Counted(static_cast<long long>(Losses.size()), "time").c_str(), Spans.c_str(),
          FOptions.QoS == qosAtLeastOnce && static_cast<int>(Losses.size()) < FDisconnects
              ? "; it kept the uplinks of the other outages"
              : "");
    }
    else if (FOptions.KeepSession && FOptions.QoS == qosAtLeastOnce)
      std::printf("%s; the broker kept the uplinks of that time for this session\n", Outages.c_str());
    else
      std::printf("%s: uplinks published meanwhile are missing (--qos 1 --keep-session would keep them)\n",
                  Outages.c_str());
  }
  if (FOptions.Rotation.Kind() != TLoRaRotation::rkNone)
  {
    std::printf("Files:");
    for (const std::filesystem::path& Name : FFiles)
      std::printf(" %s", Name.c_str());
    std::printf("\n");
  }
}

// Reads FStats without locking, so during a recording the caller must hold FLock. With no device
// heard it prints nothing at all.
void TRecorder::PrintDeviceTable()
{
  if (FStats.DeviceCount() == 0)
    return;
  for (const std::string& Line : TLoRaRecorderSummary::DeviceTable(FStats.Devices()))
    std::printf("%s\n", Line.c_str());
  std::fflush(stdout);
}

// False means only that the write failed; having nothing to write is a success. The name comes
// from the run's first CSV, so a rotated run still gets a single summary.
bool TRecorder::WriteSummaryFile()
{
  // A run whose files were discarded has nothing to sum up beside them.
  if (!WroteAny() || FFirstCsv.empty())
    return true;
  TLoRaRunFigures Run;
  Run.Started = FStartedAt;
  Run.Ended = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
  Run.Messages = FMessages;
  Run.Uplinks = FUplinks;
  Run.Files = FFiles;
  Run.Disconnects = FDisconnects;
  Run.DisconnectedSeconds = std::chrono::duration<double>(FDisconnected).count();
  Run.SessionLosses = FGaps.Gaps();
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

// Empties the queue in one step, so Record can work through the events without the lock. It has
// to, since SessionLost takes FLock itself.
std::vector<TRecorder::TLinkEvent> TRecorder::TakeLinkEvents()
{
  std::lock_guard<std::mutex> Guard(FLock);
  return std::exchange(FLinkEvents, {});
}

// The caller holds FLock and catches the error a failed append raises.
void TRecorder::AppendEvent(const std::string& ALine)
{
  FJsonl->Append(ALine);
  ++FEvents;
}

void TRecorder::SessionLost(TLoRaDateTime AFrom, TLoRaDateTime ATo, const std::string& ABroker)
{
  // Before the subscription is made again: no uplink can come before the gap is open.
  std::lock_guard<std::mutex> Guard(FLock);
  // The gap is opened against the figures as they stand now, before any frame from after the
  // outage has changed them.
  FGaps.Open(AFrom, ATo, FStats);
  std::printf("Session lost: the broker at %s kept no session for %s (restarted without saved sessions, expired, or "
              "taken by a clean login with this identifier): uplinks "
              "from %s to %s are missing; subscribing again\n",
              ABroker.c_str(), FSettings.ClientID.c_str(), TLoRaRecorderFormat::IsoTime(AFrom).c_str(),
              TLoRaRecorderFormat::IsoTime(ATo).c_str());
  std::fflush(stdout);
  // After an earlier write error the gap is still counted and printed, but the file is left alone.
  if (!FOutputError.empty())
    return;
  try
  {
    AppendEvent(TLoRaRecorderFormat::SessionLostLine(ATo, FSettings.ClientID, ABroker, AFrom, ATo));
  }
  catch (const std::exception& E)
  {
    FOutputError = E.what();
  }
}

// Goes through opening the files, connecting, subscribing, watching the link, and closing with a
// summary. A stop signal, a reached count or an elapsed duration after a grant is a normal end
// with exOK, unless writing failed.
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
  // --duration bounds the whole run, the wait for a broker included: an
  // unattended recorder that never gets through still ends.
  const std::optional<TClock::time_point> RunEnd =
      FOptions.Duration > 0 ? std::optional(TClock::now() + std::chrono::duration_cast<TClock::duration>(
                                                                std::chrono::duration<double>(FOptions.Duration)))
                            : std::nullopt;
  const auto RunOver = [&] { return RunEnd && TClock::now() >= *RunEnd; };
  const int Reconnect = FOptions.Connection.ReconnectInterval;
  while (!Connect())
  {
    // With reconnection off, a single failed attempt is final. A stop signal makes it a normal
    // end, not a connection error.
    if (Reconnect == 0 || FRefused || QVRCommandLine::StopSignal())
    {
      DiscardUnusedOutput();
      return QVRCommandLine::StopSignal() ? exOK : exConnection;
    }
    if (RunOver())
    {
      std::fprintf(stderr, "lora-recorder: not connected within --duration %g s\n", FOptions.Duration);
      DiscardUnusedOutput();
      return exConnection;
    }
    std::fprintf(stderr, "lora-recorder: trying again in %d s\n", Reconnect);
    const auto Retry = TClock::now() + std::chrono::seconds(Reconnect);
    // Sleeping in short slices lets a stop signal or the end of the duration cut the wait short,
    // even with a long interval.
    while (TClock::now() < Retry && !QVRCommandLine::StopSignal() && !RunOver())
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (QVRCommandLine::StopSignal())
    {
      DiscardUnusedOutput();
      return exOK;
    }
  }
  if (FOptions.KeepSession && !QVRCommandLine::StopSignal())
    std::fprintf(
        stderr, "lora-recorder: %s\n",
        FClient->SessionPresent()
            ? ("the broker kept the session of " + FSettings.ClientID + ": what came for it meanwhile follows").c_str()
            : ("the broker has no session for " + FSettings.ClientID +
               ": a new one starts (what came for an earlier run with this identifier is not delivered)")
                  .c_str());

  // A provisional start, for a run stopped before the subscription is granted. The first grant
  // sets it again, so waiting for the broker does not count as recording time.
  FStart = TClock::now();
  FStartedAt = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
  const auto StatsInterval =
      std::chrono::duration_cast<TClock::duration>(std::chrono::duration<double>(FOptions.StatsEvery));
  TClock::time_point NextStats = FStart + StatsInterval;

  // The subscription is asked for at once and again on every reconnection
  // (the broker may have kept no session for us; asking again is harmless
  // when it has). An answer to any request still open counts: the client
  // may send an unanswered one again on the new connection itself.
  std::set<std::uint16_t> Asked;
  TClock::time_point AnswerDue;
  const auto Ask = [&]
  {
    // The answer may be handled before Subscribe has returned the identifier.
    if (const std::uint16_t Id = FClient->Subscribe(Filter, FOptions.QoS))
      Asked.insert(Id);
    AnswerDue = TClock::now() + SubscribeAnswerTime;
  };
  if (!QVRCommandLine::StopSignal())
    Ask();
  // The first grant starts the recording proper; until then a failure ends
  // the run without a summary, as a failed connection does.
  bool Subscribed = false;
  bool Lost = false;
  bool Down = false;
  std::optional<std::string> Refused;
  std::optional<std::string> NoAnswer;
  TClock::time_point DownSince;
  TLoRaDateTime DownSinceUtc{};
  while (!QVRCommandLine::StopSignal() && Recording())
  {
    for (auto Id = Asked.begin(); Id != Asked.end() && !Refused; ++Id)
    {
      const std::optional<std::optional<TQVRMQTTQoS>> Answer = TakeSubscriptionAnswer(*Id);
      if (!Answer)
        continue;
      // A refusal (see SubscriptionAnswered) ends the run.
      if (!*Answer)
      {
        Refused = "the broker refused the subscription to " + Filter;
        break;
      }
      // The warning is given for the first grant only; later reconnections do not repeat it.
      if (**Answer < FOptions.QoS && !Subscribed)
        std::fprintf(stderr,
                     "lora-recorder: the broker granted QoS %d only: uplinks that arrive while the recorder is "
                     "disconnected are lost\n",
                     static_cast<int>(**Answer));
      std::printf("subscribed %s\n", Filter.c_str());
      if (!Subscribed && !FOptions.Quiet)
        std::printf("%s\n", TLoRaRecorderFormat::ConsoleHeader().c_str());
      std::fflush(stdout);
      if (!Subscribed)
      {
        Subscribed = true;
        FStart = TClock::now();
        FStartedAt = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
        NextStats = FStart + StatsInterval;
      }
      // All open requests ask for the same filter, so one grant settles them. Clearing the set
      // invalidates Id, so the loop must be left right away.
      Asked.clear();
      break;
    }
    if (Refused)
      break;
    // Down pairs each loss with the next connection. The very first connection finds Down false
    // and is passed over, because its subscription was already asked for above.
    for (const TLinkEvent& Event : TakeLinkEvents())
      if (!Event.Connected && !Down)
      {
        Down = true;
        ++FDisconnects;
        // Silence before the loss was noticed is part of the outage.
        const TClock::time_point From =
            Event.LastTraffic.time_since_epoch().count() != 0 ? std::min(Event.LastTraffic, Event.At) : Event.At;
        DownSince = From;
        // If the loss was noticed at 10:01:30 and the last packet came 90 s earlier, the outage
        // starts at 10:00:00.
        DownSinceUtc = Event.AtUtc - std::chrono::duration_cast<std::chrono::milliseconds>(Event.At - From);
        if (Reconnect > 0)
          std::fprintf(stderr,
                       "lora-recorder: connection to %s lost: %s (last traffic received %s); reconnecting every %d s\n",
                       Event.Address.c_str(), Event.LossReason.c_str(),
                       TLoRaRecorderFormat::IsoTime(DownSinceUtc).c_str(), Reconnect);
      }
      else if (Event.Connected && Down)
      {
        Down = false;
        FDisconnected += Event.At - DownSince;
        std::printf("Reconnected to %s, %.1f s after the last traffic received\n", Event.Address.c_str(),
                    std::chrono::duration<double>(Event.At - DownSince).count());
        std::fflush(stdout);
        // Before the first grant there was no subscription of this run to lose, so a missing
        // session is not recorded as a gap.
        if (FOptions.KeepSession && Subscribed && !Event.SessionPresent)
          SessionLost(DownSinceUtc, Event.AtUtc, Event.Address);
        Ask();
      }
    if (!FClient->IsConnected())
    {
      if (Reconnect == 0)
      {
        // Once subscribed, this still closes the files and prints the summary; only the exit code
        // tells of the loss.
        Lost = true;
        break;
      }
      // The client does not log in again with what the broker refused.
      if (const TQVRMQTTConnectionStatus Status = FClient->ConnectionStatus(); IsPermanentRefusal(Status))
      {
        Refused = FWhere + ": " + QVRConnectMessages::RefusalText(Status) + "; not tried again";
        break;
      }
    }
    else if (!Asked.empty() && !Down && TClock::now() >= AnswerDue)
    {
      const std::string Text = "no answer to the subscription to " + Filter + " within " +
                               std::to_string(SubscribeAnswerTime.count()) + " s";
      // Without reconnection only the first subscription waits for an answer.
      if (Reconnect == 0)
      {
        NoAnswer = Text;
        break;
      }
      std::fprintf(stderr, "lora-recorder: %s; asking again\n", Text.c_str());
      Ask();
    }
    if (RunOver())
    {
      // Running out of time is an error only if no subscription was ever granted.
      if (!Subscribed)
      {
        char Text[80];
        std::snprintf(Text, sizeof Text, "not subscribed within --duration %g s", FOptions.Duration);
        NoAnswer = Text;
      }
      break;
    }
    if (Subscribed && FOptions.StatsEvery > 0 && TClock::now() >= NextStats)
    {
      // Handlers update FStats on other threads while the table is read.
      std::lock_guard<std::mutex> Guard(FLock);
      PrintDeviceTable();
      // Adding to the planned time, not to the current one, keeps the rhythm: with 60 s the tables
      // fall due at 60, 120 and 180 even if one is printed slightly late.
      NextStats += StatsInterval;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // An outage still open at the end counts up to this moment.
  if (Down)
    FDisconnected += TClock::now() - DownSince;
  StopRecording();
  // The reason is fetched while the client still exists; the teardown below gives it up.
  const std::string LossText =
      "connection to " + FWhere + " lost" + (Lost ? ": " + FClient->LastLossReason() : std::string());
  // Without a single grant there is nothing to sum up, so only the failure is reported and files
  // left unused are removed.
  if (!Subscribed && (Lost || Refused || NoAnswer))
  {
    std::fprintf(stderr, "lora-recorder: %s\n",
                 Lost      ? LossText.c_str()
                 : Refused ? Refused->c_str()
                           : NoAnswer->c_str());
    QVRBrokerOptions::TearDown(FClient);
    DiscardUnusedOutput();
    return exConnection;
  }
  QVRBrokerOptions::TearDown(FClient);

  int Status = exOK;
  // Each file has its own try, so a CSV that fails to close does not keep the JSON Lines file from
  // being closed. The first error is the one kept, as it is nearest to the cause.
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
  // One exit code has to stand for everything: a write error comes before a lost connection, then
  // a refusal, then a summary that could not be written.
  if (!FOutputError.empty())
  {
    std::fprintf(stderr, "lora-recorder: %s\n", FOutputError.c_str());
    Status = exOutput;
  }
  else if (Lost)
  {
    std::fprintf(stderr, "lora-recorder: %s\n", LossText.c_str());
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

// Checks device, port and topic before connecting, so a wrong setting never reaches the broker.
// There is one connection attempt and no retry.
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
  // Connect also returns true when it was stopped, so without this test a publish could follow
  // with no connection.
  if (QVRCommandLine::StopSignal())
    return exOK;

  FClient->Publish(Topic, TQVRMQTTBytes(Document.begin(), Document.end()), qosAtMostOnce, true);
  const auto Deadline = TClock::now() + std::chrono::seconds(5);
  // Tearing down too early could drop a packet not yet sent. The wait ends at the sent flag, a
  // lost connection, a stop signal or after 5 s.
  while (!FDownlinkSent.load() && FClient->IsConnected() && !QVRCommandLine::StopSignal() && TClock::now() < Deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  QVRBrokerOptions::TearDown(FClient);
  // The flag decides, not what ended the wait: a packet sent just before the connection dropped
  // still counts as published.
  if (!FDownlinkSent.load())
  {
    std::fprintf(stderr, "lora-recorder: the downlink to %s was not sent: connection to %s lost\n", Topic.c_str(),
                 FWhere.c_str());
    return exConnection;
  }
  std::printf("published %s %s\n", Topic.c_str(), Document.c_str());
  return exOK;
}
