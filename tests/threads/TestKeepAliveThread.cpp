// The keep-alive thread's ping and reconnect timing, on a clock moved by hand.
#include "QVR.MQTT.Client.Session.h"
#include "QVR.MQTT.Client.Threading.h"
#include "TestLogger.h"
#include "TestWait.h"
#include "ThreadsTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace std::chrono_literals;

namespace
{
using Ms = std::vector<std::chrono::milliseconds>;

// Checks when the keep-alive thread asks for a ping or a reconnect, to the millisecond, on a
// manual clock. A typical test sets up the session and the thread, starts it and moves time with
// At, which also wakes the thread. The handlers run as hand-overs while the test sits in WaitUntil
// or PumpFor, and record the clock time; Made compares those times as offsets from Origin. The
// thread stamps a request as the session's last write after the hand-over, and the next due time
// counts from that stamp, so Made has to succeed before the clock moves on.
class KeepAliveThread : public ::testing::Test
{
protected:
  void SetUp() override
  {
    Session.SetClock(&Clock);
    Session.SetLastWriteCommunicationTime(Clock.Now());
    Thread = std::make_unique<TQVRMQTTKeepAliveThread>(nullptr, &Session, &Log);
    Thread->OnRequestPing = [this](TQVRObject* ASender)
    {
      EXPECT_EQ(ASender, Thread.get());
      EXPECT_TRUE(TQVRSynchronizer::IsMainThread());
      PingTimes.push_back(Clock.Now());
      if (ThrowInHandler)
        throw EQVRError("ping failed");
    };
    Thread->OnRequestReconnect = [this](TQVRObject* ASender)
    {
      EXPECT_EQ(ASender, Thread.get());
      ReconnectTimes.push_back(Clock.Now());
      if (ReconnectSucceeds)
        Session.SetHasActiveNetworkConnection(true);
    };
  }

  void Start() { Thread->Start(); }

  // Moves the clock to Origin + AAt and lets the thread look.
  void At(std::chrono::milliseconds AAt)
  {
    // Advance takes a step, not a target: At(121000ms) after At(120999ms) moves the clock by 1 ms.
    // Calls have to come in rising order, or the step would be negative.
    Clock.Advance(Origin + AAt - Clock.Now());
    Thread->Wake();
  }

  // Waits until exactly these requests were made and the last one is
  // stamped as the session's last write (the thread does that after the
  // hand-over, so the test must not move on before).
  ::testing::AssertionResult Made(const std::vector<TQVRMQTTTimePoint>& ATimes, const Ms& AExpected)
  {
    // The whole list is compared, so an extra request makes this wait run out just as a missing
    // one does. An empty AExpected has no last element, hence the check before back().
    const bool Done = WaitUntil(
        [&]
        {
          return Since(ATimes) == AExpected &&
                 (AExpected.empty() || Session.LastWriteCommunicationTime() == Origin + AExpected.back());
        });
    if (Done)
      return ::testing::AssertionSuccess();
    // Only the recorded times are printed: if they equal the expected ones, it was the last write
    // time that did not match.
    auto Failure = ::testing::AssertionFailure() << "requests at";
    for (const auto Time : Since(ATimes))
      Failure << " " << Time.count() << " ms";
    return Failure;
  }

  // For checks that nothing happens: time for a wrong request to show.
  static void Settle() { PumpFor(30); }

  std::vector<std::chrono::milliseconds> Since(const std::vector<TQVRMQTTTimePoint>& ATimes) const
  {
    std::vector<std::chrono::milliseconds> Result;
    for (const TQVRMQTTTimePoint Time : ATimes)
      Result.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(Time - Origin));
    return Result;
  }

  TManualClock Clock;
  const TQVRMQTTTimePoint Origin = Clock.Now();
  TCapturingLogger Log;
  TQVRMQTTQVRMQTTClientSession Session;
  std::vector<TQVRMQTTTimePoint> PingTimes;
  std::vector<TQVRMQTTTimePoint> ReconnectTimes;
  bool ThrowInHandler = false;
  bool ReconnectSucceeds = false;
  // Declared last and therefore destroyed first: it was given pointers to Session and Log, and its
  // handlers write to the vectors above.
  std::unique_ptr<TQVRMQTTKeepAliveThread> Thread;
};
} // namespace

TEST_F(KeepAliveThread, PingAfterIntervalPlusOneSecondOfOutgoingSilence)
{
  Session.SetHasActiveNetworkConnection(true);
  Thread->SetShouldKeepConnectionAlive(true);
  EXPECT_EQ(Thread->KeepAliveInterval(), 120);
  Start();
  At(120999ms);
  Settle();
  EXPECT_TRUE(PingTimes.empty());
  At(121000ms);
  EXPECT_TRUE(Made(PingTimes, {121000ms}));
  EXPECT_EQ(
      Log.Find("KEEP ALIVE - No activity within the given interval. Requesting Ping to keep connection alive.").Level,
      vDEBUG);
  // Incoming traffic does not count; outgoing traffic does.
  Session.SetLastReadCommunicationTime(Origin + 200s);
  // The ping at 121000 ms became the last write, so the next is due at 121000 + 121000 = 242000
  // ms. If the read at 200 s counted, it would be due at 321 s.
  At(241999ms);
  Settle();
  EXPECT_EQ(PingTimes.size(), 1u);
  At(242000ms);
  EXPECT_TRUE(Made(PingTimes, {121000ms, 242000ms}));
  // This write moves the due time from 242 + 121 = 363 s to 300 + 121 = 421 s.
  Session.SetLastWriteCommunicationTime(Origin + 300s);
  At(363000ms);
  Settle();
  EXPECT_EQ(PingTimes.size(), 2u);
  At(421000ms);
  EXPECT_TRUE(Made(PingTimes, {121000ms, 242000ms, 421000ms}));
}

TEST_F(KeepAliveThread, PingRules)
{
  struct TCase
  {
    const char* Name;
    bool NetworkUp;
    bool KeepAlive;
    int Interval;
    std::chrono::milliseconds Silence;
    bool Paused;
    bool Expected;
  };
  // The limit is the interval plus one second: 0 gives 1000 ms, 2 gives 3000 ms. The cases that
  // forbid pings by a switch use 100000 s, far past the limit, so that only the switch can hold
  // the ping back.
  const TCase Cases[] = {
      {"interval 0 pings after 1 s", true, true, 0, 1000ms, false, true},
      {"interval 0, not yet", true, true, 0, 999ms, false, false},
      {"switched off", true, false, 0, 100000s, false, false},
      {"network down", false, true, 0, 100000s, false, false},
      {"paused", true, true, 0, 100000s, true, false},
      {"interval 2", true, true, 2, 3000ms, false, true},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    TManualClock CaseClock;
    TQVRMQTTQVRMQTTClientSession CaseSession;
    CaseSession.SetClock(&CaseClock);
    CaseSession.SetLastWriteCommunicationTime(CaseClock.Now());
    CaseSession.SetHasActiveNetworkConnection(Case.NetworkUp);
    int Pings = 0;
    TQVRMQTTKeepAliveThread CaseThread(nullptr, &CaseSession, nullptr);
    CaseThread.OnRequestPing = [&](TQVRObject*) { ++Pings; };
    CaseThread.SetShouldKeepConnectionAlive(Case.KeepAlive);
    CaseThread.SetKeepAliveInterval(Case.Interval);
    CaseThread.SetPaused(Case.Paused);
    CaseThread.Start();
    CaseClock.Advance(Case.Silence);
    CaseThread.Wake();
    if (Case.Expected)
      EXPECT_TRUE(WaitUntil([&] { return Pings == 1; }));
    else
    {
      PumpFor(30);
      EXPECT_EQ(Pings, 0);
    }
    // The thread has to end within the iteration, since its handler counts in Pings and it works
    // on CaseSession, which both go away here.
    CaseThread.Terminate();
    CaseThread.WaitFor();
  }
}

TEST_F(KeepAliveThread, ReconnectRequestsWhileTheNetworkIsDown)
{
  // The last send was 5 s before the loss.
  Session.SetLastWriteCommunicationTime(Origin - 5s);
  Thread->SetShouldTryReconnect(true);
  EXPECT_EQ(Thread->ReconnectInterval(), 30);
  Start();
  At(24999ms);
  Settle();
  EXPECT_TRUE(ReconnectTimes.empty());
  // -5 s + 30 s = 25 s: unlike the ping limit, the reconnect interval gets no extra second. The
  // request then counts as the last write, which puts the next one at 55 s.
  At(25000ms);
  EXPECT_TRUE(Made(ReconnectTimes, {25000ms}));
  EXPECT_EQ(Log.Find("KEEP ALIVE - No Connection. Requesting Reconnect.").Level, vINFO);
  At(54999ms);
  Settle();
  EXPECT_EQ(ReconnectTimes.size(), 1u);
  At(55000ms);
  EXPECT_TRUE(Made(ReconnectTimes, {25000ms, 55000ms}));
  // Switched off (Disconnect): no more requests.
  Thread->SetShouldTryReconnect(false);
  At(200000ms);
  Settle();
  EXPECT_EQ(ReconnectTimes.size(), 2u);
  EXPECT_TRUE(PingTimes.empty());
}

TEST_F(KeepAliveThread, LongSilenceGivesAReconnectAtOnceAndNoPingInTheSameStep)
{
  Session.SetLastWriteCommunicationTime(Origin - 1000s);
  Thread->SetShouldKeepConnectionAlive(true);
  Thread->SetKeepAliveInterval(0);
  // The handler brings the network up, so after 1000 s of silence a ping looks due as well. The
  // reconnect request has to count as a write, or the same step would also ping.
  ReconnectSucceeds = true;
  Start();
  Thread->SetShouldTryReconnect(true);
  EXPECT_TRUE(Made(ReconnectTimes, {0ms}));
  Settle();
  EXPECT_TRUE(PingTimes.empty()) << "ping in the step that reconnected";
  // The reconnect was stamped at 0 ms, so with interval 0 the first ping comes one second later.
  At(1000ms);
  EXPECT_TRUE(Made(PingTimes, {1000ms}));
}

TEST_F(KeepAliveThread, ANetworkLossWakesTheThread)
{
  Thread->SetShouldTryReconnect(true);
  Thread->SetReconnectInterval(0);
  // Only a wake-up can end the thread's wait within the test's.
  Thread->SetIdleWaitInterval(std::chrono::milliseconds(10 * CHangTimeoutMs));
  // The network has to be up before Start: with a reconnect interval of 0 a request would
  // otherwise be due at once.
  Session.SetHasActiveNetworkConnection(true);
  Start();
  Settle();
  EXPECT_TRUE(ReconnectTimes.empty());
  // Only the session's flag changes; nobody calls Wake.
  Session.SetHasActiveNetworkConnection(false);
  EXPECT_TRUE(WaitUntil([&] { return ReconnectTimes.size() == 1; }));
}

TEST_F(KeepAliveThread, HandlerErrorIsLoggedAndTheThreadGoesOn)
{
  Session.SetHasActiveNetworkConnection(true);
  Thread->SetShouldKeepConnectionAlive(true);
  Thread->SetKeepAliveInterval(10);
  ThrowInHandler = true;
  Start();
  At(11000ms);
  ASSERT_TRUE(Made(PingTimes, {11000ms}));
  const TLogEntry Failure = Log.Find("KEEP ALIVE - Ping request failed");
  EXPECT_EQ(Failure.Level, vERROR);
  EXPECT_EQ(Failure.Error, "ping failed");
  ThrowInHandler = false;
  // A failed request is stamped like a successful one, so there is no immediate retry: the next is
  // due at 11000 + 11000 = 22000 ms.
  At(21999ms);
  Settle();
  EXPECT_EQ(PingTimes.size(), 1u) << "the failed request counted as made";
  At(22000ms);
  EXPECT_TRUE(Made(PingTimes, {11000ms, 22000ms}));
  EXPECT_EQ(Log.CountContaining("Thread terminated"), 0);
}

TEST_F(KeepAliveThread, NextDueTimeFollowsStateAndSettings)
{
  EXPECT_EQ(Thread->NextDueTime(), std::nullopt);
  Thread->SetShouldTryReconnect(true);
  // The due time is worked out from the current state, even though the thread was not started.
  // Network down gives the last write + 30 s; network up gives nothing until pings are switched
  // on, then + 121 s.
  EXPECT_EQ(Thread->NextDueTime(), Origin + 30s);
  Session.SetHasActiveNetworkConnection(true);
  EXPECT_EQ(Thread->NextDueTime(), std::nullopt);
  Thread->SetShouldKeepConnectionAlive(true);
  EXPECT_EQ(Thread->NextDueTime(), Origin + 121s);
  EXPECT_EQ(TQVRMQTTKeepAliveThread::PingSilence(2), 3s);
}

TEST_F(KeepAliveThread, TerminateEndsAPausedThread)
{
  Thread->SetPaused(true);
  Start();
  ASSERT_TRUE(WaitUntil([&] { return Log.Count("Thread Started") == 1; }));
  Thread->Terminate();
  {
    TWatchdog Guard(CHangTimeoutMs, "the paused keep-alive thread did not end");
    Thread->WaitFor();
  }
  EXPECT_EQ(Log.Count("Thread Stopped"), 1);
}
