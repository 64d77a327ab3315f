// The program as it is started: its texts need no display, and its tool
// windows open inside screens of several sizes.
#include "WindowTest.h"

#include "QVR.LoRa.Password.h"
#include "QVR.LoRa.Paths.h"
#include "QVR.LoRa.Settings.h"
#include "TestProcess.h"

#include <QRect>
#include <QTemporaryDir>

namespace
{
// Runs the built window program as a child process and judges it from outside, by its exit code,
// its captured output and the settings file it leaves behind. One test takes the display variables
// away and asks for the help and version texts. The other describes a single screen in a JSON file
// for Qt's offscreen platform, lets the program take a screenshot and end, and then reads the
// saved window places back through the settings reader. The helpers turn those places into QRect
// values and into short text for failure messages.
const std::string WindowPath = QVR_LORA_WINDOW_PATH;

QRect RectOf(const TLoRaWindowRect& APlace)
{
  return QRect(APlace.Left, APlace.Top, APlace.Width, APlace.Height);
}

std::string Text(const QRect& ARect)
{
  return std::to_string(ARect.x()) + ',' + std::to_string(ARect.y()) + ' ' + std::to_string(ARect.width()) + 'x' +
         std::to_string(ARect.height());
}
} // namespace

TEST(TProgramTest, HelpAndVersionNeedNoDisplay)
{
  QTemporaryDir Dir;
  const std::string Output = Dir.filePath(QStringLiteral("out")).toStdString();
  const auto Run = [&](const char* AOption)
  {
    // Takes the previous run's output away, so the version check cannot be met by text that the
    // help run left. On the first run there is nothing to remove, and the result is ignored.
    std::remove(Output.c_str());
    // env -u unsets the variables for the child alone; the test's own environment keeps them for
    // the tests that follow.
    return RunProcess({"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "QT_QPA_PLATFORM", WindowPath, AOption},
                      Output);
  };
  EXPECT_EQ(Run("--help"), 0) << ReadTextFile(Output);
  EXPECT_NE(ReadTextFile(Output).find("--settings <file>"), std::string::npos) << ReadTextFile(Output);
  EXPECT_EQ(Run("--version"), 0) << ReadTextFile(Output);
  EXPECT_NE(ReadTextFile(Output).find("lora-mqtt-tool 1.0.0"), std::string::npos) << ReadTextFile(Output);
}

// The program opens, places its windows, and saves their places as it closes.
TEST(TProgramTest, ToolWindowsOpenInsideScreensOfEverySize)
{
  struct TCase
  {
    int Width;
    int Height;
    bool Room; // beside the centred main window, for both tool windows
  };
  const TCase Cases[] = {{2560, 1440, true}, {1600, 900, true}, {1280, 800, false}};
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(std::to_string(Case.Width) + 'x' + std::to_string(Case.Height));
    QTemporaryDir Dir;
    const std::string Config = Dir.filePath(QStringLiteral("screen.json")).toStdString();
    // Without frames the places saved are the windows' frames.
    WriteTextFile(Config, R"({"windowFrameMargins": false, "screens": [{"name": "s", "x": 0, "y": 0, "width": )" +
                              std::to_string(Case.Width) + R"(, "height": )" + std::to_string(Case.Height) + "}]}");
    // The folder is new in each turn, so no saved layout exists and the program has to choose the
    // places itself.
    const std::string Settings = Dir.filePath(QStringLiteral("tool.ini")).toStdString();
    const std::string Output = Settings + ".out";
    ASSERT_EQ(
        RunProcess({WindowPath, "-platform", "offscreen:configfile=" + Config, "--settings", Settings, "--formatter",
                    QVR_DEMO_FORMATTER, "--screenshot", Settings + ".png", "--screenshot-after", "0"},
                   Output),
        0)
        << ReadTextFile(Output);

    TLoRaPasswordProtector Protector(TLoRaPaths::PasswordKeyFile());
    const TLoRaWindowLayout Layout = TLoRaSettingsFile(Settings, Protector).ReadWindowLayout();
    // Stops the test when a window is missing, because the at() lookups below need all three
    // entries.
    ASSERT_EQ(Layout.Windows.size(), 3u) << ReadTextFile(Settings);
    const QRect Screen(0, 0, Case.Width, Case.Height);
    const QRect Main = RectOf(Layout.Windows.at("Main"));
    // QRect::center() rounds to whole pixels, so an exactly centred window can still be a pixel
    // off in each direction.
    EXPECT_LE((Main.center() - Screen.center()).manhattanLength(), 2) << Text(Main);
    const QRect Link = RectOf(Layout.Windows.at("LinkQuality"));
    const QRect Decoded = RectOf(Layout.Windows.at("Decoded"));
    for (const QRect& Tool : {Link, Decoded})
    {
      EXPECT_TRUE(Screen.contains(Tool)) << Text(Tool);
      if (Case.Room)
      {
        EXPECT_FALSE(Tool.intersects(Main)) << Text(Tool) << " over " << Text(Main);
      }
    }
    EXPECT_FALSE(Link.intersects(Decoded)) << Text(Link) << " and " << Text(Decoded);
  }
}
