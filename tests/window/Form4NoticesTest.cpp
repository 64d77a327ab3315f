// What the window tells the user when the connection, a subscription or a
// downlink goes wrong, driven through the widgets against a real Mosquitto.
#include "WindowTest.h"

#include "FakeBroker.h"
#include "MosquittoBroker.h"
#include "TestPorts.h"
#include "TestProcess.h"

#include "QVR.LoRa.LinkStats.h"
#include "QVR.LoRa.Password.h"
#include "QVR.LoRa.Paths.h"
#include "QVR.LoRa.Settings.h"
#include "QVR.MQTT.Client.Session.h"
#include "QVR.MQTT.Client.h"

#include <QCheckBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QTest>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <map>
#include <sstream>

namespace
{
// The name serves twice: it is the login, and the second level of every topic built here, as in
// "lora/alice/dev0/tx". The window must derive the same level from its user field for the topics
// to match.
const std::string User = "alice";
const std::string Password = "wonder land";

QString Q(const std::string& AText)
{
  return QString::fromStdString(AText);
}

// The client's reconnect intervals pass when the test says so. Declare it
// before the window, which must end the client's threads before it goes.
class TStepClock : public TQVRMQTTClock
{
public:
  // Must run before Advance, which follows FClient unchecked, and before the first Connect, so
  // that the reconnect interval is measured on this clock from the start. The session gets a plain
  // pointer to this object and does not own it.
  void Attach(TQVRMQTTClient& AClient)
  {
    FClient = &AClient;
    AClient.Session()->SetClock(this);
  }
  // Can be called from the client's threads while the test moves the time, which is why FNow is
  // atomic.
  TQVRMQTTTimePoint Now() const override { return FNow.load(); }
  void Advance(std::chrono::milliseconds ADelta)
  {
    // Load and store are two separate steps, so only one thread may advance the clock; here it is
    // the test's own.
    FNow.store(FNow.load() + ADelta);
    // A thread waiting on one of these signals does not notice that FNow changed. Both are
    // notified so that each waiter wakes, reads Now() again and finds its interval over.
    FClient->Session()->StateSignal().Notify();
    FClient->Session()->OutgoingSignal().Notify();
  }

private:
  TQVRMQTTClient* FClient = nullptr;
  // The start lies 1000 hours after the clock's epoch, so a default-constructed time point counts
  // as long past and not as now.
  std::atomic<TQVRMQTTTimePoint> FNow{TQVRMQTTTimePoint{} + std::chrono::hours(1000)};
};

// The search resumes one character after each hit, so overlapping hits count: "aa" occurs twice in
// "aaa". The tests use it on the broker's log, where one phrase stands for one login.
int Occurrences(const std::string& AText, const std::string& AWhat)
{
  int Count = 0;
  for (std::size_t At = AText.find(AWhat); At != std::string::npos; At = AText.find(AWhat, At + 1))
    ++Count;
  return Count;
}
} // namespace

// Gives each test its own Mosquitto that turns away anonymous clients and knows one user, so a
// wrong password leads to a real refusal. The window is opened by each test itself, because some
// must write a settings file or set up a clock first.
class TForm4NoticesTest : public TWindowTest
{
protected:
  void SetUp() override
  {
    TWindowTest::SetUp();
    TMosquittoOptions Options;
    Options.AllowAnonymous = false;
    Options.Users = {{User, Password}};
    FBroker = std::make_unique<TMosquittoBroker>(Options);
    // The mosquitto command-line tools write here, so that BrokerLog can show their output after
    // the broker's own when a check fails.
    FOutput = FBroker->Dir() + "/tools.out";
  }

  // The host:port form in which the window's notices name a broker. It is built from the broker
  // and not from the form's fields, so it stays right after a test changes a field.
  QString Address() const { return Q(FBroker->Host()) + QLatin1Char(':') + QString::number(FBroker->Port()); }

  // Fills broker, port, client identifier, user, password and device, in that order. Without
  // AClientID the identifier field is left empty. The device becomes the third topic level of a
  // downlink, and tests that publish overwrite it afterwards. The other fields keep what the
  // window opened with, and some checks count on those defaults.
  void FillConnectionFields(TForm4& AForm, const std::string& APassword, const std::string& AClientID = {})
  {
    AForm.Edit1->setText(Q(FBroker->Host()));
    AForm.Edit2->setText(QString::number(FBroker->Port()));
    AForm.Edit3->setText(Q(AClientID));
    AForm.Edit4->setText(Q(User));
    AForm.Edit5->setText(Q(APassword));
    AForm.Edit7->setText(QStringLiteral("00aa11bb22cc33dd"));
  }

  // ASSERT_TRUE leaves only this helper when it fails; the calling test goes on to its next line.
  void ConnectAndWait(TForm4& AForm)
  {
    QTest::mouseClick(AForm.Button1, Qt::LeftButton);
    // Compares the whole pane, not its last line, so it also proves that the notices of an earlier
    // refusal or loss were cleared away when the connection opened.
    ASSERT_TRUE(WaitFor([&] { return AForm.Memo1->toPlainText() == QStringLiteral("Connected"); }))
        << AForm.Memo1->toPlainText().toStdString() << FBroker->Output();
  }

  static bool PaneEndsWith(const TForm4& AForm, const QString& ALine) { return MemoLines(AForm).constLast() == ALine; }

  std::string BrokerLog() const { return FBroker->Output() + ReadTextFile(FOutput); }

  // The downlinks the broker keeps as retained, by topic, as another client gets them.
  std::map<std::string, std::string> RetainedDownlinks() const
  {
    // Runs a second client that asks for retained messages only and stops by its own time limit
    // (-W 2). That limit is the normal end, so the result of the run is not checked; a tool that
    // failed shows as an empty map.
    const std::string SubOutput = FBroker->Dir() + "/sub.out";
    // Removes the output of an earlier call, so that a run that writes nothing cannot be taken for
    // one that received the old messages.
    std::remove(SubOutput.c_str());
    RunProcess({"mosquitto_sub", "-h", FBroker->Host(), "-p", std::to_string(FBroker->Port()), "-u", User, "-P",
                Password, "-t", "lora/" + User + "/+/tx", "--retained-only", "-v", "-W", "2"},
               SubOutput, 10000);
    std::map<std::string, std::string> Received;
    std::istringstream Lines(ReadTextFile(SubOutput));
    // With -v each message is printed as topic, blank, payload. Cutting at the first blank is
    // right because the topics used here contain none, while a payload may. This holds for
    // payloads without line breaks; a line without a blank is skipped.
    for (std::string Line; std::getline(Lines, Line);)
      if (const std::size_t Blank = Line.find(' '); Blank != std::string::npos)
        Received[Line.substr(0, Blank)] = Line.substr(Blank + 1);
    return Received;
  }

  std::unique_ptr<TMosquittoBroker> FBroker;
  std::string FOutput;
};

TEST_F(TForm4NoticesTest, RefusedConnectionAndClicksWithoutConnectionAreTold)
{
  auto Form = OpenForm();
  FillConnectionFields(*Form, "wrong");
  QTest::mouseClick(Form->Button1, Qt::LeftButton);
  // Only the start of the line is compared, because the window adds to it what happens next, such
  // as whether it tries again.
  const QString Refused = QStringLiteral("Connection to %1 refused: not authorised").arg(Address());
  ASSERT_TRUE(WaitFor([&] { return MemoLines(*Form).constLast().startsWith(Refused); }))
      << Form->Memo1->toPlainText().toStdString() << BrokerLog();
  EXPECT_TRUE(MemoLines(*Form).contains(QStringLiteral("Connecting to %1 ...").arg(Address())));
  EXPECT_EQ(Form->cmdMode, 101) << "a later connection still shows \"Connected\"";

  // Pairs each button that needs a connection with the line it must give without one.
  struct TCase
  {
    QPushButton* Button;
    QString Line;
  };
  const TCase Cases[] = {
      {Form->Button2, QStringLiteral("Subscribe: not connected — Connect first")},
      {Form->Button3, QStringLiteral("Publish: not connected — Connect first")},
      {Form->Button4, QStringLiteral("Disconnect: not connected")},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Button->text().toStdString());
    QTest::mouseClick(Case.Button, Qt::LeftButton);
    // Read without waiting: the notice has to be in the pane by the time the click returns.
    EXPECT_EQ(MemoLines(*Form).constLast(), Case.Line);
  }
  // These notices belong in the pane; none of them may come as a message to be dismissed.
  EXPECT_TRUE(Messages.empty());

  // After a refusal the right password connects, and "Connected" shows in a cleared pane.
  Form->Edit5->setText(Q(Password));
  ConnectAndWait(*Form);
}

// Logging in again with a refused password could lock the account: with
// reconnecting on, the window still sends a refused login once.
TEST_F(TForm4NoticesTest, ARefusedLoginIsSentOnceWhateverTheReconnectInterval)
{
  TStepClock Clock;
  auto Form = OpenForm();
  // Attached before anything connects, so a retry could become due only through Advance and not
  // through real time passing.
  Clock.Attach(*Form->QVRMQTTClient1Component());
  Form->ReconnectCheck->setChecked(true);
  Form->ReconnectIntervalSpin->setValue(1);
  FillConnectionFields(*Form, "wrong");
  QTest::mouseClick(Form->Button1, Qt::LeftButton);
  const QString Refused = QStringLiteral("Connection to %1 refused: not authorised").arg(Address());
  ASSERT_TRUE(WaitFor([&] { return MemoLines(*Form).constLast().startsWith(Refused); }))
      << Form->Memo1->toPlainText().toStdString() << BrokerLog();
  EXPECT_TRUE(MemoLines(*Form).constLast().endsWith(QStringLiteral("not tried again: correct the fields and click "
                                                                   "Connect")))
      << Form->Memo1->toPlainText().toStdString();
  EXPECT_TRUE(Form->StatusState->text().startsWith(QStringLiteral("Refused: not authorised")))
      << Form->StatusState->text().toStdString();

  // Each round moves the clock 1.5 s, past the 1 s interval, so a pending retry would fall due
  // three times. The real wait of 400 ms gives such an attempt time to reach the broker and its
  // log.
  for (int Interval = 0; Interval < 3; ++Interval)
  {
    Clock.Advance(std::chrono::milliseconds(1500));
    QTest::qWait(400);
  }
  // Each login the broker refused.
  EXPECT_EQ(Occurrences(FBroker->Output(), "disconnected, not authorised"), 1) << BrokerLog();
  // No retry is pending either, which is why Disconnect answers "not connected" below and not that
  // it stopped the attempts to reconnect.
  EXPECT_FALSE(Form->QVRMQTTClient1Component()->RetryingConnection());
  QTest::mouseClick(Form->Button4, Qt::LeftButton);
  EXPECT_EQ(MemoLines(*Form).constLast(), QStringLiteral("Disconnect: not connected"));

  // Corrected, the next Connect logs in.
  Form->Edit5->setText(Q(Password));
  ConnectAndWait(*Form);
  EXPECT_EQ(Occurrences(FBroker->Output(), "disconnected, not authorised"), 1) << BrokerLog();
  // The broker writes this line for an accepted login only, so the refused one is not counted: one
  // refusal and one success make up the whole test.
  EXPECT_EQ(Occurrences(FBroker->Output(), "New client connected from"), 1) << BrokerLog();
}

TEST_F(TForm4NoticesTest, ConnectsThroughAnIPv6Address)
{
  TMosquittoOptions Options;
  Options.AllowAnonymous = false;
  Options.Users = {{User, Password}};
  Options.IPv6 = true; // listens on ::1 only
  // A second broker beside the fixture's, which keeps running. The form is first filled with the
  // fixture's values, so the window would reach the wrong broker if it ignored the host field's
  // address or port.
  TMosquittoBroker SixBroker(Options);
  auto Form = OpenForm();
  FillConnectionFields(*Form, Password);
  // The brackets separate the colons of the address from the one before the port. The port given
  // here wins over the Port field, which still holds that of the fixture's broker.
  Form->Edit1->setText(QStringLiteral("[::1]:%1").arg(SixBroker.Port()));
  QTest::mouseClick(Form->Button1, Qt::LeftButton);
  ASSERT_TRUE(WaitFor([&] { return Form->Memo1->toPlainText() == QStringLiteral("Connected"); }))
      << Form->Memo1->toPlainText().toStdString() << SixBroker.Output();
  EXPECT_EQ(Form->StatusBroker->text(), QStringLiteral("[::1]:%1").arg(SixBroker.Port()));
}

TEST_F(TForm4NoticesTest, ConnectWhileConnectedKeepsTheConnectionAndSaysSo)
{
  auto Form = OpenForm();
  FillConnectionFields(*Form, Password);
  ConnectAndWait(*Form);
  const QString Before = Address();

  // A port that differs from the connection's shows whether the window names and keeps the broker
  // it is connected to or takes over what the field says now.
  Form->Edit2->setText(QStringLiteral("1"));
  QTest::mouseClick(Form->Button1, Qt::LeftButton);
  // The whole text is compared: the notice is added below "Connected" and the pane is not cleared.
  EXPECT_EQ(Form->Memo1->toPlainText(),
            QStringLiteral("Connected\nAlready connected to %1 — Disconnect first").arg(Before));
  EXPECT_EQ(Form->QVRMQTTClient1Component()->BrokerPort(), FBroker->Port()) << "the connection's port stays";
  EXPECT_EQ(Form->cmdMode, 0) << "the next packet must not clear the notice away";

  QTest::mouseClick(Form->Button4, Qt::LeftButton);
  EXPECT_TRUE(PaneEndsWith(*Form, QStringLiteral("Disconnected from %1").arg(Before)))
      << Form->Memo1->toPlainText().toStdString();
  // Leaves time for the socket's closing to be reported. If the window took its own Disconnect for
  // a loss, a "lost" line would now follow.
  QTest::qWait(100);
  EXPECT_TRUE(PaneEndsWith(*Form, QStringLiteral("Disconnected from %1").arg(Before)))
      << "a Disconnect is no loss: " << Form->Memo1->toPlainText().toStdString();
}

TEST_F(TForm4NoticesTest, LostConnectionsAreTold)
{
  auto Form = OpenForm();
  // The client identifier is fixed because the loss below is brought about by another client that
  // uses the same one.
  FillConnectionFields(*Form, Password, "pavlet-test-01");
  // The reason for the loss follows on the same line and differs between the two cases below, so
  // only this start is compared.
  const QString Lost = QStringLiteral("Connection to %1 lost").arg(Address());

  // Another client takes the same client identifier: the broker drops ours.
  ConnectAndWait(*Form);
  QTest::mouseClick(Form->Button2, Qt::LeftButton);
  ASSERT_TRUE(WaitFor([&] { return Form->Memo1->toPlainText() == QStringLiteral("subscribed"); }));
  // An MQTT broker must close the older connection when a second client connects with the same
  // identifier. The tool then ends by itself after a second (-W 1), which leaves the identifier
  // free for the window's next Connect.
  RunProcess({"mosquitto_sub", "-h", FBroker->Host(), "-p", std::to_string(FBroker->Port()), "-u", User, "-P", Password,
              "-i", "pavlet-test-01", "-t", "lora/" + User + "/x", "-W", "1"},
             FOutput, 10000);
  ASSERT_TRUE(WaitFor([&] { return MemoLines(*Form).constLast().startsWith(Lost); }))
      << Form->Memo1->toPlainText().toStdString() << BrokerLog();
  EXPECT_FALSE(Form->QVRMQTTClient1Component()->IsConnected());

  // The broker goes away.
  ConnectAndWait(*Form);
  // Kills the broker while the window is connected, so the loss has to be noticed from the
  // connection itself. FBroker stays in place, and Address() still names the port that nothing
  // listens on afterwards.
  FBroker->Kill();
  ASSERT_TRUE(WaitFor([&] { return MemoLines(*Form).constLast().startsWith(Lost); }))
      << Form->Memo1->toPlainText().toStdString();

  // Nothing listens on the port any more.
  QTest::mouseClick(Form->Button1, Qt::LeftButton);
  EXPECT_TRUE(WaitFor(
      [&]
      {
        return MemoLines(*Form).constLast().startsWith(
            QStringLiteral("Cannot connect to %1: connection failed").arg(Address()));
      }))
      << Form->Memo1->toPlainText().toStdString();
  EXPECT_TRUE(Messages.empty());
}

// Mosquitto grants any filter; a broker that refuses one is scripted.
class TForm4ScriptedBrokerTest : public TWindowTest
{
protected:
  // Opens the window and connects it to the scripted broker.
  std::unique_ptr<TForm4> OpenConnectedForm()
  {
    // The steps use EXPECT and not ASSERT, because the function returns a value and ASSERT can
    // only leave a void function. After a failed step it therefore carries on and still returns
    // the window.
    auto Form = OpenForm();
    Form->Edit1->setText(Q(FBroker.Host()));
    Form->Edit2->setText(QString::number(FBroker.Port()));
    Form->Edit4->setText(QStringLiteral("alice"));
    QTest::mouseClick(Form->Button1, Qt::LeftButton);
    EXPECT_TRUE(FBroker.Accept());
    // The window takes the opened connection and queues the CONNECT in its event loop.
    std::optional<TFakePacket> Connect;
    // Each read waits only briefly, so that WaitFor can go back to the event loop, which has to
    // run for the CONNECT to be sent. One long read would block the packet it is waiting for.
    EXPECT_TRUE(WaitFor([&] { return (Connect = FBroker.ReadPacket(10)).has_value(); }));
    // The test of the optional comes first because a failed EXPECT above does not stop the
    // function, and Connect may be empty here.
    EXPECT_TRUE(Connect && Connect->Type() == mtCONNECT);
    FBroker.SendConnAck(0);
    EXPECT_TRUE(WaitFor([&] { return Form->Memo1->toPlainText() == QStringLiteral("Connected"); }));
    return Form;
  }

  // As a member it outlives the window, which is a local of each test body, so the window can
  // still talk to the broker while it closes.
  TFakeBroker FBroker;
};

TEST_F(TForm4ScriptedBrokerTest, RefusedSubscriptionIsTold)
{
  auto Form = OpenConnectedForm();
  QTest::mouseClick(Form->Button2, Qt::LeftButton);
  const TFakePacket Subscribe = FBroker.ExpectPacket(mtSUBSCRIBE);
  // The answer must carry the identifier of the SUBSCRIBE it belongs to. 0x80 is MQTT's code for a
  // filter that was refused.
  FBroker.SendSubAck(Subscribe.PacketId(), {0x80});
  // Relies on the Subscribe click having emptied the pane of "Connected"; the first text after
  // that must be the refusal.
  ASSERT_TRUE(WaitFor([&] { return !Form->Memo1->toPlainText().isEmpty(); }));
  EXPECT_EQ(Form->Memo1->toPlainText(), QStringLiteral("Subscription to lora/alice/+/# refused by the broker"));
}

// An unavailable server is tried again at every interval. Meanwhile Connect
// replaces the attempt with the fields as they are now, and Disconnect ends
// it, whether it waits for the broker's answer or for its next try.
TEST_F(TForm4ScriptedBrokerTest, ConnectReplacesAndDisconnectEndsAnAttemptUnderWay)
{
  TStepClock Clock;
  auto Form = OpenForm();
  Clock.Attach(*Form->QVRMQTTClient1Component());
  Form->ReconnectCheck->setChecked(true);
  Form->ReconnectIntervalSpin->setValue(1);
  Form->Edit1->setText(Q(FBroker.Host()));
  Form->Edit2->setText(QString::number(FBroker.Port()));
  Form->Edit4->setText(QStringLiteral("alice"));
  const QString Where = Q(FBroker.Host()) + QLatin1Char(':') + QString::number(FBroker.Port());
  // Takes the next connection and checks whose CONNECT arrives on it. The user name stands as
  // plain bytes in the packet's body, so a text search is enough. An ASSERT in here ends only the
  // lambda, hence ASSERT_NO_FATAL_FAILURE around each call.
  const auto ExpectConnectOf = [&](const std::string& AUser)
  {
    ASSERT_TRUE(FBroker.Accept()) << Form->Memo1->toPlainText().toStdString();
    std::optional<TFakePacket> Connect;
    ASSERT_TRUE(WaitFor([&] { return (Connect = FBroker.ReadPacket(10)).has_value(); }));
    ASSERT_EQ(Connect->Type(), mtCONNECT);
    EXPECT_NE(std::string(Connect->Body.begin(), Connect->Body.end()).find(AUser), std::string::npos)
        << Connect->ToString();
  };
  // Refuses with code 3, server unavailable, and closes. Unlike a refused login this is worth
  // another try, so the notice must name the interval, here the 1 s set in the spin box.
  // Afterwards the window is waiting for its next try.
  const auto Unavailable = [&]
  {
    FBroker.SendConnAck(3);
    FBroker.Drop();
    ASSERT_TRUE(WaitFor(
        [&]
        {
          return MemoLines(*Form).constLast() ==
                 QStringLiteral("Connection to %1 refused: server unavailable — trying again every 1 s").arg(Where);
        }))
        << Form->Memo1->toPlainText().toStdString();
  };

  QTest::mouseClick(Form->Button1, Qt::LeftButton);
  ASSERT_NO_FATAL_FAILURE(ExpectConnectOf("alice"));
  ASSERT_NO_FATAL_FAILURE(Unavailable());

  // Waiting for the next try: Connect goes now, with the corrected field.
  Form->Edit4->setText(QStringLiteral("bob"));
  // The clock has not moved since the refusal, so no retry is due and the CONNECT that arrives can
  // only come from this click.
  QTest::mouseClick(Form->Button1, Qt::LeftButton);
  ASSERT_NO_FATAL_FAILURE(ExpectConnectOf("bob"));
  // Searched for in all lines, because the notices of the new attempt may stand below it.
  EXPECT_TRUE(MemoLines(*Form).contains(QStringLiteral("The attempt to connect to %1 was replaced").arg(Where)))
      << Form->Memo1->toPlainText().toStdString();

  // Waiting for the answer: Disconnect ends it.
  QTest::mouseClick(Form->Button4, Qt::LeftButton);
  EXPECT_EQ(MemoLines(*Form).constLast(), QStringLiteral("Disconnect: stopped connecting to %1").arg(Where));
  // Ending the attempt must also close the connection already opened to the broker, not just
  // change the text.
  EXPECT_TRUE(FBroker.WaitForClose());
  // Moves past the 1 s interval, so a retry left over from the attempt would fall due now. The
  // broker then has to wait in vain for a connection.
  Clock.Advance(std::chrono::milliseconds(1500));
  EXPECT_FALSE(FBroker.Accept(1000)) << "tried again after Disconnect";

  // Waiting for the next try: Disconnect ends the tries.
  QTest::mouseClick(Form->Button1, Qt::LeftButton);
  ASSERT_NO_FATAL_FAILURE(ExpectConnectOf("bob"));
  ASSERT_NO_FATAL_FAILURE(Unavailable());
  QTest::mouseClick(Form->Button4, Qt::LeftButton);
  // The wording differs from the one above: there an attempt was waiting for its answer, here only
  // the next try was pending.
  EXPECT_EQ(MemoLines(*Form).constLast(),
            QStringLiteral("Disconnect: stopped the attempts to reconnect to %1").arg(Where));
  EXPECT_EQ(Form->StatusState->text(), QStringLiteral("Disconnected"));
  Clock.Advance(std::chrono::milliseconds(1500));
  EXPECT_FALSE(FBroker.Accept(1000)) << "tried again after Disconnect";
}

// A reconnection that finds that the broker kept no session: the pane and the
// status bar say that the uplinks of the outage are missing, and the
// device's next uplink tells which frames. A kept session says none of it.
TEST_F(TForm4ScriptedBrokerTest, ASessionLostOnReconnectingIsTold)
{
  const std::string Topic = "lora/alice/00aa11bb22cc33dd/rx";
  // Builds an uplink in which only the frame counter varies; a gap can therefore be found by the
  // counters alone, as the time is the same in each.
  const auto Uplink = [](int ACounter)
  {
    const std::string Document = UplinkDocument("2026-12-15T07:00:00.000Z", "0102", ACounter);
    return TQVRMQTTBytes(Document.begin(), Document.end());
  };
  const QString Where = Q(FBroker.Host()) + QLatin1Char(':') + QString::number(FBroker.Port());
  // Both turns run the same steps up to the reconnection's CONNACK, whose session-present flag is
  // the only difference. Clock and window are new in each turn, so the second starts without
  // counts or notices from the first.
  for (const bool Kept : {false, true})
  {
    SCOPED_TRACE(Kept ? "session kept" : "session lost");
    TStepClock Clock;
    auto Form = OpenForm();
    Clock.Attach(*Form->QVRMQTTClient1Component());
    Form->ReconnectCheck->setChecked(true);
    Form->ReconnectIntervalSpin->setValue(1);
    Form->Edit1->setText(Q(FBroker.Host()));
    Form->Edit2->setText(QString::number(FBroker.Port()));
    Form->Edit4->setText(QStringLiteral("alice"));
    const auto AcceptConnect = [&](bool ASessionPresent)
    {
      ASSERT_TRUE(FBroker.Accept()) << Form->Memo1->toPlainText().toStdString();
      // The window queues the CONNECT in its event loop.
      std::optional<TFakePacket> Connect;
      ASSERT_TRUE(WaitFor([&] { return (Connect = FBroker.ReadPacket(10)).has_value(); }));
      ASSERT_EQ(Connect->Type(), mtCONNECT);
      FBroker.SendConnAck(0, ASessionPresent);
    };
    // A device not heard yet has no row; the empty row put in its place makes the count 0, so the
    // waits below can poll from the start.
    const auto Uplinks = [&]
    { return Form->LinkStats().Device("00aa11bb22cc33dd").value_or(TLoRaDeviceLinkRow{}).Uplinks; };

    QTest::mouseClick(Form->Button1, Qt::LeftButton);
    // The first CONNACK says in both turns that there is no session. On a first connection that is
    // no loss.
    ASSERT_NO_FATAL_FAILURE(AcceptConnect(false));
    ASSERT_TRUE(WaitFor([&] { return Form->Memo1->toPlainText() == QStringLiteral("Connected"); }));
    QTest::mouseClick(Form->Button2, Qt::LeftButton);
    FBroker.SendSubAck(FBroker.ExpectPacket(mtSUBSCRIBE).PacketId(), {0});
    // Frame 100 is the last one known before the outage, the point from which the gap is counted.
    FBroker.SendPublish(Topic, Uplink(100));
    ASSERT_TRUE(WaitFor([&] { return Uplinks() == 1; })) << Form->Memo1->toPlainText().toStdString();

    FBroker.Drop();
    ASSERT_TRUE(WaitFor(
        [&]
        {
          return MemoLines(*Form).constLast().startsWith(
              QStringLiteral("Connection to %1 lost: closed by the broker").arg(Where));
        }))
        << Form->Memo1->toPlainText().toStdString();
    // Makes the retry due: 1.5 s on a 1 s interval. No button is clicked, the window reconnects by
    // itself.
    Clock.Advance(std::chrono::milliseconds(1500));
    ASSERT_NO_FATAL_FAILURE(AcceptConnect(Kept));
    // The window subscribes again by itself after reconnecting, in both turns, and this must be
    // answered before the status can say "subscribed".
    FBroker.SendSubAck(FBroker.ExpectPacket(mtSUBSCRIBE).PacketId(), {0});
    const QString Subscribed = QStringLiteral("Connected: subscribed to lora/alice/+/#");
    ASSERT_TRUE(WaitFor([&] { return Form->StatusState->text().startsWith(Subscribed); }))
        << Form->StatusState->text().toStdString();
    // The counter jumps from 100 to 104, so 101, 102 and 103 are missing: three frames, as the Gap
    // line says.
    FBroker.SendPublish(Topic, Uplink(104));
    ASSERT_TRUE(WaitFor([&] { return Uplinks() == 2; })) << Form->Memo1->toPlainText().toStdString();

    const QString Pane = Form->Memo1->toPlainText();
    const QString Gap =
        QStringLiteral("Session gap 00aa11bb22cc33dd: frames 101-103 missing (3) across the lost session");
    if (Kept)
    {
      // Equal and not just starting alike: in the lost case the same text goes on with "; session
      // lost".
      EXPECT_EQ(Form->StatusState->text(), Subscribed);
      EXPECT_FALSE(Pane.contains(QStringLiteral("Session lost"))) << Pane.toStdString();
      EXPECT_FALSE(Pane.contains(Gap)) << Pane.toStdString();
      continue;
    }
    // The times are those of the real run and cannot be known here, so only their form is checked.
    const QRegularExpression Time(QStringLiteral("\\d\\d:\\d\\d:\\d\\d"));
    // Subscribed has to be escaped because its topic filter contains "+", which means repetition
    // in a regular expression.
    EXPECT_TRUE(QRegularExpression(QRegularExpression::escape(Subscribed) +
                                   QStringLiteral("; session lost, uplinks from ") + Time.pattern() +
                                   QStringLiteral(" to ") + Time.pattern() + QStringLiteral(" missing"))
                    .match(Form->StatusState->text())
                    .hasMatch())
        << Form->StatusState->text().toStdString();
    // The line breaks at both ends require the notice to be a line of its own with others before
    // and after it.
    EXPECT_TRUE(Pane.contains(QRegularExpression(
        QStringLiteral("\nSession lost: the broker kept no session for this client, so the uplinks published from ") +
        Time.pattern() + QStringLiteral(" to ") + Time.pattern() + QStringLiteral(" are missing\n"))))
        << Pane.toStdString();
    EXPECT_TRUE(MemoLines(*Form).contains(Gap)) << Pane.toStdString();
  }
}

TEST_F(TForm4ScriptedBrokerTest, ClosingTheWindowDisconnectsFromTheBroker)
{
  auto Form = OpenConnectedForm();
  // Destroys the window while it is connected. The broker must then receive a DISCONNECT packet,
  // not merely see the connection close.
  Form.reset();
  FBroker.ExpectPacket(mtDISCONNECT);
}

// Every document a subscriber receives is one JSON object with exactly the
// four members; a port that is no port number is refused before sending.
TEST_F(TForm4NoticesTest, DownlinkPortGivesAValidDocumentOrARefusal)
{
  // "007" is among the cases because a JSON number has no leading zeros: copied as typed it would
  // spoil the document, so it must arrive as 7. The injected case would add a fifth member if the
  // field's text were pasted in.
  struct TCase
  {
    const char* Name;
    const char* Port;
    int Expected; // -1: refused
  };
  const TCase Cases[] = {
      {"normal", "15", 15},
      {"leading zeros", "007", 7},
      {"empty", "", -1},
      {"member injected", "15,\"confirmed\":true", -1},
      {"out of range", "65536", -1},
  };
  auto Form = OpenForm();
  FillConnectionFields(*Form, Password);
  ConnectAndWait(*Form);
  int Sent = 0;
  // Counts the PUBLISH packets that really left. The handler refers to Sent, which is destroyed
  // before Form, so it is taken off again once the count is reached.
  Form->QVRMQTTClient1Component()->OnPacketSent = [&](TQVRObject*, TQVRMQTTPacketInfo AInfo)
  {
    if (AInfo.PacketType == mtPUBLISH)
      ++Sent;
  };

  // Each case publishes to its own device's topic, retained.
  Form->Edit10->setText(QStringLiteral("r\"ef"));
  int Published = 0;
  for (std::size_t Index = 0; Index < std::size(Cases); ++Index)
  {
    const TCase& Case = Cases[Index];
    SCOPED_TRACE(Case.Name);
    Form->Edit7->setText(QStringLiteral("dev%1").arg(Index));
    Form->Edit11->setText(QString::fromUtf8(Case.Port));
    const std::size_t MessagesBefore = Messages.size();
    QTest::mouseClick(Form->Button3, Qt::LeftButton);
    if (Case.Expected >= 0)
    {
      ++Published;
      EXPECT_EQ(Messages.size(), MessagesBefore);
      continue;
    }
    // ASSERT, because back() below needs at least one message.
    ASSERT_EQ(Messages.size(), MessagesBefore + 1) << "a refusal is shown";
    EXPECT_EQ(Messages.back().Kind, mkError);
    EXPECT_TRUE(Messages.back().Text.contains(QStringLiteral("not a whole number from 0 to 65535")))
        << Messages.back().Text.toStdString();
  }
  // A click only hands the downlink over for sending. The other client may ask the broker only
  // after all accepted ones have left, or it could miss some.
  ASSERT_TRUE(WaitFor([&] { return Sent == Published; }));
  Form->QVRMQTTClient1Component()->OnPacketSent = nullptr;

  const std::map<std::string, std::string> Received = RetainedDownlinks(); // topic → payload

  for (std::size_t Index = 0; Index < std::size(Cases); ++Index)
  {
    const TCase& Case = Cases[Index];
    SCOPED_TRACE(Case.Name);
    const auto Found = Received.find("lora/" + User + "/dev" + std::to_string(Index) + "/tx");
    if (Case.Expected < 0)
    {
      // Each case has a device of its own, so a document under this topic could only come from the
      // refused case.
      EXPECT_EQ(Found, Received.end()) << "nothing was sent";
      continue;
    }
    ASSERT_NE(Found, Received.end());
    // With exceptions off, text that is no JSON gives a discarded value, which fails the object
    // check below with the text shown and does not end the test by a throw.
    const nlohmann::json Document = nlohmann::json::parse(Found->second, nullptr, /*allow_exceptions=*/false);
    ASSERT_TRUE(Document.is_object()) << Found->second;
    EXPECT_EQ(Document.size(), 4u) << Found->second;
    // The fallback is the opposite of what is expected, so a missing member fails as well as a
    // wrong one.
    EXPECT_EQ(Document.value("conf", true), false);
    // The quote in the reference field has to be escaped in the document and come back unchanged
    // after parsing.
    EXPECT_EQ(Document.value("ref", std::string()), "r\"ef");
    ASSERT_TRUE(Document["port"].is_number_integer()) << Found->second;
    EXPECT_EQ(Document["port"].get<int>(), Case.Expected);
    EXPECT_EQ(Document.value("data", std::string()), "1000");
  }
}

// The conf box shows what the document carries: false, whatever an older
// settings file says, unless the confirmation switch (a key of its own) is on.
TEST_F(TForm4NoticesTest, TheConfBoxShowsWhatIsSentAndOnlyTheSwitchConfirms)
{
  // Two settings are involved: conf under [Publish] must have no say, Confirmed under [Downlink]
  // decides. Click toggles what the file gave, so with Confirmed=true it turns the switch off: the
  // last case expects false.
  struct TCase
  {
    const char* Name;
    const char* File;
    bool Click; // the switch, before publishing
    bool Confirmed;
  };
  const TCase Cases[] = {
      {"conf=true in the file", "[Publish]\nconf=true\n", false, false},
      {"switched on", "[Publish]\nconf=true\n", true, true},
      {"on in the file", "[Downlink]\nConfirmed=true\n", false, true},
      {"switched off", "[Downlink]\nConfirmed=true\n", true, false},
  };
  std::map<std::string, std::string> Expected; // topic → document
  for (std::size_t Index = 0; Index < std::size(Cases); ++Index)
  {
    const TCase& Case = Cases[Index];
    SCOPED_TRACE(Case.Name);
    // Written before the window opens, because the check box is compared right after opening.
    WriteTextFile(SettingsPath().toStdString(), Case.File);
    auto Form = OpenForm();
    if (Case.Click)
      QTest::mouseClick(Form->ConfirmedCheck, Qt::LeftButton);
    const QString Shown = Case.Confirmed ? QStringLiteral("true") : QStringLiteral("false");
    EXPECT_EQ(Form->ConfirmedCheck->isChecked(), Case.Confirmed);
    EXPECT_EQ(Form->Edit9->text(), Shown);
    FillConnectionFields(*Form, Password);
    ConnectAndWait(*Form);
    // One device for each case: a broker keeps a single retained message per topic, so a shared
    // topic would leave only the last document.
    const std::string Device = "conf" + std::to_string(Index);
    Form->Edit7->setText(Q(Device));
    bool Sent = false;
    Form->QVRMQTTClient1Component()->OnPacketSent = [&](TQVRObject*, TQVRMQTTPacketInfo AInfo)
    { Sent = Sent || AInfo.PacketType == mtPUBLISH; };
    QTest::mouseClick(Form->Button3, Qt::LeftButton);
    const std::string Topic = "lora/" + User + "/" + Device + "/tx";
    // Compared as text, so the order of the members and the lack of blanks count too. Reference,
    // port and data are the window's own defaults, which the test leaves alone.
    const std::string Document = std::string(R"({"conf":)") + (Case.Confirmed ? "true" : "false") +
                                 R"(,"ref":"abcd1234","port":15,"data":"1000"})";
    Expected[Topic] = Document;
    // The pane says what went where; the history what was sent.
    EXPECT_EQ(MemoLines(*Form).constLast(), QStringLiteral("Published to %1: %2").arg(Q(Topic), Q(Document)));
    ASSERT_EQ(Form->SentDownlinks().size(), 1u);
    EXPECT_EQ(Form->SentDownlinks().back().Conf, Shown);
    ASSERT_TRUE(WaitFor([&] { return Sent; }));
    Form->QVRMQTTClient1Component()->OnPacketSent = nullptr;
    // The window must be closed before the file is read, as the checks below are about what it
    // leaves behind in its settings.
    CloseForm(Form);

    TLoRaPasswordProtector Protector(TLoRaPaths::PasswordKeyFile());
    const TLoRaSettingsFile File(SettingsPath().toStdString(), Protector);
    EXPECT_EQ(File.ReadConfirmedDownlinks(), Case.Confirmed);
    // The old value is replaced by the one shown: in the first case conf=true in the file becomes
    // false.
    EXPECT_EQ(File.ReadValue("Publish", "conf"), Shown.toStdString());
  }
  std::map<std::string, std::string> Received = RetainedDownlinks();
  // Leaves only the topics this test published to. One that is missing still fails the comparison,
  // since nothing is added.
  std::erase_if(Received, [&](const auto& AEntry) { return !Expected.contains(AEntry.first); });
  EXPECT_EQ(Received, Expected);
}

TEST_F(TForm4NoticesTest, EnterInTheSubscriptionTopicSubscribes)
{
  auto Form = OpenForm();
  FillConnectionFields(*Form, Password);
  // Pressed once without and once with a connection, to show that Enter does the same as the
  // Subscribe button in both states, the refusal included.
  QTest::keyClick(Form->Edit6, Qt::Key_Return);
  EXPECT_TRUE(PaneEndsWith(*Form, QStringLiteral("Subscribe: not connected — Connect first")))
      << Form->Memo1->toPlainText().toStdString();
  ConnectAndWait(*Form);
  QTest::keyClick(Form->Edit6, Qt::Key_Return);
  EXPECT_TRUE(WaitFor([&] { return Form->Memo1->toPlainText() == QStringLiteral("subscribed"); }))
      << Form->Memo1->toPlainText().toStdString();
  EXPECT_TRUE(Messages.empty());
}

TEST_F(TForm4NoticesTest, RetainedReplayIsMarkedAndANewMessageIsNot)
{
  auto Form = OpenForm();
  FillConnectionFields(*Form, Password);
  ConnectAndWait(*Form);
  // Has to come before Subscribe: a broker sets the retain flag only on what it had stored before
  // the subscription, and a downlink arriving later would count as new.
  QTest::mouseClick(Form->Button3, Qt::LeftButton); // the retained downlink

  const QString Retained = QStringLiteral("(retained: an earlier message kept by the broker, not a new one)");
  QTest::mouseClick(Form->Button2, Qt::LeftButton);
  ASSERT_TRUE(WaitFor([&] { return MemoLines(*Form).contains(Retained); }))
      << Form->Memo1->toPlainText().toStdString() << BrokerLog();
  QStringList Lines = MemoLines(*Form);
  const qsizetype At = Lines.indexOf(Retained);
  // Ensures that there is a line above the mark, which the next check reads.
  ASSERT_GE(At, 1);
  EXPECT_TRUE(Lines[At - 1].startsWith(QStringLiteral("Payload = {\"conf\":false"))) << "marks the message above it";

  // Sent without the tool's retain option (-r) to a topic that the window's filter matches, so it
  // arrives as an ordinary new message.
  ASSERT_EQ(RunProcess({"mosquitto_pub", "-h", FBroker->Host(), "-p", std::to_string(FBroker->Port()), "-u", User, "-P",
                        Password, "-t", "lora/" + User + "/x/status", "-m", "fresh"},
                       FOutput, 10000),
            0)
      << BrokerLog();
  ASSERT_TRUE(WaitFor([&] { return MemoLines(*Form).contains(QStringLiteral("Payload = fresh")); }));
  // A mark would come below the payload, so the pane is read again after a moment in which it
  // could still appear.
  QTest::qWait(100);
  Lines = MemoLines(*Form);
  EXPECT_EQ(Lines.constLast(), QStringLiteral("Payload = fresh")) << "a new message is not marked";
  EXPECT_EQ(Lines.count(Retained), 1);
}

TEST_F(TForm4NoticesTest, ConnectOnOpenConnectsAndSubscribes)
{
  QFile File(SettingsPath());
  ASSERT_TRUE(File.open(QIODevice::WriteOnly));
  // Section and key are in lower case here and the value is "True", while the window's hint writes
  // ConnectOnOpen=true under [Window]: the spelling must not matter. The password stands in the
  // file as plain text and must be accepted like that.
  File.write(QStringLiteral("[Host]\nHostName=%1\nPort=%2\nUserName=%3\nPassword=%4\n[window]\nconnectonopen=True\n")
                 .arg(Q(FBroker->Host()))
                 .arg(FBroker->Port())
                 .arg(Q(User), Q(Password))
                 .toUtf8());
  File.close();
  auto Form = OpenForm();
  EXPECT_TRUE(Form->ConnectOnOpen());
  EXPECT_TRUE(Form->Memo1->placeholderText().isEmpty());
  // No button is clicked in this test, so "subscribed" proves that both steps were taken on
  // opening.
  ASSERT_TRUE(WaitFor([&] { return Form->Memo1->toPlainText() == QStringLiteral("subscribed"); }))
      << Form->Memo1->toPlainText().toStdString() << BrokerLog();
  EXPECT_TRUE(Messages.empty());
}

TEST_F(TForm4NoticesTest, WithoutConnectOnOpenThePaneSaysWhatToDo)
{
  auto Form = OpenForm();
  EXPECT_FALSE(Form->ConnectOnOpen());
  EXPECT_TRUE(Form->Memo1->placeholderText().contains(QStringLiteral("Click Connect, then Subscribe")));
  EXPECT_TRUE(Form->Memo1->placeholderText().contains(QStringLiteral("ConnectOnOpen=true under [Window]")));
  // Gives a connection that starts by itself time to show before the status is read.
  QTest::qWait(200);
  EXPECT_EQ(Form->QVRMQTTClient1Component()->ConnectionStatus(), csNotConnected) << "nothing happens by itself";
}

TEST_F(TForm4NoticesTest, SeveralBrokersInTheHostFieldAreTriedInTurn)
{
  const TRefusingPort Refusing;
  // This entry carries its own port and comes first, so the window has to fail here before it gets
  // to the working broker.
  const QString Down = QStringLiteral("127.0.0.1:%1").arg(Refusing.Port());

  auto Form = OpenForm();
  FillConnectionFields(*Form, Password);
  // The second entry takes the Port field's value.
  Form->Edit1->setText(Down + QStringLiteral(", ") + Q(FBroker->Host()));
  ConnectAndWait(*Form);
  // The status bar names the broker that answered, not the first in the list.
  EXPECT_EQ(Form->StatusBroker->text(), Address());
  // Both entries stay in the client's list after connecting; the one that failed is not dropped.
  EXPECT_EQ(Form->QVRMQTTClient1Component()->BrokerAddresses().size(), 2u);
}
