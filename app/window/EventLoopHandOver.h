// Serves the client's synchronous hand-overs from the Qt event loop.
//
// A worker that hands a call to the application thread wakes the loop with a
// queued call; the loop then runs every call queued so far, at most about 30
// times a second. Calls thus reach the window on its own thread, between
// window events, and a stream of messages is handled in batches with a paint
// between them.
#pragma once

#include <functional>

class TEventLoopHandOver
{
public:
  TEventLoopHandOver() = delete;

  // Call on the thread that runs the QApplication, once it exists. Idempotent.
  static void Install();
  // Removes the wake-up; call before the QApplication goes.
  static void Remove();

  // Application thread only. AHook runs after each batch of calls that the
  // loop serves, before it goes on to other events (a paint among them), so
  // that what the calls started can be finished once per batch. Returns a key
  // for RemoveServedHook.
  static int AddServedHook(std::function<void()> AHook);
  static void RemoveServedHook(int AKey);
};
