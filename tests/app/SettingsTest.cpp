/*
 * Reads and writes the INI settings file and compares both the values and the text on disk. Tests
 * mostly put text into the file, read it through the settings object, write settings back and look
 * at the file again. A write merges its keys into what is there and passes the password through
 * the protector; a read fills keys the file lacks from the settings handed in or with empty text.
 * Path, protector and settings object come from the fixture and share one test folder. Wrong
 * option and layout values fall back to defaults, whereas a folder that cannot be created makes
 * the write throw.
 */
#include "QVR.LoRa.Errors.h"
#include "QVR.LoRa.Files.h"
#include "QVR.LoRa.Password.h"
#include "QVR.LoRa.Settings.h"

#include "AppTestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>
#include <string>

namespace
{

class SettingsTest : public ::testing::Test
{
protected:
  // A missing file turns into a marker text, so a comparison fails with a readable message instead
  // of reading an empty optional.
  std::string FileText() { return TLoRaFiles::ReadWhole(FIniFile).value_or("<no file>"); }

  TTestFolder FFolder;
  const std::filesystem::path FIniFile = FFolder / "tool.ini";
  TLoRaPasswordProtector FProtector{FFolder / "key" / "password.key"};
  TLoRaSettingsFile FFile{FIniFile, FProtector};
};

TLoRaSettings Filled()
{
  TLoRaSettings Settings;
  Settings.HostName = "broker.example.net";
  Settings.Port = "8883";
  Settings.ClientID = "client-1";
  Settings.UserName = "alice";
  // Holds characters with a meaning of their own in INI text, so a round trip also shows that they
  // survive.
  Settings.Password = "s3cret=;[x]";
  Settings.DevEUI = "00aa11bb22cc33dd";
  Settings.SubscribeTopic = "lora/<username>/+/#";
  Settings.PublishTopic = "lora/<username>/<devEUI>/tx";
  Settings.Conf = "true";
  Settings.Ref = "ref ü";
  Settings.PublishPort = "2";
  Settings.Data = "abcd";
  return Settings;
}

} // namespace

TEST_F(SettingsTest, MissingFileGivesTheDefaults)
{
  TLoRaSettings Current = Filled();
  Current.HostName = "typed.example";
  const TLoRaSettings Read = FFile.Read(Current);
  TLoRaSettings Expected = Current;
  // These four are emptied when the file lacks them, while the others keep the value passed in,
  // such as the typed host name.
  Expected.ClientID = Expected.UserName = Expected.Password = Expected.DevEUI = "";
  EXPECT_EQ(Read, Expected);

  const TLoRaSettings Initial = FFile.Read(TLoRaSettings::Initial());
  EXPECT_EQ(Initial.HostName, TLoRaSettings::DefaultHostName);
  EXPECT_EQ(Initial.Port, "1883");
  EXPECT_EQ(Initial.SubscribeTopic, "lora/<username>/+/#");
  EXPECT_EQ(Initial.PublishTopic, "lora/<username>/<devEUI>/tx");
  EXPECT_EQ(Initial.Conf, "false");
  EXPECT_EQ(Initial.Ref, "abcd1234");
  EXPECT_EQ(Initial.PublishPort, "15");
  EXPECT_EQ(Initial.Data, "1000");
}

TEST_F(SettingsTest, WritesAllTwelveKeysAndReadsThemBack)
{
  FFile.Write(Filled());
  const std::string Text = FileText();
  // The protected text differs at each write because of its nonce, so it is masked before files
  // are compared.
  const std::regex Protected("Password=v1:[A-Za-z0-9+/=]+\n");
  EXPECT_EQ(std::regex_replace(Text, Protected, "Password=<protected>\n"),
            "[Host]\n"
            "HostName=broker.example.net\n"
            "Port=8883\n"
            "ClientID=client-1\n"
            "UserName=alice\n"
            "Password=<protected>\n"
            "\n\n" // two blank lines between sections
            "[Gateway]\n"
            "devEUI=00aa11bb22cc33dd\n"
            "\n\n" // two blank lines between sections
            "[Subscribe]\n"
            "Topic=lora/<username>/+/#\n"
            "\n\n" // two blank lines between sections
            "[Publish]\n"
            "Topic=lora/<username>/<devEUI>/tx\n"
            "conf=true\n"
            "ref=ref ü\n"
            "port=2\n"
            "data=abcd\n");
  EXPECT_EQ(FFile.Read(TLoRaSettings::Initial()), Filled());

  // Written again over itself: the same keys, nothing doubled.
  TLoRaSettings Changed = Filled();
  Changed.Data = "ff00";
  FFile.Write(Changed);
  EXPECT_EQ(FFile.Read(TLoRaSettings::Initial()), Changed);
  const auto Masked = [&](const std::string& AText)
  { return std::regex_replace(AText, Protected, "Password=<protected>\n"); };
  std::string Expected = Masked(Text);
  // Nine characters is the length of "data=abcd". Comparing the whole text also catches a key or
  // section written twice or moved.
  Expected.replace(Expected.find("data=abcd"), 9, "data=ff00");
  EXPECT_EQ(Masked(FileText()), Expected);
}

TEST_F(SettingsTest, ReadsFilesOfTheLayoutAsTheyAre)
{
  // Combines a byte order mark, CRLF line ends, names in other case, blanks around values and a
  // repeated key in one file; the read must cope with them together.
  TLoRaFiles::WriteWhole(FIniFile, "\xEF\xBB\xBF; written by hand\r\n"
                                   "[host]\r\n"
                                   "hostname = broker.example.net \r\n"
                                   "PORT=abc\r\n"
                                   "UserName=first\r\n"
                                   "UserName=second\r\n"
                                   "Password=plain pw\r\n"
                                   "[PUBLISH]\r\n"
                                   "topic=a/b=c\r\n"
                                   "ref=\r\n");
  TLoRaSettings Current = TLoRaSettings::Initial();
  const TLoRaSettings Read = FFile.Read(Current);
  EXPECT_EQ(Read.HostName, "broker.example.net");
  EXPECT_EQ(Read.Port, "abc");
  // Read keeps the text as it stands, and BrokerPortOf turns what is not a number into 1883.
  EXPECT_EQ(TLoRaSettings::BrokerPortOf(Read.Port), 1883);
  // Of a repeated key the first value counts.
  EXPECT_EQ(Read.UserName, "first");
  EXPECT_EQ(Read.Password, "plain pw");
  EXPECT_EQ(Read.PublishTopic, "a/b=c");
  // An empty value in the file replaces the initial "abcd1234", whereas data, which the file
  // lacks, keeps its initial "1000".
  EXPECT_EQ(Read.Ref, "");
  EXPECT_EQ(Read.Data, "1000");
  EXPECT_EQ(Read.ClientID, "");
  EXPECT_EQ(Read.SubscribeTopic, "lora/<username>/+/#");

  EXPECT_EQ(TLoRaSettings::BrokerPortOf("8883"), 8883);
  EXPECT_EQ(TLoRaSettings::BrokerPortOf(""), 1883);
}

TEST_F(SettingsTest, ValuesAreCutAt2047Characters)
{
  std::string Long;
  for (int I = 0; I < 3000; ++I)
    Long += "\xC3\xA9"; // é
  TLoRaFiles::WriteWhole(FIniFile, "[Publish]\ndata=" + Long + "\n");
  const std::string Data = FFile.Read(TLoRaSettings::Initial()).Data;
  // The limit counts characters, not bytes: é takes two bytes in UTF-8, so 2047 of them are 4094
  // bytes. A cut by bytes could end inside a letter.
  EXPECT_EQ(Data, Long.substr(0, 2 * 2047));
}

TEST_F(SettingsTest, PlainPasswordIsStoredProtectedAtTheNextWrite)
{
  TLoRaFiles::WriteWhole(FIniFile, "[Host]\nPassword=plain pw\n");
  const TLoRaSettings Read = FFile.Read(TLoRaSettings::Initial());
  ASSERT_EQ(Read.Password, "plain pw");
  FFile.Write(Read);
  EXPECT_EQ(FileText().find("plain pw"), std::string::npos) << FileText();
  EXPECT_NE(FileText().find("Password=v1:"), std::string::npos) << FileText();
  EXPECT_EQ(FFile.Read(TLoRaSettings::Initial()).Password, "plain pw");
}

TEST_F(SettingsTest, WriteKeepsOtherSectionsKeysAndComments)
{
  TLoRaFiles::WriteWhole(FIniFile, "[Host]\n"
                                   "hostname=old.example\n"
                                   "Extra=1\n"
                                   "\n"
                                   "; the window never reads this\n"
                                   "[Other]\n"
                                   "key=value\n");
  // The key hostname is matched without regard to case, so its line is replaced. Keys the file
  // lacks must not land inside the untouched tail, which is compared as one piece from the comment
  // to the last key.
  FFile.Write(Filled());
  const std::string Text = FileText();
  for (const char* Kept : {"Extra=1\n", "; the window never reads this\n[Other]\nkey=value\n"})
    EXPECT_NE(Text.find(Kept), std::string::npos) << Kept << " missing in\n" << Text;
  EXPECT_EQ(Text.find("old.example"), std::string::npos) << Text;
  EXPECT_EQ(FFile.Read(TLoRaSettings::Initial()), Filled());
}

TEST_F(SettingsTest, APasswordFromAnotherKeyReadsAsLost)
{
  TTestFolder OtherUser;
  TLoRaPasswordProtector Other(OtherUser / "password.key");
  TLoRaFiles::WriteWhole(FIniFile, "[Host]\nUserName=alice\nPassword=" + Other.Protect("theirs") + "\n");
  bool Lost = false;
  // The optional out parameter tells a password that cannot be decrypted from one that is absent,
  // since both read as empty.
  const TLoRaSettings Read = FFile.Read(TLoRaSettings::Initial(), &Lost);
  EXPECT_TRUE(Lost);
  EXPECT_EQ(Read.Password, "");
  EXPECT_EQ(Read.UserName, "alice");

  TLoRaFiles::WriteWhole(FIniFile, "[Host]\nPassword=plain\n");
  // Lost is still true from the read before, so this also shows that Read clears it.
  EXPECT_EQ(FFile.Read(TLoRaSettings::Initial(), &Lost).Password, "plain");
  EXPECT_FALSE(Lost);
}

TEST_F(SettingsTest, TheFallbackIsReadWhileTheFileIsMissing)
{
  const std::filesystem::path Shipped = FFolder / "shipped.ini";
  TLoRaFiles::WriteWhole(Shipped, "[Host]\nHostName=shipped.example\n");
  // The third argument is a file to read while the first does not exist; Write still goes to the
  // first, and the shipped file stays unchanged.
  const TLoRaSettingsFile File(FIniFile, FProtector, Shipped);
  EXPECT_EQ(File.ReadFileName(), Shipped);
  EXPECT_EQ(File.Read(TLoRaSettings::Initial()).HostName, "shipped.example");

  // Saved to the file itself, which from then on is read.
  TLoRaSettings Changed = TLoRaSettings::Initial();
  Changed.HostName = "own.example";
  File.Write(Changed);
  EXPECT_EQ(File.ReadFileName(), FIniFile);
  EXPECT_EQ(File.Read(TLoRaSettings::Initial()).HostName, "own.example");
  EXPECT_EQ(TLoRaFiles::ReadWhole(Shipped), "[Host]\nHostName=shipped.example\n");
}

TEST_F(SettingsTest, TheFileIsTheUsersAlone)
{
  // Under mask 022 a new file would normally get 0644, so 0600 has to come from the write itself.
  // The mask belongs to the whole process and is put back after the second write.
  const ::mode_t OldMask = ::umask(022);
  FFile.Write(Filled());
  EXPECT_EQ(std::filesystem::status(FIniFile).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // A file others could read before is theirs no longer.
  std::filesystem::permissions(FIniFile, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                             std::filesystem::perms::group_read | std::filesystem::perms::others_read);
  FFile.Write(Filled());
  ::umask(OldMask);
  EXPECT_EQ(std::filesystem::status(FIniFile).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(SettingsTest, MissingFolderIsCreatedPrivate)
{
  const std::filesystem::path File = FFolder / "config" / "tool" / "tool.ini";
  TLoRaSettingsFile Settings(File, FProtector);
  Settings.Write(Filled());
  EXPECT_EQ(Settings.Read(TLoRaSettings::Initial()), Filled());
  EXPECT_EQ(std::filesystem::status(File.parent_path()).permissions(), std::filesystem::perms::owner_all);
}

TEST_F(SettingsTest, APasswordThatCannotBeProtectedCostsNoOtherKey)
{
  // The password key cannot be created: its folder would be below a file.
  const std::filesystem::path BrokenKey = FIniFile / "key" / "password.key";
  // A regular file in the path makes folder creation fail for root as well, which missing
  // permissions would not.
  TLoRaPasswordProtector Broken(BrokenKey);
  const std::string Stored = FProtector.Protect("old password");
  for (const std::string& Before : {"[Host]\nHostName=old\nPassword=" + Stored + "\n", std::string("[Host]\n")})
  {
    TLoRaFiles::WriteWhole(FIniFile, Before);
    // A password that cannot be protected comes back as a fault text, not as an exception, so the
    // remaining keys are still written.
    const std::optional<std::string> Fault = TLoRaSettingsFile(FIniFile, Broken).Write(Filled());
    ASSERT_TRUE(Fault);
    EXPECT_TRUE(Fault->starts_with("The password was not saved: ")) << *Fault;
    EXPECT_NE(Fault->find(BrokenKey.string()), std::string::npos) << *Fault;
    EXPECT_EQ(Fault->find(Filled().Password), std::string::npos) << *Fault;

    // Everything else is saved; the stored password stays what it was.
    TLoRaSettings Expected = Filled();
    // With a stored password the old protected text must survive; without one the read gives an
    // empty string, not the password that failed to be saved.
    Expected.Password = Before.find(Stored) != std::string::npos ? "old password" : "";
    EXPECT_EQ(FFile.Read(TLoRaSettings::Initial()), Expected);
    EXPECT_EQ(FileText().find(Filled().Password), std::string::npos) << FileText();
  }
  EXPECT_FALSE(FFile.Write(Filled()));
}

TEST_F(SettingsTest, FailedWriteLeavesTheFileAsItWas)
{
  const std::string Before = "[Host]\nHostName=kept\n";
  TLoRaFiles::WriteWhole(FIniFile, Before);

  // The settings file cannot be created: its folder is a file.
  TLoRaSettingsFile BelowAFile(FIniFile / "tool.ini", FProtector);
  try
  {
    // Unlike a password that cannot be protected, a file that cannot be written is thrown as an
    // error.
    BelowAFile.Write(Filled());
    ADD_FAILURE() << "no error";
  }
  catch (const ELoRaFileError& Error)
  {
    EXPECT_NE(std::string(Error.what()).find(FIniFile.string()), std::string::npos) << Error.what();
  }
  EXPECT_EQ(FileText(), Before);
}

TEST_F(SettingsTest, OneValueIsReadByTheSameRules)
{
  EXPECT_EQ(FFile.ReadValue("Window", "ConnectOnOpen"), std::nullopt) << "no file";
  // The same key under [Host] says no, so an answer of yes proves that the section is respected as
  // well as the first of the two spellings.
  TLoRaFiles::WriteWhole(FIniFile, "[Host]\r\nConnectOnOpen=no\r\n[WINDOW]\r\nconnectonopen=yes\r\nCONNECTONOPEN=no\r\n"
                                   "Long=" +
                                       std::string(3000, 'x') + "\r\n");
  EXPECT_EQ(FFile.ReadValue("Window", "ConnectOnOpen"), "yes") << "names without case, first value";
  EXPECT_EQ(FFile.ReadValue("Window", "Other"), std::nullopt);
  EXPECT_EQ(FFile.ReadValue("Window", "Long")->size(), TLoRaSettingsFile::MaxValueLength);

  // While the file is missing its fallback answers, as it does for the twelve keys.
  const std::filesystem::path Shipped = FFolder / "shipped.ini";
  TLoRaFiles::WriteWhole(Shipped, "[Window]\nConnectOnOpen=true\n");
  EXPECT_EQ(TLoRaSettingsFile(FFolder / "missing.ini", FProtector, Shipped).ReadValue("window", "connectOnOpen"),
            "true");
}

TEST_F(SettingsTest, TrueTexts)
{
  // Case and outer blanks do not matter, but the word must match as a whole: "truely" is false,
  // and so is "2".
  for (const char* Text : {"true", "TRUE", " True ", "yes", "on", "1"})
    EXPECT_TRUE(TLoRaSettingsFile::IsTrue(Text)) << Text;
  for (const char* Text : {"", "false", "0", "no", "off", "truely", "2"})
    EXPECT_FALSE(TLoRaSettingsFile::IsTrue(Text)) << Text;
}

TEST_F(SettingsTest, ConnectionOptionsHaveSectionsOfTheirOwn)
{
  // A new file reconnects; one written before the option existed keeps not doing so.
  const TLoRaConnectionOptions New = FFile.ReadConnectionOptions();
  EXPECT_EQ(New, TLoRaConnectionOptions());
  EXPECT_TRUE(New.AutoReconnect);
  EXPECT_FALSE(New.UseTLS);
  // Writes without connection options. The file now exists but has no reconnect key, which reads
  // as false, whereas a missing file reads as true.
  FFile.Write(Filled());
  const std::string Older = FileText();
  TLoRaConnectionOptions Expected;
  Expected.AutoReconnect = false;
  EXPECT_EQ(FFile.ReadConnectionOptions(), Expected);

  TLoRaConnectionOptions Options;
  Options.UseTLS = true;
  Options.CAFile = "/etc/ssl/ca.pem";
  Options.AutoReconnect = false;
  Options.ReconnectInterval = 45;
  FFile.Write(Filled(), &Options);
  EXPECT_EQ(FFile.ReadConnectionOptions(), Options);
  EXPECT_EQ(FFile.Read(TLoRaSettings::Initial()), Filled());
  // The twelve keys are where they were; the options follow in their own sections.
  const std::string Text = FileText();
  const auto Masked = [](const std::string& AText)
  { return std::regex_replace(AText, std::regex("Password=v1:[A-Za-z0-9+/=]+\n"), "Password=<protected>\n"); };
  // The older text must be a prefix of the new one, so the option sections are added at the end.
  EXPECT_TRUE(Masked(Text).starts_with(Masked(Older))) << Text;
  EXPECT_NE(Text.find("[TLS]\nEnabled=true\nCAFile=/etc/ssl/ca.pem\n"), std::string::npos) << Text;
  EXPECT_NE(Text.find("[Reconnect]\nEnabled=false\nInterval=45\n"), std::string::npos) << Text;

  // Written by hand: names without case; an interval out of range takes the default.
  for (const char* Interval : {"0", "-3", "99999", "ten", ""})
  {
    // The faulty interval must not spoil the rest: reconnecting is still read as on while the
    // interval takes its default.
    TLoRaFiles::WriteWhole(FIniFile, std::string("[reconnect]\nenabled=YES\ninterval=") + Interval + "\n");
    const TLoRaConnectionOptions Read = FFile.ReadConnectionOptions();
    EXPECT_TRUE(Read.AutoReconnect) << Interval;
    EXPECT_EQ(Read.ReconnectInterval, TLoRaConnectionOptions::DefaultReconnectInterval) << Interval;
  }
}

TEST_F(SettingsTest, PaneMessagesKey)
{
  // The argument is the answer for a missing file, and below for zero, negative, empty and
  // non-numeric texts as well.
  EXPECT_EQ(FFile.ReadPaneMessages(10000), 10000);
  for (const auto& [Text, Expected] : std::initializer_list<std::pair<const char*, int>>{
           {"250", 250}, {" 7 ", 7}, {"0", 10000}, {"-5", 10000}, {"many", 10000}, {"", 10000}})
  {
    TLoRaFiles::WriteWhole(FIniFile, std::string("[window]\npanemessages=") + Text + "\n");
    EXPECT_EQ(FFile.ReadPaneMessages(10000), Expected) << Text;
  }
}

TEST_F(SettingsTest, WindowStateRoundTripsAndKeepsWhatItDoesNotName)
{
  // An older file's "conf=true" was never sent: it does not turn confirmation on.
  TLoRaFiles::WriteWhole(FIniFile, "[Publish]\nconf=true\n[Window]\nConnectOnOpen=true\nDecodedWindow=5,6,700,300\n");
  EXPECT_FALSE(FFile.ReadConfirmedDownlinks());
  // A window's key is its name followed by "Window": DecodedWindow becomes "Decoded", and
  // ConnectOnOpen is not taken for one.
  EXPECT_EQ(FFile.ReadWindowLayout().Windows.size(), 1u);

  TLoRaWindowState State;
  State.ConfirmedDownlinks = true;
  State.Layout.Windows["Main"] = {-20, 40, 853, 582};
  State.Layout.Windows["LinkQuality"] = {900, 0, 500, 640};
  State.Layout.ColumnWidths = {120, 64, 3, 64};
  State.Layout.DeviceFilter = "00aa11bb22cc33dd";
  State.Layout.FollowNewest = false;
  // The state names Main and LinkQuality; the line for Decoded is merged, so the file must hold
  // three windows afterwards.
  FFile.Write(Filled(), State);
  EXPECT_TRUE(FFile.ReadConfirmedDownlinks());
  TLoRaWindowLayout Expected = State.Layout;
  // A window the program did not show this time keeps its place.
  Expected.Windows["Decoded"] = {5, 6, 700, 300};
  EXPECT_EQ(FFile.ReadWindowLayout(), Expected);
  const std::string Text = FileText();
  EXPECT_NE(Text.find("ConnectOnOpen=true\n"), std::string::npos) << Text;
  EXPECT_NE(Text.find("MainWindow=-20,40,853,582\n"), std::string::npos) << Text;
  EXPECT_NE(Text.find("GridColumns=120,64,3,64\n"), std::string::npos) << Text;
  EXPECT_NE(Text.find("[Downlink]\nConfirmed=true\n"), std::string::npos) << Text;
}

TEST_F(SettingsTest, AWindowLayoutWrittenByHandReadsWhatItCan)
{
  struct TCase
  {
    const char* Text;
    TLoRaWindowLayout Expected;
  };
  const TLoRaWindowLayout Defaults;
  TLoRaWindowLayout Main = Defaults;
  Main.Windows["Main"] = {10, 20, 300, 200};
  TLoRaWindowLayout Columns = Defaults;
  Columns.ColumnWidths = {70, 80};
  // A value counts as a whole: a missing, extra or non-numeric part, or a zero in the third place
  // or in a column width, discards it and leaves the default. So "70,,80" gives no columns rather
  // than two. Blanks around numbers are accepted.
  const std::vector<TCase> Cases = {
      {"[Window]\nMainWindow= 10, 20 ,300,200\n", Main},
      {"[Window]\nMainWindow=10,20,300\n", Defaults},
      {"[Window]\nMainWindow=10,20,0,200\n", Defaults},
      {"[Window]\nMainWindow=10,20,300,200,5\n", Defaults},
      {"[Window]\nMainWindow=a,b,c,d\n", Defaults},
      {"[Window]\nGridColumns=70, 80\n", Columns},
      {"[Window]\nGridColumns=70,0\n", Defaults},
      {"[Window]\nGridColumns=70,,80\n", Defaults},
      {"[Window]\nGridColumns=\n", Defaults},
      {"[Window]\nFollowNewest=no\n",
       []
       {
         TLoRaWindowLayout L;
         L.FollowNewest = false;
         return L;
       }()},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Text);
    TLoRaFiles::WriteWhole(FIniFile, Case.Text);
    EXPECT_EQ(FFile.ReadWindowLayout(), Case.Expected);
  }
  // Names without regard to case, as everywhere in the file.
  TLoRaFiles::WriteWhole(FIniFile, "[window]\nmainwindow=10,20,300,200\n");
  const TLoRaWindowLayout Read = FFile.ReadWindowLayout();
  ASSERT_TRUE(Read.Windows.contains("Main"));
  // The extra parentheses keep the commas between the braces from splitting the macro's arguments.
  EXPECT_EQ(Read.Windows.at("Main"), (TLoRaWindowRect{10, 20, 300, 200}));
}

TEST_F(SettingsTest, AKeptPasswordIsWrittenAsItWas)
{
  TLoRaWindowState State;
  State.KeptPassword = "v1:someone-elses";
  FFile.Write(Filled(), State);
  // ReadValue gives the stored text without decrypting it, so it shows that the kept text was
  // written in place of the password in the settings.
  EXPECT_EQ(FFile.ReadValue("Host", "Password"), "v1:someone-elses");
  // Without a kept password the next write protects the one from the settings again and replaces
  // the foreign text.
  State.KeptPassword.reset();
  FFile.Write(Filled(), State);
  EXPECT_EQ(FFile.Read(TLoRaSettings::Initial()).Password, Filled().Password);
}
