// The window's longest GUI-thread stall while it connects to a broker host
// that does not answer, and across five automatic reconnect attempts to it.
// A 5 ms timer runs on the GUI thread; the stall is the longest gap between
// two of its ticks. With --sync the connect is made as the window once made
// it, on its own thread, for comparison.
#include "EventLoopHandOver.h"
#include "Form4.h"
#include "MessageDisplay.h"

#include "FakeBroker.h"
#include "SilentListener.h"

#include "QVR.MQTT.Client.h"
#include "QVR.MQTT.Logging.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

namespace
{
// The longest gap between ticks of a 5 ms timer while it runs.
class TStallMeter
{
public:
  TStallMeter()
  {
    FTimer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&FTimer, &QTimer::timeout,
                     [this]
                     {
                       const qint64 Now = FClock.nsecsElapsed();
                       if (Now - FLastNs > FLongestNs)
                       {
                         FLongestNs = Now - FLastNs;
                         FLongestEndNs = Now;
                       }
                       if (Now - FLastNs > 50'000'000)
                         ++FOver50;
                       FLastNs = Now;
                     });
  }
  void Start()
  {
    FLongestNs = 0;
    FOver50 = 0;
    FClock.start();
    FLastNs = 0;
    FTimer.start(5);
  }
  double StopMs()
  {
    FTimer.stop();
    // A stall still under way counts too.
    const qint64 Now = FClock.nsecsElapsed();
    if (Now - FLastNs > FLongestNs)
    {
      FLongestNs = Now - FLastNs;
      FLongestEndNs = Now;
    }
    if (Now - FLastNs > 50'000'000)
      ++FOver50;
    return static_cast<double>(FLongestNs) / 1e6;
  }
  // When the longest stall ended, in seconds after Start; stalls over 50 ms.
  double LongestAt() const { return static_cast<double>(FLongestEndNs) / 1e9; }
  double SecondsSinceStart() const { return static_cast<double>(FClock.nsecsElapsed()) / 1e9; }
  int Over50() const { return FOver50; }

private:
  QTimer FTimer;
  QElapsedTimer FClock;
  qint64 FLastNs = 0;
  qint64 FLongestNs = 0;
  qint64 FLongestEndNs = 0;
  int FOver50 = 0;
};

// Counts the client's reconnect attempts that ended (each logs this once).
class TAttemptCounter : public TQVRMQTTLogger
{
public:
  TAttemptCounter() : TQVRMQTTLogger(nullptr) {}
  std::atomic<int> Failed{0};
  // When each attempt ended, in seconds after Start (the first five).
  void Start() { FStart = std::chrono::steady_clock::now(); }
  double EndedAt(int AIndex) const { return FEnded[AIndex].load(); }

protected:
  void DoLog(const TQVRObject*, TQVRMQTTLogLevel, const std::string& AMessage, const std::exception*) override
  {
    if (AMessage != "PING Failed")
      return;
    const int Index = Failed.fetch_add(1);
    if (Index < 5)
      FEnded[Index].store(std::chrono::duration<double>(std::chrono::steady_clock::now() - FStart).count());
  }

private:
  std::chrono::steady_clock::time_point FStart;
  std::atomic<double> FEnded[5] = {};
};

bool WaitFor(const std::function<bool()>& APredicate, int ATimeoutMs)
{
  QElapsedTimer Clock;
  Clock.start();
  while (!APredicate())
  {
    if (Clock.elapsed() > ATimeoutMs)
      return false;
    QTest::qWait(5);
  }
  return true;
}

int Run(bool ASynchronous, int AIdleMs, const QTemporaryDir& AWork)
{
  TMessageDisplay::SetHook([](TMessageKind, const QString& AText)
                           { std::fprintf(stderr, "message box: %s\n", AText.toLocal8Bit().constData()); });
  TSilentListener Silent;
  TForm4 Form(AWork.filePath(QStringLiteral("lora-mqtt-tool.ini")));
  Form.show();
  if (!QTest::qWaitForWindowExposed(&Form))
    return 1;
  TQVRMQTTClient* Client = Form.QVRMQTTClient1Component();
  const QString Silence = QString::number(Silent.Port());
  TStallMeter Meter;

  // 0. The same window idle as long as the reconnects take, for what the
  // machine's load alone costs.
  Meter.Start();
  QTest::qWait(AIdleMs);
  const double Idle = Meter.StopMs();
  std::printf("idle window, %d s: longest GUI stall %.1f ms, %d stalls over 50 ms\n", AIdleMs / 1000, Idle,
              Meter.Over50());

  // 1. Connect to the host that does not answer, until the failure is shown.
  Form.Edit1->setText(QStringLiteral("127.0.0.1"));
  Form.Edit2->setText(Silence);
  Meter.Start();
  QTimer::singleShot(20,
                     [&]
                     {
                       if (!ASynchronous)
                       {
                         QTest::mouseClick(Form.Button1, Qt::LeftButton);
                         return;
                       }
                       // The connect as the window once made it.
                       Client->SetBrokerHostName("127.0.0.1");
                       Client->SetBrokerPort(Silent.Port());
                       Client->Connect(true);
                     });
  const bool Failed =
      WaitFor([&] { return Client->ConnectionStatus() == csConnectionRejected_ServerUnavailable; }, 20000);
  const double FailedAt = Meter.SecondsSinceStart();
  const double Connecting = Meter.StopMs();
  std::printf("connect to a host that does not answer (%s, failure shown at %.2f s): longest GUI stall %.1f ms "
              "ending at %.2f s, %d stalls over 50 ms%s\n",
              ASynchronous ? "synchronous Connect" : "window's Connect button", FailedAt, Connecting, Meter.LongestAt(),
              Meter.Over50(), Failed ? "" : " (no failure reported within 20 s)");
  if (ASynchronous)
    return Failed ? 0 : 1;

  // 2. Connected to a broker that then drops the link, while the reconnects
  // go to the host that does not answer: five attempts.
  TAttemptCounter Attempts;
  Client->SetLogger(&Attempts);
  TFakeBroker Broker;
  Client->KeepAliveSettings()->SetAutoReconnect(true);
  Client->KeepAliveSettings()->SetAutoReconnectInterval(1);
  Form.Edit2->setText(QString::number(Broker.Port()));
  std::thread Server(
      [&]
      {
        if (!Broker.Accept(10000))
          return;
        Broker.ExpectPacket(mtCONNECT, 10000);
        Broker.SendConnAck(0);
      });
  QTest::mouseClick(Form.Button1, Qt::LeftButton);
  const bool Connected = WaitFor([&] { return Client->IsConnected(); }, 15000);
  Server.join();
  if (!Connected)
  {
    std::fprintf(stderr, "bench_window_connect_stall: no connection to the scripted broker\n");
    return 1;
  }
  Client->SetBrokerPort(Silent.Port());
  QElapsedTimer Phase;
  Phase.start();
  Attempts.Start();
  Meter.Start();
  Broker.Drop();
  const bool Five = WaitFor([&] { return Attempts.Failed.load() >= 5; }, 60000);
  const double Reconnects = Meter.StopMs();
  std::printf("five automatic reconnect attempts to it (%d ended, %.1f s): longest GUI stall %.1f ms at %.2f s, %d "
              "stalls over 50 ms\n",
              Attempts.Failed.load(), Phase.elapsed() / 1000.0, Reconnects, Meter.LongestAt(), Meter.Over50());
  std::printf("  attempts ended at");
  for (int I = 0; I < 5; ++I)
    std::printf(" %.2f", Attempts.EndedAt(I));
  std::printf(" s\n");
  QTest::mouseClick(Form.Button4, Qt::LeftButton);
  Client->SetLogger(nullptr);
  return Five ? 0 : 1;
}
} // namespace

int main(int argc, char* argv[])
{
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
    qputenv("QT_QPA_PLATFORM", "offscreen");
  QTemporaryDir Work;
  if (!Work.isValid())
    return 1;
  qputenv("XDG_CONFIG_HOME", Work.filePath(QStringLiteral("config")).toLocal8Bit());
  if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR"))
    qputenv("XDG_RUNTIME_DIR", Work.path().toLocal8Bit());
  QApplication App(argc, argv);
  // --sync: the connect on the GUI thread; --idle SECONDS: the idle phase (30).
  bool Sync = false;
  int IdleMs = 30000;
  for (int I = 1; I < argc; ++I)
    if (std::strcmp(argv[I], "--sync") == 0)
      Sync = true;
    else if (std::strcmp(argv[I], "--idle") == 0 && I + 1 < argc)
      IdleMs = std::atoi(argv[++I]) * 1000;
  TEventLoopHandOver::Install();
  int Result = 1;
  try
  {
    Result = Run(Sync, IdleMs, Work);
  }
  catch (const std::exception& E)
  {
    std::fprintf(stderr, "bench_window_connect_stall: %s\n", E.what());
  }
  TEventLoopHandOver::Remove();
  return Result;
}
