// Serves the client's synchronous hand-overs from the Qt event loop.
//
// A worker that hands a call to the application thread wakes the loop with a
// queued call; the loop then runs every call queued so far. Calls thus reach
// the window on its own thread, between window events.
#pragma once

class TEventLoopHandOver
{
public:
  TEventLoopHandOver() = delete;

  // Call on the thread that runs the QApplication, once it exists. Idempotent.
  static void Install();
  // Removes the wake-up; call before the QApplication goes.
  static void Remove();
};
