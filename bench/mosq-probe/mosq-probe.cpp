// mosq-probe: the reference figures for qvrbench, taken with the Debian
// libmosquitto client library driven from one thread (mosquitto_loop). Same
// modes, options and result lines as qvrbench, so that bench/run-bench.sh can
// put the two side by side. Built by the bench script with a plain compiler
// line (libmosquitto-dev).
#include "../qvrbench/BenchMeasure.h"
#include "../qvrbench/ProbeOptions.h"

#include <mosquitto.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>
#include <vector>

namespace
{

using bench::TClock;

using TOptions = bench::TProbeOptions;

// Runs one of four measurements against a broker: receiving, publishing, round trips or idling.
// The library calls the free functions back on the thread that drives it, and they record what
// happened in a state object whose address was given to the library. The probe alternates between
// library calls and looking at that state, so no locks are needed. Connecting comes first, then
// subscribing in every mode but publishing, and the clock starts after that.
struct TState
{
  const TOptions* Options = nullptr;
  bool Connected = false;
  bool ConnectRefused = false;
  bool Lost = false;
  bool Subscribed = false;
  long Received = 0;
  long Completed = 0;
  // Message ids run from 1 to 65535, so -1 matches no publish.
  int AwaitedMid = -1;
  bool Acked = false;
  bool Arrived = false;
  TClock::time_point ArrivedAt;
  TClock::time_point LastAt;
  bench::TCpu LastCpu;
};

void OnConnect(mosquitto*, void* AState, int ARc)
{
  auto& State = *static_cast<TState*>(AState);
  // Two flags rather than one, so that the wait in Run ends on a refusal as well as on success.
  State.Connected = ARc == 0;
  State.ConnectRefused = ARc != 0;
}

void OnDisconnect(mosquitto*, void* AState, int)
{
  static_cast<TState*>(AState)->Lost = true;
}

void OnSubscribe(mosquitto*, void* AState, int, int, const int*)
{
  static_cast<TState*>(AState)->Subscribed = true;
}

void OnMessage(mosquitto*, void* AState, const mosquitto_message*)
{
  auto& State = *static_cast<TState*>(AState);
  // The clock is read before any bookkeeping, so that the bookkeeping stays out of the sample.
  State.ArrivedAt = TClock::now();
  State.Arrived = true;
  // Tested for equality so that the closing figures are taken once: with a Count of 1000, message
  // 1001 leaves LastAt and LastCpu as they were.
  if (++State.Received == State.Options->Count)
  {
    State.LastAt = State.ArrivedAt;
    State.LastCpu = bench::ProcessCpu();
  }
}

// QoS 0: written; QoS 1: PUBACK received.
void OnPublish(mosquitto*, void* AState, int AMid)
{
  auto& State = *static_cast<TState*>(AState);
  ++State.Completed;
  if (AMid == State.AwaitedMid)
    State.Acked = true;
}

class TProbe
{
public:
  // The deadline starts here and is not renewed: connecting, subscribing and the measurement of
  // the sub, pub and rtt modes all draw on the same TimeoutSeconds.
  explicit TProbe(const TOptions& AOptions)
      : FOptions(AOptions), FPayload(static_cast<std::size_t>(AOptions.PayloadSize), 'x'),
        FDeadline(TClock::now() + std::chrono::seconds(AOptions.TimeoutSeconds))
  {
    FState.Options = &FOptions;
  }

  ~TProbe()
  {
    if (FMosq)
    {
      // A polite disconnect needs a live connection, while the handle has to be destroyed either
      // way. After a failed mosquitto_new there is nothing to free.
      if (FState.Connected && !FState.Lost)
        mosquitto_disconnect(FMosq);
      mosquitto_destroy(FMosq);
    }
  }

  int Run()
  {
    // A null client id makes the library generate one, which it allows only with a clean session
    // (the true). FState is what the callbacks receive as AState, so the probe must stay at the
    // same address while the handle exists.
    FMosq = mosquitto_new(nullptr, true, &FState);
    if (!FMosq)
      return Fail("mosquitto_new failed");
    mosquitto_int_option(FMosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    // Turns off Nagle's algorithm, which could hold back small packets and distort the round-trip
    // times.
    mosquitto_int_option(FMosq, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_max_inflight_messages_set(FMosq, static_cast<unsigned>(FOptions.MaxInflight));
    mosquitto_connect_callback_set(FMosq, OnConnect);
    mosquitto_disconnect_callback_set(FMosq, OnDisconnect);
    mosquitto_subscribe_callback_set(FMosq, OnSubscribe);
    mosquitto_message_callback_set(FMosq, OnMessage);
    mosquitto_publish_callback_set(FMosq, OnPublish);
    // Success here does not yet mean that the broker accepted the client; its answer reaches
    // OnConnect during the loop turns below.
    if (mosquitto_connect(FMosq, FOptions.Host.c_str(), FOptions.Port, FOptions.KeepAlive) != MOSQ_ERR_SUCCESS)
      return Fail("connect failed");
    if (!LoopUntil([this] { return FState.Connected || FState.ConnectRefused; }))
      return Fail("timed out waiting for the broker", 3);
    if (FState.ConnectRefused)
      return Fail("connection refused");
    if (FOptions.Mode == "sub")
      return RunSubscriber();
    if (FOptions.Mode == "pub")
      return RunPublisher();
    if (FOptions.Mode == "rtt")
      return RunRoundTrips();
    return RunIdle();
  }

private:
  int Fail(const char* AText, int ACode = 1) const
  {
    std::fprintf(stderr, "mosq-probe: %s\n", AText);
    return ACode;
  }

  // One loop turn: waits up to ATimeoutMs for the socket, handles what came.
  bool Turn(int ATimeoutMs)
  {
    const int Rc = mosquitto_loop(FMosq, ATimeoutMs, 1);
    if (Rc != MOSQ_ERR_SUCCESS || FState.Lost)
    {
      // A failed loop call counts as a loss even if OnDisconnect did not run, so that the
      // destructor does not try to disconnect.
      FState.Lost = true;
      return false;
    }
    return true;
  }

  // Looks at the condition before the clock, so one that already holds succeeds without a turn,
  // even past the deadline. False means either a loss or the deadline; callers report both with
  // code 3. As a turn may wait 100 ms, the deadline can be overrun by about that much.
  template <typename TCondition> bool LoopUntil(TCondition ACondition)
  {
    while (!ACondition())
    {
      if (TClock::now() >= FDeadline || !Turn(100))
        return false;
    }
    return true;
  }

  int Subscribe()
  {
    if (mosquitto_subscribe(FMosq, nullptr, FOptions.Topic.c_str(), FOptions.QoS) != MOSQ_ERR_SUCCESS)
      return Fail("subscribe failed");
    if (!LoopUntil([this] { return FState.Subscribed; }))
      return Fail("timed out waiting for the subscription", 3);
    return 0;
  }

  // The clock starts once the subscription is confirmed, so the time until the first message
  // arrives is part of the result. It ends at the values OnMessage saved with the last expected
  // message, not when this loop notices them.
  int RunSubscriber()
  {
    if (const int Result = Subscribe(); Result != 0)
      return Result;
    const TClock::time_point Start = TClock::now();
    const bench::TCpu StartCpu = bench::ProcessCpu();
    const std::int64_t StartSwitches = bench::ContextSwitches();
    if (!LoopUntil([this] { return FState.Received >= FOptions.Count; }))
    {
      std::fprintf(stderr, "mosq-probe: stopped after %ld of %ld messages\n", FState.Received, FOptions.Count);
      return 3;
    }
    const std::chrono::duration<double> Elapsed = FState.LastAt - Start;
    bench::PrintReceiveResult("mosq", FOptions.QoS, FState.Received, Elapsed.count(), FState.LastCpu - StartCpu,
                              bench::ProcessCpu(), bench::ContextSwitches() - StartSwitches);
    return 0;
  }

  // Keeps at most MaxOutstanding publishes open. With a limit of 100 and a Count of 250, the first
  // pass sends 100; if a turn then completes 30, the next pass sends 30 more. Once all 250 are
  // sent, the turns just drain the rest, so the time runs to the last completion and not to the
  // last publish.
  int RunPublisher()
  {
    const TClock::time_point Start = TClock::now();
    const bench::TCpu StartCpu = bench::ProcessCpu();
    long Published = 0;
    while (FState.Completed < FOptions.Count)
    {
      while (Published < FOptions.Count && Published - FState.Completed < FOptions.MaxOutstanding)
      {
        if (mosquitto_publish(FMosq, nullptr, FOptions.Topic.c_str(), static_cast<int>(FPayload.size()),
                              FPayload.data(), FOptions.QoS, false) != MOSQ_ERR_SUCCESS)
          return Fail("publish failed");
        ++Published;
      }
      // This loop calls Turn itself, so it has to check the deadline that LoopUntil would
      // otherwise watch.
      if (TClock::now() >= FDeadline)
        return Fail("timed out waiting for acknowledgements", 3);
      if (!Turn(100))
        return Fail("connection lost");
    }
    const double Elapsed = bench::SecondsSince(Start);
    const bench::TCpu Cpu = bench::ProcessCpu() - StartCpu;
    bench::PrintPublishResult("mosq", FOptions.QoS, FOptions.Count, Elapsed, Cpu);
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
      FState.Arrived = false;
      // At QoS 0 no acknowledgement follows, so the arrival alone ends the trip.
      FState.Acked = FOptions.QoS == 0;
      const TClock::time_point Start = TClock::now();
      int Mid = 0;
      if (mosquitto_publish(FMosq, &Mid, FOptions.Topic.c_str(), static_cast<int>(FPayload.size()), FPayload.data(),
                            FOptions.QoS, false) != MOSQ_ERR_SUCCESS)
        return Fail("publish failed");
      // The id is known only after the publish call, which is early enough: the PUBACK is read in
      // a later loop turn.
      FState.AwaitedMid = Mid;
      if (!LoopUntil([this] { return FState.Arrived && FState.Acked; }))
        return Fail("timed out waiting for a round trip", 3);
      // With a Warmup of 10 and a Count of 100, trips 0 to 9 are dropped and 10 to 109 kept. A
      // sample ends at the arrival, even if the acknowledgement came later.
      if (I >= FOptions.Warmup)
        Samples.push_back(std::chrono::duration<double, std::micro>(FState.ArrivedAt - Start).count());
    }
    bench::PrintRttResult("mosq", FOptions.QoS, std::move(Samples));
    return 0;
  }

  // Ends by its own clock and not by FDeadline. The last turn may run up to a second past End, so
  // the time that really passed is reported.
  int RunIdle()
  {
    if (const int Result = Subscribe(); Result != 0)
      return Result;
    const TClock::time_point Start = TClock::now();
    const TClock::time_point End = Start + std::chrono::seconds(FOptions.IdleSeconds);
    const std::int64_t StartSwitches = bench::ContextSwitches();
    // As a command-line subscriber loops: a turn waits up to a second.
    while (TClock::now() < End)
      if (!Turn(1000))
        return Fail("connection lost while idle");
    const std::int64_t Switches = bench::ContextSwitches() - StartSwitches;
    const double Elapsed = bench::SecondsSince(Start);
    bench::IdleResult("mosq", Elapsed, Switches).Print();
    return 0;
  }

  // Refers to the caller's options, which must outlive the probe.
  const TOptions& FOptions;
  std::string FPayload;
  TClock::time_point FDeadline;
  TState FState;
  mosquitto* FMosq = nullptr;
};

} // namespace

int main(int argc, char** argv)
{
  TOptions Options;
  Options.Topic = "bench/probe";
  if (std::optional<int> Mistake = bench::ParseProbeOptions("mosq-probe", argc, argv, Options))
    return *Mistake;
  mosquitto_lib_init();
  int Result;
  {
    // The inner block destroys the probe, and with it the client handle, before the library is
    // cleaned up.
    TProbe Probe(Options);
    Result = Probe.Run();
  }
  mosquitto_lib_cleanup();
  return Result;
}
