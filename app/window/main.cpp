// The test tool's program: the window and the Qt event loop.
#include "DecodedView.h"
#include "EventLoopHandOver.h"
#include "Form4.h"
#include "LinkQualityView.h"
#include "QVR.LoRa.CsvExport.h"
#include "QVR.LoRa.Formatter.h"
#include "QVR.LoRa.JSFormatter.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QPixmap>
#include <QScreen>
#include <QSocketNotifier>
#include <QTabWidget>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace
{
// SIGTERM, SIGINT and SIGHUP (a kill, Ctrl-C, a logout) close the window as
// the window system would, so the fields are saved. The handler only writes
// a byte to a pipe; the event loop reads it and does the rest.
int StopPipe[2] = {-1, -1};

extern "C" void OnStopSignal(int)
{
  // The signal may land between a system call and the check of its errno; the write here must not
  // change what that code sees.
  const int SavedErrno = errno;
  const char Byte = 1;
  // A full pipe already holds a pending stop.
  [[maybe_unused]] const ssize_t Written = ::write(StopPipe[1], &Byte, 1);
  errno = SavedErrno;
}

std::unique_ptr<QSocketNotifier> InstallStopSignals()
{
  // Non-blocking on both ends: the handler can't hang on a full pipe, and the read loop below ends
  // once the pipe is empty. On failure the signals keep their default action and the program runs
  // on without the notifier.
  if (::pipe2(StopPipe, O_CLOEXEC | O_NONBLOCK) != 0)
  {
    std::perror("lora-mqtt-tool: pipe2");
    return nullptr;
  }
  auto Notifier = std::make_unique<QSocketNotifier>(StopPipe[0], QSocketNotifier::Read);
  QObject::connect(Notifier.get(), &QSocketNotifier::activated,
                   []
                   {
                     // Several signals may have queued a byte each. All are taken at once, because
                     // the notifier fires again for as long as the pipe has data.
                     char Bytes[16];
                     while (::read(StopPipe[0], Bytes, sizeof Bytes) > 0)
                     {
                     }
                     // A message box open in a nested loop closes too; the
                     // window's fields are saved as it is destroyed.
                     QApplication::closeAllWindows();
                     // Ends the event loop even if a window declined to close or was not the last
                     // one.
                     QApplication::exit(0);
                   });
  struct sigaction Action
  {
  };
  // The handlers go in last, when the pipe and its reader are ready for the first byte. SA_RESTART
  // lets interrupted system calls resume where the system supports it.
  Action.sa_handler = OnStopSignal;
  sigemptyset(&Action.sa_mask);
  Action.sa_flags = SA_RESTART;
  for (const int Signal : {SIGTERM, SIGINT, SIGHUP})
    ::sigaction(Signal, &Action, nullptr);
  return Notifier;
}

// Whether the command line only asks for the help or the version text.
bool AsksForTextOnly(int argc, char* argv[])
{
  for (int Index = 1; Index < argc; ++Index)
  {
    const char* Argument = argv[Index];
    // Whatever follows a bare -- is a positional argument, even if it looks like an option.
    if (std::strcmp(Argument, "--") == 0)
      return false;
    for (const char* Option : {"-h", "--help", "-?", "--help-all", "-v", "--version"})
      if (std::strcmp(Argument, Option) == 0)
        return true;
  }
  return false;
}

// Feeds "TOPIC PAYLOAD" lines through the window's handler for received
// messages, as if the broker had sent them. Used to show a filled window.
bool FeedDemoUplinks(TForm4& AForm, const QString& AFileName)
{
  QFile File(AFileName);
  if (!File.open(QIODevice::ReadOnly))
  {
    std::fprintf(stderr, "Cannot read %s: %s\n", qPrintable(AFileName), qPrintable(File.errorString()));
    return false;
  }
  while (!File.atEnd())
  {
    // Trimming takes off the line end and any leading blanks, so a space found below lies inside
    // the text.
    const QByteArray Line = File.readLine().trimmed();
    // Only the first space separates: the line a/b {"x": 1} gives the topic a/b and the payload
    // {"x": 1}, its own space kept. Empty lines and lines without a space are skipped.
    const qsizetype Blank = Line.indexOf(' ');
    if (Line.isEmpty() || Blank <= 0)
      continue;
    const std::string Topic = Line.left(Blank).toStdString();
    const QByteArray Payload = Line.mid(Blank + 1);
    // The try is inside the loop, so a line that fails costs only itself.
    try
    {
      AForm.QVRMQTTClient1PublishReceived(nullptr, 0, Topic, TQVRMQTTBytes(Payload.begin(), Payload.end()));
    }
    catch (const std::exception& E)
    {
      // The client logs such errors and goes on; so do we.
      std::fprintf(stderr, "Failed to process incoming publish packet: %s\n", E.what());
    }
  }
  return true;
}
} // namespace

int main(int argc, char* argv[])
{
  // The texts are printed before any window shows: they need no display (a
  // platform given on the command line still wins).
  if (AsksForTextOnly(argc, argv))
    qputenv("QT_QPA_PLATFORM", "offscreen");
  // The platform is chosen in this constructor, so the environment must be set before it. It also
  // takes Qt's own options out of the arguments, and the parser below does not see them.
  QApplication App(argc, argv);
  // Also the prefix of the error texts below and the title of message boxes whose parent has no
  // window title.
  QApplication::setApplicationName(QStringLiteral("lora-mqtt-tool"));
  QApplication::setApplicationVersion(QStringLiteral("1.0.0"));

  QCommandLineParser Parser;
  Parser.setApplicationDescription(
      QStringLiteral("Test tool for a LoRaWAN network operator's MQTT interface: subscribes to an account's "
                     "uplinks, decodes them into a table, saves it as CSV and publishes downlinks.\n"
                     "The Qt standard options (-platform, -style, ...) are accepted as well: see --help-all."));
  Parser.addHelpOption();
  Parser.addVersionOption();
  const QCommandLineOption SettingsOption(
      {QStringLiteral("s"), QStringLiteral("settings")},
      QStringLiteral("Keep the window's fields in <file> (default: the executable's path with .ini, or "
                     "~/.config/<program>/<program>.ini when its folder is not writable)."),
      QStringLiteral("file"));
  QCommandLineOption DemoOption(QStringLiteral("demo-uplinks"),
                                QStringLiteral("Show the messages of <file> (lines \"TOPIC PAYLOAD\") as if received."),
                                QStringLiteral("file"));
  // A hidden option is parsed like the others and only left out of the --help text.
  DemoOption.setFlags(QCommandLineOption::HiddenFromHelp);
  QCommandLineOption ScreenshotOption(QStringLiteral("screenshot"),
                                      QStringLiteral("Save a picture of the window to <png> and quit."),
                                      QStringLiteral("png"));
  ScreenshotOption.setFlags(QCommandLineOption::HiddenFromHelp);
  QCommandLineOption ScreenshotAfterOption(QStringLiteral("screenshot-after"),
                                           QStringLiteral("Take the --screenshot picture <ms> after the window shows "
                                                          "(default 700)."),
                                           QStringLiteral("ms"), QStringLiteral("700"));
  ScreenshotAfterOption.setFlags(QCommandLineOption::HiddenFromHelp);
  const QCommandLineOption PaneOption(
      QStringLiteral("pane-messages"),
      QStringLiteral("Show the last <n> messages in the pane (default: PaneMessages under [Window] in the settings "
                     "file, else %1); the grid keeps every row.")
          .arg(TPaneLimit::DefaultMessages),
      QStringLiteral("n"));
  const QCommandLineOption FormatterOption(
      QStringLiteral("formatter"),
      QStringLiteral("Decode every device's payload with the JavaScript payload formatter <file> (decodeUplink, "
                     "encodeDownlink) and show the decoded uplinks beside the window; read again when it changes."),
      QStringLiteral("file"));
  const QCommandLineOption FormatterForOption(
      QStringLiteral("formatter-for"),
      QStringLiteral("The formatter of one device, as DEVEUI=FILE (repeatable; wins over --formatter)."),
      QStringLiteral("eui=file"));
  QCommandLineOption DecodedShotOption(QStringLiteral("decoded-screenshot"),
                                       QStringLiteral("Save a picture of the decoded view to <png> as well."),
                                       QStringLiteral("png"));
  DecodedShotOption.setFlags(QCommandLineOption::HiddenFromHelp);
  // For unattended runs that read the grid afterwards (bench/field-run.sh).
  QCommandLineOption CsvAtExitOption(QStringLiteral("csv-at-exit"),
                                     QStringLiteral("Save the grid to <file> when the window closes."),
                                     QStringLiteral("file"));
  CsvAtExitOption.setFlags(QCommandLineOption::HiddenFromHelp);
  QCommandLineOption LinkShotOption(
      QStringLiteral("link-screenshot"),
      QStringLiteral("Save pictures of the link-quality view as well: <png> with -devices (the devices and "
                     "the plot) and with -gateways before its extension."),
      QStringLiteral("png"));
  LinkShotOption.setFlags(QCommandLineOption::HiddenFromHelp);
  QCommandLineOption ScreenShotOption(
      QStringLiteral("screen-screenshot"),
      QStringLiteral("Save a picture of the part of the screen that the windows cover to <png> as well."),
      QStringLiteral("png"));
  ScreenShotOption.setFlags(QCommandLineOption::HiddenFromHelp);
  Parser.addOptions({SettingsOption, DemoOption, ScreenshotOption, ScreenshotAfterOption, PaneOption, FormatterOption,
                     FormatterForOption, DecodedShotOption, CsvAtExitOption, LinkShotOption, ScreenShotOption});
  // Prints the help, the version or a complaint about an unknown option and ends the program
  // itself; the code below runs only for a command line that parsed.
  Parser.process(App);
  if (!Parser.positionalArguments().isEmpty())
  {
    std::fprintf(stderr, "%s: unexpected argument '%s'\n", qPrintable(QApplication::applicationName()),
                 qPrintable(Parser.positionalArguments().constFirst()));
    return 1;
  }
  // Without the option the number is a stand-by 1 that passes the check and is not applied, so the
  // settings file's limit stays. With it, abc fails the conversion and 0 fails the range.
  bool PaneNumber = true;
  const int PaneMessages = Parser.isSet(PaneOption) ? Parser.value(PaneOption).toInt(&PaneNumber) : 1;
  if (!PaneNumber || PaneMessages < 1)
  {
    std::fprintf(stderr, "%s: --pane-messages: expected a whole number from 1, got '%s'\n",
                 qPrintable(QApplication::applicationName()), qPrintable(Parser.value(PaneOption)));
    return 1;
  }

  // Stays null without a formatter option, and then no decoded view is made further down.
  std::unique_ptr<TLoRaFormatterSet> Formatters;
  if (Parser.isSet(FormatterOption) || Parser.isSet(FormatterForOption))
  {
    Formatters = std::make_unique<TLoRaFormatterSet>(TLoRaJSFormatter::Factory());
    if (Parser.isSet(FormatterOption))
      Formatters->SetDefaultFile(Parser.value(FormatterOption).toStdString());
    // Checked before the signal handlers and the window exist, so a bad assignment can simply
    // return.
    for (const QString& Assignment : Parser.values(FormatterForOption))
      if (!Formatters->AddDeviceAssignment(Assignment.toStdString()))
      {
        std::fprintf(stderr, "%s: --formatter-for: expected DEVEUI=FILE, got '%s'\n",
                     qPrintable(QApplication::applicationName()), qPrintable(Assignment));
        return 1;
      }
  }

  // A socket notifier needs the application object, so this follows App. Holding it here keeps it
  // alive until the window is gone; a null result is accepted.
  const std::unique_ptr<QSocketNotifier> StopNotifier = InstallStopSignals();
  TEventLoopHandOver::Install();
  // The exit code: 1 for an unreadable demo file or a picture that was not written, 4 for a failed
  // CSV, otherwise what the event loop returns.
  int Result = 0;
  {
    // The block ends the form's life before TEventLoopHandOver::Remove, while App and the stop
    // notifier still exist.
    TForm4 Form4(Parser.value(SettingsOption));
    // Over the settings file's [Window] PaneMessages.
    if (Parser.isSet(PaneOption))
      Form4.PaneLimit().SetLimit(PaneMessages);
    Form4.show();
    // Owned by the form.
    auto* LinkView = new TLinkQualityView(Form4);
    Form4.ShowToolWindow(LinkView, QStringLiteral("LinkQuality"));
    TDecodedView* DecodedView = nullptr;
    if (Formatters)
    {
      // The formatters move into the view; Formatters must not be used after this.
      DecodedView = new TDecodedView(Form4, std::move(Formatters));
      Form4.ShowToolWindow(DecodedView, QStringLiteral("Decoded"));
    }
    // Fed only now, when the tool windows exist. If the file can't be read, neither the picture
    // timer nor the event loop is started, and the program goes on to its end with code 1.
    if (Parser.isSet(DemoOption) && !FeedDemoUplinks(Form4, Parser.value(DemoOption)))
      Result = 1;
    else if (Parser.isSet(ScreenshotOption))
    {
      // The timer fires inside exec, so the lambda takes the names and view pointers by value. The
      // form is its context object: were the form destroyed first, the lambda would not run.
      const QString FileName = Parser.value(ScreenshotOption);
      // Give the window manager and the first paint a moment.
      QTimer::singleShot(
          std::max(0, Parser.value(ScreenshotAfterOption).toInt()), &Form4,
          [&Form4, FileName, DecodedView, DecodedShot = Parser.value(DecodedShotOption), LinkView,
           LinkShot = Parser.value(LinkShotOption), ScreenShot = Parser.value(ScreenShotOption)]
          {
            // Each later step calls save before it looks at Saved, so one failed picture does not
            // keep the others from being taken.
            bool Saved = Form4.grab().save(FileName);
            if (!ScreenShot.isEmpty())
            {
              // Grows to the smallest rectangle around all visible windows, so whatever lies
              // between them is in the picture too.
              QRect Covered = Form4.frameGeometry();
              for (const QWidget* View : {static_cast<QWidget*>(LinkView), static_cast<QWidget*>(DecodedView)})
                if (View != nullptr && View->isVisible())
                  Covered |= View->frameGeometry();
              QScreen* Screen = Form4.screen();
              // The part of a window that hangs over the screen's edge can't be grabbed.
              Covered &= Screen->geometry();
              // Frames are in desktop coordinates but the grab counts from the screen's own
              // corner: on a screen that starts at x 1920, a window at 2000 is grabbed from 80.
              Saved = Screen
                          ->grabWindow(0, Covered.x() - Screen->geometry().x(), Covered.y() - Screen->geometry().y(),
                                       Covered.width(), Covered.height())
                          .save(ScreenShot) &&
                      Saved;
            }
            if (!LinkShot.isEmpty())
            {
              // The tables otherwise follow on a timer and could miss the latest uplinks.
              LinkView->Refresh();
              const QFileInfo Shot(LinkShot);
              const auto Page = [&Shot](const char* AName)
              {
                // The name goes before the last extension: out/link.png becomes
                // out/link-devices.png, and out/a.b.png becomes out/a.b-devices.png.
                return Shot.path() + QLatin1Char('/') + Shot.completeBaseName() + QLatin1Char('-') +
                       QLatin1String(AName) + QLatin1Char('.') + Shot.suffix();
              };
              Saved = LinkView->grab().save(Page("devices")) && Saved;
              // Switched only after the first picture, since a grab shows just the current tab.
              LinkView->Tabs->setCurrentIndex(1);
              Saved = LinkView->grab().save(Page("gateways")) && Saved;
            }
            if (DecodedView != nullptr && !DecodedShot.isEmpty())
            {
              // The downlink helper at work, too.
              DecodedView->DownlinkJson->setText(QStringLiteral("{\"interval\": 600, \"led\": true}"));
              DecodedView->EncodeClick();
              Saved = DecodedView->grab().save(DecodedShot) && Saved;
            }
            Form4.close();
            if (!Saved)
            {
              std::fprintf(stderr, "Cannot write %s\n", qPrintable(FileName));
              // Becomes the value that exec returns below, and so the exit code.
              QApplication::exit(1);
            }
          });
    }
    if (Result == 0)
      Result = QApplication::exec();
    // Has to stay inside this block: the loop is over, but the form that holds the grid is still
    // alive. It also runs when the loop was never entered.
    if (Parser.isSet(CsvAtExitOption))
      try
      {
        const int Rows = TLoRaCsvExport::Export(Form4.Grid(), Parser.value(CsvAtExitOption).toStdString());
        std::fprintf(stderr, "%s: %d rows saved to %s\n", qPrintable(QApplication::applicationName()), Rows,
                     qPrintable(Parser.value(CsvAtExitOption)));
      }
      catch (const std::exception& AError)
      {
        std::fprintf(stderr, "%s: %s\n", qPrintable(QApplication::applicationName()), AError.what());
        // An earlier failure keeps its code: 1 stays 1, and only 0 turns into 4.
        Result = Result == 0 ? 4 : Result;
      }
  }
  TEventLoopHandOver::Remove();
  return Result;
}
