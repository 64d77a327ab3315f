/*
 * Turns a run's figures and link statistics into text: an aligned table of devices for reading,
 * and a JSON document for other programs. Both start from the same device rows but format them
 * separately, so a new figure has to be added in each. The JSON is joined by hand, with separators
 * and brackets placed so that empty lists stay valid. Nothing here writes a file; the caller gets
 * strings and the path where the summary belongs.
 */
#include "QVR.LoRa.Recorder.Summary.h"

#include "QVR.LoRa.Downlink.h"

#include <algorithm>

namespace
{

// Adds the surrounding quotes itself, so callers pass bare text. Texts that come from data, such
// as a devEUI or a file path, must pass through here, or a quote or backslash in one would break
// the document.
std::string Quoted(std::string_view AText)
{
  return "\"" + TLoRaDownlink::EscapeJSONString(AText) + "\"";
}

// RSSI comes in whole dBm, SNR in tenths of a dB.
std::string SignalText(const TLoRaDeviceLinkRow& ARow, const TLoRaSignalRange& ARange, int ADecimals)
{
  // The mean gets one decimal whatever ADecimals says, because averaging whole dBm leaves
  // fractions: -100 and -97 give -98.5.
  if (!ARow.HasSignal)
    return "-";
  return TLoRaLinkStats::Number(ARange.Min, ADecimals) + "/" + TLoRaLinkStats::Number(ARange.Mean, 1) + "/" +
         TLoRaLinkStats::Number(ARange.Max, ADecimals);
}

std::string RangeJson(const TLoRaDeviceLinkRow& ARow, const TLoRaSignalRange& ARange)
{
  // Null keeps a device without signal figures apart from one measured at 0 dB.
  if (!ARow.HasSignal)
    return "null";
  return "{\"min\":" + TLoRaLinkStats::Number(ARange.Min, 1) + ",\"mean\":" + TLoRaLinkStats::Number(ARange.Mean, 2) +
         ",\"max\":" + TLoRaLinkStats::Number(ARange.Max, 1) + "}";
}

} // namespace

std::vector<std::string> TLoRaRecorderSummary::DeviceTable(const std::vector<TLoRaDeviceLinkRow>& ARows)
{
  std::vector<std::vector<std::string>> Cells;
  // The titles form the first row, so they take part in the width calculation, and with no devices
  // the table is the title line alone. Each device row below must list its cells in this same
  // order and number, since widths are indexed by column.
  Cells.push_back({"devEUI", "uplinks", "received", "lost", "dup", "resets", "PER%", "first", "last",
                   "rssi min/mean/max", "snr min/mean/max", "gws", "data rates", "ports", "last seen (UTC)"});
  for (const TLoRaDeviceLinkRow& Row : ARows)
  {
    std::string Rates, Ports;
    for (const std::string& Rate : Row.DataRates)
      Rates += (Rates.empty() ? "" : ",") + Rate;
    for (int Port : Row.Ports)
      Ports += (Ports.empty() ? "" : ",") + std::to_string(Port);
    Cells.push_back({Row.DevEUI, std::to_string(Row.Uplinks), std::to_string(Row.Received), std::to_string(Row.Lost),
                     std::to_string(Row.Duplicates), std::to_string(Row.Resets),
                     TLoRaLinkStats::Number(Row.PacketErrorPercent, 2), std::to_string(Row.FirstCounter),
                     std::to_string(Row.LastCounter), SignalText(Row, Row.Rssi, 0), SignalText(Row, Row.Snr, 1),
                     std::to_string(Row.GatewaysHeard), Rates, Ports, TLoRaLinkStats::TimeText(Row.LastSeen)});
  }
  // Each column becomes as wide as its longest cell, title included, which is why all cells are
  // collected before the first line is built.
  std::vector<std::size_t> Widths(Cells.front().size(), 0);
  for (const std::vector<std::string>& Line : Cells)
    for (std::size_t Col = 0; Col < Line.size(); ++Col)
      Widths[Col] = std::max(Widths[Col], Line[Col].size());
  // Text columns (the first and the last three) to the left, figures to the right.
  const auto LeftAligned = [&](std::size_t ACol) { return ACol == 0 || ACol + 3 >= Widths.size(); };
  std::vector<std::string> Lines;
  for (const std::vector<std::string>& Line : Cells)
  {
    std::string Text;
    for (std::size_t Col = 0; Col < Line.size(); ++Col)
    {
      // The width is the column's maximum, so this subtraction cannot go below zero. Under
      // "uplinks", 7 wide, a count of 42 gets 5 spaces before it.
      const std::string Padding(Widths[Col] - Line[Col].size(), ' ');
      if (Col > 0)
        Text += "  ";
      Text += LeftAligned(Col) ? Line[Col] + Padding : Padding + Line[Col];
    }
    // The last column is left-aligned and so padded at its end; those spaces are dropped.
    while (!Text.empty() && Text.back() == ' ')
      Text.pop_back();
    Lines.push_back(std::move(Text));
  }
  return Lines;
}

std::string TLoRaRecorderSummary::Json(const TLoRaRunFigures& ARun, const TLoRaLinkStats& AStats)
{
  // AStats is read twice further down, for devices and for gateways. While client threads may
  // still add to it, the caller has to hold the lock that guards it for the whole call, or the two
  // lists could disagree.
  std::string Text = "{\n  \"started\": " + Quoted(TLoRaLinkStats::TimeText(ARun.Started)) +
                     ",\n  \"ended\": " + Quoted(TLoRaLinkStats::TimeText(ARun.Ended)) +
                     ",\n  \"messages\": " + std::to_string(ARun.Messages) +
                     ",\n  \"uplinks\": " + std::to_string(ARun.Uplinks) + ",\n  \"files\": [";
  for (std::size_t I = 0; I < ARun.Files.size(); ++I)
    Text += (I > 0 ? ", " : "") + Quoted(ARun.Files[I].string());
  Text += "],\n  \"disconnects\": " + std::to_string(ARun.Disconnects) +
          ",\n  \"disconnected_seconds\": " + TLoRaLinkStats::Number(ARun.DisconnectedSeconds, 1) +
          ",\n  \"session_losses\": [";
  for (std::size_t I = 0; I < ARun.SessionLosses.size(); ++I)
  {
    const TLoRaSessionGap& Gap = ARun.SessionLosses[I];
    // The separator is made a std::string because two plain literals cannot be joined with +. The
    // comma goes before each entry but the first, so none trails the last.
    Text += std::string(I > 0 ? "," : "") + "\n    {\"from\": " + Quoted(TLoRaLinkStats::TimeText(Gap.From)) +
            ", \"to\": " + Quoted(TLoRaLinkStats::TimeText(Gap.To)) + ", \"devices\": [";
    for (std::size_t D = 0; D < Gap.Devices.size(); ++D)
    {
      const TLoRaGapDevice& Device = Gap.Devices[D];
      // The two optional figures are tested separately, and null says that a figure is not known,
      // which a 0 for "missing" would not.
      Text += std::string(D > 0 ? ", " : "") + "{\"devEUI\": " + Quoted(Device.DevEUI) +
              ", \"last_cnt\": " + std::to_string(Device.LastBefore) +
              ", \"next_cnt\": " + (Device.FirstAfter ? std::to_string(*Device.FirstAfter) : "null") +
              ", \"missing\": " + (Device.Missing ? std::to_string(*Device.Missing) : "null") + "}";
    }
    Text += "]}";
  }
  // An empty list closes on its opening line as "[]"; otherwise the bracket gets a line of its own
  // under the entries.
  Text += ARun.SessionLosses.empty() ? "],\n" : "\n  ],\n";
  Text += "  \"devices\": [";
  const std::vector<TLoRaDeviceLinkRow> Devices = AStats.Devices();
  for (std::size_t I = 0; I < Devices.size(); ++I)
  {
    const TLoRaDeviceLinkRow& Row = Devices[I];
    // Data rates are quoted as JSON strings while ports stay bare numbers. The accumulated text
    // being empty marks the first item, which needs no comma.
    std::string Rates, Ports;
    for (const std::string& Rate : Row.DataRates)
      Rates += (Rates.empty() ? "" : ", ") + Quoted(Rate);
    for (int Port : Row.Ports)
      Ports += (Ports.empty() ? "" : ", ") + std::to_string(Port);
    Text += std::string(I > 0 ? "," : "") + "\n    {\"devEUI\": " + Quoted(Row.DevEUI) +
            ", \"uplinks\": " + std::to_string(Row.Uplinks) + ", \"received\": " + std::to_string(Row.Received) +
            ", \"first_cnt\": " + std::to_string(Row.FirstCounter) +
            ", \"last_cnt\": " + std::to_string(Row.LastCounter) + ", \"lost\": " + std::to_string(Row.Lost) +
            ", \"duplicates\": " + std::to_string(Row.Duplicates) + ", \"resets\": " + std::to_string(Row.Resets) +
            ", \"per_percent\": " + TLoRaLinkStats::Number(Row.PacketErrorPercent, 2) +
            ", \"last_seen\": " + Quoted(TLoRaLinkStats::TimeText(Row.LastSeen)) +
            ", \"rssi\": " + RangeJson(Row, Row.Rssi) + ", \"snr\": " + RangeJson(Row, Row.Snr) +
            ", \"gateways\": " + std::to_string(Row.GatewaysHeard) + ", \"data_rates\": [" + Rates + "], \"ports\": [" +
            Ports + "]}";
  }
  Text += Devices.empty() ? "],\n" : "\n  ],\n";
  Text += "  \"gateways\": [";
  const std::vector<TLoRaGatewayLinkRow> Gateways = AStats.Gateways();
  for (std::size_t I = 0; I < Gateways.size(); ++I)
  {
    const TLoRaGatewayLinkRow& Row = Gateways[I];
    // Gateway signal figures are written as plain numbers, without the null that a device's ranges
    // can have.
    Text += std::string(I > 0 ? "," : "") + "\n    {\"gwid\": " + Quoted(Row.GatewayId) +
            ", \"uplinks\": " + std::to_string(Row.Uplinks) + ", \"devices\": " + std::to_string(Row.DevicesHeard) +
            ", \"rssi_mean\": " + TLoRaLinkStats::Number(Row.RssiMean, 2) +
            ", \"snr_mean\": " + TLoRaLinkStats::Number(Row.SnrMean, 2) +
            ", \"rssi_last\": " + TLoRaLinkStats::Number(Row.LastRssi, 1) +
            ", \"snr_last\": " + TLoRaLinkStats::Number(Row.LastSnr, 1) +
            ", \"last_seen\": " + Quoted(TLoRaLinkStats::TimeText(Row.LastSeen)) + "}";
  }
  // The last member of the document, so no comma follows its bracket, and the closing brace ends
  // with a newline.
  Text += Gateways.empty() ? "]\n}\n" : "\n  ]\n}\n";
  return Text;
}

std::filesystem::path TLoRaRecorderSummary::FileName(const std::filesystem::path& AFirstCsv)
{
  // For a bare name such as "run.csv" the parent path is empty, and the result is "summary.json"
  // in the working directory. The name is fixed, so runs recording into one folder share it.
  return AFirstCsv.parent_path() / "summary.json";
}
