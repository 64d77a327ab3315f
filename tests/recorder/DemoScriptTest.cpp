// The demo script as a newcomer runs it, headless: a private broker, the
// simulator and the recorder, started from the programs already built.
#include "RecorderTestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace
{

// Sets environment variables for one scope; the children started meanwhile inherit them.
class TScopedEnvironment
{
public:
  // Saves the old value of a name before overwriting it, so the destructor can put the environment
  // back. The names should be distinct, since a repeated one would be saved with its first new
  // value already in place.
  explicit TScopedEnvironment(const std::vector<std::pair<std::string, std::string>>& AValues)
  {
    for (const auto& [Name, Value] : AValues)
    {
      const char* Old = std::getenv(Name.c_str());
      // The value is copied into a string at once, because the pointer from getenv may go stale at
      // the setenv that follows. nullopt records that the variable was not set, which is different
      // from set but empty.
      FOld.emplace_back(Name, Old ? std::optional<std::string>(Old) : std::nullopt);
      ::setenv(Name.c_str(), Value.c_str(), 1);
    }
  }
  ~TScopedEnvironment()
  {
    // A variable that did not exist before is removed again, not left behind as an empty string.
    for (const auto& [Name, Old] : FOld)
      if (Old)
        ::setenv(Name.c_str(), Old->c_str(), 1);
      else
        ::unsetenv(Name.c_str());
  }
  // A copy would restore the same variables a second time, possibly after another scope had
  // changed them.
  TScopedEnvironment(const TScopedEnvironment&) = delete;
  TScopedEnvironment& operator=(const TScopedEnvironment&) = delete;

private:
  std::vector<std::pair<std::string, std::optional<std::string>>> FOld;
};

// The processes whose parent is AParent, from /proc.
std::set<pid_t> ChildrenOf(pid_t AParent)
{
  // Direct children alone are collected, not grandchildren. An unreadable /proc gives an empty
  // set, which a caller can't tell from a process without children.
  std::set<pid_t> Children;
  DIR* Proc = ::opendir("/proc");
  if (!Proc)
    return Children;
  while (const dirent* Entry = ::readdir(Proc))
  {
    char* End = nullptr;
    const long Pid = std::strtol(Entry->d_name, &End, 10);
    // /proc also holds entries that are not processes: for "self" strtol stops at the first
    // letter, so End does not reach the terminator and the entry is skipped.
    if (*End != '\0' || Pid <= 0)
      continue;
    std::ifstream Stat("/proc/" + std::string(Entry->d_name) + "/stat");
    std::string Text((std::istreambuf_iterator<char>(Stat)), std::istreambuf_iterator<char>());
    // "pid (name) state ppid ...": the name may hold blanks and parentheses.
    const std::size_t Close = Text.rfind(')');
    // A process can end between the directory listing and this read. Text is then empty, no
    // parenthesis is found and the entry is passed over.
    if (Close == std::string::npos)
      continue;
    char State = 0;
    long Parent = 0;
    // Scanning starts behind the last parenthesis: "42 (a) b) S 17" leaves " S 17", so State is S
    // and Parent is 17.
    if (std::sscanf(Text.c_str() + Close + 1, " %c %ld", &State, &Parent) == 2 && Parent == AParent)
      Children.insert(static_cast<pid_t>(Pid));
  }
  ::closedir(Proc);
  return Children;
}

bool Exists(pid_t APid)
{
  // Signal 0 delivers nothing and only tests the process id. An error other than ESRCH, such as
  // EPERM, means that the process is there but may not be signalled. A child that has ended but
  // was not yet waited for still counts as existing.
  return ::kill(APid, 0) == 0 || errno != ESRCH;
}

class DemoScriptTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    FDir = MakeTempDir("qvr-demo");
    std::filesystem::create_directories(FDir + "/home");
  }
  void TearDown() override
  {
    // The error_code overload does not throw, so a directory that can't be removed does not fail a
    // test that has passed.
    std::error_code Ignored;
    std::filesystem::remove_all(FDir, Ignored);
  }

  std::unique_ptr<TChildProcess> StartDemo(const std::vector<std::string>& AToolArgs)
  {
    // Home, configuration and output directories all lie below FDir, which keeps the run away from
    // the user's own files. The object lives until the return expression has been evaluated, so
    // the child process object is created under these values and the test's own environment is
    // back once the function returns.
    const TScopedEnvironment Environment({{"QVR_RUN_NO_BUILD", "1"},
                                          {"QVR_BUILD_DIR", QVR_BUILD_DIR},
                                          {"QVR_DEMO_DIR", Run()},
                                          {"HOME", FDir + "/home"},
                                          {"XDG_CONFIG_HOME", FDir + "/home/.config"},
                                          {"DISPLAY", ""},
                                          {"WAYLAND_DISPLAY", ""}});
    // What follows the bare "--" are the arguments of the individual test, kept apart from the
    // script's own --headless.
    std::vector<std::string> Args = {"/bin/bash", QVR_RUN_SCRIPT, "--headless", "--"};
    Args.insert(Args.end(), AToolArgs.begin(), AToolArgs.end());
    return std::make_unique<TChildProcess>(Args, FDir + "/run.sh.out");
  }

  std::string Run() const { return FDir + "/run"; }

  // The settings file holds the demo's password protected only, for the user alone.
  void ExpectNoClearPassword()
  {
    const std::string Password = ReadTextFile(Run() + "/password");
    // A failed ASSERT leaves this helper and not the calling test. It comes first because the
    // search for the password below would mean nothing with an empty one.
    ASSERT_FALSE(Password.empty());
    const std::string Settings = ReadTextFile(Run() + "/lora-mqtt-tool.ini");
    EXPECT_TRUE(Contains(Settings, "\nPassword=v1:")) << Settings;
    EXPECT_FALSE(Contains(Settings, Password)) << Settings;
    // The mask keeps the group and other bits: mode 0600 leaves none, while 0640 would leave group
    // read and fail.
    EXPECT_EQ(std::filesystem::status(Run() + "/lora-mqtt-tool.ini").permissions() &
                  (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
              std::filesystem::perms::none);
  }

  std::string FDir;
};

} // namespace

TEST_F(DemoScriptTest, TheRecorderRecordsEveryUplinkTheSimulatorSent)
{
  const int Count = 4;
  auto Demo = StartDemo({"--count", std::to_string(Count)});
  ASSERT_EQ(Demo->Wait(60000), 0) << Demo->Output();

  // The simulator's first uplinks, in order, are the recorder's rows.
  std::vector<std::string> Sent;
  // Captures the device and the counter: "SENT 00aa cnt=5 ..." becomes "00aa 5", the same form
  // that is built from the recorder's rows below.
  const std::regex SentLine(R"(^SENT (\S+) cnt=(\d+) .*)");
  std::smatch Match;
  for (const std::string& Line : SplitLines(ReadTextFile(Run() + "/uplink-sim.log")))
    if (std::regex_match(Line, Match, SentLine) && Sent.size() < Count)
      Sent.push_back(Match[1].str() + " " + Match[2].str());
  std::vector<std::string> Recorded;
  for (const auto& Entry : std::filesystem::directory_iterator(Run() + "/recordings"))
    if (Entry.path().extension() == ".csv")
    {
      const std::vector<std::string> Lines = SplitLines(ReadTextFile(Entry.path()));
      // Row 0 is the header. The width is asserted before fields 9 and 6 are used, so a short row
      // ends the test instead of being read past its end.
      for (std::size_t I = 1; I < Lines.size(); ++I)
      {
        const std::vector<std::string> Fields = SplitFields(Lines[I]);
        ASSERT_EQ(Fields.size(), 16u) << Lines[I];
        Recorded.push_back(Fields[9] + " " + Fields[6]);
      }
    }
  // Without this check two empty lists would compare equal and the test would pass with nothing
  // recorded.
  ASSERT_EQ(Sent.size(), static_cast<std::size_t>(Count)) << ReadTextFile(Run() + "/uplink-sim.log");
  EXPECT_EQ(Recorded, Sent);
  EXPECT_TRUE(Contains(Demo->Output(), "Recorded 4 uplinks from 3 devices in ")) << Demo->Output();
  // The demo's formatter decodes the simulator's sensor words.
  EXPECT_TRUE(Contains(Demo->Output(), "\n  decoded: temperature=")) << Demo->Output();
  ExpectNoClearPassword();
}

TEST_F(DemoScriptTest, SIGINTLeavesNothingRunning)
{
  auto Demo = StartDemo({});
  // The signal must not come before the script has its children up, so the test waits for a line
  // beginning with "20" in the recorder's output.
  ASSERT_TRUE(WaitForText([&] { return ReadTextFile(Run() + "/recorder.out"); },
                          [](const std::string& AText) { return Contains(AText, "\n20"); }, 60000))
      << Demo->Output();
  // Run by the script now: the broker, the recorder, the copy of its output and the simulator.
  const std::set<pid_t> Started = ChildrenOf(Demo->Pid());
  // The set has to be taken before the signal, while the script is still their parent; afterwards
  // the children could no longer be found through it.
  EXPECT_GE(Started.size(), 4u);

  Demo->Signal(SIGINT);
  // 130 is the shell's convention for an end by signal: 128 plus 2, the number of SIGINT.
  ASSERT_EQ(Demo->Wait(30000), 130) << Demo->Output();
  for (const pid_t Pid : Started)
    EXPECT_FALSE(Exists(Pid)) << "process " << Pid << " still runs";
  EXPECT_TRUE(Contains(Demo->Output(), "Recorded ")) << Demo->Output();
  ExpectNoClearPassword();
}
