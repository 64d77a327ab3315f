/*
 * Turns uplink JSON into running loss and signal figures per device and gateway, then into sorted
 * rows and CSV text. AddText parses into the reused FDocument and FScratch and passes the result
 * to Add, which finds or creates the device, has CountFrame judge the frame counter and then works
 * through the receptions. Devices and gateways sit in vectors in order of first appearance; the
 * index maps and the sets inside the entries hold positions in those vectors, so no entry may be
 * moved or removed singly. Sums are kept while counting and divided only when a row is built.
 */
#include "QVR.LoRa.LinkStats.h"

#include "QVR.LoRa.CsvExport.h"
#include "QVR.LoRa.Files.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace
{

// Reads AText into AUplink, reusing its storage; false when it lacks the
// device or the counter.
bool ReadUplink(std::string_view AText, TLoRaJSONDocument& ADocument, TLoRaLinkUplink& AUplink)
{
  // Parse has to come first in this test, as Root needs a document that is not empty. Every return
  // of false below happens before AUplink is changed, so a refused text leaves the previous
  // contents in place.
  if (!ADocument.Parse(AText) || ADocument.Root().Kind() != jkObject)
    return false;
  const TLoRaJSONValue Root = ADocument.Root();
  const std::optional<TLoRaJSONValue> Mod = Root.FindMember("mod");
  if (!Mod || Mod->Kind() != jkObject)
    return false;
  const std::optional<TLoRaJSONValue> DevEUI = Mod->FindMember("devEUI");
  const std::optional<TLoRaJSONValue> Counter = Mod->FindMember("cnt");
  // The path given to ReadText selects nothing here: the handle already points at the value, and
  // the path only names it in an error.
  if (!DevEUI || DevEUI->Kind() != jkString || DevEUI->ReadText("mod.devEUI").empty() || !Counter ||
      Counter->Kind() != jkNumber)
    return false;
  // A number such as 1.5 passes the kind test but is no 32-bit integer, so the conversion raises
  // and the uplink is refused. A counter of 70000 is kept as 70000 - 65536 = 4464.
  try
  {
    // Only the low 16 bits travel in the frame header.
    AUplink.Counter = static_cast<std::uint32_t>(Counter->AsInteger()) & 0xffffU;
  }
  catch (const std::exception&)
  {
    return false;
  }
  AUplink.DevEUI.assign(DevEUI->ReadText("mod.devEUI"));
  // AUplink may still hold the previous uplink, so optional fields are reset before they are
  // looked up; otherwise a document without "dr" would inherit the last data rate.
  AUplink.DataRate.clear();
  if (const std::optional<TLoRaJSONValue> DataRate = Mod->FindMember("dr"); DataRate && DataRate->Kind() == jkString)
    AUplink.DataRate.assign(DataRate->ReadText("mod.dr"));
  // -1 stands for no usable port, which Add skips. Unlike a bad counter, a port that does not
  // convert leaves the uplink valid.
  AUplink.Port = -1;
  if (const std::optional<TLoRaJSONValue> Port = Mod->FindMember("port"); Port && Port->Kind() == jkNumber)
    try
    {
      AUplink.Port = Port->AsInteger();
    }
    catch (const std::exception&)
    {
    }

  std::size_t Count = 0;
  if (const std::optional<TLoRaJSONValue> Gateways = Root.FindMember("gw"); Gateways && Gateways->Kind() == jkArray)
    for (int I = 0; I < Gateways->Count(); ++I)
    {
      const TLoRaJSONValue Gateway = Gateways->Item(I);
      if (Gateway.Kind() != jkObject)
        continue;
      const std::optional<TLoRaJSONValue> Id = Gateway.FindMember("gwid");
      const std::optional<TLoRaJSONValue> Rssi = Gateway.FindMember("rssi");
      const std::optional<TLoRaJSONValue> Snr = Gateway.FindMember("snr");
      if (!Id || Id->Kind() != jkString || !Rssi || Rssi->Kind() != jkNumber || !Snr || Snr->Kind() != jkNumber)
        continue;
      double RssiValue, SnrValue;
      // Both figures are converted before an entry is taken, so a failure in the second one leaves
      // no half-filled reception behind.
      try
      {
        RssiValue = Rssi->AsFloat();
        SnrValue = Snr->AsFloat();
      }
      catch (const std::exception&)
      {
        continue;
      }
      // Existing entries are overwritten first to reuse their strings, and the list grows only
      // when they run out.
      if (Count == AUplink.Receptions.size())
        AUplink.Receptions.emplace_back();
      TLoRaLinkReception& Reception = AUplink.Receptions[Count++];
      Reception.GatewayId.assign(Id->ReadText("gwid"));
      Reception.Rssi = RssiValue;
      Reception.Snr = SnrValue;
    }
  // Cuts off what a longer previous uplink left: after one with three receptions, an uplink with
  // one fills entry 0 and drops the other two.
  AUplink.Receptions.resize(Count);
  return true;
}

template <typename TValue> void AddOnce(std::vector<TValue>& AList, const TValue& AValue)
{
  // A linear search keeps the values in order of first use, which a set would not, and suits the
  // short lists of data rates and ports.
  if (std::find(AList.begin(), AList.end(), AValue) == AList.end())
    AList.push_back(AValue);
}

} // namespace

// Works on its own document and result, so it touches no statistics; the returned strings are
// copies and outlive the document.
std::optional<TLoRaLinkUplink> TLoRaLinkStats::ParseUplink(std::string_view AText)
{
  TLoRaJSONDocument Document;
  TLoRaLinkUplink Uplink;
  if (!ReadUplink(AText, Document, Uplink))
    return std::nullopt;
  return Uplink;
}

bool TLoRaLinkStats::AddText(std::string_view AText, TLoRaDateTime AReceived)
{
  if (!ReadUplink(AText, FDocument, FScratch))
    return false;
  Add(FScratch, AReceived);
  return true;
}

// Compares the counter with the device's previous one and books the frame as new, duplicate, or
// reset. Add must have raised Uplinks already, because a value of 1 marks the device's first
// frame, which has nothing to be compared with.
void TLoRaLinkStats::CountFrame(TDevice& ADevice, std::uint32_t ACounter)
{
  if (ADevice.Uplinks == 1)
  {
    ADevice.FirstCounter = ACounter;
    ADevice.LastCounter = ACounter;
    return;
  }
  const std::uint32_t Last = ADevice.LastCounter;
  // Handled before the gap is computed: equal counters give Ahead = 0, and Ahead - 1 would wrap
  // around in unsigned arithmetic.
  if (ACounter == Last)
  {
    ++ADevice.Duplicates;
    return;
  }
  // Frames between the last one and this one, across a wrap at 65536.
  const std::uint32_t Ahead = (ACounter - Last) & 0xffffU;
  // From 10 to 14, Ahead is 4 and 3 frames are lost. From 65534 to 1, Ahead is 3, a wrap that lost
  // 65535 and 0. From 500 to 3, Ahead is 65039, far above MaxWrapGap, so it is a reset and adds no
  // loss.
  if (ACounter > Last || Ahead <= MaxWrapGap)
    ADevice.Lost += Ahead - 1;
  else
    ++ADevice.Resets;
  // Also moves after a reset, so that the next gap is measured from the restarted counter.
  ADevice.LastCounter = ACounter;
}

// Books one uplink under its device and under each gateway that heard it. A duplicate frame
// changes only the loss figures differently: its signal, gateways, data rate, port and history
// samples count like those of any other uplink.
void TLoRaLinkStats::Add(const TLoRaLinkUplink& AUplink, TLoRaDateTime AReceived)
{
  ++FRevision;
  auto DeviceAt = FDeviceIndex.find(std::string_view(AUplink.DevEUI));
  if (DeviceAt == FDeviceIndex.end())
  {
    // The size before the entry is appended is the new entry's position, so the index is filled
    // first and the vector grows after it.
    DeviceAt = FDeviceIndex.emplace(AUplink.DevEUI, static_cast<int>(FDevices.size())).first;
    FDevices.emplace_back().DevEUI = AUplink.DevEUI;
  }
  const int DeviceNumber = DeviceAt->second;
  // This reference holds until the end of the method because FDevices grows only above; the loop
  // below appends to FGateways alone.
  TDevice& Device = FDevices[static_cast<std::size_t>(DeviceNumber)];
  ++Device.Uplinks;
  CountFrame(Device, AUplink.Counter & 0xffffU);
  // The latest call wins, without comparing times.
  Device.LastSeen = AReceived;
  if (!AUplink.DataRate.empty())
    AddOnce(Device.DataRates, AUplink.DataRate);
  if (AUplink.Port >= 0)
    AddOnce(Device.Ports, AUplink.Port);

  const TLoRaLinkReception* Best = nullptr;
  for (const TLoRaLinkReception& Reception : AUplink.Receptions)
  {
    // The stronger RSSI wins and SNR breaks a tie: -90 with 7 beats -90 with 5, while -89 with 0
    // beats both. On a full tie the earlier reception stays.
    if (!Best || Reception.Rssi > Best->Rssi || (Reception.Rssi == Best->Rssi && Reception.Snr > Best->Snr))
      Best = &Reception;
    auto GatewayAt = FGatewayIndex.find(std::string_view(Reception.GatewayId));
    if (GatewayAt == FGatewayIndex.end())
    {
      GatewayAt = FGatewayIndex.emplace(Reception.GatewayId, static_cast<int>(FGateways.size())).first;
      FGateways.emplace_back().GatewayId = Reception.GatewayId;
    }
    // Taken after the possible append, since growing FGateways can move its entries.
    TGateway& Gateway = FGateways[static_cast<std::size_t>(GatewayAt->second)];
    ++Gateway.Uplinks;
    Gateway.Devices.insert(DeviceNumber);
    Gateway.RssiSum += Reception.Rssi;
    Gateway.SnrSum += Reception.Snr;
    Gateway.LastRssi = Reception.Rssi;
    Gateway.LastSnr = Reception.Snr;
    Gateway.LastSeen = AReceived;
    Device.Gateways.insert(GatewayAt->second);
    if (FHistoryLimit > 0)
    {
      // With a limit of 3, samples A, B and C are appended and HistoryNext returns to 0; D then
      // overwrites A, and HistoryNext = 1 points at B, now the oldest.
      if (Device.History.size() < FHistoryLimit)
        Device.History.push_back({AReceived, Reception.GatewayId, Reception.Rssi, Reception.Snr});
      else
      {
        TLoRaLinkSample& Oldest = Device.History[Device.HistoryNext];
        Oldest.Received = AReceived;
        Oldest.GatewayId.assign(Reception.GatewayId);
        Oldest.Rssi = Reception.Rssi;
        Oldest.Snr = Reception.Snr;
      }
      Device.HistoryNext = (Device.HistoryNext + 1) % FHistoryLimit;
    }
  }
  // An uplink without usable receptions still counts as a frame but leaves the signal figures
  // alone, so SignalCount can be lower than Uplinks.
  if (Best)
  {
    // The first sample sets both ends of the range. Starting from the initial 0, a device with
    // only negative RSSI would keep a maximum of 0.
    if (Device.SignalCount++ == 0)
    {
      Device.RssiMin = Device.RssiMax = Best->Rssi;
      Device.SnrMin = Device.SnrMax = Best->Snr;
    }
    Device.RssiMin = std::min(Device.RssiMin, Best->Rssi);
    Device.RssiMax = std::max(Device.RssiMax, Best->Rssi);
    Device.SnrMin = std::min(Device.SnrMin, Best->Snr);
    Device.SnrMax = std::max(Device.SnrMax, Best->Snr);
    Device.RssiSum += Best->Rssi;
    Device.SnrSum += Best->Snr;
  }
}

// Lists and indexes are emptied together, as positions left in an index would point past the
// lists. The history limit stays, and FRevision rises instead of restarting so that readers notice
// the change.
void TLoRaLinkStats::Clear()
{
  FDevices.clear();
  FGateways.clear();
  FDeviceIndex.clear();
  FGatewayIndex.clear();
  ++FRevision;
}

TLoRaDeviceLinkRow TLoRaLinkStats::RowOf(const TDevice& ADevice) const
{
  TLoRaDeviceLinkRow Row;
  Row.DevEUI = ADevice.DevEUI;
  Row.Uplinks = ADevice.Uplinks;
  Row.Received = ADevice.Uplinks - ADevice.Duplicates;
  Row.FirstCounter = ADevice.FirstCounter;
  Row.LastCounter = ADevice.LastCounter;
  Row.Lost = ADevice.Lost;
  Row.Duplicates = ADevice.Duplicates;
  Row.Resets = ADevice.Resets;
  // Each distinct frame that arrived plus each one missed: 8 received and 2 lost give 20 percent.
  const std::int64_t Frames = Row.Received + Row.Lost;
  Row.PacketErrorPercent = Frames > 0 ? 100.0 * static_cast<double>(Row.Lost) / static_cast<double>(Frames) : 0;
  Row.LastSeen = ADevice.LastSeen;
  Row.HasSignal = ADevice.SignalCount > 0;
  if (Row.HasSignal)
  {
    const double Count = static_cast<double>(ADevice.SignalCount);
    Row.Rssi = {ADevice.RssiMin, ADevice.RssiSum / Count, ADevice.RssiMax};
    Row.Snr = {ADevice.SnrMin, ADevice.SnrSum / Count, ADevice.SnrMax};
  }
  Row.GatewaysHeard = static_cast<int>(ADevice.Gateways.size());
  Row.DataRates = ADevice.DataRates;
  Row.Ports = ADevice.Ports;
  return Row;
}

std::vector<TLoRaDeviceLinkRow> TLoRaLinkStats::Devices() const
{
  std::vector<TLoRaDeviceLinkRow> Rows;
  Rows.reserve(FDevices.size());
  for (const TDevice& Device : FDevices)
    Rows.push_back(RowOf(Device));
  // Sorts the copied rows; FDevices itself has to keep its order for the positions stored
  // elsewhere.
  std::sort(Rows.begin(), Rows.end(), [](const auto& A, const auto& B) { return A.DevEUI < B.DevEUI; });
  return Rows;
}

std::optional<TLoRaDeviceLinkRow> TLoRaLinkStats::Device(std::string_view ADevEUI) const
{
  const auto At = FDeviceIndex.find(ADevEUI);
  if (At == FDeviceIndex.end())
    return std::nullopt;
  return RowOf(FDevices[static_cast<std::size_t>(At->second)]);
}

// Rebuilds each device's ring so that its oldest sample is at position 0, which Add relies on when
// it appends to a ring that is not full.
void TLoRaLinkStats::SetHistoryLimit(std::size_t ALimit)
{
  if (ALimit == FHistoryLimit)
    return;
  FHistoryLimit = ALimit;
  for (TDevice& Device : FDevices)
  {
    // Keep the newest that still fit, in order.
    std::vector<TLoRaLinkSample> Kept;
    const std::size_t Count = Device.History.size();
    // A partly filled ring has HistoryNext equal to Count, so the remainder gives 0; in a full one
    // HistoryNext already is the oldest.
    const std::size_t Start = Count == 0 ? 0 : Device.HistoryNext % Count;
    for (std::size_t I = 0; I < Count; ++I)
      Kept.push_back(std::move(Device.History[(Start + I) % Count]));
    // Take a full ring of 4 with HistoryNext = 2, so its order is 2, 3, 0, 1. A new limit of 3
    // drops sample 2 and the next write goes to 3 % 3 = 0; a limit of 6 keeps all four and the
    // next write goes to 4.
    if (Kept.size() > ALimit)
      Kept.erase(Kept.begin(), Kept.end() - static_cast<std::ptrdiff_t>(ALimit));
    Device.History = std::move(Kept);
    Device.HistoryNext = ALimit == 0 ? 0 : Device.History.size() % ALimit;
  }
  ++FRevision;
}

// Copies the ring out in order of arrival; an unknown device and one without samples both give an
// empty list. The max in Start avoids a remainder by zero when the limit is 0.
std::vector<TLoRaLinkSample> TLoRaLinkStats::History(std::string_view ADevEUI) const
{
  const auto At = FDeviceIndex.find(ADevEUI);
  if (At == FDeviceIndex.end())
    return {};
  const TDevice& Device = FDevices[static_cast<std::size_t>(At->second)];
  const std::size_t Count = Device.History.size();
  std::vector<TLoRaLinkSample> Result;
  Result.reserve(Count);
  // Until the ring is full, HistoryNext is its size and the oldest is first.
  const std::size_t Start = Count < FHistoryLimit ? 0 : Device.HistoryNext % std::max<std::size_t>(Count, 1);
  for (std::size_t I = 0; I < Count; ++I)
    Result.push_back(Device.History[(Start + I) % Count]);
  return Result;
}

std::vector<TLoRaGatewayLinkRow> TLoRaLinkStats::Gateways() const
{
  std::vector<TLoRaGatewayLinkRow> Rows;
  Rows.reserve(FGateways.size());
  for (const TGateway& Gateway : FGateways)
  {
    TLoRaGatewayLinkRow Row;
    Row.GatewayId = Gateway.GatewayId;
    Row.Uplinks = Gateway.Uplinks;
    Row.DevicesHeard = static_cast<int>(Gateway.Devices.size());
    // Gateway.Uplinks counts receptions, the same number of terms that went into both sums.
    const double Count = static_cast<double>(std::max<std::int64_t>(Gateway.Uplinks, 1));
    Row.RssiMean = Gateway.RssiSum / Count;
    Row.SnrMean = Gateway.SnrSum / Count;
    Row.LastRssi = Gateway.LastRssi;
    Row.LastSnr = Gateway.LastSnr;
    Row.LastSeen = Gateway.LastSeen;
    Rows.push_back(std::move(Row));
  }
  std::sort(Rows.begin(), Rows.end(), [](const auto& A, const auto& B) { return A.GatewayId < B.GatewayId; });
  return Rows;
}

std::string TLoRaLinkStats::TimeText(TLoRaDateTime AMoment)
{
  // The zero time doubles as "not set", so the epoch itself also gives empty text.
  if (AMoment.time_since_epoch().count() == 0)
    return {};
  const auto Millis = AMoment.time_since_epoch().count();
  // Division truncates towards zero, so moments before the epoch need rounding down. For -1 ms
  // this gives second -1 and fraction 999, printed as 1969-12-31T23:59:59.999Z.
  const std::time_t Seconds = static_cast<std::time_t>(Millis / 1000 - (Millis % 1000 < 0 ? 1 : 0));
  const int Fraction = static_cast<int>(((Millis % 1000) + 1000) % 1000);
  std::tm Utc{};
  gmtime_r(&Seconds, &Utc);
  char Buffer[80];
  std::snprintf(Buffer, sizeof Buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", Utc.tm_year + 1900, Utc.tm_mon + 1,
                Utc.tm_mday, Utc.tm_hour, Utc.tm_min, Utc.tm_sec, Fraction);
  return Buffer;
}

// With one decimal, -0.04 prints as "-0.0" and loses its sign, while -0.06 prints as "-0.1" and
// keeps it because of the digit 1.
std::string TLoRaLinkStats::Number(double AValue, int ADecimals)
{
  char Buffer[64];
  std::snprintf(Buffer, sizeof Buffer, "%.*f", ADecimals, AValue);
  std::string Text = Buffer;
  // A mean just below zero rounds to "-0.0", which reads as a fault.
  if (Text.front() == '-' && Text.find_first_not_of("-0.") == std::string::npos)
    Text.erase(0, 1);
  return Text;
}

namespace
{

// An empty cell still gets its comma, which keeps later cells under their headings.
std::string JoinCells(const std::vector<std::string>& ACells)
{
  std::string Line;
  for (std::size_t I = 0; I < ACells.size(); ++I)
  {
    if (I > 0)
      Line += ',';
    Line += TLoRaCsvExport::Field(ACells[I]);
  }
  return Line;
}

// The separator depends on the text so far being non-empty, so an empty first value would get
// none; Add stores no empty data rate.
std::string SpaceSeparated(const std::vector<std::string>& AValues)
{
  std::string Text;
  for (const std::string& Value : AValues)
    Text += (Text.empty() ? "" : " ") + Value;
  return Text;
}

std::string SpaceSeparated(const std::vector<int>& AValues)
{
  std::string Text;
  for (int Value : AValues)
    Text += (Text.empty() ? "" : " ") + std::to_string(Value);
  return Text;
}

// Builds the complete text first so that the file is handed over in a single write. The last line
// ends in CR LF too.
void WriteLines(const std::filesystem::path& AFileName, const std::vector<std::string>& ALines)
{
  std::string Text;
  for (const std::string& Line : ALines)
    Text += Line + "\r\n";
  TLoRaFiles::WriteWhole(AFileName, Text);
}

} // namespace

// The headings and the cells below are matched by position alone, so a new column has to go into
// both lists at the same place.
std::vector<std::string> TLoRaLinkStats::DeviceCsvLines(const std::vector<TLoRaDeviceLinkRow>& ARows)
{
  std::vector<std::string> Lines;
  Lines.push_back(JoinCells({"devEUI", "uplinks", "received", "first_cnt", "last_cnt", "lost", "duplicates", "resets",
                             "per_percent", "last_seen", "rssi_min", "rssi_mean", "rssi_max", "snr_min", "snr_mean",
                             "snr_max", "gateways", "data_rates", "ports"}));
  for (const TLoRaDeviceLinkRow& Row : ARows)
  {
    // Leaves the six signal cells empty for a device that no gateway reported, so that the zeros
    // in its row are not taken for measurements.
    const auto Signal = [&](double AValue) { return Row.HasSignal ? Number(AValue, 1) : std::string(); };
    Lines.push_back(JoinCells(
        {Row.DevEUI, std::to_string(Row.Uplinks), std::to_string(Row.Received), std::to_string(Row.FirstCounter),
         std::to_string(Row.LastCounter), std::to_string(Row.Lost), std::to_string(Row.Duplicates),
         std::to_string(Row.Resets), Number(Row.PacketErrorPercent, 2), TimeText(Row.LastSeen), Signal(Row.Rssi.Min),
         Signal(Row.Rssi.Mean), Signal(Row.Rssi.Max), Signal(Row.Snr.Min), Signal(Row.Snr.Mean), Signal(Row.Snr.Max),
         std::to_string(Row.GatewaysHeard), SpaceSeparated(Row.DataRates), SpaceSeparated(Row.Ports)}));
  }
  return Lines;
}

std::vector<std::string> TLoRaLinkStats::GatewayCsvLines(const std::vector<TLoRaGatewayLinkRow>& ARows)
{
  std::vector<std::string> Lines;
  Lines.push_back(
      JoinCells({"gwid", "uplinks", "devices", "rssi_mean", "snr_mean", "rssi_last", "snr_last", "last_seen"}));
  // No test for missing signal is needed: a gateway gets its entry in Add through a reception, so
  // its means and last figures rest on at least one.
  for (const TLoRaGatewayLinkRow& Row : ARows)
    Lines.push_back(JoinCells({Row.GatewayId, std::to_string(Row.Uplinks), std::to_string(Row.DevicesHeard),
                               Number(Row.RssiMean, 1), Number(Row.SnrMean, 1), Number(Row.LastRssi, 1),
                               Number(Row.LastSnr, 1), TimeText(Row.LastSeen)}));
  return Lines;
}

// Only the last extension is dropped: "run/grid.csv" gives "run/grid-devices.csv", and "a.b.csv"
// gives "a.b-devices.csv".
std::filesystem::path TLoRaLinkStats::DevicesFileName(const std::filesystem::path& AGridCsv)
{
  return AGridCsv.parent_path() / (AGridCsv.stem().string() + "-devices.csv");
}

std::filesystem::path TLoRaLinkStats::GatewaysFileName(const std::filesystem::path& AGridCsv)
{
  return AGridCsv.parent_path() / (AGridCsv.stem().string() + "-gateways.csv");
}

// The files are written one after the other, so an error in the first leaves the second unwritten,
// and an error in the second leaves the new first file in place.
void TLoRaLinkStats::Export(const std::filesystem::path& AGridCsv) const
{
  WriteLines(DevicesFileName(AGridCsv), DeviceCsvLines(Devices()));
  WriteLines(GatewaysFileName(AGridCsv), GatewayCsvLines(Gateways()));
}
