// What the window keeps in files: the settings file across runs and the CSV
// export of the grid.
#include "WindowTest.h"

#include "QVR.MQTT.Client.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QMap>
#include <QPushButton>
#include <QSet>
#include <QTest>
#include <QToolButton>

namespace
{
// "section/key" (lower case) → value.
QMap<QString, QString> ReadIni(const QString& AFileName)
{
  QMap<QString, QString> Values;
  QFile File(AFileName);
  if (!File.open(QIODevice::ReadOnly))
    return Values;
  QString Section;
  for (const QByteArray& Raw : File.readAll().split('\n'))
  {
    // Trimming also removes the carriage return that a split at line feeds leaves behind.
    const QString Line = QString::fromUtf8(Raw).trimmed();
    if (Line.startsWith(QLatin1Char('[')) && Line.endsWith(QLatin1Char(']')))
      Section = Line.mid(1, Line.size() - 2).toLower();
    else if (const qsizetype Equals = Line.indexOf(QLatin1Char('=')); Equals > 0)
      Values.insert(Section + QLatin1Char('/') + Line.left(Equals).trimmed().toLower(), Line.mid(Equals + 1).trimmed());
  }
  // Only the first equals sign splits a line, so a value may contain more of them. Lines with no
  // name before the sign are passed over, and the last of several equal keys wins.
  return Values;
}

// Returns nothing because ASSERT_TRUE needs a void function. Anything the file held before is
// dropped, and the file is closed when File goes out of scope.
void WriteFile(const QString& AFileName, const QByteArray& AContents)
{
  QFile File(AFileName);
  ASSERT_TRUE(File.open(QIODevice::WriteOnly | QIODevice::Truncate));
  File.write(AContents);
}

// Bare names without the folder, as a set, so that the files of a save are found by subtracting an
// earlier result.
QSet<QString> CsvFiles()
{
  const QStringList Names = QDir(QCoreApplication::applicationDirPath()).entryList({QStringLiteral("*.csv")});
  return QSet<QString>(Names.begin(), Names.end());
}
} // namespace

class TForm4FilesTest : public TWindowTest
{
};

TEST_F(TForm4FilesTest, FirstStartShowsInitialTextsAndExitWritesAllTwelveKeys)
{
  auto Form = OpenForm();
  EXPECT_EQ(Form->Edit2->text(), QStringLiteral("1883"));
  EXPECT_EQ(Form->Edit3->text(), QString());
  EXPECT_EQ(Form->Edit6->text(), QStringLiteral("lora/<username>/+/#"));
  Form->Edit4->setText(QStringLiteral("alice"));
  Form->Edit7->setText(QStringLiteral("00aa11bb22cc33dd"));
  CloseForm(Form);

  // The keys exist only after CloseForm, which writes them.
  const QMap<QString, QString> Ini = ReadIni(SettingsPath());
  const QStringList Keys = {"host/hostname", "host/port",      "host/clientid",   "host/username",
                            "host/password", "gateway/deveui", "subscribe/topic", "publish/topic",
                            "publish/conf",  "publish/ref",    "publish/port",    "publish/data"};
  // EXPECT rather than ASSERT, so that one run names every missing key. The names are in lower
  // case because ReadIni lowers them.
  for (const QString& Key : Keys)
    EXPECT_TRUE(Ini.contains(Key)) << Key.toStdString();
  EXPECT_EQ(Ini.value("host/username"), QStringLiteral("alice"));
  EXPECT_EQ(Ini.value("gateway/deveui"), QStringLiteral("00aa11bb22cc33dd"));
  // The placeholders are stored as typed although a user and a device were entered; a resolved
  // topic would stay tied to alice in the next run.
  EXPECT_EQ(Ini.value("publish/topic"), QStringLiteral("lora/<username>/<devEUI>/tx"));
  EXPECT_TRUE(Messages.empty());
}

TEST_F(TForm4FilesTest, PortLettersAreShownAndConnectUses1883)
{
  // Written before the window opens, because the settings are read at that point.
  WriteFile(SettingsPath(), "[Host]\nHostName=127.0.0.1\nPort=abc\n");
  auto Form = OpenForm();
  EXPECT_EQ(Form->Edit2->text(), QStringLiteral("abc"));
  QTest::mouseClick(Form->Button1, Qt::LeftButton);
  // The letters give no number, so the client gets 1883 while the box goes on showing abc.
  EXPECT_EQ(Form->QVRMQTTClient1Component()->BrokerPort(), 1883);
  EXPECT_EQ(Form->cmdMode, 101);
  EXPECT_TRUE(Messages.empty()) << "a refused connection is not an error of the window";
  CloseForm(Form);
  // What goes back to the file is the text of the box, not the 1883 that was used in its place.
  EXPECT_EQ(ReadIni(SettingsPath()).value("host/port"), QStringLiteral("abc"));
}

TEST_F(TForm4FilesTest, PlainPasswordIsReadThenStoredProtectedAndReadBack)
{
  // A file with a readable password and a conf of true, to see what the window accepts from it:
  // the password is taken over, conf is not.
  WriteFile(SettingsPath(), "[Host]\nUserName=alice\nPassword=s3cret pass\n[Publish]\nconf=true\n");
  auto Form = OpenForm();
  EXPECT_EQ(Form->Edit5->text(), QStringLiteral("s3cret pass"));
  EXPECT_EQ(Form->Edit9->text(), QStringLiteral("false")) << "what is shown is what is sent";
  CloseForm(Form);

  const QString Stored = ReadIni(SettingsPath()).value("host/password");
  // Without this check a password that was simply dropped would pass the two tests for its
  // absence.
  EXPECT_FALSE(Stored.isEmpty());
  EXPECT_FALSE(Stored.contains(QStringLiteral("s3cret")));
  QFile File(SettingsPath());
  ASSERT_TRUE(File.open(QIODevice::ReadOnly));
  // The raw bytes of the whole file are searched, so a readable copy under another key would be
  // found too.
  EXPECT_FALSE(File.readAll().contains("s3cret")) << "the password must not be stored in plain text";
  File.close();

  Form = OpenForm();
  EXPECT_EQ(Form->Edit5->text(), QStringLiteral("s3cret pass"));
  EXPECT_EQ(Form->Edit4->text(), QStringLiteral("alice"));
}

TEST_F(TForm4FilesTest, CsvButtonSavesTheFilledRowsBesideTheExecutable)
{
  auto Form = OpenForm();
  const QSet<QString> Before = CsvFiles();
  // With an empty grid the button only tells that there is no data.
  QTest::mouseClick(Form->SpeedButton1, Qt::LeftButton);
  ASSERT_EQ(Messages.size(), 1u);
  EXPECT_EQ(Messages[0].Kind, mkInformation);
  EXPECT_EQ(Messages[0].Text, QStringLiteral("データがありません．"));
  EXPECT_EQ(CsvFiles(), Before) << "nothing is written without data rows";

  // The counter runs from 1 to 3 and sets the rows apart; the time and the data are the same in
  // them.
  for (int Uplink = 1; Uplink <= 3; ++Uplink)
    Form->rxToSg(UplinkDocument("2019-09-11T05:23:45.678Z", "1000", Uplink));
  QTest::mouseClick(Form->SpeedButton1, Qt::LeftButton);
  ASSERT_EQ(Messages.size(), 2u);

  const QSet<QString> New = CsvFiles() - Before;
  const QString Name = GridCsvOfSave(New);
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{14}\\.csv$")).match(Name).hasMatch()) << Name.toStdString();
  const QString Path = QDir(QCoreApplication::applicationDirPath()).filePath(Name);
  EXPECT_EQ(Messages[1].Text, QStringLiteral("3 データを保存しました．\n") + Path) << "the count, then the file";
  QFile File(Path);
  // Remembered so that the files are removed before a failed ASSERT can leave the test.
  const bool Opened = File.open(QIODevice::ReadOnly);
  const QByteArray Contents = File.readAll();
  File.close();
  RemoveCsvFiles(New);
  ASSERT_TRUE(Opened);
  const QList<QByteArray> Lines = Contents.split('\n');
  // Header, three rows and the empty piece after the last line feed. The split is at line feeds
  // only, so the carriage returns stay at the line ends and are part of the expected texts.
  ASSERT_EQ(Lines.size(), 5) << Contents.toStdString();
  EXPECT_EQ(Lines[0], "date(JST),date(UTC),rssi,snr,gwid,fq,cnt,data,mt,devEUI,dr,port,data1,data2,data3,data4\r");
  // The data 1000 is hexadecimal, so data1 is 4096. It fills one group only, which leaves data2 to
  // data4 empty.
  EXPECT_EQ(Lines[1], "2019/09/11 14:23:45,2019-09-11T05:23:45.678Z,-110,7.5,00001c497bcafe01,923.2,1,1000,"
                      "unconfirmed,00aa11bb22cc33dd,SF10BW125,15,4096,,,\r");
  EXPECT_TRUE(Lines[3].startsWith("2019/09/11 14:23:45,")) << Lines[3].toStdString();
  EXPECT_EQ(Lines[4], "") << "every line ends with CR LF";
}

TEST_F(TForm4FilesTest, SavesWithinOneSecondNeverReplaceEachOther)
{
  auto Form = OpenForm();
  // A save without a data row writes no file, so one is needed first.
  Form->rxToSg(UplinkDocument("2019-09-11T05:23:45.678Z", "1000", 1));
  const QSet<QString> Before = CsvFiles();
  QStringList Written;
  for (int Save = 0; Save < 3; ++Save)
  {
    QTest::mouseClick(Form->SpeedButton1, Qt::LeftButton);
    ASSERT_EQ(Messages.size(), static_cast<std::size_t>(Save + 1));
    // Everything after the first line break of the message is the path of the file.
    Written.push_back(Messages.back().Text.section(QLatin1Char('\n'), 1));
  }
  const QSet<QString> New = CsvFiles() - Before;
  // Removed before the checks, which need only the collected names.
  RemoveCsvFiles(New);
  // Each grid file with its two statistics files.
  EXPECT_EQ(New.size(), 9) << Written.join(QLatin1Char(' ')).toStdString();
  for (const QString& Path : Written)
  {
    // The messages carry full paths but New holds bare names, so folder and extension are taken
    // off before the endings of the statistics files are added.
    const QString Stem = QFileInfo(Path).completeBaseName();
    EXPECT_TRUE(New.contains(Stem + QStringLiteral("-devices.csv")) &&
                New.contains(Stem + QStringLiteral("-gateways.csv")))
        << Stem.toStdString();
  }
  // A set drops duplicates: two messages naming the same file would leave fewer than three.
  EXPECT_EQ(QSet<QString>(Written.begin(), Written.end()).size(), 3) << "each message names its own file";
}
