// The window's fields and the settings file that carries them from one run to
// the next: an INI file with the sections "Host", "Gateway", "Subscribe" and
// "Publish" and twelve keys, section and key names compared without regard
// to case. The window's later options live in sections of their own ("TLS",
// "Reconnect", "Downlink", "Window"), so that an older file reads as before
// and an older program passes over them.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class TLoRaPasswordProtector;

// The texts of the window's twelve boxes.
struct TLoRaSettings
{
  // The operator's broker host; the tool ships without one.
  static constexpr std::string_view DefaultHostName = "localhost";
  static constexpr int DefaultBrokerPort = 1883;

  std::string HostName;       // Edit1
  std::string Port;           // Edit2
  std::string ClientID;       // Edit3
  std::string UserName;       // Edit4
  std::string Password;       // Edit5, plain
  std::string DevEUI;         // Edit7
  std::string SubscribeTopic; // Edit6
  std::string PublishTopic;   // Edit8
  std::string Conf;           // Edit9
  std::string Ref;            // Edit10
  std::string PublishPort;    // Edit11
  std::string Data;           // Edit12

  // The boxes' initial texts.
  static TLoRaSettings Initial();
  // The broker port of a port text: the text as a decimal integer, 1883 when
  // it is not one (for example empty).
  static int BrokerPortOf(std::string_view APortText);

  bool operator==(const TLoRaSettings&) const = default;
};

// The connection options the window added to its twelve boxes.
struct TLoRaConnectionOptions
{
  static constexpr int DefaultReconnectInterval = 10; // seconds
  static constexpr int MaxReconnectInterval = 3600;

  bool UseTLS = false;
  // PEM file of the authorities to trust; empty: the system's.
  std::string CAFile;
  bool AutoReconnect = true;
  int ReconnectInterval = DefaultReconnectInterval;

  bool operator==(const TLoRaConnectionOptions&) const = default;
};

// Where a window was: the top left corner of its frame and the size of its
// inside, as a window system takes them back.
struct TLoRaWindowRect
{
  int Left = 0;
  int Top = 0;
  int Width = 0;
  int Height = 0;

  bool operator==(const TLoRaWindowRect&) const = default;
};

// Names of the settings file, compared as it compares them: without regard to case.
struct TLoRaNameLess
{
  bool operator()(const std::string& ALeft, const std::string& ARight) const;
};

// The windows and the grid as the user left them.
struct TLoRaWindowLayout
{
  // By the window's name ("Main", "LinkQuality", "Decoded"); a window not
  // here opens where the program puts it.
  std::map<std::string, TLoRaWindowRect, TLoRaNameLess> Windows;
  // The grid's column widths from column 0; empty: the grid's own.
  std::vector<int> ColumnWidths;
  // The devEUI the grid shows alone; empty: all devices.
  std::string DeviceFilter;
  bool FollowNewest = true;

  bool operator==(const TLoRaWindowLayout&) const = default;
};

// What the window keeps beside its twelve boxes.
struct TLoRaWindowState
{
  TLoRaConnectionOptions Connection;
  // Downlinks ask for the device's acknowledgement ("conf":true). A key of
  // its own: the "conf" key of older files held a text the window never
  // sent, and must not turn it on.
  bool ConfirmedDownlinks = false;
  TLoRaWindowLayout Layout;
  // The stored "Password" value, written as it is in place of the protected
  // password: one that does not decrypt here (another user's or machine's
  // key) stays for its owner until a new password is typed.
  std::optional<std::string> KeptPassword;
};

class TLoRaSettingsFile
{
public:
  // Values longer than this many characters are cut when read.
  static constexpr std::size_t MaxValueLength = 2047;

  static constexpr std::string_view PasswordNotDecryptedMessage =
      "The stored password could not be decrypted (a settings file from another user or machine?): enter it again.";
  static constexpr std::string_view PasswordNotSavedMessage = "The password was not saved: ";

  // AProtector protects the password on write and unprotects it on read.
  // AReadFallback: read in place of AFileName while AFileName does not exist.
  TLoRaSettingsFile(std::filesystem::path AFileName, TLoRaPasswordProtector& AProtector,
                    std::filesystem::path AReadFallback = {});

  const std::filesystem::path& FileName() const { return FFileName; }
  // The file Read reads: FileName(), or the fallback in its absence.
  std::filesystem::path ReadFileName() const;

  // Every key read with its default: for host name, port, topics and the
  // downlink fields the current text (ACurrent), for client identifier, user
  // name, password and device EUI empty. A missing or unreadable file gives
  // all defaults. A stored password of the protected form that does not
  // decrypt here reads as empty, with APasswordLost set.
  TLoRaSettings Read(const TLoRaSettings& ACurrent, bool* APasswordLost = nullptr) const;

  // One value of any section, read by Read's rules: from ReadFileName(),
  // names without regard to case, the first of a repeated key, cut at
  // MaxValueLength. Nothing when the file or the key is missing or the file
  // cannot be read.
  std::optional<std::string> ReadValue(std::string_view ASection, std::string_view AKey) const;
  // "true", "yes", "on" or "1", in any case and with blanks around.
  static bool IsTrue(std::string_view AText);

  // Sections "TLS" (Enabled, CAFile) and "Reconnect" (Enabled, Interval).
  // A missing key takes its default, except reconnecting: on for a new
  // settings file, off for one written before the option existed, so that
  // such a file behaves as it did. An interval that is not a number from 1
  // to MaxReconnectInterval reads as the default.
  TLoRaConnectionOptions ReadConnectionOptions() const;
  // "[Window] PaneMessages": how many messages the pane keeps; ADefault when
  // missing or not a whole number from 1.
  int ReadPaneMessages(int ADefault) const;

  // "[Downlink] Confirmed"; off when missing, whatever "[Publish] conf" says.
  bool ReadConfirmedDownlinks() const;
  // "[Window]": "<Name>Window=left,top,width,height" per window,
  // "GridColumns=w0,w1,...", "DeviceFilter" and "FollowNewest". A value
  // that does not read so is left out (a rect needs a positive size, a
  // column width is 1 to 10000 pixels).
  TLoRaWindowLayout ReadWindowLayout() const;

  static constexpr const char* TLSSection = "TLS";
  static constexpr const char* ReconnectSection = "Reconnect";
  // Keys of those two sections: Enabled in both, CAFile in TLS, Interval in Reconnect.
  static constexpr const char* EnabledKey = "Enabled";
  static constexpr const char* CAFileKey = "CAFile";
  static constexpr const char* IntervalKey = "Interval";
  static constexpr const char* WindowSection = "Window";
  static constexpr const char* DownlinkSection = "Downlink";
  static constexpr const char* ConnectOnOpenKey = "ConnectOnOpen";
  static constexpr const char* PaneMessagesKey = "PaneMessages";
  static constexpr const char* ConfirmedKey = "Confirmed";
  static constexpr const char* WindowKeySuffix = "Window";
  static constexpr const char* GridColumnsKey = "GridColumns";
  static constexpr const char* DeviceFilterKey = "DeviceFilter";
  static constexpr const char* FollowNewestKey = "FollowNewest";
  static constexpr int MaxColumnWidth = 10000;

  // Writes all twelve keys (the password protected), and the connection
  // options when given, keeping every other
  // section, key and comment of an existing file. The file is replaced whole
  // or not at all, readable by the user alone; a missing folder is created.
  // When the password cannot be protected (its key cannot be read or made),
  // the other keys are written and the stored password is kept as it was;
  // the result then says why, prefixed with PasswordNotSavedMessage. Raises
  // ELoRaFileError naming the file.
  std::optional<std::string> Write(const TLoRaSettings& ASettings,
                                   const TLoRaConnectionOptions* AOptions = nullptr) const;
  // As Write, with all the window keeps: the connection options, the
  // confirmation switch and the layout (a window or key the layout lacks
  // stays in the file as it was), and the kept password when there is one.
  std::optional<std::string> Write(const TLoRaSettings& ASettings, const TLoRaWindowState& AWindow) const;

private:
  std::optional<std::string> WriteAll(const TLoRaSettings& ASettings, const TLoRaConnectionOptions* AOptions,
                                      const TLoRaWindowState* AWindow) const;

  std::filesystem::path FFileName;
  std::filesystem::path FReadFallback;
  TLoRaPasswordProtector& FProtector;
};
