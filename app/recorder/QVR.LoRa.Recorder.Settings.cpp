/*
 * Decides which settings file a run uses, checks its shape before the core's reader touches it,
 * and settles the connection options. Text passes through a line-by-line check first, and only a
 * file that passes is opened again by TLoRaSettingsFile for its values. TLS and reconnection are
 * resolved separately, each from the command line, then the file, then a built-in default. Each
 * choice carries a text naming its source, which the start-up lines print. Nothing is kept between
 * calls.
 */
#include "QVR.LoRa.Recorder.Settings.h"

#include "QVR.LoRa.Errors.h"
#include "QVR.LoRa.Files.h"
#include "QVR.LoRa.Formats.h"
#include "QVR.LoRa.Paths.h"

#include <unistd.h>

namespace
{

std::string_view Trimmed(std::string_view AText)
{
  // Carriage return counts as blank, so a file with CRLF line ends checks the same as one with LF.
  // The result is a view into the caller's text and lives no longer than it.
  const std::size_t First = AText.find_first_not_of(" \t\r");
  if (First == std::string_view::npos)
    return {};
  const std::size_t Last = AText.find_last_not_of(" \t\r");
  return AText.substr(First, Last - First + 1);
}

} // namespace

std::optional<std::string> TLoRaRecorderSettings::CheckIniText(std::string_view AText)
{
  // A UTF-8 byte order mark is skipped; left in place, it would hide the bracket of a first line
  // "[Host]", which would then be refused for having no "=".
  if (AText.starts_with("\xEF\xBB\xBF"))
    AText.remove_prefix(3);
  if (AText.find('\0') != std::string_view::npos)
    return std::string("it holds binary data (NUL bytes)");
  bool InSection = false;
  int LineNumber = 0;
  while (!AText.empty())
  {
    ++LineNumber;
    const std::size_t End = AText.find('\n');
    const std::string_view Line = Trimmed(AText.substr(0, End));
    // The last line may lack a newline. Adding 1 to npos would wrap to 0, remove nothing and loop
    // for ever, so that case takes the whole rest instead.
    AText.remove_prefix(End == std::string_view::npos ? AText.size() : End + 1);

    const std::string Where = "line " + std::to_string(LineNumber) + ": ";
    if (Line.empty() || Line.front() == ';' || Line.front() == '#')
      continue;
    if (Line.front() == '[')
    {
      // The closing bracket must end the trimmed line: "[Host] ; note" is refused, and so are "[]"
      // and "[ ]". A lone "[" fails the first test, before its size less 2 would wrap.
      if (Line.back() != ']' || Trimmed(Line.substr(1, Line.size() - 2)).empty())
        return Where + "a section name must stand alone in square brackets";
      InSection = true;
      continue;
    }
    // Only the first "=" divides the line, so a value may contain more of them or be empty; just
    // the key must hold something.
    const std::size_t Equals = Line.find('=');
    if (Equals == std::string_view::npos)
      return Where + "expected a [section], a key=value line or a comment";
    if (Trimmed(Line.substr(0, Equals)).empty())
      return Where + "a key=value line without a key";
    if (!InSection)
      return Where + "a key=value line before the first [section]";
  }
  return std::nullopt;
}

TLoRaSettings TLoRaRecorderSettings::Read(const std::filesystem::path& AFileName, TLoRaPasswordProtector& AProtector,
                                          bool AMustExist, bool* APasswordLost)
{
  // Cleared before anything can return or throw, so the caller gets a defined answer even when no
  // file is read.
  if (APasswordLost)
    *APasswordLost = false;
  const std::optional<std::string> Contents = TLoRaFiles::ReadWhole(AFileName);
  if (!Contents)
  {
    if (AMustExist)
      throw ELoRaFileError("Cannot read file \"" + AFileName.string() + "\": No such file or directory");
    return TLoRaSettings::Initial();
  }
  // An empty file passes this check, as it has no faulty line, and is then read over the initial
  // settings like any other.
  if (const std::optional<std::string> Fault = CheckIniText(*Contents))
    throw ELoRaError("The settings file \"" + AFileName.string() + "\" is malformed: " + *Fault);
  return TLoRaSettingsFile(AFileName, AProtector).Read(TLoRaSettings::Initial(), APasswordLost);
}

std::string TLoRaRecorderConnection::TlsText() const
{
  // A CA file plays no part in the text while TLS is off. With --no-tls it reads "TLS off
  // (--no-tls): plain TCP".
  if (!UseTls)
    return "TLS off (" + TlsFrom + "): plain TCP";
  return "TLS on (" + TlsFrom + "), trusting " +
         (CAFile.empty() ? std::string("the system's authorities")
                         : "the authorities in " + CAFile + " (" + CAFileFrom + ")");
}

std::string TLoRaRecorderConnection::ReconnectText() const
{
  if (ReconnectInterval == 0)
    return "no reconnection (" + ReconnectFrom + "): a lost connection ends the run";
  return "reconnecting every " + std::to_string(ReconnectInterval) + " s (" + ReconnectFrom +
         ") when the broker cannot be reached or the connection is lost";
}

TLoRaRecorderConnection TLoRaRecorderSettings::Connection(const std::filesystem::path& AFileName,
                                                          TLoRaPasswordProtector& AProtector,
                                                          const TLoRaRecorderConnectionFlags& AFlags)
{
  const TLoRaSettingsFile File(AFileName, AProtector);
  const TLoRaConnectionOptions Options = File.ReadConnectionOptions();
  // Only an Enabled key counts: for a missing file the window's defaults
  // would reconnect, and the recorder's own default does not.
  const bool TlsInFile = File.ReadValue(TLoRaSettingsFile::TLSSection, TLoRaSettingsFile::EnabledKey).has_value();
  const bool ReconnectInFile =
      File.ReadValue(TLoRaSettingsFile::ReconnectSection, TLoRaSettingsFile::EnabledKey).has_value();
  const std::string OfFile = " of " + AFileName.string();
  const auto Default = [&](const char* ASection)
  { return "the default: no [" + std::string(ASection) + "] Enabled in " + AFileName.string(); };

  TLoRaRecorderConnection Result;
  // The test is whether the flag was given, not its value: --no-tls holds false and still
  // overrides an Enabled key in the file.
  if (AFlags.UseTls)
  {
    Result.UseTls = *AFlags.UseTls;
    // When TLS is on and a CA file was given, "--cafile" is named as the source even if --tls was
    // given too.
    Result.TlsFrom = !*AFlags.UseTls ? "--no-tls" : AFlags.CAFile.empty() ? "--tls" : "--cafile";
  }
  else if (TlsInFile)
  {
    Result.UseTls = Options.UseTLS;
    Result.TlsFrom = std::string("[TLS] ") + TLoRaSettingsFile::EnabledKey + OfFile;
  }
  else
    Result.TlsFrom = Default(TLoRaSettingsFile::TLSSection);
  // As the window does: the CA file is the authority for TLS, whoever turned it on.
  if (Result.UseTls && !AFlags.CAFile.empty())
  {
    Result.CAFile = AFlags.CAFile;
    Result.CAFileFrom = "--cafile";
  }
  else if (Result.UseTls && !Options.CAFile.empty())
  {
    // This also applies when --tls turned TLS on, so the file's authorities are used although its
    // Enabled key was overruled.
    Result.CAFile = Options.CAFile;
    Result.CAFileFrom = std::string("[TLS] ") + TLoRaSettingsFile::CAFileKey + OfFile;
  }

  if (AFlags.ReconnectInterval)
  {
    // A given 0 counts as a choice and keeps the file's interval out; the source then reads
    // "--reconnect 0".
    Result.ReconnectInterval = *AFlags.ReconnectInterval;
    Result.ReconnectFrom = "--reconnect " + std::to_string(*AFlags.ReconnectInterval);
  }
  else if (ReconnectInFile)
  {
    // The interval carries the on/off state as well: a file with reconnection off and an interval
    // of 30 gives 0, the value ReconnectText reports as no reconnection.
    Result.ReconnectInterval = Options.AutoReconnect ? Options.ReconnectInterval : 0;
    Result.ReconnectFrom = std::string("[") + TLoRaSettingsFile::ReconnectSection + "]" + OfFile;
  }
  else
    Result.ReconnectFrom = Default(TLoRaSettingsFile::ReconnectSection);
  return Result;
}

std::filesystem::path TLoRaRecorderSettings::DefaultFile(const std::filesystem::path& ARecorder)
{
  const std::filesystem::path Shared = TLoRaPaths::SettingsLocation(TLoRaPaths::WindowExecutable(ARecorder)).ReadFrom;
  // F_OK asks only for existence. A window's file that exists but cannot be read is still chosen,
  // so that the run does not quietly turn to other settings.
  if (::access(Shared.c_str(), F_OK) == 0)
    return Shared;
  const std::filesystem::path Own = TLoRaPaths::SettingsLocation(ARecorder).ReadFrom;
  // With neither file present the window's path is returned, so that a message about the missing
  // file names the one to create.
  return ::access(Own.c_str(), F_OK) == 0 ? Own : Shared;
}

std::filesystem::path TLoRaRecorderSettings::DefaultSaveFile(const std::filesystem::path& ARecorder)
{
  // This does not follow DefaultFile to the recorder's own file: settings read from there are
  // saved to the window's location.
  return TLoRaPaths::SettingsLocation(TLoRaPaths::WindowExecutable(ARecorder)).WriteTo;
}

std::string TLoRaRecorderSettings::MissingFileHelp(const std::filesystem::path& AFileName)
{
  return "Cannot read the settings file \"" + AFileName.string() +
         "\": No such file or directory. To make it, run the window (" + TLoRaPaths::WindowProgramName +
         ") once, fill in the broker and the account and close it; or write it yourself with at least\n"
         "  [Host]\n  HostName=<broker host>\n  Port=1883\n  UserName=<account>\n"
         "and store the password protected with: LORA_RECORDER_PASSWORD=<password> lora-recorder --settings FILE "
         "--save-settings. Or give the broker with --host and --user.";
}

std::optional<std::string> TLoRaRecorderSettings::CheckPort(std::string_view APort)
{
  // Text that ReadInteger cannot read gives no value and is refused with the same message as 0 or
  // 65536.
  const std::optional<std::int32_t> Port = TLoRaFormat::ReadInteger(APort);
  if (Port && *Port >= 1 && *Port <= 65535)
    return std::nullopt;
  return "the broker port \"" + std::string(APort) + "\" ([Host] Port) is not a port number from 1 to 65535";
}
