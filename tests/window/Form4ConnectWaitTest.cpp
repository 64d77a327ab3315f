// Connecting to a broker host that does not answer: the window keeps taking
// input while the connect waits, tells its progress, and Disconnect ends it.
#include "WindowTest.h"

#include "SilentListener.h"

#include "QVR.MQTT.Client.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <optional>

namespace
{
using TClock = std::chrono::steady_clock;

long long MsBetween(TClock::time_point AFrom, TClock::time_point ATo)
{
  return std::chrono::duration_cast<std::chrono::milliseconds>(ATo - AFrom).count();
}
} // namespace

class TForm4ConnectWaitTest : public TWindowTest
{
protected:
  std::unique_ptr<TForm4> OpenFormFor(const TSilentListener& ASilent)
  {
    auto Form = OpenForm();
    Form->Edit1->setText(QStringLiteral("127.0.0.1"));
    Form->Edit2->setText(QString::number(ASilent.Port()));
    FAddress = QStringLiteral("127.0.0.1:%1").arg(ASilent.Port());
    return Form;
  }

  QString FAddress;
};

TEST_F(TForm4ConnectWaitTest, InputIsHandledWhileTheConnectWaitsThenTheFailureIsShown)
{
  TSilentListener Silent;
  auto Form = OpenFormFor(Silent);
  Form->Edit10->clear();
  std::optional<TClock::time_point> KeyArrived;
  QObject::connect(Form->Edit10, &QLineEdit::textChanged, [&] { KeyArrived = TClock::now(); });

  const auto Clicked = TClock::now();
  // Typed while the connect waits: posted, so it arrives only through the event loop.
  QTimer::singleShot(
      300, [&]
      { QCoreApplication::postEvent(Form->Edit10, new QKeyEvent(QEvent::KeyPress, Qt::Key_X, Qt::NoModifier, "x")); });
  QTest::mouseClick(Form->Button1, Qt::LeftButton);
  EXPECT_EQ(MemoLines(*Form).constLast(), QStringLiteral("Connecting to %1 ...").arg(FAddress));
  EXPECT_EQ(Form->QVRMQTTClient1Component()->ConnectionStatus(), csConnecting);

  ASSERT_TRUE(WaitFor([&] { return KeyArrived.has_value(); }, 10000));
  EXPECT_EQ(Form->Edit10->text(), QStringLiteral("x"));
  // A bound: a connect on the window's thread holds the key back for the 5 s time-out.
  EXPECT_LT(MsBetween(Clicked, *KeyArrived), 2000);
  EXPECT_TRUE(Form->QVRMQTTClient1Component()->ConnectInProgress()) << "the connect still waits";

  const QString Failed = QStringLiteral("Cannot connect to %1: connection failed").arg(FAddress);
  ASSERT_TRUE(WaitFor([&] { return MemoLines(*Form).constLast().startsWith(Failed); }, 20000))
      << Form->Memo1->toPlainText().toStdString();
  EXPECT_EQ(Form->QVRMQTTClient1Component()->ConnectionStatus(), csConnectionRejected_ServerUnavailable);
  EXPECT_TRUE(Messages.empty());
}

TEST_F(TForm4ConnectWaitTest, DisconnectEndsAConnectThatWaits)
{
  TSilentListener Silent;
  auto Form = OpenFormFor(Silent);
  QTest::mouseClick(Form->Button1, Qt::LeftButton);
  QTest::qWait(300);
  ASSERT_TRUE(Form->QVRMQTTClient1Component()->ConnectInProgress());

  const auto Clicked = TClock::now();
  QTest::mouseClick(Form->Button4, Qt::LeftButton);
  // A bound: without the cancel the click waits out the rest of the time-out.
  EXPECT_LT(MsBetween(Clicked, TClock::now()), 1000);
  EXPECT_EQ(MemoLines(*Form).constLast(), QStringLiteral("Disconnect: stopped connecting to %1").arg(FAddress));
  EXPECT_EQ(Form->QVRMQTTClient1Component()->ConnectionStatus(), csNotConnected);
  EXPECT_FALSE(Form->QVRMQTTClient1Component()->ConnectInProgress());

  // The abandoned attempt reports nothing later.
  QTest::qWait(300);
  EXPECT_EQ(MemoLines(*Form).constLast(), QStringLiteral("Disconnect: stopped connecting to %1").arg(FAddress));
}
