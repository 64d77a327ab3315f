// Bounded waits for tests that run on the application thread: while they wait
// they keep serving the workers' hand-overs, or a worker caught in one would
// never let the awaited thing happen.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

// The deadline of a wait for something that is bound to happen. It only ends
// a hang: a sanitizer build on a busy machine runs many times slower than a
// normal one, and a wait must not give up while the event is on its way.
constexpr int CHangTimeoutMs = 60000;

// Calls APredicate until it answers true or ATimeoutMs passes, serving
// hand-overs meanwhile (on the application thread; elsewhere it just polls).
// Returns the predicate's last answer.
bool WaitUntil(const std::function<bool()>& APredicate, int ATimeoutMs = CHangTimeoutMs);

// Serves hand-overs for AMilliseconds: for checking that something does NOT happen.
void PumpFor(int AMilliseconds);

// Aborts the test program with AMessage if it is still alive after
// ATimeoutMs: for the few waits that cannot be bounded otherwise (a join, a
// WaitFor that would hang for good if the code under test were wrong).
class TWatchdog
{
public:
  TWatchdog(int ATimeoutMs, std::string AMessage);
  ~TWatchdog();
  TWatchdog(const TWatchdog&) = delete;
  TWatchdog& operator=(const TWatchdog&) = delete;

private:
  struct TState;
  std::unique_ptr<TState> FState;
  std::thread FThread;
};
