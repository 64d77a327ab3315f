/*
 * Waits for conditions in slices of 2 ms, serving the synchronizer when called on the main thread,
 * and offers a watchdog that aborts the process when a scope lasts too long.
 */
#include "TestWait.h"

#include "QVR.System.Threading.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace
{
using TClock = std::chrono::steady_clock;

// Short slices: the predicate may turn true without any hand-over.
constexpr int CSliceMs = 2;

void ServeOneSlice()
{
  if (TQVRSynchronizer::IsMainThread())
    TQVRSynchronizer::CheckSynchronize(CSliceMs);
  else
    std::this_thread::sleep_for(std::chrono::milliseconds(CSliceMs));
}
} // namespace

bool WaitUntil(const std::function<bool()>& APredicate, int ATimeoutMs)
{
  const auto Deadline = TClock::now() + std::chrono::milliseconds(ATimeoutMs);
  while (!APredicate())
  {
    // Asked once more, as the predicate may have turned true during the last slice.
    if (TClock::now() >= Deadline)
      return APredicate();
    ServeOneSlice();
  }
  return true;
}

void PumpFor(int AMilliseconds)
{
  const auto Deadline = TClock::now() + std::chrono::milliseconds(AMilliseconds);
  while (TClock::now() < Deadline)
    ServeOneSlice();
}

struct TWatchdog::TState
{
  std::mutex Lock;
  std::condition_variable Signal;
  bool Done = false;
};

TWatchdog::TWatchdog(int ATimeoutMs, std::string AMessage) : FState(std::make_unique<TState>())
{
  // The thread uses a plain pointer to the state, which works because the destructor joins before
  // FState is freed.
  FThread = std::thread(
      [State = FState.get(), ATimeoutMs, Message = std::move(AMessage)]
      {
        std::unique_lock<std::mutex> Lock(State->Lock);
        // Testing Done covers spurious wake-ups and a destructor that ran before this wait began.
        if (!State->Signal.wait_for(Lock, std::chrono::milliseconds(ATimeoutMs), [State] { return State->Done; }))
        {
          std::fprintf(stderr, "WATCHDOG: %s (still waiting after %d ms)\n", Message.c_str(), ATimeoutMs);
          std::fflush(stderr);
          std::abort();
        }
      });
}

TWatchdog::~TWatchdog()
{
  {
    std::lock_guard<std::mutex> Guard(FState->Lock);
    // Set under the lock: otherwise the notification could slip in between the thread's test and
    // its sleep, and join would last the whole time-out.
    FState->Done = true;
  }
  FState->Signal.notify_all();
  FThread.join();
}
