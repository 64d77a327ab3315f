// The window's tests run in one QApplication (offscreen), with the client's
// hand-overs served by its event loop as in the program.
#include "EventLoopHandOver.h"

#include <QApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
  // The password key goes to the user's configuration folder: keep it private to this run.
  QTemporaryDir ConfigHome;
  if (!ConfigHome.isValid())
    return 1;
  qputenv("XDG_CONFIG_HOME", ConfigHome.path().toLocal8Bit());
  qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));

  QApplication App(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  TEventLoopHandOver::Install();
  const int Result = RUN_ALL_TESTS();
  TEventLoopHandOver::Remove();
  return Result;
}
