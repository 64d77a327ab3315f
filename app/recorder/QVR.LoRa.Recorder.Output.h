// What the headless recorder writes: raw messages as JSON Lines, grid rows as
// CSV lines, and one aligned console line per uplink. Files only grow, one
// whole line per write, so a stop at any moment leaves no half line behind.
#pragma once

#include "QVR.LoRa.Formats.h"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

class TLoRaGrid;

// A file opened for appending whole lines.
class TLoRaAppendFile
{
public:
  // Opens AFileName for appending, creating it when missing. Raises
  // ELoRaFileError naming the file.
  explicit TLoRaAppendFile(std::filesystem::path AFileName);
  ~TLoRaAppendFile();
  TLoRaAppendFile(const TLoRaAppendFile&) = delete;
  TLoRaAppendFile& operator=(const TLoRaAppendFile&) = delete;

  const std::filesystem::path& FileName() const { return FFileName; }
  // Whether this object created the file.
  bool Created() const { return FCreated; }
  std::uintmax_t Size() const { return FSize; }

  // Appends ALine (with its line end) in one piece: a write that fails part
  // way is cut off again. Raises ELoRaFileError naming the file.
  void Append(std::string_view ALine);
  // Flushes the file to disk and closes it; raises ELoRaFileError on failure.
  void Close();

private:
  std::filesystem::path FFileName;
  int FHandle = -1;
  bool FCreated = false;
  std::uintmax_t FSize = 0;
};

class TLoRaRecorderFormat
{
public:
  TLoRaRecorderFormat() = delete;

  // "2019-09-11T05:23:45.678Z"
  static std::string IsoTime(TLoRaDateTime AMoment);
  // {"time":"…","topic":"…","payload":"…"} with a line feed; "payload_b64"
  // in place of "payload" when the bytes are not well-formed UTF-8.
  static std::string JsonLine(TLoRaDateTime AReceived, std::string_view ATopic, std::span<const std::uint8_t> APayload);
  // The 16 cells of a grid row as the CSV export writes them, with CR LF.
  static std::string CsvLine(const TLoRaGrid& AGrid, int ARow);

  // Fixed-width columns: JST time, devEUI, cnt, fq, rssi, snr, gwid, dr, port, data.
  static std::string ConsoleHeader();
  static std::string ConsoleLine(const TLoRaGrid& AGrid, int ARow);

  static bool IsWellFormedUTF8(std::span<const std::uint8_t> ABytes);
  static std::string Base64(std::span<const std::uint8_t> ABytes);
};
