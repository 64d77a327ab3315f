// bench_window_load: the tool's window while uplinks pour in. Opens the real
// window, connects and subscribes it through its own buttons to a broker with
// an account, lets uplink-sim publish, and meanwhile measures how the GUI
// thread answers: how late a 5 ms timer fires, and how long synthetic key
// presses and mouse clicks wait in the event queue until their widget handles
// them. Prints the figures; asserts nothing on time. The exit status is
// non-zero only when the run could not take place.
#include "BenchMeasure.h"

#include "EventLoopHandOver.h"
#include "Form4.h"
#include "LinkQualityView.h"
#include "MessageDisplay.h"

#include "QVR.LoRa.Grid.h"
#include "QVR.MQTT.Client.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QCommandLineParser>
#include <QDateTime>
#include <QEventLoop>
#include <QFile>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>
#include <QTimer>

#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace
{

using bench::TClock;

// The tick is a single shot armed again by each handler, so a phase holds at most about 200 ticks
// per second; a 2 s idle phase gives up to roughly 400 lateness samples.
constexpr int TickIntervalMs = 5;
// At 50 ms there are 20 injections per second, shared in turn by typing, erasing and clicking, so
// a 20 s load yields about 133 samples of each.
constexpr int InputIntervalMs = 50;
// Compared with a tick's lateness, not with the gap between ticks, and strictly: a tick exactly
// 100 ms late is not counted.
constexpr double FreezeMs = 100;

// Gives a signed result with fractions: negative when ATo lies before AFrom, so callers that need
// a duration clamp it at 0.
double MsBetween(TClock::time_point AFrom, TClock::time_point ATo)
{
  return std::chrono::duration<double, std::milli>(ATo - AFrom).count();
}

// CPU time of the calling thread.
double ThreadCpuUs()
{
  // The clock belongs to the calling thread, so a difference means something only when both
  // readings come from the same thread. Run takes them on the GUI thread.
  timespec Now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &Now);
  // Result in microseconds: 2 s and 500,000 ns become 2,000,000 + 500 = 2,000,500.
  return static_cast<double>(Now.tv_sec) * 1e6 + static_cast<double>(Now.tv_nsec) / 1e3;
}

// How long the calling thread has run on a CPU and waited in a run queue for
// one, in ms (the scheduler's own accounts); zeros when unreadable.
struct TSchedTimes
{
  double RunMs = 0;
  double WaitMs = 0;
};

// The accounts are running totals since the thread began, so one reading says little; Tick
// subtracts the previous reading from the new one to see how a gap was spent.
TSchedTimes ThreadSchedTimes()
{
  TSchedTimes Result;
  if (FILE* File = std::fopen("/proc/thread-self/schedstat", "r"))
  {
    unsigned long long RunNs = 0;
    unsigned long long WaitNs = 0;
    // Both numbers must parse before either is taken, so a partial read leaves the pair at zero
    // instead of mixing a real run time with an empty wait time.
    if (std::fscanf(File, "%llu %llu", &RunNs, &WaitNs) == 2)
      Result = {static_cast<double>(RunNs) / 1e6, static_cast<double>(WaitNs) / 1e6};
    std::fclose(File);
  }
  return Result;
}

// VmRSS or VmHWM of this process in MB; 0 when unreadable.
double StatusMB(const char* AKey)
{
  // AKey is matched as the start of a line and must include the colon, as in "VmRSS:", because the
  // number is taken from right behind it.
  QFile Status(QStringLiteral("/proc/self/status"));
  if (!Status.open(QIODevice::ReadOnly))
    return 0;
  const QByteArray Key(AKey);
  // A line "VmRSS:   51200 kB" loses its key, is trimmed to "51200 kB" and split at the blank;
  // 51200 / 1024 gives 50 MB.
  for (const QByteArray& Line : Status.readAll().split('\n'))
    if (Line.startsWith(Key))
      return Line.mid(Key.size()).trimmed().split(' ').value(0).toDouble() / 1024.0;
  return 0;
}

std::string LoadAverage()
{
  QFile File(QStringLiteral("/proc/loadavg"));
  if (!File.open(QIODevice::ReadOnly))
    return "?";
  // The file is one line of blank-separated fields, the first three being the 1, 5 and 15 minute
  // averages; fewer than three fields give "?" as an unreadable file does.
  const QList<QByteArray> Fields = File.readAll().split(' ');
  return Fields.size() >= 3 ? (Fields[0] + ' ' + Fields[1] + ' ' + Fields[2]).toStdString() : "?";
}

// Runs a real event loop (no busy sleeps, unlike QTest's waits) until
// APredicate holds or ATimeoutMs passes; returns the predicate's last answer.
bool RunUntil(const std::function<bool()>& APredicate, int ATimeoutMs)
{
  // Asked once before the loop starts, so a condition that already holds costs no 20 ms wait.
  if (APredicate())
    return true;
  QEventLoop Loop;
  QTimer Check;
  // The predicate is polled, so the return can come up to about 20 ms after the condition became
  // true, later still if the thread is busy. Times that matter are therefore stamped where they
  // happen, not after this call returns.
  Check.setInterval(20);
  QObject::connect(&Check, &QTimer::timeout, &Loop,
                   [&]
                   {
                     if (APredicate())
                       Loop.quit();
                   });
  // The loop is the context of this single shot: when the predicate ends the wait early,
  // destroying Loop drops the pending timeout with it.
  QTimer::singleShot(ATimeoutMs, &Loop, &QEventLoop::quit);
  Check.start();
  Loop.exec();
  // Asked again because the timeout may have ended the loop after the condition became true but
  // before the next poll.
  return APredicate();
}

struct TSummary
{
  std::size_t Count = 0;
  double P50 = 0;
  double P99 = 0;
  double Max = 0;
};

// Takes its samples by value because it sorts them; the callers' vectors keep their order. Sorting
// comes first, as the maximum is read from the last element.
TSummary Summarise(std::vector<double> ASamples)
{
  std::sort(ASamples.begin(), ASamples.end());
  TSummary Result;
  Result.Count = ASamples.size();
  Result.P50 = bench::Percentile(ASamples, 50);
  Result.P99 = bench::Percentile(ASamples, 99);
  // back() on an empty vector is undefined, so a phase without samples reports a maximum of 0; the
  // count of 0 printed beside it tells the two apart.
  Result.Max = ASamples.empty() ? 0 : ASamples.back();
  return Result;
}

std::string Format(const TSummary& ASummary)
{
  char Text[128];
  std::snprintf(Text, sizeof Text, "p50 %.2f ms  p99 %.2f ms  max %.2f ms  (n=%zu)", ASummary.P50, ASummary.P99,
                ASummary.Max, ASummary.Count);
  return Text;
}

// What the GUI thread's answers look like in one phase of the run.
struct TPhaseSamples
{
  // Ticks that fire before their due time are stored as 0, so lateness is not negative.
  std::vector<double> LatenessMs; // per tick: fired minus due
  double LongestGapMs = 0;        // longest time between two ticks
  // Belongs to the one gap held in LongestGapMs and is replaced together with it. A long run time
  // points to work on the GUI thread, a long wait to other processes holding the CPUs.
  TSchedTimes LongestGapSched;    // how the GUI thread spent it
  TSchedTimes Sched;              // the GUI thread over the whole phase
  long GridPaints = 0;            // paints of the grid's rows
  std::vector<double> KeyMs;      // key press posted until the edit box changed its text
  std::vector<double> MouseMs;    // mouse click posted until the widget received it
};

// Samples the GUI thread's responsiveness with a re-armed precise timer and
// with input events posted to real widgets, as the window system would queue
// them. Key presses alternate between typing "a" and erasing it again, so the
// field's text stays as it was; clicks go to the text pane.
class TResponsivenessProbe : public QObject
{
public:
  // Keeps plain pointers to the three widgets and does not own them. They must outlive the probe,
  // since the destructor still calls them; Run ensures this by creating the form first.
  TResponsivenessProbe(QWidget* AGrid, QLineEdit* AKeyTarget, QWidget* AMouseTarget)
      : FGrid(AGrid), FKeyTarget(AKeyTarget), FMouseTarget(AMouseTarget)
  {
    // A single shot armed again from Tick measures each tick from the one before. One long stall
    // thus gives one late tick and does not make the following ones look late as well.
    FTick.setSingleShot(true);
    FTick.setTimerType(Qt::PreciseTimer);
    connect(&FTick, &QTimer::timeout, this, [this] { Tick(); });
    FInput.setTimerType(Qt::PreciseTimer);
    FInput.setInterval(InputIntervalMs);
    connect(&FInput, &QTimer::timeout, this, [this] { Inject(); });
    // textEdited is emitted for edits made by input, not for setText, so text set by the program
    // does not use up a waiting key press.
    connect(FKeyTarget, &QLineEdit::textEdited, this, [this] { Settle(FKeysPosted, Samples().KeyMs); });
    FMouseTarget->installEventFilter(this);
    FGrid->installEventFilter(this);
  }

  ~TResponsivenessProbe() override
  {
    FGrid->removeEventFilter(this);
    FMouseTarget->removeEventFilter(this);
  }

  // Call once the window is ready for input: the clock, the CPU accounts and the due time are all
  // set here, so the first tick is judged against this moment.
  void Start(int APhase)
  {
    FPhase = APhase;
    FLastTick = TClock::now();
    FLastSched = ThreadSchedTimes();
    FDue = FLastTick + std::chrono::milliseconds(TickIntervalMs);
    FTick.start(TickIntervalMs);
    FInput.start();
  }

  // Changes only where later samples are stored. A key press posted while idle but answered after
  // the switch is booked under load, and so is the tick pending at the switch.
  void SetPhase(int APhase) { FPhase = APhase; }

  // Stops injecting, and lets what was posted arrive.
  void Stop()
  {
    // Injection must end first, or the queues would keep filling while the wait below tries to see
    // them empty. Ticks go on during that wait of up to 2 s and still count for the current phase.
    FInput.stop();
    RunUntil([this] { return FKeysPosted.empty() && FMousePosted.empty(); }, 2000);
    FTick.stop();
  }

  // APhase indexes an array of two without a check, so pass a TPhase value.
  const TPhaseSamples& Phase(int APhase) const { return FPhases[APhase]; }
  std::size_t Unanswered() const { return FKeysPosted.size() + FMousePosted.size(); }

protected:
  // Sees events before the watched widget does, so a click's latency ends when it is delivered,
  // without the widget's own handling. The base class returns false, which lets the event go on to
  // the widget.
  bool eventFilter(QObject* AWatched, QEvent* AEvent) override
  {
    // Clicks from the window system are spontaneous and have no posted time waiting; counting one
    // would take the entry of an injected click and give it too short a latency.
    if (AWatched == FMouseTarget && AEvent->type() == QEvent::MouseButtonPress && !AEvent->spontaneous())
      Settle(FMousePosted, Samples().MouseMs);
    else if (AWatched == FGrid && AEvent->type() == QEvent::Paint)
      ++Samples().GridPaints;
    return QObject::eventFilter(AWatched, AEvent);
  }

private:
  TPhaseSamples& Samples() { return FPhases[FPhase]; }

  void Tick()
  {
    // The clock is read before the scheduler file, so the cost of reading that file is not part of
    // this tick's lateness.
    const auto Now = TClock::now();
    const TSchedTimes Sched = ThreadSchedTimes();
    const TSchedTimes Spent{Sched.RunMs - FLastSched.RunMs, Sched.WaitMs - FLastSched.WaitMs};
    TPhaseSamples& Phase = Samples();
    Phase.LatenessMs.push_back(std::max(0.0, MsBetween(FDue, Now)));
    Phase.Sched.RunMs += Spent.RunMs;
    Phase.Sched.WaitMs += Spent.WaitMs;
    // With the last tick at 0 ms and the next due at 5, a tick at 125 ms is 120 ms late and ends a
    // gap of 125; the lateness exceeds FreezeMs, so it counts as a freeze.
    const double Gap = MsBetween(FLastTick, Now);
    if (Gap > Phase.LongestGapMs)
    {
      Phase.LongestGapMs = Gap;
      Phase.LongestGapSched = Spent;
    }
    FLastTick = Now;
    FLastSched = Sched;
    // The due time is based on the moment this handler began, while the timer is armed at its end,
    // so the handler's own time shows up as lateness of the next tick.
    FDue = Now + std::chrono::milliseconds(TickIntervalMs);
    FTick.start(TickIntervalMs);
  }

  void Inject()
  {
    // The cycle is type, erase, click. Starting with typing matters: a backspace in an empty field
    // changes nothing, would emit no textEdited, and its entry would stay queued and be matched
    // with a later key.
    const int Kind = FInjected++ % 3;
    if (Kind == 2)
    {
      const QPointF Local(FMouseTarget->width() / 2.0, FMouseTarget->height() / 2.0);
      const QPointF Global = FMouseTarget->mapToGlobal(Local);
      // Stamped before posting, so time spent in the queue is counted. The press alone is timed;
      // the release that follows just completes the click. The event queue takes ownership of the
      // posted events.
      FMousePosted.push_back(TClock::now());
      QCoreApplication::postEvent(FMouseTarget, new QMouseEvent(QEvent::MouseButtonPress, Local, Global, Qt::LeftButton,
                                                                Qt::LeftButton, Qt::NoModifier));
      QCoreApplication::postEvent(FMouseTarget, new QMouseEvent(QEvent::MouseButtonRelease, Local, Global,
                                                                Qt::LeftButton, Qt::NoButton, Qt::NoModifier));
      return;
    }
    // "a" at the cursor, then a backspace that takes it away again.
    const bool Type = Kind == 0;
    const int Key = Type ? Qt::Key_A : Qt::Key_Backspace;
    const QString Text = Type ? QStringLiteral("a") : QString();
    // One entry per key press, taken off again by the textEdited it causes. The key release
    // changes no text and has no entry.
    FKeysPosted.push_back(TClock::now());
    QCoreApplication::postEvent(FKeyTarget, new QKeyEvent(QEvent::KeyPress, Key, Qt::NoModifier, Text));
    QCoreApplication::postEvent(FKeyTarget, new QKeyEvent(QEvent::KeyRelease, Key, Qt::NoModifier, Text));
  }

  // Matches answers to posts first in, first out, which holds because events posted with equal
  // priority arrive in the order they were posted. With posts at 0 and 50 ms and a first answer at
  // 70, the samples start with 70 ms, and the second post stays at the front.
  static void Settle(std::deque<TClock::time_point>& APosted, std::vector<double>& ASamples)
  {
    // An answer with nothing waiting comes from input that the probe did not post, such as someone
    // typing in the field, and is ignored.
    if (APosted.empty())
      return;
    ASamples.push_back(MsBetween(APosted.front(), TClock::now()));
    APosted.pop_front();
  }

  QWidget* FGrid;
  QLineEdit* FKeyTarget;
  QWidget* FMouseTarget;
  QTimer FTick;
  QTimer FInput;
  int FPhase = 0;
  unsigned FInjected = 0;
  TClock::time_point FLastTick;
  TSchedTimes FLastSched;
  TClock::time_point FDue;
  std::deque<TClock::time_point> FKeysPosted;
  std::deque<TClock::time_point> FMousePosted;
  // Indexed by TPhase; a further phase needs a larger array.
  TPhaseSamples FPhases[2];
};

// The values are used as indexes into the probe's sample array, so they must stay 0 and 1.
enum TPhase
{
  phIdle = 0,
  phLoad = 1
};

// ParseOptions overwrites every field, so the defaults that take effect are the strings given to
// its parser. Change a default in both places to keep them alike.
struct TOptions
{
  int Port = 0;
  QString User;
  QString Password;
  QString Simulator;
  // The link-quality view shown, its plot following the first device.
  bool LinkView = false;
  double Rate = 1000;
  double Seconds = 20;
  int Devices = 100;
  int Gateways = 2;
  double IdleSeconds = 2;
  int DrainSeconds = 60;
  int SimNice = 10;
};

std::optional<TOptions> ParseOptions(const QApplication& AApp)
{
  QCommandLineParser Parser;
  Parser.setApplicationDescription(
      QStringLiteral("Opens the tool's window, connects it to the broker on 127.0.0.1:PORT with an account, lets "
                     "uplink-sim publish for that account, and measures how the window answers meanwhile.\n"
                     "The password comes from $UPLINK_SIM_PASSWORD (handed on to the simulator as well)."));
  Parser.addHelpOption();
  const QCommandLineOption Port({QStringLiteral("p"), QStringLiteral("port")}, QStringLiteral("broker port"),
                                QStringLiteral("port"));
  const QCommandLineOption User({QStringLiteral("u"), QStringLiteral("user")},
                                QStringLiteral("account (MQTT user name), default demo"), QStringLiteral("name"),
                                QStringLiteral("demo"));
  const QCommandLineOption Rate({QStringLiteral("r"), QStringLiteral("rate")},
                                QStringLiteral("uplinks per second, default 1000"), QStringLiteral("rate"),
                                QStringLiteral("1000"));
  const QCommandLineOption Seconds({QStringLiteral("d"), QStringLiteral("seconds")},
                                   QStringLiteral("how long the simulator publishes, default 20"),
                                   QStringLiteral("seconds"), QStringLiteral("20"));
  const QCommandLineOption Devices({QStringLiteral("n"), QStringLiteral("devices")},
                                   QStringLiteral("simulated devices, default 100"), QStringLiteral("count"),
                                   QStringLiteral("100"));
  const QCommandLineOption Gateways({QStringLiteral("g"), QStringLiteral("gateways")},
                                    QStringLiteral("simulated gateways, default 2"), QStringLiteral("count"),
                                    QStringLiteral("2"));
  const QCommandLineOption Idle(QStringLiteral("idle"),
                                QStringLiteral("seconds measured before the simulator starts, default 2"),
                                QStringLiteral("seconds"), QStringLiteral("2"));
  const QCommandLineOption Drain(
      QStringLiteral("drain"),
      QStringLiteral("seconds to wait for the last uplinks after the simulator ends, default 60"),
      QStringLiteral("seconds"), QStringLiteral("60"));
  const QCommandLineOption Simulator(QStringLiteral("sim"),
                                     QStringLiteral("the uplink-sim program, default the one of this build"),
                                     QStringLiteral("path"), QStringLiteral(QVR_UPLINK_SIM));
  const QCommandLineOption SimNice(
      QStringLiteral("sim-nice"),
      QStringLiteral("niceness added to the simulator, default 10: it stands in for a broker elsewhere, and it "
                     "waits for its next uplink by spinning, which takes a whole core from the window here"),
      QStringLiteral("n"), QStringLiteral("10"));
  const QCommandLineOption LinkView(QStringLiteral("link-view"),
                                    QStringLiteral("show the link-quality view (tables and the plot) meanwhile"));
  Parser.addOptions({Port, User, Rate, Seconds, Devices, Gateways, Idle, Drain, Simulator, SimNice, LinkView});
  // Prints and exits the program by itself for --help and for unknown options, so the checks below
  // deal with values alone.
  Parser.process(AApp);

  TOptions Result;
  bool PortOk = false;
  bool RateOk = false;
  bool SecondsOk = false;
  bool DevicesOk = false;
  bool GatewaysOk = false;
  bool IdleOk = false;
  bool DrainOk = false;
  bool SimNiceOk = false;
  // Text that is not a number clears the flag and yields 0. The flags are kept apart from the
  // values because 0 is valid for some options, such as --idle and --sim-nice.
  Result.Port = Parser.value(Port).toInt(&PortOk);
  Result.Rate = Parser.value(Rate).toDouble(&RateOk);
  Result.Seconds = Parser.value(Seconds).toDouble(&SecondsOk);
  Result.Devices = Parser.value(Devices).toInt(&DevicesOk);
  Result.Gateways = Parser.value(Gateways).toInt(&GatewaysOk);
  Result.IdleSeconds = Parser.value(Idle).toDouble(&IdleOk);
  Result.DrainSeconds = Parser.value(Drain).toInt(&DrainOk);
  Result.SimNice = Parser.value(SimNice).toInt(&SimNiceOk);
  Result.User = Parser.value(User);
  // Read from the environment so that it does not appear in the process list, as a command line
  // argument would.
  Result.Password = qEnvironmentVariable("UPLINK_SIM_PASSWORD");
  Result.Simulator = Parser.value(Simulator);
  Result.LinkView = Parser.isSet(LinkView);
  if (!Parser.isSet(Port) || !PortOk || Result.Port <= 0 || Result.Port > 65535)
  {
    std::fprintf(stderr, "bench_window_load: --port PORT (1 to 65535) is required\n");
    return std::nullopt;
  }
  if (!RateOk || Result.Rate <= 0 || !SecondsOk || Result.Seconds <= 0 || !DevicesOk || Result.Devices < 1 ||
      !GatewaysOk || Result.Gateways < 1 || !IdleOk || Result.IdleSeconds < 0 || !DrainOk || Result.DrainSeconds < 1 ||
      !SimNiceOk || Result.SimNice < 0 || Result.SimNice > 19)
  {
    std::fprintf(stderr, "bench_window_load: --rate, --seconds, --devices, --gateways, --idle and --drain take "
                         "positive numbers, --sim-nice 0 to 19\n");
    return std::nullopt;
  }
  return Result;
}

// "SUMMARY sent=N ..." of the simulator's output; -1 when missing.
long long PublishedCount(const QString& AOutputFile)
{
  QFile File(AOutputFile);
  if (!File.open(QIODevice::ReadOnly))
    return -1;
  // A line that starts with "SUMMARY " but does not go on with a count leaves this value as it
  // was. With several matching lines the last one counts; Run treats -1 as a failed simulator.
  long long Sent = -1;
  while (!File.atEnd())
  {
    const QByteArray Line = File.readLine();
    if (Line.startsWith("SUMMARY "))
      std::sscanf(Line.constData(), "SUMMARY sent=%lld", &Sent);
  }
  return Sent;
}

QString ReadText(const QString& AFileName)
{
  QFile File(AFileName);
  return File.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(File.readAll()).trimmed() : QString();
}

// How long ago the gateways heard the uplink of the last grid row, in ms.
std::optional<double> DeliveryLagMs(const TForm4& AForm)
{
  const TLoRaGrid& Grid = AForm.Grid();
  // TargetRow is one past the last row in use and row 0 is not an uplink, so a value of 1 means no
  // uplink yet and gives no sample.
  const int Row = Grid.TargetRow() - 1;
  if (Row < 1)
    return std::nullopt;
  const std::string_view Date = Grid.Cell(Row, 1);
  // The view need not end in a zero byte, so its size is passed along.
  const QDateTime Heard =
      QDateTime::fromString(QString::fromUtf8(Date.data(), static_cast<qsizetype>(Date.size())), Qt::ISODateWithMs);
  if (!Heard.isValid())
    return std::nullopt;
  // Uses the wall clock, not TClock, because the cell holds a calendar time. The simulator runs on
  // this machine, so both ends read the same clock.
  return static_cast<double>(QDateTime::currentMSecsSinceEpoch() - Heard.toMSecsSinceEpoch());
}

int Run(const TOptions& AOptions, const QTemporaryDir& AWork)
{
  // Boxes would wait for a click; show their texts on stderr instead.
  TMessageDisplay::SetHook([](TMessageKind, const QString& AText)
                           { std::fprintf(stderr, "bench_window_load: message box: %s\n", qPrintable(AText)); });

  // Counted before the window's own handler runs; declared before the window,
  // whose client raises the events.
  long long Received = 0;
  TClock::time_point LastReceived;

  TForm4 Form(AWork.filePath(QStringLiteral("lora-mqtt-tool.ini")));
  Form.show();
  if (!QTest::qWaitForWindowExposed(&Form))
  {
    std::fprintf(stderr, "bench_window_load: the window was not shown\n");
    return 1;
  }
  // Owned by the form.
  TLinkQualityView* View = nullptr;
  if (AOptions.LinkView)
  {
    View = new TLinkQualityView(Form);
    Form.ShowToolWindow(View, QStringLiteral("LinkQuality"));
  }
  TQVRMQTTClient* Client = Form.QVRMQTTClient1Component();
  // The handler already set on the client is copied into the capture before the new one replaces
  // it, then called for each uplink. Without that call the uplinks would be counted here but would
  // not reach the window.
  Client->OnPublishReceived =
      [&Received, &LastReceived, Handler = Client->OnPublishReceived](
          TQVRObject* ASender, std::uint16_t APacketID, const std::string& ATopic, const TQVRMQTTBytes& APayload)
  {
    ++Received;
    LastReceived = TClock::now();
    Handler(ASender, APacketID, ATopic, APayload);
  };

  // As a user would: fill the connection fields, click Connect, then Subscribe.
  Form.Edit1->setText(QStringLiteral("127.0.0.1"));
  Form.Edit2->setText(QString::number(AOptions.Port));
  // The process ID keeps the text different between runs that are active at the same time.
  Form.Edit3->setText(QStringLiteral("bench-window-%1").arg(::getpid()));
  Form.Edit4->setText(AOptions.User);
  Form.Edit5->setText(AOptions.Password);
  // The same device the extra uplinks near the end of this function name in their devEUI.
  Form.Edit7->setText(QStringLiteral("00aa11bb22cc3301"));
  QTest::mouseClick(Form.Button1, Qt::LeftButton);
  // The pane must hold exactly this text. A message with anything more or different keeps the wait
  // going until 10 s have passed, and is then printed.
  if (!RunUntil([&] { return Form.Memo1->toPlainText() == QStringLiteral("Connected"); }, 10000))
  {
    std::fprintf(stderr, "bench_window_load: no \"Connected\" from 127.0.0.1:%d (pane: %s)\n", AOptions.Port,
                 qPrintable(Form.Memo1->toPlainText()));
    return 1;
  }
  QTest::mouseClick(Form.Button2, Qt::LeftButton);
  if (!RunUntil([&] { return Form.Memo1->toPlainText() == QStringLiteral("subscribed"); }, 10000))
  {
    std::fprintf(stderr, "bench_window_load: no \"subscribed\" (pane: %s)\n", qPrintable(Form.Memo1->toPlainText()));
    return 1;
  }
  Form.Edit12->setFocus();

  const double RssSubscribedMB = StatusMB("VmRSS:");
  // Scroll areas get their paint and mouse events on the viewport, not on the outer widget, so the
  // probe has to watch and click the viewports.
  TResponsivenessProbe Probe(Form.StringGrid1->viewport(), Form.Edit12, Form.Memo1->viewport());
  Probe.Start(phIdle);
  // A predicate that stays false turns this into a plain wait with the event loop running; 2 idle
  // seconds become 2000 ms.
  RunUntil([] { return false; }, static_cast<int>(AOptions.IdleSeconds * 1000));

  // The simulator: its per-uplink lines go to a file, read once at the end.
  const QString SimOut = AWork.filePath(QStringLiteral("uplink-sim.out"));
  const QString SimErr = AWork.filePath(QStringLiteral("uplink-sim.err"));
  QProcess Sim;
  Sim.setProgram(AOptions.Simulator);
  Sim.setArguments({QStringLiteral("--host"), QStringLiteral("127.0.0.1"), QStringLiteral("--port"),
                    QString::number(AOptions.Port), QStringLiteral("--user"), AOptions.User, QStringLiteral("--rate"),
                    QString::number(AOptions.Rate), QStringLiteral("--duration"), QString::number(AOptions.Seconds),
                    QStringLiteral("--devices"), QString::number(AOptions.Devices), QStringLiteral("--gateways"),
                    QString::number(AOptions.Gateways)});
  QProcessEnvironment Environment = QProcessEnvironment::systemEnvironment();
  // Handed over in the child's environment; the argument list above carries the user name but not
  // the password.
  Environment.insert(QStringLiteral("UPLINK_SIM_PASSWORD"), AOptions.Password);
  Sim.setProcessEnvironment(Environment);
  // Output sent straight to files needs no reading by this process, so the simulator's lines put
  // no work on the GUI thread being measured.
  Sim.setStandardOutputFile(SimOut);
  Sim.setStandardErrorFile(SimErr);
  // Ends with us, however we end.
  const int SimNice = AOptions.SimNice;
  // Runs in the child between fork and exec, where little beyond plain system calls is allowed;
  // hence the captured int in place of the options object. A failed nice ends the child with 127
  // before the simulator starts.
  Sim.setChildProcessModifier(
      [SimNice]
      {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (SimNice > 0 && ::nice(SimNice) == -1)
          ::_exit(127);
      });
  bool SimEnded = false;
  TClock::time_point SimEndedAt;
  QObject::connect(&Sim, &QProcess::finished, &Form,
                   [&]
                   {
                     SimEnded = true;
                     SimEndedAt = TClock::now();
                   });

  // Delivery lag and memory, sampled while the load runs.
  std::vector<double> LagMs;
  double RssPeakLoadMB = 0;
  QTimer Sampler;
  // Four samples per second, so about 80 over a 20 s load. A memory peak between two samples is
  // missed here; the high-water mark read later covers those.
  Sampler.setInterval(250);
  QObject::connect(&Sampler, &QTimer::timeout, &Form,
                   [&]
                   {
                     if (const auto Lag = DeliveryLagMs(Form))
                       LagMs.push_back(*Lag);
                     RssPeakLoadMB = std::max(RssPeakLoadMB, StatusMB("VmRSS:"));
                   });

  const std::string LoadAtStart = LoadAverage();
  // These starting values are read just before the phase switch, so the CPU figures and the load
  // samples cover nearly the same span.
  const double GuiCpuStart = ThreadCpuUs();
  const bench::TCpu ProcessCpuStart = bench::ProcessCpu();
  const auto LoadStart = TClock::now();
  // Switched before the simulator starts, so the cost of starting a process falls under load and
  // leaves the idle figures alone.
  Probe.SetPhase(phLoad);
  Sampler.start();
  Sim.start();
  // Blocks without running the event loop, so the time the start takes appears as a late tick in
  // the load phase.
  if (!Sim.waitForStarted(5000))
  {
    std::fprintf(stderr, "bench_window_load: cannot start %s: %s\n", qPrintable(AOptions.Simulator),
                 qPrintable(Sim.errorString()));
    return 1;
  }

  const int PublishMs = static_cast<int>(AOptions.Seconds * 1000);
  // Allows 30 s beyond the publishing time: 20 s of load gives up after 50 s.
  RunUntil([&] { return SimEnded; }, PublishMs + 30000);
  if (!SimEnded)
  {
    std::fprintf(stderr, "bench_window_load: the simulator did not end\n");
    return 1;
  }
  const long long Published = PublishedCount(SimOut);
  if (Sim.exitStatus() != QProcess::NormalExit || Sim.exitCode() != 0 || Published < 0)
  {
    std::fprintf(stderr, "bench_window_load: the simulator failed (exit %d): %s\n", Sim.exitCode(),
                 qPrintable(ReadText(SimErr)));
    return 1;
  }
  // QoS 0 may lose messages, so the count might not be reached; the drain time then ends the wait
  // and the run goes on to report what is missing.
  RunUntil([&] { return Received >= Published; }, AOptions.DrainSeconds * 1000);
  // When everything arrived, the end comes from recorded times and not from now, which could be a
  // poll interval later. With the last uplink at 20.3 s and the simulator's end at 20.1 s it is
  // 20.3 s. With uplinks missing, the whole wait counts.
  const auto LoadEnd = Received >= Published ? std::max(LastReceived, SimEndedAt) : TClock::now();
  // Read before Probe.Stop, which runs the event loop for up to 2 s more and would add its CPU
  // time to the uplinks.
  const double GuiCpuUs = ThreadCpuUs() - GuiCpuStart;
  const bench::TCpu ProcessCpu = bench::ProcessCpu() - ProcessCpuStart;
  Sampler.stop();
  Probe.Stop();
  const std::string LoadAtEnd = LoadAverage();

  // Read before the link-quality rounds below, which add uplinks of their own and would upset the
  // comparison with the published count.
  const int RowsInUse = Form.Grid().TargetRow() - 1;
  const int PaneLines = Form.Memo1->document()->blockCount();
  const double RssEndMB = StatusMB("VmRSS:");
  const double RssPeakMB = StatusMB("VmHWM:");

  const TPhaseSamples& Idle = Probe.Phase(phIdle);
  const TPhaseSamples& Load = Probe.Phase(phLoad);
  const double LoadSeconds = std::chrono::duration<double>(LoadEnd - LoadStart).count();
  const auto Freezes =
      std::count_if(Load.LatenessMs.begin(), Load.LatenessMs.end(), [](double A) { return A > FreezeMs; });
  std::vector<double> InputIdle = Idle.KeyMs;
  InputIdle.insert(InputIdle.end(), Idle.MouseMs.begin(), Idle.MouseMs.end());
  std::vector<double> InputLoad = Load.KeyMs;
  InputLoad.insert(InputLoad.end(), Load.MouseMs.begin(), Load.MouseMs.end());
  // 0 when nothing was received, so the per-uplink figures print as 0 without a division by zero.
  const double PerUplink = Received > 0 ? 1.0 / static_cast<double>(Received) : 0.0;

  std::printf("Window under load: uplink-sim at %g uplinks/s for %g s (%d devices, %d gateways, QoS 0, nice +%d), "
              "link-quality view %s, platform %s, %ld cores, window at nice %d\n",
              AOptions.Rate, AOptions.Seconds, AOptions.Devices, AOptions.Gateways, AOptions.SimNice,
              AOptions.LinkView ? "shown" : "hidden", qPrintable(QGuiApplication::platformName()),
              ::sysconf(_SC_NPROCESSORS_ONLN), ::getpriority(PRIO_PROCESS, 0));
  std::printf("load average at start: %s   at end: %s\n", LoadAtStart.c_str(), LoadAtEnd.c_str());
  // Complete means one grid row per uplink and four pane lines per uplink plus one: 20,000 uplinks
  // need 80,001 lines. A shortfall prints MISSING but does not change the exit status.
  std::printf("uplinks published %lld (%.0f/s), received %lld, grid rows in use %d, pane lines %d (%s)\n", Published,
              static_cast<double>(Published) / AOptions.Seconds, Received, RowsInUse, PaneLines,
              Received == Published && RowsInUse == Published && PaneLines == 1 + 4 * Published ? "all shown"
                                                                                                : "MISSING");
  // Prints -1 when uplinks are missing, as there is then no last one to time; an uplink handled
  // before the simulator ended counts as 0.
  std::printf("load phase %.1f s (simulator start to last uplink handled); last uplink handled %.0f ms after the "
              "simulator ended\n",
              LoadSeconds, Received >= Published ? std::max(0.0, MsBetween(SimEndedAt, LastReceived)) : -1.0);
  std::printf("idle (%g s)  timer lateness: %s\n", AOptions.IdleSeconds, Format(Summarise(Idle.LatenessMs)).c_str());
  std::printf("idle         input latency:  %s\n", Format(Summarise(InputIdle)).c_str());
  std::printf("under load   timer lateness: %s\n", Format(Summarise(Load.LatenessMs)).c_str());
  std::printf("under load   longest stall (gap between two %d ms ticks): %.2f ms, of which the GUI thread ran %.1f ms "
              "and waited for a CPU %.1f ms; ticks over %.0f ms late: %td\n",
              TickIntervalMs, Load.LongestGapMs, Load.LongestGapSched.RunMs, Load.LongestGapSched.WaitMs, FreezeMs,
              Freezes);
  std::printf("under load   GUI thread ran %.1f s and waited for a CPU %.1f s of %.1f s; grid painted %.0f times/s\n",
              Load.Sched.RunMs / 1e3, Load.Sched.WaitMs / 1e3, LoadSeconds,
              LoadSeconds > 0 ? static_cast<double>(Load.GridPaints) / LoadSeconds : 0.0);
  std::printf("under load   input latency:  %s\n", Format(Summarise(InputLoad)).c_str());
  std::printf("               keys (posted until the text changed): %s\n", Format(Summarise(Load.KeyMs)).c_str());
  std::printf("               clicks (posted until received):       %s\n", Format(Summarise(Load.MouseMs)).c_str());
  std::printf("delivery lag (gateway time to grid row, includes 20-50 ms simulated air time): %s\n",
              Format(Summarise(LagMs)).c_str());
  // The busy share divides microseconds by seconds times 10,000 to get percent: 5,000,000 us over
  // 20 s is 25%.
  std::printf("CPU per uplink: GUI thread %.1f us, process %.1f us (user %.1f, system %.1f); GUI thread busy %.0f%%\n",
              GuiCpuUs * PerUplink, static_cast<double>(ProcessCpu.TotalUs()) * PerUplink,
              static_cast<double>(ProcessCpu.UserUs) * PerUplink, static_cast<double>(ProcessCpu.SysUs) * PerUplink,
              LoadSeconds > 0 ? GuiCpuUs / (LoadSeconds * 1e4) : 0.0);
  std::printf("resident memory: %.1f MB subscribed, %.1f MB peak under load, %.1f MB at the end (high-water mark "
              "%.1f MB)\n",
              RssSubscribedMB, RssPeakLoadMB, RssEndMB, RssPeakMB);
  if (View != nullptr)
  {
    // What one of its updates costs the GUI thread now that every device has
    // a full plot history: one more uplink, then the tables and the plot.
    std::vector<double> RefreshMs;
    for (int Round = 0; Round < 20; ++Round)
    {
      // Passed straight to the form, bypassing broker and client, so Received does not count it.
      // The changing cnt keeps the rounds distinct.
      Form.rxToSg(R"({"gw":[{"date":"2026-01-01T00:00:00.000Z","rssi":-90,"snr":5.0,"gwid":"00aa55fffe000001"}],)"
                  R"("mod":{"fq":922.0,"cnt":)" +
                  std::to_string(Round) +
                  R"(,"data":"0835","mt":"UnconfirmedDataUp","devEUI":"00aa11bb22cc3301","dr":"SF7BW125","port":15}})");
      // Started after the uplink is stored, so just the Refresh call is measured, and in CPU time,
      // which leaves out waiting for a core.
      const double Start = ThreadCpuUs();
      View->Refresh();
      RefreshMs.push_back((ThreadCpuUs() - Start) / 1e3);
    }
    std::printf("link-quality view: one update (%d device rows, %d gateway rows, plot of %s) takes %s of GUI "
                "thread CPU\n",
                View->DeviceTable->model()->rowCount(), View->GatewayTable->model()->rowCount(),
                qPrintable(View->SelectedDevice()), Format(Summarise(RefreshMs)).c_str());
  }
  // What is left here went unanswered even through the 2 s that Stop allowed, and is missing from
  // the latency figures above.
  if (Probe.Unanswered() > 0)
    std::printf("input events never handled: %zu\n", Probe.Unanswered());
  std::fflush(stdout);

  // The wait lets the disconnect finish before the form is destroyed. Its result is not used: a
  // client still connected after 3 s does not change the exit status.
  QTest::mouseClick(Form.Button4, Qt::LeftButton);
  RunUntil([&] { return !Client->IsConnected(); }, 3000);
  // One uplink is enough for success, since the figures then describe a run that took place.
  return Received > 0 ? 0 : 1;
}

} // namespace

int main(int argc, char* argv[])
{
  // Has to be set before QApplication is constructed, which picks its platform then. A display or
  // a platform chosen by the caller is left as it is.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY") &&
      qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
    qputenv("QT_QPA_PLATFORM", "offscreen");
  // The settings file and the password key stay in a folder of this run.
  QTemporaryDir Work;
  if (!Work.isValid())
  {
    std::fprintf(stderr, "bench_window_load: cannot create a temporary folder\n");
    return 1;
  }
  qputenv("XDG_CONFIG_HOME", Work.filePath(QStringLiteral("config")).toLocal8Bit());
  if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR"))
    qputenv("XDG_RUNTIME_DIR", Work.path().toLocal8Bit()); // private (0700), as Qt wants it

  QApplication App(argc, argv);
  QApplication::setApplicationName(QStringLiteral("bench_window_load"));
  const std::optional<TOptions> Options = ParseOptions(App);
  // 2 marks unusable options; 1 marks a run that could not take place.
  if (!Options)
    return 2;

  TEventLoopHandOver::Install();
  // Stays 1 when Run throws, so an exception ends in a failure status.
  int Result = 1;
  try
  {
    // The form and its client live inside Run and are destroyed when it returns or throws, so they
    // are gone before the hand-over is removed below.
    Result = Run(*Options, Work);
  }
  catch (const std::exception& E)
  {
    std::fprintf(stderr, "bench_window_load: %s\n", E.what());
  }
  TEventLoopHandOver::Remove();
  return Result;
}
