/*
 * Reads and writes the programs' INI file. Every read loads the file anew, from the fallback while
 * the main file does not exist, and replaces missing or unusable values with defaults instead of
 * failing. Writing always goes to the main file: WriteAll loads what is there, changes only the
 * keys it knows and saves the whole, so other keys survive. The password passes through the
 * protector in both directions, and trouble with it is reported apart from the rest so that the
 * other settings still get through.
 */
#include "QVR.LoRa.Settings.h"

#include "QVR.LoRa.Downlink.h"
#include "QVR.LoRa.Errors.h"
#include "QVR.LoRa.Files.h"
#include "QVR.LoRa.Formats.h"
#include "QVR.LoRa.Password.h"
#include "QVR.LoRa.Text.h"

// Plain char texts (UTF-8), no wide-character conversion; the templates are
// instantiated here, so no SimpleIni library is linked.
#define SI_NO_CONVERSION
#define SI_IMPLEMENTATION
#include <SimpleIni.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <optional>

namespace
{

// Ties a key in the file to a member of TLoRaSettings. Read and WriteAll both loop over the table,
// so a new text setting needs one row here to be read and saved alike.
struct TSettingsKey
{
  const char* Section;
  const char* Name;
  std::string TLoRaSettings::*Field;
  bool DefaultIsCurrent; // else the default is empty
};

// In the order in which the keys are read and written.
constexpr TSettingsKey SettingsKeys[] = {
    {"Host", "HostName", &TLoRaSettings::HostName, true},
    {"Host", "Port", &TLoRaSettings::Port, true},
    {"Host", "ClientID", &TLoRaSettings::ClientID, false},
    {"Host", "UserName", &TLoRaSettings::UserName, false},
    {"Host", "Password", &TLoRaSettings::Password, false},
    {"Gateway", "devEUI", &TLoRaSettings::DevEUI, false},
    {"Subscribe", "Topic", &TLoRaSettings::SubscribeTopic, true},
    {"Publish", "Topic", &TLoRaSettings::PublishTopic, true},
    {"Publish", "conf", &TLoRaSettings::Conf, true},
    {"Publish", "ref", &TLoRaSettings::Ref, true},
    {"Publish", "port", &TLoRaSettings::PublishPort, true},
    {"Publish", "data", &TLoRaSettings::Data, true},
};

// Names compared without regard to case; a key given twice is kept twice,
// and reading takes its first value.
constexpr bool IniIsUTF8 = true;
constexpr bool IniAllowsMultiKey = true;
// A value that begins with "<<<" is thus plain text and does not open a block running over several
// lines.
constexpr bool IniAllowsMultiLine = false;

// Gives nothing for a missing key but an empty string for a key without a value; callers rely on
// the difference. The result is a copy, as the entries point into AIni's own memory.
std::optional<std::string> FirstValue(const CSimpleIniA& AIni, const char* ASection, const char* AName)
{
  CSimpleIniA::TNamesDepend Values;
  if (!AIni.GetAllValues(ASection, AName, Values) || Values.empty())
    return std::nullopt;
  // The list need not come in file order. Sorted by load order, "Port=1883" followed by
  // "Port=8883" gives 1883.
  Values.sort(CSimpleIniA::Entry::LoadOrder());
  return std::string(TLoRaText::Left(Values.front().pItem, TLoRaSettingsFile::MaxValueLength));
}

// A whole number from AMin to AMax, blanks around allowed.
std::optional<int> NumberIn(const std::optional<std::string>& AText, int AMin, int AMax)
{
  if (!AText)
    return std::nullopt;
  const std::optional<std::int32_t> Value = TLoRaFormat::ReadInteger(*AText);
  // A number out of range is dropped, not clamped, so the caller's default applies: with AMin 1,
  // "0" gives nothing rather than 1.
  if (!Value || *Value < AMin || *Value > AMax)
    return std::nullopt;
  return static_cast<int>(*Value);
}

} // namespace

TLoRaSettings TLoRaSettings::Initial()
{
  // Members not set below (client ID, user name, password, devEUI) keep what the structure itself
  // gives them.
  TLoRaSettings Settings;
  Settings.HostName = DefaultHostName;
  Settings.Port = std::to_string(DefaultBrokerPort);
  Settings.SubscribeTopic = TLoRaDownlink::InitialSubscribeTopic;
  Settings.PublishTopic = TLoRaDownlink::InitialPublishTopic;
  Settings.Conf = "false";
  Settings.Ref = "abcd1234";
  Settings.PublishPort = "15";
  Settings.Data = "1000";
  return Settings;
}

int TLoRaSettings::BrokerPortOf(std::string_view APortText)
{
  return TLoRaFormat::ReadInteger(APortText).value_or(DefaultBrokerPort);
}

TLoRaSettingsFile::TLoRaSettingsFile(std::filesystem::path AFileName, TLoRaPasswordProtector& AProtector,
                                     std::filesystem::path AReadFallback)
    : FFileName(std::move(AFileName)), FReadFallback(std::move(AReadFallback)), FProtector(AProtector)
{
}

std::filesystem::path TLoRaSettingsFile::ReadFileName() const
{
  std::error_code Ignored;
  // symlink_status looks at the link itself, so even a dangling link counts as present and keeps
  // the fallback out. The check is repeated at each read: once a save has created the main file,
  // reads move over to it.
  if (FReadFallback.empty() || std::filesystem::exists(std::filesystem::symlink_status(FFileName, Ignored)))
    return FFileName;
  return FReadFallback;
}

namespace
{
// Loads AFileName; false when there is none or it cannot be read.
bool Load(CSimpleIniA& AIni, const std::filesystem::path& AFileName)
{
  try
  {
    if (const std::optional<std::string> Contents = TLoRaFiles::ReadWhole(AFileName))
    {
      AIni.LoadData(*Contents);
      return true;
    }
  }
  catch (const std::exception&)
  {
    // An unreadable file reads like a missing one: every key at its default.
  }
  return false;
}
} // namespace

TLoRaSettings TLoRaSettingsFile::Read(const TLoRaSettings& ACurrent, bool* APasswordLost) const
{
  // The flag is reset first, so a caller may reuse the same variable; a null pointer means the
  // caller does not ask.
  if (APasswordLost)
    *APasswordLost = false;
  CSimpleIniA Ini(IniIsUTF8, IniAllowsMultiKey, IniAllowsMultiLine);
  Load(Ini, ReadFileName());
  TLoRaSettings Settings;
  for (const TSettingsKey& Key : SettingsKeys)
  {
    const std::optional<std::string> Value = FirstValue(Ini, Key.Section, Key.Name);
    std::string& Field = Settings.*Key.Field;
    // Only a missing key falls back to ACurrent. A key present with no value empties the field,
    // even where ACurrent holds something.
    if (!Value)
      Field = Key.DefaultIsCurrent ? ACurrent.*Key.Field : std::string();
    else
      Field = *Value;
  }
  // Plain and empty passwords also come through here with a value; nothing comes back only for a
  // protected form that does not open.
  if (std::optional<std::string> Password = FProtector.TryUnprotect(Settings.Password))
    Settings.Password = std::move(*Password);
  else
  {
    // Sent as it is, it would only be refused as a wrong password.
    Settings.Password.clear();
    if (APasswordLost)
      *APasswordLost = true;
  }
  return Settings;
}

std::optional<std::string> TLoRaSettingsFile::ReadValue(std::string_view ASection, std::string_view AKey) const
{
  CSimpleIniA Ini(IniIsUTF8, IniAllowsMultiKey, IniAllowsMultiLine);
  if (!Load(Ini, ReadFileName()))
    return std::nullopt;
  // The copies supply the terminating NUL that the library needs and a string_view does not
  // promise. The value is returned as stored, so a password read this way would still be in its
  // protected form.
  return FirstValue(Ini, std::string(ASection).c_str(), std::string(AKey).c_str());
}

bool TLoRaSettingsFile::IsTrue(std::string_view AText)
{
  // The cast matters: isspace and tolower are undefined for negative values, which bytes of UTF-8
  // text can be where char is signed.
  const auto Blank = [](char ACharacter) { return std::isspace(static_cast<unsigned char>(ACharacter)) != 0; };
  while (!AText.empty() && Blank(AText.front()))
    AText.remove_prefix(1);
  while (!AText.empty() && Blank(AText.back()))
    AText.remove_suffix(1);
  std::string Lower(AText);
  std::transform(Lower.begin(), Lower.end(), Lower.begin(),
                 [](char ACharacter)
                 { return static_cast<char>(std::tolower(static_cast<unsigned char>(ACharacter))); });
  // Any other text counts as false, including an empty one: " Yes " is true, "2" is not.
  return Lower == "true" || Lower == "yes" || Lower == "on" || Lower == "1";
}

TLoRaConnectionOptions TLoRaSettingsFile::ReadConnectionOptions() const
{
  CSimpleIniA Ini(IniIsUTF8, IniAllowsMultiKey, IniAllowsMultiLine);
  const bool FileExists = Load(Ini, ReadFileName());
  TLoRaConnectionOptions Options;
  if (const std::optional<std::string> Value = FirstValue(Ini, TLSSection, EnabledKey))
    Options.UseTLS = IsTrue(*Value);
  Options.CAFile = FirstValue(Ini, TLSSection, CAFileKey).value_or(std::string());
  // A missing key means two things: without a file reconnecting is on, while a file that lacks the
  // key leaves it off.
  if (const std::optional<std::string> Value = FirstValue(Ini, ReconnectSection, EnabledKey))
    Options.AutoReconnect = IsTrue(*Value);
  else
    Options.AutoReconnect = !FileExists;
  Options.ReconnectInterval =
      NumberIn(FirstValue(Ini, ReconnectSection, IntervalKey), 1, TLoRaConnectionOptions::MaxReconnectInterval)
          .value_or(TLoRaConnectionOptions::DefaultReconnectInterval);
  return Options;
}

int TLoRaSettingsFile::ReadPaneMessages(int ADefault) const
{
  // A missing, unreadable, zero or negative value gives ADefault.
  return NumberIn(ReadValue(WindowSection, PaneMessagesKey), 1, std::numeric_limits<int>::max()).value_or(ADefault);
}

bool TLoRaSettingsFile::ReadConfirmedDownlinks() const
{
  const std::optional<std::string> Value = ReadValue(DownlinkSection, ConfirmedKey);
  return Value && IsTrue(*Value);
}

namespace
{
// Whole numbers separated by commas, blanks around each allowed; nothing
// when any is not one.
std::optional<std::vector<int>> NumberList(std::string_view AText)
{
  std::vector<int> Numbers;
  while (true)
  {
    // Without a comma left, find gives npos and substr takes the rest as the last item, after
    // which the loop returns. "10, 20,30" gives 10, 20 and 30; one bad item rejects the whole
    // list.
    const std::size_t Comma = AText.find(',');
    std::string_view Item = AText.substr(0, Comma);
    while (!Item.empty() && std::isspace(static_cast<unsigned char>(Item.front())))
      Item.remove_prefix(1);
    while (!Item.empty() && std::isspace(static_cast<unsigned char>(Item.back())))
      Item.remove_suffix(1);
    const std::optional<std::int32_t> Number = TLoRaFormat::ReadInteger(Item);
    if (!Number)
      return std::nullopt;
    Numbers.push_back(static_cast<int>(*Number));
    if (Comma == std::string_view::npos)
      return Numbers;
    AText.remove_prefix(Comma + 1);
  }
}

// The counterpart of NumberList: 0, 0, 800, 600 becomes "0,0,800,600", which NumberList reads
// back.
std::string NumberListText(const std::vector<int>& ANumbers)
{
  std::string Text;
  for (const int Number : ANumbers)
  {
    if (!Text.empty())
      Text += ',';
    Text += std::to_string(Number);
  }
  return Text;
}

char Lower(char ACharacter)
{
  return static_cast<char>(std::tolower(static_cast<unsigned char>(ACharacter)));
}

bool EndsWithNoCase(std::string_view AText, std::string_view AEnd)
{
  // Strictly longer, so that a key made of the suffix alone does not pass as a window without a
  // name.
  return AText.size() > AEnd.size() &&
         std::equal(AEnd.begin(), AEnd.end(), AText.end() - static_cast<std::ptrdiff_t>(AEnd.size()),
                    [](char A, char B) { return Lower(A) == Lower(B); });
}
} // namespace

bool TLoRaNameLess::operator()(const std::string& ALeft, const std::string& ARight) const
{
  // Names that differ only in case are equivalent here, since neither sorts before the other; this
  // matches the way the file's key names are compared.
  return std::lexicographical_compare(ALeft.begin(), ALeft.end(), ARight.begin(), ARight.end(),
                                      [](char A, char B) { return Lower(A) < Lower(B); });
}

TLoRaWindowLayout TLoRaSettingsFile::ReadWindowLayout() const
{
  TLoRaWindowLayout Layout;
  CSimpleIniA Ini(IniIsUTF8, IniAllowsMultiKey, IniAllowsMultiLine);
  if (!Load(Ini, ReadFileName()))
    return Layout;
  CSimpleIniA::TNamesDepend Keys;
  Ini.GetAllKeys(WindowSection, Keys);
  for (const CSimpleIniA::Entry& Key : Keys)
  {
    const std::string_view Name = Key.pItem;
    if (!EndsWithNoCase(Name, WindowKeySuffix))
      continue;
    const std::optional<std::vector<int>> Numbers =
        NumberList(FirstValue(Ini, WindowSection, Key.pItem).value_or(std::string()));
    // Left and top may be negative, as on a screen left of the main one: "-1200,0,800,600" is
    // taken, while "0,0,0,600" is skipped for its width. A bad entry costs only its own window.
    if (!Numbers || Numbers->size() != 4 || (*Numbers)[2] <= 0 || (*Numbers)[3] <= 0)
      continue;
    Layout.Windows.emplace(std::string(Name.substr(0, Name.size() - std::string_view(WindowKeySuffix).size())),
                           TLoRaWindowRect{(*Numbers)[0], (*Numbers)[1], (*Numbers)[2], (*Numbers)[3]});
  }
  // The widths are taken all together or not at all; one outside 1 to MaxColumnWidth leaves
  // ColumnWidths as it was.
  if (const std::optional<std::string> Value = FirstValue(Ini, WindowSection, GridColumnsKey))
    if (const std::optional<std::vector<int>> Widths = NumberList(*Value))
      if (std::all_of(Widths->begin(), Widths->end(),
                      [](int AWidth) { return AWidth >= 1 && AWidth <= MaxColumnWidth; }))
        Layout.ColumnWidths = *Widths;
  Layout.DeviceFilter = FirstValue(Ini, WindowSection, DeviceFilterKey).value_or(std::string());
  if (const std::optional<std::string> Value = FirstValue(Ini, WindowSection, FollowNewestKey))
    Layout.FollowNewest = IsTrue(*Value);
  return Layout;
}

std::optional<std::string> TLoRaSettingsFile::Write(const TLoRaSettings& ASettings,
                                                    const TLoRaConnectionOptions* AOptions) const
{
  // With AOptions null, the TLS and reconnect keys already in the file stay as they are.
  return WriteAll(ASettings, AOptions, nullptr);
}

std::optional<std::string> TLoRaSettingsFile::Write(const TLoRaSettings& ASettings,
                                                    const TLoRaWindowState& AWindow) const
{
  return WriteAll(ASettings, &AWindow.Connection, &AWindow);
}

std::optional<std::string> TLoRaSettingsFile::WriteAll(const TLoRaSettings& ASettings,
                                                       const TLoRaConnectionOptions* AOptions,
                                                       const TLoRaWindowState* AWindow) const
{
  // One key that cannot be stored must not cost the others theirs.
  std::optional<std::string> ProtectedPassword;
  std::optional<std::string> PasswordFault;
  // A kept password is already in its stored form and is written back unchanged; passing it
  // through Protect would encrypt it a second time.
  if (AWindow && AWindow->KeptPassword)
    ProtectedPassword = AWindow->KeptPassword;
  else
    try
    {
      ProtectedPassword = FProtector.Protect(ASettings.Password);
    }
    catch (const std::exception& E)
    {
      // The fault is kept for the return value instead of being thrown, so the remaining settings
      // are still saved.
      PasswordFault = std::string(PasswordNotSavedMessage) + E.what();
    }

  CSimpleIniA Ini(IniIsUTF8, IniAllowsMultiKey, IniAllowsMultiLine);
  Ini.SetSpaces(false); // key=value
  // The base for the merge is the file about to be written, not the fallback. Unlike Load, this
  // lets a read error reach the caller: going on with an empty document would wipe the keys that
  // could not be read.
  if (const std::optional<std::string> Contents = TLoRaFiles::ReadWhole(FFileName))
    if (Ini.LoadData(*Contents) < 0)
      throw ELoRaFileError("Cannot read file \"" + FFileName.string() + "\"");
  for (const TSettingsKey& Key : SettingsKeys)
  {
    const bool IsPassword = Key.Field == &TLoRaSettings::Password;
    // Skipping the key leaves the password already in the file untouched.
    if (IsPassword && !ProtectedPassword)
      continue;
    const std::string& Value = IsPassword ? *ProtectedPassword : ASettings.*Key.Field;
    // Since multiple keys are allowed, setting without the force flag would add a second value
    // behind the old one, and FirstValue would go on returning the old one.
    if (Ini.SetValue(Key.Section, Key.Name, Value.c_str(), nullptr, /*a_bForceReplace=*/true) < 0)
      throw ELoRaFileError("Cannot write file \"" + FFileName.string() + "\": out of memory");
  }
  const auto Set = [&](const char* ASection, const char* AKey, const std::string& AValue)
  {
    if (Ini.SetValue(ASection, AKey, AValue.c_str(), nullptr, /*a_bForceReplace=*/true) < 0)
      throw ELoRaFileError("Cannot write file \"" + FFileName.string() + "\": out of memory");
  };
  if (AOptions)
  {
    Set(TLSSection, EnabledKey, AOptions->UseTLS ? "true" : "false");
    Set(TLSSection, CAFileKey, AOptions->CAFile);
    Set(ReconnectSection, EnabledKey, AOptions->AutoReconnect ? "true" : "false");
    Set(ReconnectSection, IntervalKey, std::to_string(AOptions->ReconnectInterval));
  }
  if (AWindow)
  {
    Set(DownlinkSection, ConfirmedKey, AWindow->ConfirmedDownlinks ? "true" : "false");
    const TLoRaWindowLayout& Layout = AWindow->Layout;
    // Only windows in the layout are written; an entry in the file for another window stays.
    for (const auto& [Name, Rect] : Layout.Windows)
      Set(WindowSection, (Name + WindowKeySuffix).c_str(),
          NumberListText({Rect.Left, Rect.Top, Rect.Width, Rect.Height}));
    // An empty list means no widths are known, so the ones stored earlier are kept rather than
    // overwritten with nothing.
    if (!Layout.ColumnWidths.empty())
      Set(WindowSection, GridColumnsKey, NumberListText(Layout.ColumnWidths));
    Set(WindowSection, DeviceFilterKey, Layout.DeviceFilter);
    Set(WindowSection, FollowNewestKey, Layout.FollowNewest ? "true" : "false");
  }
  // The whole text is built in memory first, so a failure to compose it throws before the file on
  // disk is touched.
  std::string Text;
  if (Ini.Save(Text, /*a_bAddSignature=*/false) < 0)
    throw ELoRaFileError("Cannot write file \"" + FFileName.string() + "\"");
  // A bare file name has no parent path, hence no folder to create.
  if (FFileName.has_parent_path())
    TLoRaFiles::CreatePrivateFolder(FFileName.parent_path());
  TLoRaFiles::WriteWhole(FFileName, Text, /*APrivate=*/true);
  // An empty result means everything was saved; a text means all but the password was. Failures of
  // the file itself are thrown.
  return PasswordFault;
}
