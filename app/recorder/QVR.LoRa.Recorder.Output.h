// What the headless recorder writes: raw messages as JSON Lines, grid rows as
// CSV lines, and one aligned console line per uplink. Files only grow, one
// whole line per write, so a stop at any moment leaves no half line behind.
#pragma once

#include "QVR.LoRa.Formats.h"
#include "QVR.LoRa.SessionGaps.h"

#include <cstdint>
#include <filesystem>
#include <optional>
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
  // Records of their own among the messages, told apart by "event" (a
  // message has "topic"): the broker had lost the session, so what came for
  // it from AFrom to ATo is missing ("session_lost"); and, once a device is
  // heard again, the frames it lacks across that gap ("session_gap",
  // "missing" null when its counter fell back). With a line feed.
  static std::string SessionLostLine(TLoRaDateTime AMoment, std::string_view AClientID, std::string_view ABroker,
                                     TLoRaDateTime AFrom, TLoRaDateTime ATo);
  static std::string SessionGapLine(TLoRaDateTime AMoment, const TLoRaSessionGap& AGap, const TLoRaGapDevice& ADevice);
  // The 16 cells of a grid row as the CSV export writes them, with CR LF.
  static std::string CsvLine(const TLoRaGrid& AGrid, int ARow);

  // Fixed-width columns: JST time, devEUI, cnt, fq, rssi, snr, gwid, dr, port, data.
  static std::string ConsoleHeader();
  static std::string ConsoleLine(const TLoRaGrid& AGrid, int ARow);

  static bool IsWellFormedUTF8(std::span<const std::uint8_t> ABytes);
  static std::string Base64(std::span<const std::uint8_t> ABytes);
};

// When the recorder closes its files and starts a new pair: at a change of
// local day or hour, or once a file has reached a size. A file only ever
// ends between two lines.
class TLoRaRotation
{
public:
  enum TKind
  {
    rkNone,
    rkDaily,
    rkHourly,
    rkSize
  };

  TKind Kind() const { return FKind; }
  std::uintmax_t MaxBytes() const { return FMaxBytes; }

  // "daily", "hourly", or a size: a whole number of bytes with an optional
  // K, M or G (powers of 1024). Empty when AText is none of these.
  static std::optional<TLoRaRotation> Parse(std::string_view AText);
  // Whether a file opened at AOpened that holds ASize bytes ends before the
  // next line, which arrives at ANow.
  bool Due(TLoRaLocalDateTime AOpened, TLoRaLocalDateTime ANow, std::uintmax_t ASize) const;
  // The name of the file that follows AFirst (the run's first file, named
  // by the user or by its opening time) when opened at ANow: a name made
  // from the time keeps that form; another gets "-YYYYMMDDHHNNSS" after its
  // stem. "-2", "-3"… follow when such a file exists already.
  static std::filesystem::path NextName(const std::filesystem::path& AFirst, bool AStamped, TLoRaLocalDateTime ANow);

private:
  TKind FKind = rkNone;
  std::uintmax_t FMaxBytes = 0;
};
