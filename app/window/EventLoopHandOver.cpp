#include "EventLoopHandOver.h"

#include "MessageDisplay.h"
#include "QVR.System.Threading.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <atomic>

namespace
{
// One drain in the Qt queue at a time, however many calls are handed over.
std::atomic<bool> GDrainPosted{false};

void Drain()
{
  // Cleared before draining: a call queued while we drain posts a new drain.
  GDrainPosted.store(false);
  TMessageDisplay::Guard(nullptr, [] { TQVRSynchronizer::CheckSynchronize(0); });
}

// Runs on the worker thread that queued a call.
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
