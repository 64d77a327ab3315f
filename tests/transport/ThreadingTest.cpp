// The hand-over of calls from worker threads to the application thread, and
// the thread object's start, stop and error reporting.
#include "QVR.System.Threading.h"
#include "TestWait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace
{
using namespace std::chrono_literals;

// A thread whose body is a lambda. Stops itself in its own destructor, as a
// derived thread must.
class TTestThread : public TQVRThread
{
public:
  explicit TTestThread(std::function<void(TTestThread&)> ABody) : FBody(std::move(ABody)) {}
  // The wait has to happen here, not in a base destructor: once this body ends, FBody and FId are
  // destroyed and the overrides of Execute and TerminatedSet no longer apply. Tests declare what
  // the body captures before the worker, so those locals are destroyed after it.
  ~TTestThread() override
  {
    // The flag goes up before the wait, or a body that loops until Terminated() would never end. A
    // body that does not look at the flag must come to its end by itself.
    Terminate();
    WaitFor();
  }
  using TQVRThread::Synchronize;
  std::atomic<int> TerminatedSetCalls{0};
  std::atomic<bool> TerminatedSetOnCaller{false};
  std::thread::id Id() const { return FId.load(); }

protected:
  void Execute() override
  {
    // Stored before the body runs, so Id() is valid for anything the body causes; until then it
    // returns the id that stands for no thread.
    FId.store(std::this_thread::get_id());
    FBody(*this);
  }
  void TerminatedSet() override
  {
    TerminatedSetOnCaller = TQVRSynchronizer::IsMainThread();
    ++TerminatedSetCalls;
  }

private:
  std::function<void(TTestThread&)> FBody;
  std::atomic<std::thread::id> FId{};
};

// Counts queued hand-overs and remembers on which thread the hook ran.
class THookProbe
{
public:
  // The hook captures this, so the destructor takes it out again. Tests declare the probe before
  // their workers, which are therefore waited for while the probe still exists.
  THookProbe()
  {
    TQVRSynchronizer::SetWakeUpHook(
        [this]
        {
          // The hook runs on whichever thread queues a call, so several workers may get here at
          // once while the test thread reads the count.
          std::lock_guard<std::mutex> Guard(FLock);
          FThreads.push_back(std::this_thread::get_id());
        });
  }
  ~THookProbe() { TQVRSynchronizer::SetWakeUpHook({}); }
  int Count() const
  {
    std::lock_guard<std::mutex> Guard(FLock);
    return static_cast<int>(FThreads.size());
  }
  std::vector<std::thread::id> Threads() const
  {
    std::lock_guard<std::mutex> Guard(FLock);
    return FThreads;
  }

private:
  mutable std::mutex FLock;
  std::vector<std::thread::id> FThreads;
};

class ThreadingTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // Leftovers of an earlier test would run inside this one.
    while (TQVRSynchronizer::CheckSynchronize(0))
    {
    }
  }
  TWatchdog Dog{2 * CHangTimeoutMs, "a threading test hung"};
};

TEST_F(ThreadingTest, HandOverRunsOnTheApplicationThreadWhileTheWorkerWaits)
{
  THookProbe Hook;
  std::atomic<std::thread::id> RanOn{};
  std::atomic<bool> PastSynchronize{false};
  int Value = 0; // written on the application thread, read by the worker after the hand-over
  // Starts at -1, which neither the initial 0 nor the expected 42 can be mistaken for.
  int SeenByWorker = -1;
  TTestThread Worker(
      [&](TTestThread& AThread)
      {
        AThread.Synchronize(
            [&]
            {
              RanOn = std::this_thread::get_id();
              Value = 42;
            });
        SeenByWorker = Value;
        PastSynchronize = true;
      });
  Worker.Start();

  // Waits without serving hand-overs: the worker must stay in Synchronize.
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(CHangTimeoutMs);
  while (Hook.Count() < 1 && std::chrono::steady_clock::now() < Deadline)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(Hook.Count(), 1) << "the call was never queued";
  // Gives a Synchronize that returns too early time to show itself. A slow machine can only hide
  // such an error here, not cause a false failure.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(PastSynchronize) << "Synchronize returned before its call ran";

  // The hook has already reported the call, so a look without waiting must find it and run it on
  // this thread.
  EXPECT_TRUE(TQVRSynchronizer::CheckSynchronize(0));
  ASSERT_TRUE(WaitUntil([&] { return Worker.Finished(); }));
  EXPECT_EQ(RanOn.load(), std::this_thread::get_id());
  EXPECT_EQ(SeenByWorker, 42);
  // The hook runs on the worker, where the call was queued.
  ASSERT_EQ(Hook.Threads().size(), 1u);
  EXPECT_EQ(Hook.Threads()[0], Worker.Id());
  EXPECT_NE(Hook.Threads()[0], std::this_thread::get_id());
}

TEST_F(ThreadingTest, AnErrorOfTheCallIsRaisedAgainInTheWorker)
{
  std::string Message;
  bool CaughtInt = false;
  TTestThread Worker(
      [&](TTestThread& AThread)
      {
        try
        {
          AThread.Synchronize([] { throw EQVRError("Could not read"); });
        }
        catch (const EQVRError& E)
        {
          Message = E.what();
        }
        try
        {
          // An int shares no base class with EQVRError, so this fails if the hand-over carries
          // only known exception types or turns them into text.
          AThread.Synchronize([] { throw 7; });
        }
        catch (int Value)
        {
          CaughtInt = Value == 7;
        }
      });
  Worker.Start();
  // Nothing else in this test serves the queue, so WaitUntil has to run both calls while it waits.
  ASSERT_TRUE(WaitUntil([&] { return Worker.Finished(); }));
  EXPECT_EQ(Message, "Could not read");
  EXPECT_TRUE(CaughtInt) << "an error of any kind must come back as itself";
  // Both errors were caught inside the body, and only one that leaves Execute is kept as fatal.
  EXPECT_FALSE(Worker.FatalException());
}

TEST_F(ThreadingTest, ACallFromTheApplicationThreadRunsAtOnce)
{
  bool Ran = false;
  TQVRSynchronizer::Synchronize([&] { Ran = true; });
  EXPECT_TRUE(Ran);
  EXPECT_FALSE(TQVRSynchronizer::CheckSynchronize(0)) << "nothing may have been queued";
  EXPECT_THROW(TQVRSynchronizer::Synchronize([] { throw EQVRError("direct"); }), EQVRError);
}

TEST_F(ThreadingTest, OneCheckSynchronizeDrainsAllCallsQueuedBeforeIt)
{
  THookProbe Hook;
  std::vector<int> Order;
  std::vector<std::unique_ptr<TTestThread>> Workers;
  for (int I = 0; I < 3; ++I)
  {
    Workers.push_back(std::make_unique<TTestThread>([&Order, I](TTestThread& AThread)
                                                    { AThread.Synchronize([&Order, I] { Order.push_back(I); }); }));
    Workers.back()->Start();
    // Waits without serving: the calls pile up in the queue.
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(CHangTimeoutMs);
    // The next worker starts only once this one's call is queued, which fixes the order as 0, 1,
    // 2; started together, they would queue in any order.
    while (Hook.Count() < I + 1 && std::chrono::steady_clock::now() < Deadline)
      std::this_thread::sleep_for(1ms);
    ASSERT_EQ(Hook.Count(), I + 1);
  }
  EXPECT_TRUE(Order.empty());
  EXPECT_TRUE(TQVRSynchronizer::CheckSynchronize(0));
  EXPECT_EQ(Order, (std::vector<int>{0, 1, 2}));
  for (auto& Worker : Workers)
    ASSERT_TRUE(WaitUntil([&] { return Worker->Finished(); }));
}

TEST_F(ThreadingTest, AQueuedCallRunsLaterInOrderWithTheHandOversAndNobodyWaits)
{
  THookProbe Hook;
  std::vector<std::string> Order;
  // From the application thread: deferred to the loop, never run at once.
  TQVRSynchronizer::Queue([&] { Order.push_back("app"); });
  EXPECT_TRUE(Order.empty());
  EXPECT_EQ(Hook.Count(), 1) << "the event loop is told, as for a hand-over";
  TTestThread Worker(
      [&Order](TTestThread& AThread)
      {
        // Queued ahead of the other two so that the drain has to get past an error to reach them.
        TQVRSynchronizer::Queue([] { throw EQVRError("dropped"); });
        TQVRSynchronizer::Queue([&Order] { Order.push_back("worker queued"); });
        AThread.Synchronize([&Order] { Order.push_back("worker handed over"); });
      });
  Worker.Start();
  // Waits without serving, until the worker's three calls are queued.
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(CHangTimeoutMs);
  // Four hook runs are due: one for the application thread's call and three for the worker's.
  while (Hook.Count() < 4 && std::chrono::steady_clock::now() < Deadline)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(Hook.Count(), 4);
  EXPECT_TRUE(Order.empty());
  EXPECT_TRUE(TQVRSynchronizer::CheckSynchronize(0));
  EXPECT_EQ(Order, (std::vector<std::string>{"app", "worker queued", "worker handed over"}));
  ASSERT_TRUE(WaitUntil([&] { return Worker.Finished(); }));
  EXPECT_FALSE(Worker.FatalException()) << "the queued call's error stayed on the application thread";
}

TEST_F(ThreadingTest, CheckSynchronizeWaitsUpToItsTimeOutForACall)
{
  const auto Start = std::chrono::steady_clock::now();
  EXPECT_FALSE(TQVRSynchronizer::CheckSynchronize(30));
  EXPECT_GE(std::chrono::steady_clock::now() - Start, 30ms);

  bool Ran = false;
  TTestThread Worker(
      [&](TTestThread& AThread)
      {
        // The delay lets the application thread get into its wait first, so the call arrives
        // during it.
        std::this_thread::sleep_for(50ms);
        AThread.Synchronize([&] { Ran = true; });
      });
  Worker.Start();
  const auto Before = std::chrono::steady_clock::now();
  // The time-out is twice the 10 s limit checked below, so a wait that merely ran out cannot pass.
  EXPECT_TRUE(TQVRSynchronizer::CheckSynchronize(20000));
  EXPECT_TRUE(Ran);
  EXPECT_LT(std::chrono::steady_clock::now() - Before, 10s) << "it must return when the call arrives";
}

TEST_F(ThreadingTest, AWaitingApplicationThreadIsWokenByEveryCall)
{
  // Calls arrive just as the application thread looks and goes to sleep; one
  // it slept through would hold it past the watchdog.
  constexpr int CCalls = 2000;
  int Served = 0;
  TTestThread Worker(
      [&](TTestThread& AThread)
      {
        for (int I = 0; I < CCalls; ++I)
          AThread.Synchronize([&] { ++Served; });
      });
  Worker.Start();
  // Served changes only inside CheckSynchronize on this thread, so a plain int will do. The worker
  // waits for each call, so at most one is queued at a time.
  while (Served < CCalls)
    TQVRSynchronizer::CheckSynchronize(60000);
  Worker.WaitFor();
}

TEST_F(ThreadingTest, WaitForOnTheApplicationThreadServesHandOvers)
{
  int Calls = 0;
  TTestThread Worker(
      [&](TTestThread& AThread)
      {
        for (int I = 0; I < 5; ++I)
          AThread.Synchronize([&] { ++Calls; });
      });
  Worker.Start();
  Worker.WaitFor(); // would never return if it did not serve the worker's calls
  EXPECT_TRUE(Worker.Finished());
  EXPECT_EQ(Calls, 5);
}

TEST_F(ThreadingTest, WaitForOnAnotherThreadJustWaits)
{
  std::atomic<bool> Release{false};
  TTestThread Worker(
      [&](TTestThread&)
      {
        // The body hands nothing over: the application thread blocks in join below and could not
        // serve it.
        while (!Release)
          std::this_thread::sleep_for(1ms);
      });
  Worker.Start();
  std::atomic<bool> Returned{false};
  std::thread Waiter(
      [&]
      {
        Worker.WaitFor();
        Returned = true;
      });
  std::this_thread::sleep_for(30ms);
  // Not an ASSERT: leaving the test here would destroy a std::thread that is still joinable, which
  // ends the process.
  EXPECT_FALSE(Returned);
  Release = true;
  Waiter.join();
  EXPECT_TRUE(Returned);
  EXPECT_TRUE(Worker.Finished());
}

TEST_F(ThreadingTest, TerminateSetsTheFlagAndCallsTerminatedSetOnTheCaller)
{
  TTestThread Worker(
      [](TTestThread& AThread)
      {
        while (!AThread.Terminated())
          std::this_thread::sleep_for(1ms);
      });
  Worker.Start();
  EXPECT_FALSE(Worker.Terminated());
  Worker.Terminate();
  EXPECT_TRUE(Worker.Terminated());
  // Read before the destructor calls Terminate a second time.
  EXPECT_EQ(Worker.TerminatedSetCalls, 1);
  EXPECT_TRUE(Worker.TerminatedSetOnCaller);
  Worker.WaitFor();
  EXPECT_TRUE(Worker.Finished());
  EXPECT_FALSE(Worker.FatalException());
}

TEST_F(ThreadingTest, AnErrorLeavingExecuteEndsTheThreadAndIsKept)
{
  TTestThread Worker([](TTestThread&) { throw EQVRError("step failed"); });
  Worker.Start();
  Worker.WaitFor();
  EXPECT_TRUE(Worker.Finished());
  // Must stop the test when empty, since rethrowing a null exception_ptr is undefined.
  ASSERT_TRUE(Worker.FatalException());
  try
  {
    std::rethrow_exception(Worker.FatalException());
  }
  catch (const EQVRError& E)
  {
    EXPECT_STREQ(E.what(), "step failed");
  }
  EXPECT_THROW(Worker.Start(), EQVRAssertionFailure) << "a thread runs only once";
}

TEST_F(ThreadingTest, ManyWorkersHandingOverAtOnce)
{
  // Races between queueing, serving and finishing, for ThreadSanitizer. The
  // second round's threads wait where ended threads of the first waited.
  constexpr int CWorkers = 4;
  constexpr int CCalls = 500;
  for (int Round = 0; Round < 2; ++Round)
  {
    SCOPED_TRACE(Round);
    int Total = 0;
    int Errors = 0;
    std::vector<std::unique_ptr<TTestThread>> Workers;
    for (int I = 0; I < CWorkers; ++I)
    {
      Workers.push_back(std::make_unique<TTestThread>(
          [&Total, &Errors](TTestThread& AThread)
          {
            for (int J = 0; J < CCalls; ++J)
            {
              try
              {
                AThread.Synchronize(
                    [&Total, J]
                    {
                      // Counted before the throw, so failing calls are part of the total: 4
                      // workers times 500 calls make 2000 per round.
                      ++Total;
                      if (J % 50 == 0)
                        throw EQVRError("every fiftieth call fails");
                    });
              }
              catch (const EQVRError&)
              {
                // The count is handed over too, so Errors is touched only on the application
                // thread and needs no lock.
                AThread.Synchronize([&Errors] { ++Errors; });
              }
            }
          }));
      Workers.back()->Start();
    }
    for (auto& Worker : Workers)
      Worker->WaitFor();
    EXPECT_EQ(Total, CWorkers * CCalls);
    // J = 0, 50, ... 450 fail, 10 for each worker, which makes 40 per round.
    EXPECT_EQ(Errors, CWorkers * CCalls / 50);
  }
}
} // namespace
