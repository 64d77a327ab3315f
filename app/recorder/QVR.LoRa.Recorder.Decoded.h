// What the recorder writes from the payload formatters: the decoded object in
// each uplink's JSON line, and a CSV of decoded values whose columns are the
// union of the keys the devices' formatters have given so far.
#pragma once

#include "QVR.LoRa.Formats.h"
#include "QVR.LoRa.Formatter.h"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The decoded CSV: time, devEUI, fPort, errors, then one column per decoded
// key in the order first seen. A key not seen before adds a column: the file
// is then written again whole (a temporary file renamed into place) with the
// new header and the earlier rows widened; otherwise rows are appended whole.
// Line breaks inside values become spaces, so that every row is one line.
class TLoRaAppendFile;

class TLoRaDecodedCsv
{
public:
  // Takes over the columns of an existing file that has this layout. Raises
  // ELoRaFileError naming the file when it cannot be written.
  explicit TLoRaDecodedCsv(std::filesystem::path AFileName);
  ~TLoRaDecodedCsv();

  void Append(TLoRaDateTime AReceived, std::string_view ADevEUI, int AFPort, const TLoRaDecoded& ADecoded);
  const std::vector<std::string>& Keys() const { return FKeys; }

  static constexpr std::string_view FixedHeader = "time,devEUI,fPort,errors";

private:
  void Widen(std::size_t AOldCount);

  std::filesystem::path FFileName;
  std::vector<std::string> FKeys;
  std::unique_ptr<TLoRaAppendFile> FFile;
};

class TLoRaRecorderDecoder
{
public:
  // ACsvFile may be empty (no decoded CSV).
  TLoRaRecorderDecoder(std::unique_ptr<TLoRaFormatterSet> AFormatters, const std::filesystem::path& ACsvFile);
  ~TLoRaRecorderDecoder();
  // On the JavaScript engine, with ADefault (may be empty) for every device
  // and "DEVEUI=FILE" assignments before it.
  static std::unique_ptr<TLoRaRecorderDecoder>
  Create(const std::string& ADefault, const std::vector<std::string>& ADeviceFiles, const std::string& ACsvFile);

  // For an uplink whose device has a formatter: adds "decoded" (the data
  // object; null when there is none) and, when there are any,
  // "decode_errors" and "decode_warnings" to ALine, the message's JSON line
  // (which ends "}\n"), and appends the row of the decoded CSV. Returns the
  // decoding as key=value text; empty when nothing was decoded.
  std::string AddTo(std::string& ALine, TLoRaDateTime AReceived, std::string_view APayloadText);

  static std::string JsonMembers(const TLoRaDecoded& ADecoded);

private:
  std::unique_ptr<TLoRaFormatterSet> FFormatters;
  std::unique_ptr<TLoRaDecodedCsv> FCsv;
};
