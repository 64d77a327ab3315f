#include "EventLoopHandOver.h"

#include "MessageDisplay.h"
#include "QVR.System.Threading.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <utility>
#include <vector>

namespace
{
using TClock = std::chrono::steady_clock;

// A stream of messages comes as one hand-over after the other: the reader
// hands over what has arrived as soon as the last call has returned. Each
// drain is followed by a paint of the grid and the pane, which costs more than
// handling dozens of messages, so drains are paced to one per FramePeriod:
// the window then handles a stream in batches and paints about 30 times a
// second however fast messages come, and input and timers get their turn
// between batches. The first call after a pause is served at once.
constexpr auto FramePeriod = std::chrono::milliseconds(33);

// One drain in the Qt queue (or its timer) at a time, however many calls are
// handed over.
std::atomic<bool> GDrainPosted{false};
// Application thread only.
TClock::time_point GLastDrain;
std::vector<std::pair<int, std::function<void()>>> GServedHooks;
int GLastServedHookKey = 0;

bool RunQueuedCalls()
{
  bool Ran = false;
  TMessageDisplay::Guard(nullptr, [&Ran] { Ran = TQVRSynchronizer::CheckSynchronize(0); });
  return Ran;
}

void Drain()
{
  const auto Now = TClock::now();
  if (Now < GLastDrain + FramePeriod)
  {
    // Too soon after the last one: come back when the frame is over (the
    // drain stays posted, so workers post no other).
    const auto Rest = std::chrono::ceil<std::chrono::milliseconds>(GLastDrain + FramePeriod - Now);
    QTimer::singleShot(Rest, Qt::PreciseTimer, QCoreApplication::instance(), [] { Drain(); });
    return;
  }
  // Cleared before draining: a call queued while we drain posts a new drain
  // (which a nested event loop, such as a message box's, then serves).
  GDrainPosted.store(false);
  if (!RunQueuedCalls())
    return;
  GLastDrain = Now;
  // A copy: a hook may add or remove hooks.
  const auto Hooks = GServedHooks;
  for (const auto& Entry : Hooks)
    TMessageDisplay::Guard(nullptr, Entry.second);
}

// Runs on the thread that queued a call: a worker, or the application thread
// deferring one to the loop.
void WakeUp()
{
  if (GDrainPosted.exchange(true))
    return;
  QCoreApplication* App = QCoreApplication::instance();
  if (App == nullptr)
  {
    GDrainPosted.store(false);
    return;
  }
  QMetaObject::invokeMethod(
      App, [] { Drain(); }, Qt::QueuedConnection);
}
} // namespace

void TEventLoopHandOver::Install()
{
  TQVRSynchronizer::SetMainThread();
  TQVRSynchronizer::SetWakeUpHook(&WakeUp);
  // A call queued before the hook was set would otherwise wait for the next one.
  GDrainPosted.store(false);
  WakeUp();
}

void TEventLoopHandOver::Remove()
{
  TQVRSynchronizer::SetWakeUpHook({});
}

int TEventLoopHandOver::AddServedHook(std::function<void()> AHook)
{
  GServedHooks.emplace_back(++GLastServedHookKey, std::move(AHook));
  return GLastServedHookKey;
}

void TEventLoopHandOver::RemoveServedHook(int AKey)
{
  std::erase_if(GServedHooks, [AKey](const auto& AEntry) { return AEntry.first == AKey; });
}
