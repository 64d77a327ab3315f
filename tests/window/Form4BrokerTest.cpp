// The window end to end against a real Mosquitto with a password file: the
// operator's path from Connect to the CSV file, driven through the widgets,
// with every event reaching the window through the Qt event loop.
#include "WindowTest.h"

#include "EventLoopHandOver.h"

#include "MosquittoBroker.h"
#include "TestProcess.h"

#include "QVR.LoRa.Grid.h"
#include "QVR.MQTT.Client.h"

#include <QAbstractItemModel>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableView>
#include <QTest>
#include <QToolButton>

namespace
{
// The name stands in the topics as well as in the login, so lora/alice/... is both what the tests
// publish to and what the window's <username> has to turn into.
const std::string User = "alice";
// The blank tests that the password stays one value on its way through the box, the command line
// and the settings file.
const std::string Password = "wonder land";
const std::string DevEUI = "00aa11bb22cc33dd";

// Anonymous logins are off so that a wrong password is answered with a refusal; with them on, the
// refused-connect test would depend on how the broker treats bad credentials.
TMosquittoOptions BrokerWithPasswordFile()
{
  TMosquittoOptions Options;
  Options.AllowAnonymous = false;
  Options.Users = {{User, Password}};
  return Options;
}

QString Q(const std::string& AText)
{
  return QString::fromStdString(AText);
}
} // namespace

// A new fixture, and with it a new broker, is built for each test, so one test may kill its broker
// without harming the next.
class TForm4BrokerTest : public TWindowTest
{
protected:
  void SetUp() override
  {
    TWindowTest::SetUp();
    FBroker = std::make_unique<TMosquittoBroker>(BrokerWithPasswordFile());
    // Needs the broker first: the path lies in the broker's own directory.
    FOutput = FBroker->Dir() + "/tools.out";
  }

  // The password is a parameter so that a test can try a wrong one first. Edit6 and Edit8 are left
  // at their initial texts, whose <username> and <devEUI> are filled from Edit4 and Edit7.
  void FillConnectionFields(TForm4& AForm, const std::string& APassword)
  {
    AForm.Edit1->setText(Q(FBroker->Host()));
    AForm.Edit2->setText(QString::number(FBroker->Port()));
    // An empty box makes the client generate its own identifier.
    AForm.Edit3->clear();
    AForm.Edit4->setText(Q(User));
    AForm.Edit5->setText(Q(APassword));
    AForm.Edit7->setText(Q(DevEUI));
  }

  // Returns the tool's exit status, 0 on success. It logs in as the same user as the window but as
  // a separate client, so the message reaches the window only by way of the broker.
  int PublishFromOutside(const std::string& ATopic, const std::string& APayload)
  {
    return RunProcess({"mosquitto_pub", "-h", FBroker->Host(), "-p", std::to_string(FBroker->Port()), "-u", User, "-P",
                       Password, "-t", ATopic, "-m", APayload},
                      FOutput, 10000);
  }

  // Joins what the broker printed with what the tool printed, so that a failed check shows both
  // sides of the exchange.
  std::string BrokerLog() const { return FBroker->Output() + ReadTextFile(FOutput); }

  std::unique_ptr<TMosquittoBroker> FBroker;
  std::string FOutput;
};

TEST_F(TForm4BrokerTest, ConnectSubscribeReceivePublishExportAndClose)
{
  auto Form = OpenForm();
  FillConnectionFields(*Form, Password);

  QTest::mouseClick(Form->Button1, Qt::LeftButton);
  // The whole pane is compared, not its last line: a successful connect has to leave this one word
  // and nothing of the earlier progress line.
  ASSERT_TRUE(WaitFor([&] { return Form->Memo1->toPlainText() == QStringLiteral("Connected"); }))
      << Form->Memo1->toPlainText().toStdString() << BrokerLog();
  // 0 is the value after success; the refused connect below leaves 101.
  EXPECT_EQ(Form->cmdMode, 0);
  EXPECT_TRUE(Form->Edit3->text().isEmpty()) << "the generated client identifier stays out of the box";

  QTest::mouseClick(Form->Button2, Qt::LeftButton);
  ASSERT_TRUE(WaitFor([&] { return Form->Memo1->toPlainText() == QStringLiteral("subscribed"); }))
      << Form->Memo1->toPlainText().toStdString();
  // MQTT does not allow packet identifier 0 on a SUBSCRIBE, so any other value shows that a
  // request was really numbered.
  EXPECT_NE(Form->FSubscribeRequestPacketId, 0);

  // An uplink from the operator's side: pane lines and a grid row.
  const std::string UplinkTopic = "lora/" + User + "/" + DevEUI + "/rx";
  const std::string Uplink = UplinkDocument("2019-09-11T05:23:45.678Z", "abcd1234", 42);
  ASSERT_EQ(PublishFromOutside(UplinkTopic, Uplink), 0) << BrokerLog();
  QAbstractItemModel* Grid = Form->StringGrid1->model();
  ASSERT_TRUE(WaitFor([&] { return !Grid->index(0, 0).data().toString().isEmpty(); })) << BrokerLog();
  const QStringList Lines = MemoLines(*Form);
  // The old line, an empty line, the time, the topic and the payload. Lines[2] is left out of the
  // checks below because it depends on the clock. The pane is read without a wait of its own, so
  // it must be complete once the grid row is seen.
  ASSERT_EQ(Lines.size(), 5) << Form->Memo1->toPlainText().toStdString();
  EXPECT_EQ(Lines[0], QStringLiteral("subscribed"));
  EXPECT_EQ(Lines[1], QString());
  EXPECT_EQ(Lines[3], QStringLiteral("Topic = ") + Q(UplinkTopic));
  EXPECT_EQ(Lines[4], QStringLiteral("Payload = ") + Q(Uplink));
  // Japan is nine hours ahead of UTC: 05:23:45.678Z becomes 14:23:45, with the milliseconds
  // dropped.
  EXPECT_EQ(Grid->index(0, 0).data().toString(), QStringLiteral("2019/09/11 14:23:45"));
  EXPECT_EQ(Grid->index(0, 2).data().toString(), QStringLiteral("-110"));
  EXPECT_EQ(Grid->index(0, 6).data().toString(), QStringLiteral("42"));
  // The data abcd1234 is cut into groups of four hex digits; the second group, 0x1234, is 4660.
  EXPECT_EQ(Grid->index(0, 13).data().toString(), QStringLiteral("4660"));

  // The downlink is retained: a subscriber that comes after it still gets it.
  QTest::mouseClick(Form->Button3, Qt::LeftButton);
  // The click gives no sign that the broker has the message, so the loop runs on for a moment
  // before the subscriber asks for it.
  QTest::qWait(300);
  const std::string SubOutput = FBroker->Dir() + "/sub.out";
  // With -C 1 the tool ends after one message and with -W 5 it gives up after five seconds, so a
  // downlink that was not retained shows as a non-zero status instead of a hang.
  const int SubStatus =
      RunProcess({"mosquitto_sub", "-h", FBroker->Host(), "-p", std::to_string(FBroker->Port()), "-u", User, "-P",
                  Password, "-t", "lora/" + User + "/+/tx", "--retained-only", "-C", "1", "-v", "-W", "5"},
                 SubOutput, 10000);
  EXPECT_EQ(SubStatus, 0) << BrokerLog();
  // The -v option puts the topic and a blank before the payload. The values are the initial texts
  // of the publish boxes; conf and port go out without quotes.
  EXPECT_EQ(ReadTextFile(SubOutput), "lora/" + User + "/" + DevEUI +
                                         "/tx {\"conf\":false,\"ref\":\"abcd1234\",\"port\":15,\"data\":\"1000\"}\n");

  // The grid as CSV beside the executable.
  const QDir Folder(QCoreApplication::applicationDirPath());
  // The folder may hold files of earlier runs, so a save is recognised by the names that were not
  // there before.
  const QStringList Before = Folder.entryList({QStringLiteral("*.csv")});
  QTest::mouseClick(Form->SpeedButton1, Qt::LeftButton);
  // Must be an ASSERT: back() on an empty container is undefined.
  ASSERT_FALSE(Messages.empty());
  QStringList Created = Folder.entryList({QStringLiteral("*.csv")});
  for (const QString& Name : Before)
    Created.removeAll(Name);
  const QSet<QString> New(Created.begin(), Created.end());
  // One save writes statistics files beside the grid file, so the grid file has to be picked from
  // the new names.
  const QString GridFile = GridCsvOfSave(New);
  EXPECT_EQ(Messages.back().Text, QStringLiteral("1 データを保存しました．\n") + Folder.filePath(GridFile));
  QFile Csv(Folder.filePath(GridFile));
  // Kept in a variable and asserted only after the clean-up, since an ASSERT here would leave the
  // test with the new files still on disk.
  const bool Opened = Csv.open(QIODevice::ReadOnly);
  const QList<QByteArray> CsvLines = Csv.readAll().split('\n');
  Csv.close();
  RemoveCsvFiles(New);
  ASSERT_TRUE(Opened);
  // The header, one row, and the empty piece after the last line feed.
  ASSERT_EQ(CsvLines.size(), 3);
  EXPECT_TRUE(CsvLines[1].startsWith("2019/09/11 14:23:45,2019-09-11T05:23:45.678Z,-110,7.5,"))
      << CsvLines[1].toStdString();
  EXPECT_EQ(Messages.size(), 1u) << "no other box was shown";

  // A refused topic reaches the standard error display; the program goes on.
  Form->Edit4->setText(QStringLiteral("a+b"));
  QTest::mouseClick(Form->Button2, Qt::LeftButton);
  ASSERT_EQ(Messages.size(), 2u);
  EXPECT_EQ(Messages.back().Kind, mkError);
  EXPECT_TRUE(Messages.back().Text.contains(QStringLiteral("This is not a valid topic filter")))
      << Messages.back().Text.toStdString();
  // The filter is turned down before it can cost the connection: a plus sign must fill a whole
  // topic level, which it does not in a+b.
  EXPECT_TRUE(Form->QVRMQTTClient1Component()->IsConnected());
  // Put back because closing writes the boxes to the settings file, where alice is expected below.
  Form->Edit4->setText(Q(User));

  QTest::mouseClick(Form->Button4, Qt::LeftButton);
  EXPECT_TRUE(WaitFor([&] { return !Form->QVRMQTTClient1Component()->IsConnected(); }));

  CloseForm(Form);
  QFile Settings(SettingsPath());
  // Read only after the close, which is what writes the file.
  ASSERT_TRUE(Settings.open(QIODevice::ReadOnly));
  const QByteArray Stored = Settings.readAll();
  EXPECT_TRUE(Stored.contains("UserName=alice")) << Stored.toStdString();
  EXPECT_TRUE(Stored.contains("Password=")) << Stored.toStdString();
  EXPECT_FALSE(Stored.contains("wonder")) << "the password must be stored protected";

  // A second window has nothing but the file to go by, so this proves that the protected password
  // can be turned back, blank included.
  Form = OpenForm();
  EXPECT_EQ(Form->Edit5->text(), Q(Password));
}

TEST_F(TForm4BrokerTest, RefusedConnectIsToldAndALaterConnectShowsConnected)
{
  auto Form = OpenForm();
  FillConnectionFields(*Form, "wrong");
  Form->AddMemoLine(QStringLiteral("old"));
  QTest::mouseClick(Form->Button1, Qt::LeftButton);
  // The click has already set csConnecting when it returns, so this cannot pass before the attempt
  // has an outcome.
  ASSERT_TRUE(WaitFor([&] { return Form->QVRMQTTClient1Component()->ConnectionStatus() != csConnecting; }))
      << "no CONNACK";
  // The status may change before the window has written its line; the loop needs a little longer
  // to deliver it.
  QTest::qWait(200);
  EXPECT_FALSE(Form->QVRMQTTClient1Component()->IsConnected());
  EXPECT_EQ(Form->cmdMode, 101);
  const QStringList Lines = MemoLines(*Form);
  // The pane's empty first line, the old line, the connecting line and the refusal. Unlike a
  // success, a refusal keeps what was there.
  ASSERT_EQ(Lines.size(), 4) << Form->Memo1->toPlainText().toStdString();
  EXPECT_EQ(Lines[1], QStringLiteral("old"));
  EXPECT_TRUE(Lines[3].contains(QStringLiteral("refused: not authorised"))) << Lines[3].toStdString();
  EXPECT_TRUE(Messages.empty());

  Form->Edit5->setText(Q(Password));
  // The same window and client are used again, so a refusal must leave nothing behind that blocks
  // the next attempt.
  QTest::mouseClick(Form->Button1, Qt::LeftButton);
  ASSERT_TRUE(WaitFor([&] { return Form->Memo1->toPlainText() == QStringLiteral("Connected"); }))
      << Form->Memo1->toPlainText().toStdString() << BrokerLog();

  // The loss is found on the reader thread and told on the window's.
  FBroker->Kill();
  // Connected stays and the notice of the loss is added below it, which makes two lines.
  EXPECT_TRUE(WaitFor([&] { return MemoLines(*Form).size() == 2; })) << Form->Memo1->toPlainText().toStdString();
  EXPECT_TRUE(MemoLines(*Form).constLast().contains(QStringLiteral("lost")));
  EXPECT_FALSE(Form->QVRMQTTClient1Component()->IsConnected());
  EXPECT_TRUE(Messages.empty());
}

TEST_F(TForm4BrokerTest, ClosingWhileAMessageWaitsForItsHandOverIsSafe)
{
  auto Form = OpenForm();
  FillConnectionFields(*Form, Password);
  QTest::mouseClick(Form->Button1, Qt::LeftButton);
  ASSERT_TRUE(WaitFor([&] { return Form->Memo1->toPlainText() == QStringLiteral("Connected"); })) << BrokerLog();
  QTest::mouseClick(Form->Button2, Qt::LeftButton);
  ASSERT_TRUE(WaitFor([&] { return Form->Memo1->toPlainText() == QStringLiteral("subscribed"); }));

  // Without the event loop's wake-up the reader stays caught in its hand-over
  // until the closing window's client serves it.
  TEventLoopHandOver::Remove();
  // The status is only kept here and checked after Install, so that nothing can end the test while
  // the hand-over is removed.
  const int Status =
      PublishFromOutside("lora/" + User + "/" + DevEUI + "/rx", UplinkDocument("2019-09-11T05:23:45.678Z", "1000", 1));
  // Time for the message to reach the reader. The loop runs during this wait, so an unchanged pane
  // shows that the loop alone no longer delivers.
  QTest::qWait(300);
  EXPECT_EQ(Form->Memo1->toPlainText(), QStringLiteral("subscribed")) << "the message was handed over too early";
  // If closing waited for the reader without serving its hand-over, the two would wait for each
  // other and the test would hang here.
  CloseForm(Form);
  // The hand-over is shared by the whole process; without this, later tests would receive no
  // events through the loop.
  TEventLoopHandOver::Install();
  EXPECT_EQ(Status, 0) << BrokerLog();
  EXPECT_TRUE(Messages.empty());
}
