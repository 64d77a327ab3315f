// paho-probe: reference figures for qvrbench from a client of the other
// common design, the Debian Eclipse Paho C++ asynchronous client: the library
// reads and writes on threads of its own and calls back on them, while the
// main thread publishes and waits. Same modes, options and result lines as
// mosq-probe, so that bench/run-bench.sh can put them side by side. Built by
// the bench script with a plain compiler line (libpaho-mqttpp-dev).
#include "../qvrbench/BenchMeasure.h"
#include "../qvrbench/ProbeOptions.h"

#include <mqtt/async_client.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <mutex>
#include <string>
#include <vector>

namespace
{

using bench::TClock;

using TOptions = bench::TProbeOptions;

// Runs one of four measurements while the library works on its own threads. Those threads record
// arrivals, completions and losses in fields guarded by one mutex and signal a condition variable;
// the main thread publishes and sleeps until the fields show what it waits for. The probe is
// itself the listener handed over with each publish, so a completion comes back to it as success
// or failure. Handlers are set before connecting, and every mode but publishing subscribes before
// its clock starts.
class TProbe : public mqtt::iaction_listener
{
public:
  // The process id in the client id keeps probes running side by side on one machine apart, since
  // a broker drops the older of two clients with the same id. The null persistence means that no
  // messages are stored on disk. FDeadline starts here and limits the later waits for messages and
  // completions.
  explicit TProbe(const TOptions& AOptions)
      : FOptions(AOptions), FPayload(static_cast<std::size_t>(AOptions.PayloadSize), 'x'),
        FDeadline(TClock::now() + std::chrono::seconds(AOptions.TimeoutSeconds)),
        FClient("tcp://" + AOptions.Host + ":" + std::to_string(AOptions.Port),
                "paho-probe-" + std::to_string(::getpid()), MaxQueued, static_cast<mqtt::iclient_persistence*>(nullptr))
  {
  }

  ~TProbe() override
  {
    // An exception leaving a destructor would end the process, so a failed disconnect is
    // swallowed; the wait for it is limited to two seconds.
    try
    {
      if (FClient.is_connected())
        FClient.disconnect()->wait_for(std::chrono::seconds(2));
    }
    catch (const mqtt::exception&)
    {
    }
  }

  int Run()
  {
    FClient.set_message_callback([this](mqtt::const_message_ptr AMessage) { MessageArrived(*AMessage); });
    FClient.set_connection_lost_handler(
        [this](const std::string&)
        {
          // The flag is changed under the lock so that a waiter cannot test it and then fall
          // asleep past the notification.
          std::lock_guard<std::mutex> Guard(FLock);
          FLost = true;
          FChanged.notify_all();
        });
    mqtt::connect_options Options;
    Options.set_mqtt_version(MQTTVERSION_3_1_1);
    Options.set_clean_session(true);
    Options.set_keep_alive_interval(FOptions.KeepAlive);
    Options.set_max_inflight(FOptions.MaxInflight);
    // Covers the measurements too, as the library reports errors from later calls, such as
    // subscribe and publish, by throwing.
    try
    {
      // This wait and the one in Subscribe each allow the full TimeoutSeconds, apart from
      // FDeadline.
      if (!FClient.connect(Options)->wait_for(std::chrono::seconds(FOptions.TimeoutSeconds)))
        return Fail("timed out waiting for the broker", 3);
      if (FOptions.Mode == "sub")
        return RunSubscriber();
      if (FOptions.Mode == "pub")
        return RunPublisher();
      if (FOptions.Mode == "rtt")
        return RunRoundTrips();
      return RunIdle();
    }
    catch (const mqtt::exception& E)
    {
      return Fail(E.what());
    }
  }

private:
  // A publish ended: written (QoS 0) or acknowledged (QoS 1 and 2).
  void on_success(const mqtt::token&) override
  {
    std::lock_guard<std::mutex> Guard(FLock);
    ++FCompleted;
    FChanged.notify_all();
  }
  void on_failure(const mqtt::token&) override
  {
    // One failed publish is treated like a lost connection: it wakes the waiter and ends the run,
    // since its completion would never be counted.
    std::lock_guard<std::mutex> Guard(FLock);
    FLost = true;
    FChanged.notify_all();
  }

  void MessageArrived(const mqtt::message&)
  {
    // Read before taking the lock, so that waiting for the main thread to release it does not
    // lengthen the sample.
    const TClock::time_point Now = TClock::now();
    std::lock_guard<std::mutex> Guard(FLock);
    FArrivedAt = Now;
    FArrived = true;
    // Equality freezes the closing figures at the last expected message; later ones raise the
    // count but leave the time and CPU alone.
    if (++FReceived == FOptions.Count)
    {
      FLastAt = Now;
      FLastCpu = bench::ProcessCpu();
    }
    FChanged.notify_all();
  }

  int Fail(const char* AText, int ACode = 1) const
  {
    std::fprintf(stderr, "paho-probe: %s\n", AText);
    return ACode;
  }

  // Waits under FLock until ACondition holds; false on a loss or the deadline.
  template <typename TCondition> bool WaitUntil(std::unique_lock<std::mutex>& AGuard, TCondition ACondition)
  {
    // A loss ends the wait early, but the result is the condition itself: if the last message
    // arrived just before the connection dropped, the wait still succeeds.
    FChanged.wait_until(AGuard, FDeadline, [&] { return ACondition() || FLost; });
    return ACondition();
  }

  // Called without FLock held, because on_success and on_failure take it on the library's threads.
  void Publish()
  {
    FClient.publish(FOptions.Topic, FPayload.data(), FPayload.size(), FOptions.QoS, false, nullptr, *this);
  }

  int Subscribe()
  {
    if (!FClient.subscribe(FOptions.Topic, FOptions.QoS)->wait_for(std::chrono::seconds(FOptions.TimeoutSeconds)))
      return Fail("timed out waiting for the subscription", 3);
    return 0;
  }

  int RunSubscriber()
  {
    if (const int Result = Subscribe(); Result != 0)
      return Result;
    const TClock::time_point Start = TClock::now();
    const bench::TCpu StartCpu = bench::ProcessCpu();
    const std::int64_t StartSwitches = bench::ContextSwitches();
    // Held from here to the end, so the received count and the saved time and CPU are read without
    // a callback changing them.
    std::unique_lock<std::mutex> Guard(FLock);
    if (!WaitUntil(Guard, [this] { return FReceived >= FOptions.Count; }))
    {
      std::fprintf(stderr, "paho-probe: stopped after %ld of %ld messages\n", FReceived, FOptions.Count);
      return 3;
    }
    const std::chrono::duration<double> Elapsed = FLastAt - Start;
    bench::PrintReceiveResult("paho", FOptions.QoS, FReceived, Elapsed.count(), FLastCpu - StartCpu,
                              bench::ProcessCpu(), bench::ContextSwitches() - StartSwitches);
    return 0;
  }

  // Sends until the window is full, then sleeps until a completion makes room. With a
  // MaxOutstanding of 1000 and a MaxInflight of 20, the window is 20 at QoS 1 but 1000 at QoS 0.
  int RunPublisher()
  {
    // The library refuses a publish beyond its in-flight window.
    const long Window =
        FOptions.QoS == 0 ? FOptions.MaxOutstanding : std::min<long>(FOptions.MaxOutstanding, FOptions.MaxInflight);
    const TClock::time_point Start = TClock::now();
    const bench::TCpu StartCpu = bench::ProcessCpu();
    long Published = 0;
    std::unique_lock<std::mutex> Guard(FLock);
    while (FCompleted < FOptions.Count)
    {
      while (Published < FOptions.Count && Published - FCompleted < Window)
      {
        // Released around the call so that completions can be recorded meanwhile. Published
        // belongs to this thread alone; FCompleted is compared with it only after the lock is
        // taken again.
        Guard.unlock();
        Publish();
        Guard.lock();
        ++Published;
      }
      // Wakes for room in the window or for the end. Once everything is sent, the second half is
      // false for good, so the thread sleeps until the last completion instead of spinning.
      if (!WaitUntil(Guard,
                     [&] {
                       return FCompleted >= FOptions.Count ||
                              (Published < FOptions.Count && Published - FCompleted < Window);
                     }))
        return Fail(FLost ? "connection lost" : "timed out waiting for acknowledgements", FLost ? 1 : 3);
    }
    const double Elapsed = bench::SecondsSince(Start);
    const bench::TCpu Cpu = bench::ProcessCpu() - StartCpu;
    bench::PrintPublishResult("paho", FOptions.QoS, FOptions.Count, Elapsed, Cpu);
    return 0;
  }

  int RunRoundTrips()
  {
    if (const int Result = Subscribe(); Result != 0)
      return Result;
    std::vector<double> Samples;
    Samples.reserve(static_cast<std::size_t>(FOptions.Count));
    for (long I = 0; I < FOptions.Warmup + FOptions.Count; ++I)
    {
      long CompletedBefore = 0;
      {
        // Both are prepared before the publish: a quick reply could otherwise arrive first and be
        // wiped out by the reset. As one publish is open at a time, a count above the one noted
        // here, say 8 after 7, means that this one completed.
        std::lock_guard<std::mutex> Guard(FLock);
        FArrived = false;
        CompletedBefore = FCompleted;
      }
      const TClock::time_point Start = TClock::now();
      Publish();
      // As the other clients: the next one once this came back and was
      // acknowledged (or, at QoS 0, written).
      std::unique_lock<std::mutex> Guard(FLock);
      // The arrival and the completion may come in either order, on library threads, so both are
      // awaited; the sample still ends at the arrival.
      if (!WaitUntil(Guard, [&] { return FArrived && FCompleted > CompletedBefore; }))
        return Fail("timed out waiting for a round trip", 3);
      if (I >= FOptions.Warmup)
        Samples.push_back(std::chrono::duration<double, std::micro>(FArrivedAt - Start).count());
    }
    bench::PrintRttResult("paho", FOptions.QoS, std::move(Samples));
    return 0;
  }

  int RunIdle()
  {
    if (const int Result = Subscribe(); Result != 0)
      return Result;
    const TClock::time_point Start = TClock::now();
    const TClock::time_point End = Start + std::chrono::seconds(FOptions.IdleSeconds);
    const std::int64_t StartSwitches = bench::ContextSwitches();
    {
      std::unique_lock<std::mutex> Guard(FLock);
      // A single wait up to End, with no polling, so that the main thread adds next to no switches
      // of its own. Waking before End with FLost unset puts it back to sleep.
      FChanged.wait_until(Guard, End, [this] { return FLost; });
      if (FLost)
        return Fail("connection lost while idle");
    }
    const std::int64_t Switches = bench::ContextSwitches() - StartSwitches;
    const double Elapsed = bench::SecondsSince(Start);
    bench::IdleResult("paho", Elapsed, Switches).Print();
    return 0;
  }

  // Publishes the library holds before they are written: its default (100)
  // would refuse a burst that the other clients queue.
  static constexpr int MaxQueued = 1000000;

  const TOptions& FOptions;
  std::string FPayload;
  TClock::time_point FDeadline;

  // Guards the fields from FLost to FLastCpu, which the library's threads write and the main
  // thread reads.
  std::mutex FLock;
  std::condition_variable FChanged;
  bool FLost = false;
  long FReceived = 0;
  long FCompleted = 0;
  bool FArrived = false;
  TClock::time_point FArrivedAt;
  TClock::time_point FLastAt;
  bench::TCpu FLastCpu;

  // Last, so that it goes first: its threads call back into the fields above.
  mqtt::async_client FClient;
};

} // namespace

int main(int argc, char** argv)
{
  TOptions Options;
  Options.Topic = "bench/paho";
  if (std::optional<int> Mistake = bench::ParseProbeOptions("paho-probe", argc, argv, Options))
    return *Mistake;
  // With a limit of 0, the publisher's window at QoS 1 and 2 would be 0 as well: nothing would be
  // sent and the run would sit until its deadline.
  Options.MaxInflight = std::max(Options.MaxInflight, 1);
  TProbe Probe(Options);
  // The result is printed and the exit code fixed before the probe's destructor disconnects, so
  // the disconnect is not part of the measured time.
  return Probe.Run();
}
