// The window's tests run in one QApplication (offscreen), with the client's
// hand-overs served by its event loop as in the program.
#include "EventLoopHandOver.h"

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
  // The password key goes to the user's configuration folder: keep it private to this run.
  QTemporaryDir ConfigHome;
  if (!ConfigHome.isValid())
    return 1;
  qputenv("XDG_CONFIG_HOME", ConfigHome.path().toLocal8Bit());
  const QByteArray Platform = qgetenv("QT_QPA_PLATFORM");
  if (Platform.isEmpty() || Platform == "offscreen")
  {
    // A screen of a common size (the platform's own is 800 pixels square,
    // narrower than the window), with room beside the window for the tool windows.
    QFile Screens(ConfigHome.filePath(QStringLiteral("offscreen.json")));
    if (!Screens.open(QIODevice::WriteOnly))
      return 1;
    Screens.write(R"({"screens": [{"name": "test", "x": 0, "y": 0, "width": 1920, "height": 1080}]})");
    Screens.close();
    qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + Screens.fileName().toLocal8Bit());
  }

  QApplication App(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  TEventLoopHandOver::Install();
  const int Result = RUN_ALL_TESTS();
  TEventLoopHandOver::Remove();
  return Result;
}
