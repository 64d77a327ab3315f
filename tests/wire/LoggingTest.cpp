/*
 * Checks what the logger lets through, how it words a line and whether lines stay whole under
 * concurrent writers. Most tests use a fixture whose logger keeps its lines in memory while OnLog
 * fills a list of events, so that each call can be checked on both paths. Lines are compared after
 * their time stamp has been cut off, and the stamp's format has a test of its own. The last test
 * runs the plain logger from several threads and reads the real standard error back through a
 * pipe.
 */
#include "QVR.MQTT.Logging.h"
#include "TestBytes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <unistd.h>

// At global scope so that its class name prints plainly.
class TLogTestSender : public TQVRObject
{
};

namespace
{
// Whether AText starts with a pattern in which '9' stands for any digit.
bool StartsLike(const std::string& AText, const std::string& APattern)
{
  // Checking the length first keeps every index below within AText.
  if (AText.size() < APattern.size())
    return false;
  // The cast matters because isdigit is undefined for negative values, which a plain char can hold
  // for bytes above 127.
  for (std::size_t I = 0; I < APattern.size(); ++I)
    if (APattern[I] == '9' ? !std::isdigit(static_cast<unsigned char>(AText[I])) : AText[I] != APattern[I])
      return false;
  return true;
}

// The text after the "YYYY/MM/DD hh:nn:ss: " stamp (time part optional), or
// nothing when the line does not start with one.
std::optional<std::string> AfterTimeStamp(const std::string& ALine)
{
  // The stamp is 19 characters and the colon and space make 21, which is where the message part
  // begins.
  if (StartsLike(ALine, "9999/99/99 99:99:99: "))
    return ALine.substr(21);
  // A stamp taken exactly at midnight has no time part: 10 characters of date plus 2 make 12.
  // Without this case a test running at that moment would fail.
  if (StartsLike(ALine, "9999/99/99: "))
    return ALine.substr(12);
  return std::nullopt;
}

// Keeps the lines instead of writing them to standard error.
class TCapturingLogger : public TQVRMQTTLogger
{
public:
  using TQVRMQTTLogger::FormatDateTime;
  using TQVRMQTTLogger::TQVRMQTTLogger;

  std::vector<std::string> Lines;

protected:
  // Appends without a lock, so this logger suits tests that log from one thread; the concurrent
  // test uses the plain logger instead.
  void WriteLogLine(const std::string& ALine) override { Lines.push_back(ALine); }
};

// One call of OnLog, with its three arguments as they arrived. Sender is only compared, not owned.
struct TLogged
{
  TQVRObject* Sender;
  TQVRMQTTLogLevel Level;
  std::string Message;
};

class LoggerTest : public ::testing::Test
{
protected:
  LoggerTest()
  {
    // The handler writes to Events through this, which works because the logger and the list live
    // in the same fixture.
    Logger.OnLog = [this](TQVRObject* Sender, TQVRMQTTLogLevel ALevel, const std::string& AMessage) {
      Events.push_back({Sender, ALevel, AMessage});
    };
  }

  // The line without its time stamp: "INFO - TLogTestSender -- message".
  std::string LastLineAfterTime() const
  {
    // At least one line must have been logged before, since back() on an empty vector is
    // undefined.
    const std::string& Line = Logger.Lines.back();
    // A missing stamp yields a text that no expectation equals, so the comparison fails and shows
    // the whole line.
    return AfterTimeStamp(Line).value_or("no time stamp in: " + Line);
  }

  TCapturingLogger Logger{nullptr};
  TLogTestSender Sender;
  std::vector<TLogged> Events;
};

// One way of logging through the helper, with the level it is expected to log at. The sender and
// logger are parameters, so the same row also serves the test that passes no logger.
struct TOperation
{
  const char* Name;
  TQVRMQTTLogLevel Level;
  std::function<void(TQVRMQTTLogger*, const TQVRObject*)> Call;
};

// Lives at namespace scope because the captureless functions in the table take its address.
const std::runtime_error Boom("boom");

const TOperation Operations[] = {
    {"Fatal", vFATAL, [](TQVRMQTTLogger* L, const TQVRObject* S) { TQVRMQTTLogHelper::Fatal(L, S, "m", &Boom); }},
    {"Error", vERROR, [](TQVRMQTTLogger* L, const TQVRObject* S) { TQVRMQTTLogHelper::Error(L, S, "m", &Boom); }},
    {"Warning", vWARNING,
     [](TQVRMQTTLogger* L, const TQVRObject* S) { TQVRMQTTLogHelper::Warning(L, S, "m", nullptr); }},
    {"Info", vINFO, [](TQVRMQTTLogger* L, const TQVRObject* S) { TQVRMQTTLogHelper::Info(L, S, "m"); }},
    {"Debug", vDEBUG, [](TQVRMQTTLogger* L, const TQVRObject* S) { TQVRMQTTLogHelper::Debug(L, S, "m"); }},
    {"Debug byte", vDEBUG,
     [](TQVRMQTTLogger* L, const TQVRObject* S) { TQVRMQTTLogHelper::Debug(L, S, "m", std::uint8_t{1}); }},
    {"Debug bytes", vDEBUG,
     [](TQVRMQTTLogger* L, const TQVRObject* S) { TQVRMQTTLogHelper::Debug(L, S, "m", Bytes("01 02")); }},
};

TEST_F(LoggerTest, VerbosityFiltersByLevel)
{
  // The starting verbosity is checked because later tests log at Info level without setting it.
  EXPECT_EQ(Logger.Verbosity(), vINFO);
  for (const TQVRMQTTLogLevel Verbosity : {vNONE, vFATAL, vERROR, vWARNING, vINFO, vDEBUG})
  {
    Logger.SetVerbosity(Verbosity);
    for (const TOperation& Operation : Operations)
    {
      SCOPED_TRACE(std::string(Operation.Name) + " at verbosity " + std::to_string(Verbosity));
      // Both records are emptied for each operation, so the counts below belong to a single call.
      Events.clear();
      Logger.Lines.clear();
      Operation.Call(&Logger, &Sender);
      // Relies on the levels being ordered from vNONE up to vDEBUG. At vWARNING, for example,
      // Fatal, Error and Warning expect one entry, while Info and the three Debug forms expect
      // none.
      const std::size_t Expected = Operation.Level <= Verbosity ? 1 : 0;
      ASSERT_EQ(Events.size(), Expected);
      ASSERT_EQ(Logger.Lines.size(), Expected);
      if (Expected)
      {
        EXPECT_EQ(Events[0].Level, Operation.Level);
        EXPECT_EQ(Events[0].Sender, &Logger) << "OnLog's sender is the logger, not the object that logged";
      }
    }
  }
}

TEST_F(LoggerTest, HelperWithoutLoggerDoesNothing)
{
  for (const TOperation& Operation : Operations)
  {
    SCOPED_TRACE(Operation.Name);
    EXPECT_NO_THROW(Operation.Call(nullptr, &Sender));
  }
}

TEST_F(LoggerTest, LineFormat)
{
  Logger.Info(&Sender, "Connection opened");
  ASSERT_EQ(Logger.Lines.size(), 1u);
  EXPECT_EQ(LastLineAfterTime(), "INFO - TLogTestSender -- Connection opened");
  ASSERT_EQ(Events.size(), 1u);
  EXPECT_EQ(Events[0].Message, "Connection opened");
}

TEST_F(LoggerTest, PlaceholdersInTheMessage)
{
  // {level} is replaced last, so it reaches into the message; {time} and
  // {sender} come before the message is inserted and stay as written.
  Logger.Warning(&Sender, "at {level} / {time} / {sender} / {message}", nullptr);
  EXPECT_EQ(LastLineAfterTime(), "WARNING - TLogTestSender -- at WARNING / {time} / {sender} / {message}");
  EXPECT_EQ(Events.back().Message, "at {level} / {time} / {sender} / {message}");
}

TEST_F(LoggerTest, ExceptionFollowsOnItsOwnLines)
{
  Logger.Error(&Sender, "Could not open", &Boom);
  // The exception text is set off by a line break before and after it, within a single
  // WriteLogLine call. The event carries the message alone.
  EXPECT_EQ(LastLineAfterTime(), "ERROR - TLogTestSender -- Could not open\r\nboom\r\n");
  EXPECT_EQ(Events.back().Message, "Could not open");
  Logger.Error(&Sender, "plain", nullptr);
  EXPECT_EQ(LastLineAfterTime(), "ERROR - TLogTestSender -- plain");
}

TEST_F(LoggerTest, ByteDumps)
{
  // Debug messages are dropped at the default vINFO, which would leave Events empty and back()
  // undefined.
  Logger.SetVerbosity(vDEBUG);
  // A single byte is shown in binary and then in decimal, so 0x20 gives 00100000 (32). In a
  // sequence each byte is followed by a space, which is why the expected texts end in one and the
  // empty sequence ends right after the dashes.
  const struct
  {
    const char* Name;
    std::function<void()> Call;
    std::string Message;
  } Cases[] = {
      {"first byte", [this] { Logger.Debug(&Sender, "IN - First Byte", std::uint8_t{0x20}); },
       "IN - First Byte --- 00100000 (32)"},
      {"byte 0", [this] { Logger.Debug(&Sender, "b", std::uint8_t{0}); }, "b --- 00000000 (0)"},
      {"byte 255", [this] { Logger.Debug(&Sender, "b", std::uint8_t{255}); }, "b --- 11111111 (255)"},
      {"empty sequence", [this] { Logger.Debug(&Sender, "s", TQVRMQTTBytes{}); }, "s --- "},
      {"two bytes", [this] { Logger.Debug(&Sender, "s", Bytes("05 80")); }, "s --- 00000101 10000000 "},
  };
  for (const auto& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    Case.Call();
    EXPECT_EQ(Events.back().Message, Case.Message);
    EXPECT_EQ(Events.back().Level, vDEBUG);
    EXPECT_EQ(LastLineAfterTime(), "DEBUG - TLogTestSender -- " + Case.Message);
  }
}

TEST_F(LoggerTest, SequenceDumpStopsAfter51Bytes)
{
  Logger.SetVerbosity(vDEBUG);
  // The filler differs from the bytes on either side of the limit, so a dump one byte too short
  // lacks 00000001 and one too long shows 00000010.
  TQVRMQTTBytes Sixty(60, 0xFF);
  Sixty[50] = 0x01; // the last one shown
  Sixty[51] = 0x02; // the first one cut
  Logger.Debug(&Sender, "OUT", Sixty);
  std::string Expected = "OUT --- ";
  for (int I = 0; I < 50; ++I)
    Expected += "11111111 ";
  Expected += "00000001 ";
  EXPECT_EQ(Events.back().Message, Expected);
}

// A subclass that overrides the plain Debug sees the byte forms too.
class TDebugCounter : public TCapturingLogger
{
public:
  using TCapturingLogger::TCapturingLogger;
  using TQVRMQTTLogger::Debug;
  // Filled before the base class filters by level, so it also holds messages that never become
  // lines.
  std::vector<std::string> Seen;
  // Overriding this form hides the inherited byte forms of the same name; the using declaration
  // above brings them back for the calls in the test.
  void Debug(const TQVRObject* Sender, const std::string& AMessage) override
  {
    Seen.push_back(AMessage);
    TCapturingLogger::Debug(Sender, AMessage);
  }
};

TEST_F(LoggerTest, ByteFormsGoThroughThePlainDebugEvenWhenFiltered)
{
  TDebugCounter Counter(nullptr); // verbosity vINFO: nothing is written
  Counter.Debug(&Sender, "x", std::uint8_t{3});
  Counter.Debug(&Sender, "y", Bytes("03"));
  ASSERT_EQ(Counter.Seen.size(), 2u);
  EXPECT_EQ(Counter.Seen[0], "x --- 00000011 (3)");
  EXPECT_EQ(Counter.Seen[1], "y --- 00000011 ");
  EXPECT_TRUE(Counter.Lines.empty());
}

TEST_F(LoggerTest, AnErrorInOnLogReachesTheCallerAndNoLineIsWritten)
{
  Logger.OnLog = [](TQVRObject*, TQVRMQTTLogLevel, const std::string&) { throw std::runtime_error("handler"); };
  EXPECT_THROW(Logger.Info(&Sender, "x"), std::runtime_error);
  // An empty list shows that OnLog runs before the line is written, so a throwing handler costs
  // the line as well.
  EXPECT_TRUE(Logger.Lines.empty());
}

std::chrono::system_clock::time_point LocalTime(int AYear, int AMonth, int ADay, int AHour, int AMinute, int ASecond)
{
  std::tm Local{};
  // std::tm counts years from 1900 and months from 0, so September 2019 is stored as 119 and 8.
  Local.tm_year = AYear - 1900;
  Local.tm_mon = AMonth - 1;
  Local.tm_mday = ADay;
  Local.tm_hour = AHour;
  Local.tm_min = AMinute;
  Local.tm_sec = ASecond;
  // A negative value lets mktime work out whether daylight saving time applies on that date.
  Local.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&Local));
}

TEST(LoggerTime, DateAndTimeLeavingOutMidnight)
{
  using std::chrono::milliseconds;
  EXPECT_EQ(TCapturingLogger::FormatDateTime(LocalTime(2019, 9, 11, 14, 23, 5)), "2019/09/11 14:23:05");
  EXPECT_EQ(TCapturingLogger::FormatDateTime(LocalTime(2019, 9, 11, 0, 0, 0)), "2019/09/11");
  // The time is left out only at midnight to the millisecond: one millisecond later it appears,
  // though it still reads 00:00:00.
  EXPECT_EQ(TCapturingLogger::FormatDateTime(LocalTime(2019, 9, 11, 0, 0, 0) + milliseconds(1)), "2019/09/11 00:00:00");
  EXPECT_EQ(TCapturingLogger::FormatDateTime(LocalTime(2019, 9, 11, 0, 0, 1)), "2019/09/11 00:00:01");
  EXPECT_EQ(TCapturingLogger::FormatDateTime(LocalTime(2020, 1, 2, 3, 4, 5)), "2020/01/02 03:04:05");
}

// Points standard error at a pipe for the lifetime of the object and collects
// what arrives on a reader thread.
class TStandardErrorCapture
{
public:
  TStandardErrorCapture()
  {
    int Ends[2];
    if (::pipe(Ends) != 0)
      throw std::runtime_error("pipe");
    // Anything still buffered goes to the old destination before the descriptor is switched.
    std::fflush(stderr);
    // Keeps a copy of the original descriptor for Finish. Once the pipe's write end is duplicated
    // onto standard error and its first descriptor closed, standard error is the one write end
    // left here.
    FSaved = ::dup(STDERR_FILENO);
    ::dup2(Ends[1], STDERR_FILENO);
    ::close(Ends[1]);
    FReadEnd = Ends[0];
    // Reading must go on while others write: a pipe holds a limited amount, and the writers would
    // block once it was full.
    FReader = std::thread(
        [this]
        {
          char Buffer[65536];
          ssize_t Count;
          while ((Count = ::read(FReadEnd, Buffer, sizeof Buffer)) > 0)
            FText.append(Buffer, static_cast<std::size_t>(Count));
        });
  }
  // Covers leaving the scope without calling Finish; destroying a thread that is still joinable
  // would end the program.
  ~TStandardErrorCapture() { Finish(); }

  // Restores standard error and returns everything written meanwhile.
  const std::string& Finish()
  {
    // FSaved doubles as the mark that capturing is still on, so a second call, such as the
    // destructor's, just returns the text.
    if (FSaved >= 0)
    {
      ::dup2(FSaved, STDERR_FILENO); // closes the last write end: the reader sees the end
      ::close(FSaved);
      FSaved = -1;
      // FText belongs to the reader thread until this join; only afterwards may it be returned.
      FReader.join();
      ::close(FReadEnd);
    }
    return FText;
  }

private:
  int FSaved = -1;
  int FReadEnd = -1;
  std::thread FReader;
  std::string FText;
};

TEST(LoggerOutput, ConcurrentWritersNeverShareALine)
{
  constexpr int Threads = 4;
  constexpr int PerThread = 2000;
  std::string Text;
  {
    // The plain class is used because its own output to standard error is what is being tested.
    TQVRMQTTLogger Logger(nullptr);
    const TLogTestSender Sender;
    TStandardErrorCapture Capture;
    std::atomic<int> Ready{0};
    std::vector<std::thread> Writers;
    for (int T = 0; T < Threads; ++T)
      Writers.emplace_back(
          [&, T]
          {
            // Start together so that the writers really overlap.
            ++Ready;
            while (Ready.load() < Threads)
              std::this_thread::yield();
            for (int I = 0; I < PerThread; ++I)
              Logger.Info(&Sender, "writer " + std::to_string(T) + " line " + std::to_string(I));
          });
    for (std::thread& Writer : Writers)
      Writer.join();
    // Copied out because the capture and its text end with this block. The writers are joined by
    // now, so nothing they wrote is missing.
    Text = Capture.Finish();
  }
  std::set<std::pair<int, int>> Seen;
  std::istringstream In(Text);
  std::string Line;
  int Count = 0;
  while (std::getline(In, Line))
  {
    ++Count;
    const std::optional<std::string> Rest = AfterTimeStamp(Line);
    int Writer = -1;
    int Number = -1;
    char End = 0;
    ASSERT_TRUE(Rest &&
                std::sscanf(Rest->c_str(), "INFO - TLogTestSender -- writer %d line %d%c", &Writer, &Number, &End) == 2)
        << "broken line " << Count << ": " << Line;
    Seen.insert({Writer, Number});
  }
  // The count, 4 times 2000, reveals lost or extra lines; the set of pairs reveals a line that
  // came twice in place of another.
  EXPECT_EQ(Count, Threads * PerThread);
  EXPECT_EQ(Seen.size(), static_cast<std::size_t>(Threads * PerThread));
}
} // namespace
