// What the window offers beside its original controls, against a real
// Mosquitto and driven through the widgets: the status bar through a lost
// and regained connection, TLS, the checked downlink and its history, the
// grid's filter and follow switch, the keyboard.
#include "WindowTest.h"

#include "MosquittoBroker.h"
#include "StringGridModel.h"
#include "TestCA.h"
#include "TestProcess.h"

#include "QVR.LoRa.CsvExport.h"
#include "QVR.LoRa.Files.h"
#include "QVR.LoRa.Password.h"
#include "QVR.LoRa.Paths.h"
#include "QVR.LoRa.Settings.h"
#include "QVR.MQTT.Client.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSpinBox>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <QToolButton>

namespace
{
// The expected texts below spell this name out, as in "lora/alice/+/#", so a change here has to be
// made there too.
const std::string User = "alice";
// UplinkOf looks for this text in what UplinkDocument returns. The two must agree to the letter:
// without a match find gives npos and replace throws std::out_of_range.
const std::string DevEUI = "00aa11bb22cc33dd";

QString Q(const std::string& AText)
{
  return QString::fromStdString(AText);
}

// Answers the next question box with Yes or No, as a user would click it, and
// keeps its text. Until then it looks for the box every few milliseconds.
class TQuestionAnswerer
{
public:
  // Polling starts with construction, so the object has to exist before the click that raises the
  // box. That click does not return until the box is answered, and the timer keeps firing in the
  // box's own event loop.
  explicit TQuestionAnswerer(bool AYes) : FYes(AYes)
  {
    QObject::connect(&FTimer, &QTimer::timeout,
                     [this]
                     {
                       auto* Box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
                       // Another modal window, or a message box under another name, is left alone
                       // and the search goes on.
                       if (Box == nullptr || Box->objectName() != QLatin1String(TMessageDisplay::QuestionName))
                         return;
                       // Stopped before the click, so that no later tick can answer or count a
                       // second time: one object answers one box. The text is read first because
                       // the click closes the box.
                       FTimer.stop();
                       Text = Box->text();
                       ++Asked;
                       QTest::mouseClick(Box->button(FYes ? QMessageBox::Yes : QMessageBox::No), Qt::LeftButton);
                     });
    FTimer.start(10);
  }

  // Both stay as they are here, empty and 0, when no question was raised, and the tests rely on
  // that to show that none was.
  QString Text;
  int Asked = 0;

private:
  bool FYes;
  // The connection has this timer as its sender and ends with it, so the captured this is not used
  // after the object is gone.
  QTimer FTimer;
};

// Makes an uplink for a given device, data rate and counter by swapping two texts in the sample
// document. Only the first occurrence of each is replaced.
std::string UplinkOf(const std::string& ADevEUI, const std::string& ADataRate, int ACnt)
{
  std::string Document = UplinkDocument("2019-09-11T05:23:45.678Z", "1000", ACnt);
  Document.replace(Document.find(DevEUI), DevEUI.size(), ADevEUI);
  // 9 is the length of "SF10BW125", the text taken out. What goes in may be shorter, such as the 8
  // characters of "SF7BW125".
  Document.replace(Document.find("SF10BW125"), 9, ADataRate);
  return Document;
}

// Hands an uplink straight to the window's receive handler, as if the client had delivered it. No
// broker or connection is needed, and the handler has run when this returns.
void Receive(TForm4& AForm, const std::string& ADevEUI, const std::string& ADataRate, int ACnt)
{
  const std::string Document = UplinkOf(ADevEUI, ADataRate, ACnt);
  AForm.QVRMQTTClient1PublishReceived(nullptr, 0, "lora/" + User + "/" + ADevEUI + "/rx",
                                      TQVRMQTTBytes(Document.begin(), Document.end()));
}
} // namespace

class TForm4OptionsTest : public TWindowTest
{
protected:
  // Has to come before FillConnectionFields, PublishFromOutside and BrokerLog, which all use
  // FBroker. A second call replaces the broker and moves FOutput to the new broker's folder.
  void StartBroker(TMosquittoOptions AOptions = {})
  {
    FBroker = std::make_unique<TMosquittoBroker>(std::move(AOptions));
    FOutput = FBroker->Dir() + "/tools.out";
  }

  // Enters a connection as a user would, with client ID and password emptied. The host is passed
  // in because the TLS test connects by name and not by the broker's own Host().
  void FillConnectionFields(TForm4& AForm, const std::string& AHost)
  {
    AForm.Edit1->setText(Q(AHost));
    AForm.Edit2->setText(QString::number(FBroker->Port()));
    AForm.Edit3->clear();
    AForm.Edit4->setText(Q(User));
    AForm.Edit5->clear();
    AForm.Edit7->setText(Q(DevEUI));
  }

  // Publishes from a separate process, so the message reaches the window through the broker like
  // one from any other client. Returns the tool's exit code, 0 on success.
  int PublishFromOutside(const std::string& ATopic, const std::string& APayload)
  {
    return RunProcess(
        {"mosquitto_pub", "-h", FBroker->Host(), "-p", std::to_string(FBroker->Port()), "-t", ATopic, "-m", APayload},
        FOutput, 10000);
  }

  // What the broker and the publishing tool printed, for the message of a failed check.
  std::string BrokerLog() const { return FBroker->Output() + ReadTextFile(FOutput); }

  // Connects through the Connect button and subscribes through Subscribe.
  void ConnectAndSubscribe(TForm4& AForm)
  {
    // Each click waits for the outcome of the one before, since subscribing needs a connection.
    // The comparisons take in the whole pane, so nothing else may stand in it at either moment. A
    // failed ASSERT leaves only this helper, not the test that called it.
    QTest::mouseClick(AForm.Button1, Qt::LeftButton);
    ASSERT_TRUE(WaitFor([&] { return AForm.Memo1->toPlainText() == QStringLiteral("Connected"); }, 10000))
        << AForm.Memo1->toPlainText().toStdString() << BrokerLog();
    QTest::mouseClick(AForm.Button2, Qt::LeftButton);
    ASSERT_TRUE(WaitFor([&] { return AForm.Memo1->toPlainText() == QStringLiteral("subscribed"); }))
        << AForm.Memo1->toPlainText().toStdString();
  }

  // Counts the pane's lines that equal AText as a whole; a line that merely contains it does not
  // count.
  static int Count(const TForm4& AForm, const QString& AText)
  {
    return static_cast<int>(MemoLines(AForm).count(AText));
  }

  // Null until StartBroker; the tests that feed uplinks through Receive never set it.
  std::unique_ptr<TMosquittoBroker> FBroker;
  std::string FOutput;
};

TEST_F(TForm4OptionsTest, StatusBarFollowsTheConnectionThroughALossAndAReconnect)
{
  StartBroker();
  auto Form = OpenForm();
  EXPECT_EQ(Form->StatusState->text(), QStringLiteral("Disconnected"));
  EXPECT_TRUE(Form->ReconnectCheck->isChecked()) << "on for a new settings file";
  // A short interval keeps the wait for the second connection well inside the limit that Shows
  // allows.
  Form->ReconnectIntervalSpin->setValue(2);
  FillConnectionFields(*Form, FBroker->Host());
  ConnectAndSubscribe(*Form);
  EXPECT_EQ(Form->StatusState->text(), QStringLiteral("Connected: subscribed to lora/alice/+/#"));
  EXPECT_EQ(Form->StatusBroker->text(), QStringLiteral("127.0.0.1:%1").arg(FBroker->Port()));
  EXPECT_EQ(Form->StatusTLS->text(), QStringLiteral("no TLS"));
  EXPECT_EQ(Form->StatusCounts->text(), QStringLiteral("0 messages, 0 uplinks"));

  const std::string UplinkTopic = "lora/" + User + "/" + DevEUI + "/rx";
  // The first topic fits lora/alice/+/# but does not end in /rx, so it counts as a message and not
  // as an uplink. Together with the real uplink that makes 2 messages and 1 uplink.
  ASSERT_EQ(PublishFromOutside("lora/" + User + "/other/status", "not an uplink"), 0) << BrokerLog();
  ASSERT_EQ(PublishFromOutside(UplinkTopic, UplinkOf(DevEUI, "SF10BW125", 1)), 0) << BrokerLog();
  ASSERT_TRUE(WaitFor([&] { return Form->StatusCounts->text() == QStringLiteral("2 messages, 1 uplinks"); }))
      << Form->StatusCounts->text().toStdString();
  // Only the form of the time is checked, since the moment of arrival differs from run to run.
  EXPECT_TRUE(Form->StatusLast->text().contains(QRegularExpression(QStringLiteral("^last \\d\\d:\\d\\d:\\d\\d$"))))
      << Form->StatusLast->text().toStdString();

  // Every state the bar shows on the way, in order.
  QStringList Seen;
  // Waits for a state by its beginning and notes each change it sees while polling. Seen is kept
  // from one call to the next, so a failure prints the whole path.
  const auto Shows = [&](const QString& AState)
  {
    return WaitFor(
        [&]
        {
          if (Seen.isEmpty() || Seen.constLast() != Form->StatusState->text())
            Seen.push_back(Form->StatusState->text());
          return Form->StatusState->text().startsWith(AState);
        },
        15000);
  };
  FBroker->Stop();
  EXPECT_TRUE(Shows(QStringLiteral("Reconnecting"))) << Seen.join(QLatin1Char('|')).toStdString();
  // Cuts off what was seen before the loss, such as the connected state of the first poll. From
  // there on exactly two states may follow, in this order; a loss that was never shown makes the
  // comparison fail.
  EXPECT_EQ(Seen.mid(Seen.indexOf(QStringLiteral("Connection lost"))),
            QStringList({QStringLiteral("Connection lost"), QStringLiteral("Reconnecting")}))
      << Seen.join(QLatin1Char('|')).toStdString();

  // Back: connected and subscribed again without a click, uplinks flowing.
  // The restarted broker has forgotten the session, and the bar says what
  // that cost.
  FBroker->Start();
  EXPECT_TRUE(Shows(QStringLiteral("Connected: subscribed to lora/alice/+/#; session lost, uplinks from ")))
      << Seen.join(QLatin1Char('|')).toStdString() << BrokerLog();
  // One line comes from the Subscribe click and one from the reconnect. The wait matters: the
  // broker has no subscription left from before, so an uplink published earlier than this would
  // reach nobody.
  ASSERT_TRUE(WaitFor([&] { return Count(*Form, QStringLiteral("subscribed")) == 2; }, 10000))
      << Form->Memo1->toPlainText().toStdString();
  EXPECT_EQ(Count(*Form, QStringLiteral("Subscribing again to lora/alice/+/#")), 1);
  ASSERT_EQ(PublishFromOutside(UplinkTopic, UplinkOf(DevEUI, "SF10BW125", 2)), 0) << BrokerLog();
  // The counts run on over the reconnect: 2 + 1 messages and 1 + 1 uplinks.
  EXPECT_TRUE(WaitFor([&] { return Form->StatusCounts->text() == QStringLiteral("3 messages, 2 uplinks"); }))
      << Form->StatusCounts->text().toStdString();

  // The user's own Disconnect is no loss.
  QTest::mouseClick(Form->Button4, Qt::LeftButton);
  EXPECT_TRUE(WaitFor([&] { return Form->StatusState->text() == QStringLiteral("Disconnected"); }))
      << Form->StatusState->text().toStdString();
}

// The counterpart of the test above: with the check box off, a broker that comes back is not
// connected to again.
TEST_F(TForm4OptionsTest, WithoutReconnectingALossStaysLost)
{
  StartBroker();
  auto Form = OpenForm();
  Form->ReconnectCheck->setChecked(false);
  FillConnectionFields(*Form, FBroker->Host());
  ConnectAndSubscribe(*Form);
  FBroker->Kill();
  ASSERT_TRUE(WaitFor([&] { return Form->StatusState->text() == QStringLiteral("Connection lost"); }))
      << Form->StatusState->text().toStdString();
  // The broker is reachable again before the wait, so a window that did try would succeed and show
  // it.
  FBroker->Start();
  // That nothing happens can only be shown by giving it time. The event loop runs during this
  // wait, so a reconnect timer would get its turn.
  QTest::qWait(2500);
  EXPECT_EQ(Form->StatusState->text(), QStringLiteral("Connection lost"));
  EXPECT_FALSE(Form->QVRMQTTClient1Component()->IsConnected());
}

// A status longer than its room shows whole in its tool tip, and in the pane
// unless the pane has just told it.
TEST_F(TForm4OptionsTest, ALongStatusIsToldWhole)
{
  auto Form = OpenForm();
  // Runs after what was queued before it: the window's own follow-up included.
  const auto Settle = [&Form]
  {
    bool Done = false;
    QMetaObject::invokeMethod(
        Form.get(), [&Done] { Done = true; }, Qt::QueuedConnection);
    return WaitFor([&Done] { return Done; });
  };
  // The run of 40 letters makes the text wider than the status bar has room for, which is what
  // brings the pane into play.
  const QString Long = QStringLiteral("the broker's certificate names %1 and not the host asked for")
                           .arg(QString(40, QLatin1Char('x')) + QStringLiteral(".example.net"));
  const QString Whole = QStringLiteral("Cannot connect: ") + Long;
  Form->SetStatusState(QStringLiteral("Cannot connect"), Long);
  EXPECT_EQ(Form->StatusState->toolTip(), Whole);
  // The pane line is added later and not within SetStatusState, hence the wait.
  ASSERT_TRUE(WaitFor([&] { return MemoLines(*Form).constLast() == Whole; }))
      << Form->Memo1->toPlainText().toStdString();

  // Told already by the handler that set it: not twice.
  const QString Other = Long + QStringLiteral(" again");
  // A new text, so that the line already in the pane from the first part cannot pass for this one.
  // The status is set first and the pane line added after it; the follow-up runs later still and
  // must take that line into account.
  Form->SetStatusState(QStringLiteral("Refused"), Other);
  Form->AddMemoLine(QStringLiteral("Connection to localhost:1883 refused: ") + Other);
  ASSERT_TRUE(Settle());
  // The handler's own line begins with "Connection to" and so is not counted. One hit would mean
  // that the status was told a second time.
  EXPECT_EQ(Count(*Form, QStringLiteral("Refused: ") + Other), 0) << Form->Memo1->toPlainText().toStdString();

  // What fits stays in the status bar.
  const qsizetype Lines = MemoLines(*Form).size();
  // Without a detail the state alone is the status. It is short enough to fit, so the pane gains
  // no line, while the tool tip is set all the same.
  Form->SetStatusState(QStringLiteral("Connection lost"));
  ASSERT_TRUE(Settle());
  EXPECT_EQ(MemoLines(*Form).size(), Lines);
  EXPECT_EQ(Form->StatusState->toolTip(), QStringLiteral("Connection lost"));
}

// Runs the same connection against three broker certificates. The authority file given to the
// window is the same each time, so the certificate alone decides the outcome.
TEST_F(TForm4OptionsTest, TLSConnectsWithTheGivenAuthorityAndTellsWhyACertificateIsRefused)
{
  const TTestCA& CA = TTestCA::Shared();
  struct TCase
  {
    const char* Name;
    TTestCertificate Certificate;
    bool Connects;
    // Left empty for the case that connects, where it is not used.
    QString Reason; // a part of the pane's line
  };
  const TCase Cases[] = {
      {"right host", CA.Server(), true, {}},
      {"certificate for another host", CA.OtherHost(), false, QStringLiteral("certificate verification failed")},
      {"untrusted authority", CA.UntrustedServer(), false, QStringLiteral("certificate verification failed")},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    TMosquittoOptions Options;
    Options.CAFile = CA.CAFile();
    Options.CertFile = Case.Certificate.CertFile;
    Options.KeyFile = Case.Certificate.KeyFile;
    StartBroker(Options);
    auto Form = OpenForm();
    // The host typed here is the name that the certificate is checked against; the first case is
    // accepted for "localhost".
    FillConnectionFields(*Form, "localhost");
    Form->TLSCheck->setChecked(true);
    Form->CAFileEdit->setText(Q(CA.CAFile()));
    QTest::mouseClick(Form->Button1, Qt::LeftButton);
    if (Case.Connects)
    {
      // Only Connect is clicked, so the state ends at connected without a subscription.
      EXPECT_TRUE(
          WaitFor([&] { return Form->StatusState->text() == QStringLiteral("Connected: not subscribed"); }, 10000))
          << Form->Memo1->toPlainText().toStdString() << BrokerLog();
      EXPECT_EQ(Form->StatusTLS->text(), QStringLiteral("TLS"));
    }
    else
    {
      ASSERT_TRUE(WaitFor([&] { return Form->StatusState->text().startsWith(QStringLiteral("Cannot connect")); }))
          << Form->StatusState->text().toStdString();
      EXPECT_TRUE(Form->StatusState->text().contains(Case.Reason)) << Form->StatusState->text().toStdString();
      EXPECT_EQ(Form->StatusState->toolTip(), Form->StatusState->text()) << "the whole of it";
      // The pane's line names host and port, which the status bar leaves out; both have to carry
      // the reason.
      EXPECT_TRUE(MemoLines(*Form).constLast().startsWith(
          QStringLiteral("Cannot connect to localhost:%1: connection failed: TLS ").arg(FBroker->Port())))
          << Form->Memo1->toPlainText().toStdString();
      EXPECT_TRUE(MemoLines(*Form).constLast().contains(Case.Reason)) << Form->Memo1->toPlainText().toStdString();
    }
    CloseForm(Form);
    // Kept in its own section for the next run.
    TLoRaPasswordProtector Protector(TLoRaPaths::PasswordKeyFile());
    // Read only after CloseForm, which is when the window's settings are in the file. The TLS
    // choice has to be stored even in the cases where the connection was refused.
    const TLoRaConnectionOptions Stored =
        TLoRaSettingsFile(SettingsPath().toStdString(), Protector).ReadConnectionOptions();
    EXPECT_TRUE(Stored.UseTLS);
    EXPECT_EQ(Stored.CAFile, CA.CAFile());
    Messages.clear();
  }
  EXPECT_TRUE(Messages.empty());
}

// Goes through five faulty downlinks and one good one. A faulty one is clicked twice, first
// answered with No and then with Yes, and only the Yes may send it.
TEST_F(TForm4OptionsTest, ADownlinkThatFailsACheckIsSentOnlyWhenTheUserSaysSo)
{
  StartBroker();
  auto Form = OpenForm();
  FillConnectionFields(*Form, FBroker->Host());
  ConnectAndSubscribe(*Form);
  // The device's last data rate is SF10 (AS923 DR2): 51 bytes fit.
  Receive(*Form, DevEUI, "SF10BW125", 1);
  const QString Topic = Q("lora/" + User + "/" + DevEUI + "/tx");
  // The pane gets one such line for each downlink sent, so their number is the number sent.
  const auto SentCount = [&] { return Count(*Form, QStringLiteral("Topic = ") + Topic); };

  struct TCase
  {
    QString Port;
    QString Data;
    QString Warning; // "" for a downlink that passes
  };
  // The values sit right at the limits: ports 0 and 224 lie one outside 1 to 223, 104 digits make
  // 52 bytes, one too many, and 102 digits make exactly the 51 that fit.
  const TCase Cases[] = {
      {QStringLiteral("15"), QStringLiteral("10z0"), QStringLiteral("data is not hexadecimal")},
      {QStringLiteral("15"), QStringLiteral("100"), QStringLiteral("data has an odd number of digits")},
      {QStringLiteral("0"), QStringLiteral("1000"), QStringLiteral("port must be 1 to 223")},
      {QStringLiteral("224"), QStringLiteral("1000"), QStringLiteral("port must be 1 to 223")},
      {QStringLiteral("15"), QString(104, QLatin1Char('a')), QStringLiteral("52 bytes: more than the 51")},
      {QStringLiteral("15"), QString(102, QLatin1Char('a')), QString()},
  };
  // The downlinks expected so far. It ends at 6: five sent after a Yes and the good one sent at
  // once.
  int Sent = 0;
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE((Case.Port + QLatin1Char('/') + Case.Data).toStdString());
    // Setting the text makes the window check the fields again, so the warning can be read without
    // waiting.
    Form->Edit11->setText(Case.Port);
    Form->Edit12->setText(Case.Data);
    // Told beside the fields as soon as typed.
    if (Case.Warning.isEmpty())
      EXPECT_EQ(Form->DownlinkWarning->text(), QString());
    else
      EXPECT_TRUE(Form->DownlinkWarning->text().contains(Case.Warning)) << Form->DownlinkWarning->text().toStdString();

    // No comes first, so that a downlink sent in spite of it shows up as one too many before the
    // Yes adds its own.
    for (const bool Yes : {false, true})
    {
      // Created before the click, as the box has to be answered from within it.
      TQuestionAnswerer Answer(Yes);
      QTest::mouseClick(Form->Button3, Qt::LeftButton);
      const bool Sends = Case.Warning.isEmpty() || Yes;
      if (Sends)
        ++Sent;
      EXPECT_EQ(Answer.Asked, Case.Warning.isEmpty() ? 0 : 1);
      // Every text contains the empty one, so the good downlink passes here with no question
      // asked.
      EXPECT_TRUE(Answer.Text.contains(Case.Warning)) << Answer.Text.toStdString();
      if (Sends)
        EXPECT_TRUE(WaitFor([&] { return SentCount() == Sent; })) << Form->Memo1->toPlainText().toStdString();
      else
        QTest::qWait(200);
      // Checked again after both branches: a refused downlink has had a short while to appear by
      // mistake, and the total must not have moved.
      EXPECT_EQ(SentCount(), Sent) << Form->Memo1->toPlainText().toStdString();
      EXPECT_EQ(static_cast<int>(Form->SentDownlinks().size()), Sent);
      if (Case.Warning.isEmpty())
        break;
    }
  }
  EXPECT_TRUE(Messages.empty());

  // The history: picking an entry puts it back in the fields; Send again sends it.
  ASSERT_EQ(Form->DownlinkHistory->count(), Sent);
  // Entries stand in the order sent, so row 0 is the first faulty downlink, which went out
  // unchanged after the Yes. Row 2 is the third case, port 0 with data 1000.
  EXPECT_TRUE(Form->DownlinkHistory->item(0)->text().contains(QStringLiteral("port 15  data 10z0  ref abcd1234")))
      << Form->DownlinkHistory->item(0)->text().toStdString();
  Form->DownlinkHistory->setCurrentRow(2);
  EXPECT_EQ(Form->Edit11->text(), QStringLiteral("0"));
  EXPECT_EQ(Form->Edit12->text(), QStringLiteral("1000"));
  // The last row is the downlink that passes its checks. Sending it again raises no question,
  // which matters because no answerer is waiting here.
  Form->DownlinkHistory->setCurrentRow(Sent - 1);
  EXPECT_EQ(Form->Edit12->text(), QString(102, QLatin1Char('a')));
  QTest::mouseClick(Form->SendAgainButton, Qt::LeftButton);
  EXPECT_TRUE(WaitFor([&] { return SentCount() == Sent + 1; })) << Form->Memo1->toPlainText().toStdString();
  EXPECT_EQ(Form->DownlinkHistory->count(), Sent + 1);
}

TEST_F(TForm4OptionsTest, TheDataRateIsTheDevicesLastOne)
{
  auto Form = OpenForm();
  // The field holds the DevEUI in capitals while the uplinks carry it in small letters; the device
  // must be found all the same.
  Form->Edit7->setText(QStringLiteral("00AA11BB22CC33DD"));
  Form->Edit12->setText(QString(104, QLatin1Char('a')));
  EXPECT_EQ(Form->DownlinkWarning->text(), QString()) << "no uplink yet: the size is not known to be too large";
  Receive(*Form, DevEUI, "SF10BW125", 1);
  // The newest uplink of all comes from another device at a faster rate. It must not change the
  // limit for the device in the field.
  Receive(*Form, "1122334455667788", "SF7BW125", 2);
  EXPECT_EQ(Form->LastDataRate(DevEUI), "SF10BW125");
  // 106 digits are 53 bytes, over the 51 of SF10. The text also has to differ from the one before,
  // since a QLineEdit does not signal a change when it is set to the same text.
  Form->Edit12->setText(QString(106, QLatin1Char('a')));
  EXPECT_TRUE(Form->DownlinkWarning->text().contains(QStringLiteral("53 bytes")))
      << Form->DownlinkWarning->text().toStdString();
  // The device itself now sends at SF9, so its limit rises and the 52 bytes that follow raise no
  // warning.
  Receive(*Form, DevEUI, "SF9BW125", 3);
  Form->Edit12->setText(QString(104, QLatin1Char('a')));
  EXPECT_EQ(Form->DownlinkWarning->text(), QString());
}

TEST_F(TForm4OptionsTest, TheGridShowsOneDeviceAndFollowsOnlyWhenAsked)
{
  auto Form = OpenForm();
  const std::string Other = "1122334455667788";
  int Cnt = 0;
  // Every third uplink, from the first on, is from the other device: 10 of the 30, against 20 from
  // DevEUI.
  for (int I = 0; I < 30; ++I)
    Receive(*Form, I % 3 == 0 ? Other : DevEUI, "SF10BW125", ++Cnt);
  // Gives the view time to lay out its rows and scroll before the bar is read.
  QTest::qWait(50);
  QScrollBar* Bar = Form->StringGrid1->verticalScrollBar();
  // With all rows in sight the bar would have nowhere to go, and the comparisons below would hold
  // without proving anything.
  ASSERT_GT(Bar->maximum(), 0);
  EXPECT_EQ(Bar->value(), Bar->maximum()) << "following: the newest row shows";

  // The entry for all devices and one for each of the two heard.
  ASSERT_EQ(Form->DeviceFilter->count(), 3);
  EXPECT_EQ(Form->DeviceFilter->itemText(0), TForm4::AllDevicesText());
  Form->DeviceFilter->setCurrentText(Q(Other));
  // The filter hides rows in the view and leaves the model whole, so this walks through the model
  // and asks the view about each row. Column 9 holds the DevEUI.
  const auto Visible = [&]
  {
    QStringList DevEUIs;
    for (int Row = 0; Row < Form->GridModel()->rowCount(); ++Row)
      if (!Form->StringGrid1->isRowHidden(Row))
        DevEUIs.push_back(Form->GridModel()->index(Row, 9).data().toString());
    return DevEUIs;
  };
  EXPECT_EQ(Visible(), QStringList(10, Q(Other)));
  // The filter has to apply to rows that arrive later too: the first of these two shows, the
  // second stays hidden, so 10 becomes 11.
  Receive(*Form, Other, "SF10BW125", ++Cnt);
  Receive(*Form, DevEUI, "SF10BW125", ++Cnt);
  EXPECT_EQ(Visible(), QStringList(11, Q(Other)));
  Form->DeviceFilter->setCurrentIndex(0);
  // No row was lost while filtered: 30 + 2.
  EXPECT_EQ(Visible().size(), 32);

  // Not following: the grid stays where the user put it.
  Form->FollowCheck->setChecked(false);
  Bar->setValue(0);
  for (int I = 0; I < 10; ++I)
    Receive(*Form, DevEUI, "SF10BW125", ++Cnt);
  QTest::qWait(50);
  EXPECT_EQ(Bar->value(), 0);
  Form->FollowCheck->setChecked(true);
  // Ticking the box is followed by a further uplink, and after that the newest row must show.
  Receive(*Form, DevEUI, "SF10BW125", ++Cnt);
  QTest::qWait(50);
  EXPECT_EQ(Bar->value(), Bar->maximum());
}

TEST_F(TForm4OptionsTest, EnterConnectsAndTheUsualShortcutsSaveAndQuit)
{
  StartBroker();
  auto Form = OpenForm();
  FillConnectionFields(*Form, FBroker->Host());
  Form->Edit2->setFocus();
  // Return is pressed in the port field and not on the button, to show that it connects from an
  // edit.
  QTest::keyClick(Form->Edit2, Qt::Key_Return);
  EXPECT_TRUE(WaitFor([&] { return Form->StatusState->text() == QStringLiteral("Connected: not subscribed"); }))
      << Form->Memo1->toPlainText().toStdString();

  // Shortcuts go to the active window, so the key presses below would be lost without this.
  QApplication::setActiveWindow(Form.get());
  ASSERT_TRUE(QTest::qWaitForWindowActive(Form.get()));
  // Nothing has been received, so saving ends in the message that there is no data. That message
  // proves the shortcut reached the save without a file being written.
  QTest::keyClick(Form.get(), Qt::Key_S, Qt::ControlModifier);
  ASSERT_EQ(Messages.size(), 1u);
  // The constant is read by pointer and length, so it does not have to end in a zero.
  EXPECT_EQ(Messages.back().Text, QString::fromUtf8(TLoRaCsvExport::NoDataMessage.data(),
                                                    static_cast<qsizetype>(TLoRaCsvExport::NoDataMessage.size())));
  QTest::keyClick(Form.get(), Qt::Key_Q, Qt::ControlModifier);
  EXPECT_TRUE(WaitFor([&] { return !Form->isVisible(); }));
}

TEST_F(TForm4OptionsTest, ASettingsFileOfThePreviousLayoutLoadsAsItWas)
{
  // Holds a comment line and a [Window] key but no section for TLS or reconnecting, so the window
  // has to fall back on something for both.
  const std::string Older = "; kept by hand\n"
                            "[Host]\nHostName=broker.example.net\nPort=8883\nClientID=c1\nUserName=bob\nPassword=pw\n"
                            "[Gateway]\ndevEUI=0011223344556677\n"
                            "[Subscribe]\nTopic=lora/<username>/+/rx\n"
                            "[Publish]\nTopic=lora/<username>/<devEUI>/tx\nconf=false\nref=r1\nport=2\ndata=ff\n"
                            "[Window]\nConnectOnOpen=false\n";
  // Written before the window opens, as that is when it reads its settings.
  TLoRaFiles::WriteWhole(SettingsPath().toStdString(), Older);
  auto Form = OpenForm();
  // The numbers of the edits do not follow the order of the file: Edit7 is the gateway's devEUI
  // and Edit6 the subscribe topic. Placeholders such as <username> must show as written.
  const std::vector<std::pair<QLineEdit*, QString>> Expected = {
      {Form->Edit1, QStringLiteral("broker.example.net")},
      {Form->Edit2, QStringLiteral("8883")},
      {Form->Edit3, QStringLiteral("c1")},
      {Form->Edit4, QStringLiteral("bob")},
      {Form->Edit5, QStringLiteral("pw")},
      {Form->Edit7, QStringLiteral("0011223344556677")},
      {Form->Edit6, QStringLiteral("lora/<username>/+/rx")},
      {Form->Edit8, QStringLiteral("lora/<username>/<devEUI>/tx")},
      {Form->Edit9, QStringLiteral("false")},
      {Form->Edit10, QStringLiteral("r1")},
      {Form->Edit11, QStringLiteral("2")},
      {Form->Edit12, QStringLiteral("ff")},
  };
  for (const auto& [Edit, Text] : Expected)
    EXPECT_EQ(Edit->text(), Text) << Edit->objectName().toStdString();
  // It connected as it always had: in the clear, and not again after a loss.
  EXPECT_FALSE(Form->TLSCheck->isChecked());
  // A file without the section means off, whereas a missing file means on, as the first test
  // expects.
  EXPECT_FALSE(Form->ReconnectCheck->isChecked());
  EXPECT_TRUE(Messages.empty());
  CloseForm(Form);

  // Saved again: every old line is still there, the new sections come after.
  const std::string Saved = TLoRaFiles::ReadWhole(SettingsPath().toStdString()).value_or("");
  // An unreadable file gives an empty text here, so these searches fail instead of the test
  // breaking off.
  EXPECT_NE(Saved.find("; kept by hand"), std::string::npos) << Saved;
  EXPECT_NE(Saved.find("ConnectOnOpen=false"), std::string::npos) << Saved;
  EXPECT_NE(Saved.find("[Reconnect]\nEnabled=false\n"), std::string::npos) << Saved;
  // Opens the file that the window itself wrote, which shows that the password can be read back
  // from its saved form.
  Form = OpenForm();
  EXPECT_EQ(Form->Edit5->text(), QStringLiteral("pw"));
  EXPECT_FALSE(Form->ReconnectCheck->isChecked());
}

TEST_F(TForm4OptionsTest, ThePaneLimitComesFromTheSettingsFile)
{
  TLoRaFiles::WriteWhole(SettingsPath().toStdString(), "[Window]\nPaneMessages=3\n");
  auto Form = OpenForm();
  EXPECT_EQ(Form->PaneLimit().Limit(), 3);
  // Five messages against a limit of 3: the two oldest leave the pane, and its first line becomes
  // the note for 2.
  for (int Cnt = 1; Cnt <= 5; ++Cnt)
    Receive(*Form, DevEUI, "SF10BW125", Cnt);
  QTest::qWait(50);
  EXPECT_EQ(MemoLines(*Form).front(), TPaneLimit::Note(2));
  // The limit is for the pane alone; the grid keeps all five rows.
  EXPECT_EQ(Form->GridModel()->rowCount(), 5);
  CloseForm(Form);

  // Missing or not a number: the default.
  TLoRaFiles::WriteWhole(SettingsPath().toStdString(), "[Window]\nPaneMessages=lots\n");
  Form = OpenForm();
  EXPECT_EQ(Form->PaneLimit().Limit(), TPaneLimit::DefaultMessages);
}

// Opens the dialog twice from the same window, cancelling first, so that the untouched state can
// still be told from the chosen one.
TEST_F(TForm4OptionsTest, TheCAFileIsChosenInAFileDialog)
{
  const TTestCA& CA = TTestCA::Shared();
  auto Form = OpenForm();
  EXPECT_FALSE(Form->TLSCheck->isChecked());
  for (const bool Accept : {false, true})
  {
    SCOPED_TRACE(Accept);
    QString Shown;
    bool Answered = false;
    bool Stuck = false;
    // The click on the button does not return while the dialog is open, so the answer has to come
    // from this timer.
    QTimer Answer;
    QElapsedTimer Waited;
    Waited.start();
    QObject::connect(&Answer, &QTimer::timeout,
                     [&]
                     {
                       // Looked for among the top-level widgets: another window
                       // may stand above it as the active modal one.
                       QFileDialog* Dialog = nullptr;
                       for (QWidget* Widget : QApplication::topLevelWidgets())
                         if (auto* Candidate = qobject_cast<QFileDialog*>(Widget);
                             Candidate != nullptr && Candidate->isVisible() &&
                             Candidate->objectName() == QLatin1String("CAFileDialog"))
                           Dialog = Candidate;
                       // Whatever stays open (the dialog after its answer, or a
                       // box it raised) is closed, so the test fails instead of hanging.
                       if (Dialog == nullptr || Answered)
                       {
                         // Before an answer the dialog gets ten seconds to appear; after it, a
                         // modal dialog found on any later tick counts as stuck at once.
                         if (Answered || Waited.elapsed() > 10000)
                           if (auto* Modal = qobject_cast<QDialog*>(QApplication::activeModalWidget()))
                           {
                             Stuck = true;
                             Modal->reject();
                           }
                         return;
                       }
                       // Set before the dialog is answered, since accepting may raise a box of its
                       // own in which this timer goes on firing.
                       Answered = true;
                       Shown = Dialog->windowTitle();
                       if (!Accept)
                       {
                         Dialog->reject();
                         return;
                       }
                       // The name within its folder, as a user picks it. The
                       // dialog leaves its name box alone while that has the
                       // focus, so the name is typed there too.
                       const QFileInfo File(Q(CA.CAFile()));
                       Dialog->setDirectory(File.absolutePath());
                       Dialog->selectFile(File.fileName());
                       if (auto* NameBox = qobject_cast<QLineEdit*>(Dialog->focusWidget()))
                         NameBox->setText(File.fileName());
                       // accept is protected in QFileDialog but public in QDialog. It is virtual,
                       // so the file dialog's own version still runs.
                       static_cast<QDialog*>(Dialog)->accept();
                     });
    Answer.start(10);
    QTest::mouseClick(Form->CAFileButton, Qt::LeftButton);
    Answer.stop();
    EXPECT_FALSE(Stuck) << "a dialog stayed open after its answer";
    // Shown stays empty if the dialog was never found, so this check also catches a button that
    // opens nothing.
    EXPECT_EQ(Shown, QStringLiteral("CA file"));
    // Cancelled, nothing changes; chosen, the file is taken and TLS switched on.
    EXPECT_EQ(Form->CAFileEdit->text(), Accept ? Q(CA.CAFile()) : QString());
    EXPECT_EQ(Form->TLSCheck->isChecked(), Accept);
  }
}
