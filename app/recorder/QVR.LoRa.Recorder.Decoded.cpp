/*
 * Decodes uplink payloads and puts the result into the recorder's JSON line and, when a CSV path
 * was given, into a CSV file. AddTo drives it: payload text to formatter, then JsonMembers into
 * the line, then a CSV row. The CSV side keeps its column list in memory in the same order as the
 * header on disk, so the file has to be rewritten before a row with a new key can be appended. The
 * quoting and splitting helpers are a pair, which lets a restarted recorder read its own header
 * back.
 */
#include "QVR.LoRa.Recorder.Decoded.h"

#include "QVR.LoRa.Downlink.h"
#include "QVR.LoRa.Errors.h"
#include "QVR.LoRa.JSFormatter.h"
#include "QVR.LoRa.Recorder.Output.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <system_error>

namespace
{

// Line breaks go first because both the constructor and Widen read the file line by line. Quotes
// are added only when a comma or quote needs them: a"b,c becomes "a""b,c".
std::string CsvField(std::string_view AText)
{
  std::string Text(AText);
  std::replace(Text.begin(), Text.end(), '\r', ' ');
  std::replace(Text.begin(), Text.end(), '\n', ' ');
  if (Text.find_first_of(",\"") == std::string::npos)
    return Text;
  std::string Quoted = "\"";
  for (const char C : Text)
  {
    if (C == '"')
      Quoted += '"';
    Quoted += C;
  }
  return Quoted + "\"";
}

// The cells of one line as CsvField writes them.
std::vector<std::string> SplitCsvLine(std::string_view ALine)
{
  // Starts with one cell, since n commas outside quotes separate n + 1 cells; a trailing comma
  // thus gives an empty last cell.
  std::vector<std::string> Cells(1);
  bool Quoted = false;
  for (std::size_t I = 0; I < ALine.size(); ++I)
  {
    const char C = ALine[I];
    // Must be tested before the plain quote: inside quotes a doubled quote is one literal
    // character and does not end the cell.
    if (Quoted && C == '"' && I + 1 < ALine.size() && ALine[I + 1] == '"')
    {
      Cells.back() += '"';
      ++I;
    }
    else if (C == '"')
      Quoted = !Quoted;
    else if (C == ',' && !Quoted)
      Cells.emplace_back();
    else
      Cells.back() += C;
  }
  return Cells;
}

std::string JsonStrings(const std::vector<std::string>& ATexts)
{
  std::string Result = "[";
  // A size above 1 means an element already follows the bracket, so a comma is due. An empty list
  // gives [].
  for (const std::string& Text : ATexts)
    Result += (Result.size() > 1 ? ",\"" : "\"") + TLoRaDownlink::EscapeJSONString(Text) + "\"";
  return Result + "]";
}

std::string Joined(const std::vector<std::string>& ATexts)
{
  std::string Result;
  for (const std::string& Text : ATexts)
    Result += (Result.empty() ? "" : "; ") + Text;
  return Result;
}

} // namespace

// Adopts the keys of a matching header, or writes a fresh header when no first line can be read,
// as with a missing or empty file.
TLoRaDecodedCsv::TLoRaDecodedCsv(std::filesystem::path AFileName) : FFileName(std::move(AFileName))
{
  std::ifstream Existing(FFileName, std::ios::binary);
  std::string Header;
  if (Existing && std::getline(Existing, Header))
  {
    if (!Header.empty() && Header.back() == '\r')
      Header.pop_back();
    // The comma test stops a longer name that merely begins like the last fixed column, such as
    // errorsX, from passing as this layout.
    if (Header.starts_with(FixedHeader) && (Header.size() == FixedHeader.size() || Header[FixedHeader.size()] == ','))
    {
      std::vector<std::string> Cells = SplitCsvLine(Header);
      // The first four cells are the fixed columns; the rest are keys, unquoted again so that
      // Append finds them by their plain text.
      FKeys.assign(Cells.begin() + 4, Cells.end());
      return;
    }
  }
  // The stream is still good only if a line was read, so this is a file with another header, which
  // must not be overwritten.
  if (Existing)
    throw ELoRaFileError("The decoded CSV file " + FFileName.string() + " exists and holds something else");
  Widen(0);
}

// Defined here because the header only declares TLoRaAppendFile, and deleting it needs the
// complete type.
TLoRaDecodedCsv::~TLoRaDecodedCsv() = default;

// AOldCount is the number of keys the rows on disk already have. Growing from 2 keys to 5 adds
// three commas, that is three empty cells, to each earlier row.
void TLoRaDecodedCsv::Widen(std::size_t AOldCount)
{
  // The handle would keep writing to the file the rename replaces.
  FFile.reset();
  std::string Header(FixedHeader);
  for (const std::string& Key : FKeys)
    Header += "," + CsvField(Key);
  Header += "\r\n";
  const std::string Padding(FKeys.size() - AOldCount, ',');

  const std::filesystem::path Temporary = FFileName.string() + ".tmp";
  {
    std::ofstream Out(Temporary, std::ios::binary | std::ios::trunc);
    Out << Header;
    std::ifstream In(FFileName, std::ios::binary);
    std::string Line;
    bool First = true;
    while (In && std::getline(In, Line))
    {
      if (First)
      {
        First = false;
        continue;
      }
      if (!Line.empty() && Line.back() == '\r')
        Line.pop_back();
      Out << Line << Padding << "\r\n";
    }
    // Buffered write errors show up only once the data is flushed, so the check has to follow. The
    // enclosing block closes both streams before the rename.
    Out.flush();
    if (!Out)
    {
      std::error_code Ignored;
      std::filesystem::remove(Temporary, Ignored);
      throw ELoRaFileError("Cannot write the decoded CSV file " + FFileName.string());
    }
  }
  std::error_code Error;
  std::filesystem::rename(Temporary, FFileName, Error);
  if (Error)
    throw ELoRaFileError("Cannot write the decoded CSV file " + FFileName.string() + ": " + Error.message());
}

void TLoRaDecodedCsv::Append(TLoRaDateTime AReceived, std::string_view ADevEUI, int AFPort,
                             const TLoRaDecoded& ADecoded)
{
  // All new keys are gathered first, so one uplink causes at most one rewrite however many keys it
  // brings.
  const std::size_t OldCount = FKeys.size();
  for (const auto& Field : ADecoded.Fields)
    if (std::find(FKeys.begin(), FKeys.end(), Field.first) == FKeys.end())
      FKeys.push_back(Field.first);
  if (FKeys.size() != OldCount)
    Widen(OldCount);

  // Cells are placed by key, not by the order of the fields: a key this uplink lacks leaves its
  // cell empty, and a repeated key keeps its last value.
  std::vector<std::string> Cells(FKeys.size());
  for (const auto& [Key, Value] : ADecoded.Fields)
    Cells[static_cast<std::size_t>(std::find(FKeys.begin(), FKeys.end(), Key) - FKeys.begin())] = Value;
  std::string Line = TLoRaRecorderFormat::IsoTime(AReceived) + "," + CsvField(ADevEUI) + "," + std::to_string(AFPort) +
                     "," + CsvField(Joined(ADecoded.Errors));
  for (const std::string& Cell : Cells)
    Line += "," + CsvField(Cell);
  Line += "\r\n";
  // Opened only when a row is due, and again after Widen has dropped the handle, so that it refers
  // to the renamed file.
  if (!FFile)
    FFile = std::make_unique<TLoRaAppendFile>(FFileName);
  FFile->Append(Line);
}

TLoRaRecorderDecoder::TLoRaRecorderDecoder(std::unique_ptr<TLoRaFormatterSet> AFormatters,
                                           const std::filesystem::path& ACsvFile)
    : FFormatters(std::move(AFormatters))
{
  if (!ACsvFile.empty())
    FCsv = std::make_unique<TLoRaDecodedCsv>(ACsvFile);
}

TLoRaRecorderDecoder::~TLoRaRecorderDecoder() = default;

std::unique_ptr<TLoRaRecorderDecoder> TLoRaRecorderDecoder::Create(const std::string& ADefault,
                                                                   const std::vector<std::string>& ADeviceFiles,
                                                                   const std::string& ACsvFile)
{
  auto Formatters = std::make_unique<TLoRaFormatterSet>(TLoRaJSFormatter::Factory());
  if (!ADefault.empty())
    Formatters->SetDefaultFile(ADefault);
  for (const std::string& Assignment : ADeviceFiles)
    Formatters->AddDeviceAssignment(Assignment);
  return std::make_unique<TLoRaRecorderDecoder>(std::move(Formatters), ACsvFile);
}

// Starts with a comma because the text is inserted behind existing members. DataJson goes in
// unquoted, as it is JSON already.
std::string TLoRaRecorderDecoder::JsonMembers(const TLoRaDecoded& ADecoded)
{
  std::string Result = ",\"decoded\":" + (ADecoded.HasData() ? ADecoded.DataJson : std::string("null"));
  if (!ADecoded.Errors.empty())
    Result += ",\"decode_errors\":" + JsonStrings(ADecoded.Errors);
  if (!ADecoded.Warnings.empty())
    Result += ",\"decode_warnings\":" + JsonStrings(ADecoded.Warnings);
  return Result;
}

std::string TLoRaRecorderDecoder::AddTo(std::string& ALine, TLoRaDateTime AReceived, std::string_view APayloadText)
{
  // Text that yields no uplink payload, or a device without a formatter, leaves ALine as it was
  // and writes no CSV row.
  const std::optional<TLoRaUplinkPayload> Payload = TLoRaFormatterSet::UplinkPayload(APayloadText);
  if (!Payload)
    return {};
  const std::optional<TLoRaDecoded> Decoded =
      FFormatters->DecodeUplink(Payload->DevEUI, Payload->Bytes, Payload->FPort);
  if (!Decoded)
    return {};
  // The last brace closes the line's outer object, even when the payload holds braces itself:
  // {"a":1} becomes {"a":1,"decoded":null}. If the CSV append below raises, ALine already has the
  // new members.
  const std::size_t Close = ALine.rfind('}');
  if (Close != std::string::npos)
    ALine.insert(Close, JsonMembers(*Decoded));
  if (FCsv)
    FCsv->Append(AReceived, Payload->DevEUI, Payload->FPort, *Decoded);
  return Decoded->CompactText();
}
