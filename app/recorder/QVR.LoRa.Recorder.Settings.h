// The recorder reads the window's settings file with the core's reader, but
// refuses a file it cannot read or that is not an INI file at all: run
// unattended, it must not record with silently defaulted settings.
#pragma once

#include "QVR.LoRa.Settings.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

class TLoRaPasswordProtector;

// What the command line says about TLS and reconnection: nothing where it
// says nothing, and the settings file decides.
struct TLoRaRecorderConnectionFlags
{
  // True for --tls or --cafile, false for --no-tls; the last one given wins.
  std::optional<bool> UseTls;
  // --cafile; empty: the settings file's CAFile, else the system's store.
  std::string CAFile;
  // --reconnect; 0 turns reconnection off.
  std::optional<int> ReconnectInterval;
};

// TLS and reconnection as the recorder uses them, each with where it came
// from, so that a user can see why a connection is plain or encrypted.
struct TLoRaRecorderConnection
{
  bool UseTls = false;
  // The authorities to trust when UseTls; empty: the system's store.
  std::string CAFile;
  // Seconds between connection attempts after a failed first connection or
  // a loss; 0: either ends the run.
  int ReconnectInterval = 0;
  std::string TlsFrom, CAFileFrom, ReconnectFrom;

  // The start-up lines saying so.
  std::string TlsText() const;
  std::string ReconnectText() const;
};

class TLoRaRecorderSettings
{
public:
  TLoRaRecorderSettings() = delete;

  // Nothing when AText is an INI file the tool can read (blank lines, ";" or
  // "#" comments, "[section]" lines, and "key=value" lines inside a section);
  // otherwise what is wrong, with its line number.
  static std::optional<std::string> CheckIniText(std::string_view AText);

  // The settings of AFileName, read as the window reads them. A missing file
  // gives the initial texts unless AMustExist. Raises ELoRaFileError for a
  // file that cannot be read and ELoRaError for a malformed one, both
  // naming the file. APasswordLost as TLoRaSettingsFile::Read sets it.
  static TLoRaSettings Read(const std::filesystem::path& AFileName, TLoRaPasswordProtector& AProtector, bool AMustExist,
                            bool* APasswordLost = nullptr);

  // TLS from the [TLS] section of AFileName and reconnection from its
  // [Reconnect] section, as the window writes them, each where its Enabled
  // key is present (else: plain TCP, no reconnection), and AFlags over both.
  // TLS on takes its authorities from --cafile, else from [TLS] CAFile, else
  // from the system's store.
  static TLoRaRecorderConnection Connection(const std::filesystem::path& AFileName, TLoRaPasswordProtector& AProtector,
                                            const TLoRaRecorderConnectionFlags& AFlags);

  // The file the recorder reads without --settings: the window's settings
  // file, found where the window itself reads it (ARecorder is the
  // recorder's executable). When that one does not exist but a file of the
  // recorder's own name does (from earlier versions), that one.
  static std::filesystem::path DefaultFile(const std::filesystem::path& ARecorder);
  // Where the window saves its settings: what the recorder writes without --settings.
  static std::filesystem::path DefaultSaveFile(const std::filesystem::path& ARecorder);

  // How to make a settings file that AFileName should have been.
  static std::string MissingFileHelp(const std::filesystem::path& AFileName);
  // Nothing for a port number from 1 to 65535, else what is wrong with it.
  static std::optional<std::string> CheckPort(std::string_view APort);
};
