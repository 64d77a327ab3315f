// The settings survive every way the window ends, and problems with the
// stored password are told rather than hidden.
#include "WindowTest.h"

#include "QVR.LoRa.Password.h"
#include "QVR.LoRa.Paths.h"
#include "QVR.LoRa.Settings.h"
#include "TestProcess.h"

#include <QByteArray>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
// Follows the settings, above all the password, from the file into the window and back. The first
// test runs the real program as a child process and ends it with signals; the others open the form
// inside the test and close it again. Each test writes the settings file before the window opens,
// because the fields are filled from it then, and most read the file again afterwards. Failures
// are provoked through the key: one test makes its folder impossible to create, and two protect a
// password with a key file of their own.
const std::string WindowPath = QVR_LORA_WINDOW_PATH;

// True once APid has handlers for ASignals (its SigCgt mask in /proc).
bool CatchesSignals(pid_t APid, std::initializer_list<int> ASignals)
{
  std::ifstream Status("/proc/" + std::to_string(APid) + "/status");
  std::string Line;
  while (std::getline(Status, Line))
    if (Line.starts_with("SigCgt:"))
    {
      // The mask is hexadecimal and signal n has bit n - 1. SIGHUP (1), SIGINT (2) and SIGTERM
      // (15) are bits 0, 1 and 14, so a process that catches all three has at least 0x4003 set.
      const unsigned long long Mask = std::stoull(Line.substr(7), nullptr, 16);
      for (const int Signal : ASignals)
        if ((Mask & (1ULL << (Signal - 1))) == 0)
          return false;
      return true;
    }
  // Also reached when the status file cannot be opened, for instance because the process has gone;
  // the caller then goes on polling until its time is up.
  return false;
}

// Sets an environment variable for one scope.
class TScopedVariable
{
public:
  // The old value is read in the initializer list, which runs before the body overwrites it. Only
  // the name's pointer is kept, so the name must outlive the object, as a literal does.
  TScopedVariable(const char* AName, const QByteArray& AValue) : FName(AName), FOld(qgetenv(AName))
  {
    qputenv(AName, AValue);
  }
  ~TScopedVariable() { qputenv(FName, FOld); }
  // A copy would put the old value back a second time, at the end of its own scope.
  TScopedVariable(const TScopedVariable&) = delete;
  TScopedVariable& operator=(const TScopedVariable&) = delete;

private:
  const char* FName;
  QByteArray FOld;
};
} // namespace

class TWindowSettingsTest : public TWindowTest
{
};

TEST_F(TWindowSettingsTest, AStopSignalSavesTheFieldsAsClosingTheWindowDoes)
{
  for (const int Signal : {SIGTERM, SIGINT, SIGHUP})
  {
    SCOPED_TRACE(strsignal(Signal));
    const std::string Settings = SettingsPath().toStdString();
    WriteTextFile(Settings, "[Host]\nHostName=broker.invalid\nUserName=alice\nPassword=plain-s3cret\n");
    // The file starts out readable by everyone, so the permission check at the end can pass only
    // if saving takes those rights away.
    std::filesystem::permissions(Settings, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                               std::filesystem::perms::group_read |
                                               std::filesystem::perms::others_read);
    const std::string Output = Settings + ".out";
    const pid_t Window = SpawnProcess({WindowPath, "--settings", Settings}, Output);
    bool Ready = false;
    // A signal that arrives before the handlers are in place would end the program by default,
    // with nothing saved. The wait polls every 20 ms for about 20 seconds.
    for (int Waited = 0; Waited < 20000 && !Ready; Waited += 20)
    {
      Ready = CatchesSignals(Window, {SIGTERM, SIGINT, SIGHUP});
      if (!Ready)
        ::usleep(20 * 1000);
    }
    EXPECT_TRUE(Ready) << ReadTextFile(Output);
    ::kill(Window, Signal);
    int Status = 0;
    if (!WaitForProcess(Window, 20000, &Status))
    {
      ::kill(Window, SIGKILL);
      WaitForProcess(Window, 5000);
      FAIL() << "still running after the signal";
    }
    // A program killed by the signal itself would fail WIFEXITED; the handler has to lead to an
    // ordinary exit with code 0.
    EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << "status " << Status << ReadTextFile(Output);

    const std::string Text = ReadTextFile(Settings);
    // The file written above held three keys. The others, such as Port=1883, can only come from
    // the window's fields, and the password has to come back in its protected form.
    for (const char* Key :
         {"HostName=broker.invalid\n", "Port=1883\n", "ClientID=", "UserName=alice\n", "Password=v1:",
          "[Gateway]\ndevEUI=", "[Subscribe]\nTopic=", "[Publish]\nTopic=", "conf=", "ref=", "port=", "data="})
      EXPECT_NE(Text.find(Key), std::string::npos) << Key << " missing in\n" << Text;
    EXPECT_EQ(Text.find("plain-s3cret"), std::string::npos) << Text;
    EXPECT_EQ(std::filesystem::status(Settings).permissions() &
                  (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
              std::filesystem::perms::none);
  }
}

TEST_F(TWindowSettingsTest, APasswordThatCannotBeSavedIsToldAndTheRestIsSaved)
{
  WriteTextFile(SettingsPath().toStdString(), "[Host]\nUserName=alice\nPassword=kept as it was\n");
  // The password key's folder cannot be made: the configuration folder is a file.
  QTemporaryDir Dir;
  const QString NotAFolder = Dir.filePath(QStringLiteral("config"));
  WriteTextFile(NotAFolder.toStdString(), "");
  // Stays in force until the test ends, so opening, saving and closing all meet the blocked
  // folder. Being declared after Dir, it is undone before the folder is removed.
  const TScopedVariable Config("XDG_CONFIG_HOME", NotAFolder.toLocal8Bit());

  auto Form = OpenForm();
  Form->Edit4->setText(QStringLiteral("bob"));
  Form->Edit5->setText(QStringLiteral("new password"));
  // Called directly so that saving happens while the pane still exists and its text can be read;
  // CloseForm follows afterwards.
  Form->FormDestroy();
  const QString Pane = Form->Memo1->toPlainText();
  EXPECT_TRUE(Pane.contains(QStringLiteral("The password was not saved: "))) << Pane.toStdString();
  EXPECT_FALSE(Pane.contains(QStringLiteral("new password")));
  CloseForm(Form);

  const std::string Text = ReadTextFile(SettingsPath().toStdString());
  EXPECT_NE(Text.find("UserName=bob\n"), std::string::npos) << Text;
  EXPECT_NE(Text.find("Password=kept as it was\n"), std::string::npos) << Text;
  EXPECT_NE(Text.find("[Publish]\n"), std::string::npos) << Text;
  // The problem is told in the pane alone; no message box may hold up a window that is closing.
  EXPECT_TRUE(Messages.empty());
}

TEST_F(TWindowSettingsTest, APasswordFromAnotherMachineIsToldAndNotUsed)
{
  QTemporaryDir Dir;
  // This key file lies in a temporary folder and is not the one the window uses, so the window
  // cannot decrypt what it protects.
  TLoRaPasswordProtector Other(Dir.filePath(QStringLiteral("password.key")).toStdString());
  WriteTextFile(SettingsPath().toStdString(), "[Host]\nUserName=alice\nPassword=" + Other.Protect("theirs") + "\n");
  auto Form = OpenForm();
  EXPECT_EQ(Form->Edit5->text(), QString());
  EXPECT_EQ(Form->Edit4->text(), QStringLiteral("alice"));
  EXPECT_TRUE(MemoLines(*Form).contains(QString::fromUtf8(TLoRaSettingsFile::PasswordNotDecryptedMessage.data())))
      << Form->Memo1->toPlainText().toStdString();
  CloseForm(Form);
}

// The box stays empty, but the value is someone's password: closing the
// window keeps it until the user types a new one.
TEST_F(TWindowSettingsTest, AStoredPasswordThatDoesNotDecryptIsKeptUntilANewOneIsTyped)
{
  QTemporaryDir Dir;
  TLoRaPasswordProtector Other(Dir.filePath(QStringLiteral("password.key")).toStdString());
  const std::string Theirs = Other.Protect("theirs");
  struct TCase
  {
    const char* Name;
    QString Typed;                     // into the empty password box
    std::optional<std::string> Stored; // the raw value after closing; nothing: the typed password, protected here
  };
  // The middle case ends with an empty box although it was edited. It shows that the text left in
  // the box decides, not the fact that keys were pressed.
  const TCase Cases[] = {
      {"nothing typed", QString(), Theirs},
      {"typed and taken back", QStringLiteral("x\b"), Theirs},
      {"a new password", QStringLiteral("mine"), std::nullopt},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    WriteTextFile(SettingsPath().toStdString(), "[Host]\nUserName=alice\nPassword=" + Theirs + "\n");
    auto Form = OpenForm();
    ASSERT_EQ(Form->Edit5->text(), QString());
    // Key events are sent instead of calling setText(), so the box is edited the way a user does
    // it.
    for (const QChar Character : Case.Typed)
      if (Character == QLatin1Char('\b'))
        QTest::keyClick(Form->Edit5, Qt::Key_Backspace);
      else
        QTest::keyClicks(Form->Edit5, QString(Character));
    CloseForm(Form);

    TLoRaPasswordProtector Mine(TLoRaPaths::PasswordKeyFile());
    const TLoRaSettingsFile File(SettingsPath().toStdString(), Mine);
    // ReadValue gives the stored text as it is, so the foreign value must match character for
    // character. For a new password the file is read through Mine, with the window's own key file,
    // and must give back what was typed.
    if (Case.Stored)
      EXPECT_EQ(File.ReadValue("Host", "Password"), *Case.Stored);
    else
      EXPECT_EQ(File.Read(TLoRaSettings::Initial()).Password, Case.Typed.toStdString());
  }
}
