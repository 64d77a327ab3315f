// qvrbench: throughput, latency, CPU and idle figures of the client component
// against a broker on the loopback interface. One mode per run; each prints
// one "key=value" line that bench/run-bench.sh parses.
//
// The program's main thread is the client's application thread: it calls the
// public operations and serves the workers' hand-overs in CheckSynchronize,
// where every event below arrives (a loss found by the reader aside). With
// --direct the client raises its events on its own threads instead and the
// main thread only waits for them: every figure the handlers keep is under
// one lock, and the handlers are bound once, before Connect.
#include "BenchMeasure.h"

#include "QVR.BrokerOptions.h"
#include "QVR.CommandLine.h"
#include "QVR.ConnectMessages.h"
#include "QVR.MQTT.Client.h"
#include "QVR.System.Threading.h"
#include "QVR.ToolLogger.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <getopt.h>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <type_traits>
#include <unistd.h>
#include <vector>

namespace
{

using bench::TClock;

// Parses a mode and its options, then either runs a helper mode at once or builds one TBenchRun,
// which configures a client, connects, runs one measuring method and tears the client down. The
// event handlers add to counters and timestamps under FLock; the measuring methods read them
// through Locked and sleep in Pump between checks. Without direct events Pump is also what serves
// the handlers, so a waiting loop has to keep calling it and must not hold FLock while it does.
// Waits in the sub, pub and rtt modes end on their condition, a lost connection or the deadline,
// and the outcome becomes one of these exit statuses.
enum TExitCode
{
  ecOK = 0,
  ecFailed = 1,
  ecUsage = 2,
  ecTimedOut = 3
};

// TBenchRun keeps a reference to this object, not a copy, so it has to outlive the run. Broker's
// host, port and keep-alive are optional values until ParseOptions has filled the gaps.
struct TOptions
{
  std::string Mode;
  TQVRBrokerOptions Broker;
  std::string Topic = "bench/qvr";
  int QoS = 0;
  long Count = 10000;
  int PayloadSize = 100;
  int TimeoutSeconds = 120;
  int IdleSeconds = 10;
  // A bound on the publisher's own backlog: publishes made minus completions seen.
  long MaxOutstanding = 1000;
  long Warmup = 200;
  bool Print = false;
  bool Direct = false;
  std::string OutFile;
  std::vector<std::string> Command;
};

void PrintUsage(FILE* AOut)
{
  std::fputs("Usage: qvrbench MODE [options]\n"
             "\n"
             "Modes:\n"
             "  sub       subscribe to -t at -q, exit after -n messages; CPU per message\n"
             "  pub       publish -n messages at -q, at most -w unacknowledged (the session keeps\n"
             "            10 in flight), wait for every acknowledgement; messages per second\n"
             "  rtt       publish to the own subscription one message at a time; p50/p99 in us\n"
             "  idle      connect, subscribe, sit for -S seconds; wake-ups per second of all threads\n"
             "  time      qvrbench time -o FILE -- COMMAND...: run COMMAND, write its CPU time to FILE\n"
             "  freeport  print a free TCP port on 127.0.0.1\n"
             "\n"
             "Connection:\n",
             AOut);
  std::fputs(QVRBrokerOptions::HelpText("127.0.0.1", "1883", "60").c_str(), AOut);
  std::fputs("\n"
             "Options:\n"
             "  -t TOPIC     topic (default bench/qvr)\n"
             "  -q QOS       0, 1 or 2 (default 0)\n"
             "  -n COUNT     messages (default 10000)\n"
             "  -s BYTES     payload size (default 100)\n"
             "  -S SECONDS   idle: how long to sit (default 10)\n"
             "  -w COUNT     pub: most messages published but not yet acknowledged (default 1000)\n"
             "  -W SECONDS   give up after SECONDS (default 120)\n"
             "      --warmup N  rtt: round trips before the measured ones (default 200)\n"
             "      --print     sub: write \"topic payload\" per message to stdout, as a command-line\n"
             "                  subscriber does\n"
             "      --direct    raise the client's events on its own threads, not on the main thread\n"
             "  -o FILE      time: where the figures go\n",
             AOut);
}

// An empty result means the options are good and the run goes on; a value is the exit status to
// end with, which is ecOK after a request for help. The mode word itself is not checked here,
// except for what "time" needs.
std::optional<int> ParseOptions(int argc, char** argv, TOptions& AOptions)
{
  enum
  {
    // Numbering starts at LastOption so that these values do not collide with the broker options,
    // which go through the same switch.
    optWarmup = QVRBrokerOptions::LastOption,
    optPrint,
    optDirect
  };
  static const std::vector<option> LongOptions =
      QVRBrokerOptions::LongOptions({{"warmup", required_argument, nullptr, optWarmup},
                                     {"print", no_argument, nullptr, optPrint},
                                     {"direct", no_argument, nullptr, optDirect}});
  auto Bad = [](const std::string& AText) -> std::optional<int>
  {
    std::fprintf(stderr, "qvrbench: %s\nTry 'qvrbench --help'.\n", AText.c_str());
    return ecUsage;
  };
  if (argc < 2)
    return Bad("no mode given");
  AOptions.Mode = argv[1];
  if (AOptions.Mode == "--help")
  {
    PrintUsage(stdout);
    return ecOK;
  }
  // Options follow the mode.
  optind = 2;
  // getopt's own messages are off, since Bad prints the fault in this program's form.
  opterr = 0;
  int Option;
  // Parses optarg into a target of whatever integer type the field has. The range given by each
  // caller is what makes the narrowing cast lossless, so a new upper limit has to fit the field's
  // type. On failure the target keeps its default.
  auto Numeric = [&](long long AMin, long long AMax, auto& ATarget) -> bool
  {
    const std::optional<long long> Number = QVRCommandLine::ParseWholeNumber(optarg, AMin, AMax);
    if (!Number)
      return false;
    ATarget = static_cast<std::remove_reference_t<decltype(ATarget)>>(*Number);
    return true;
  };
  // The '+' stops parsing at the first argument that is not an option, so that the options of a
  // command to be timed stay with that command. The ':' makes a missing value come back as ':'
  // instead of '?'.
  const std::string Letters = std::string("+:") + QVRBrokerOptions::ShortOptions + "t:q:n:s:S:w:W:o:";
  while ((Option = getopt_long(argc, argv, Letters.c_str(), LongOptions.data(), nullptr)) != -1)
  {
    bool Good = true;
    switch (Option)
    {
    case QVRBrokerOptions::optHelp:
      PrintUsage(stdout);
      return ecOK;
    case 't':
      AOptions.Topic = optarg;
      break;
    case 'q':
      Good = Numeric(0, 2, AOptions.QoS);
      break;
    case 'n':
      Good = Numeric(1, 100000000, AOptions.Count);
      break;
    case 's':
      Good = Numeric(0, 10000000, AOptions.PayloadSize);
      break;
    case 'S':
      Good = Numeric(1, 86400, AOptions.IdleSeconds);
      break;
    case 'w':
      Good = Numeric(1, 100000000, AOptions.MaxOutstanding);
      break;
    case 'W':
      Good = Numeric(1, 86400, AOptions.TimeoutSeconds);
      break;
    case 'o':
      AOptions.OutFile = optarg;
      break;
    case optWarmup:
      Good = Numeric(0, 100000000, AOptions.Warmup);
      break;
    case optPrint:
      AOptions.Print = true;
      break;
    case optDirect:
      AOptions.Direct = true;
      break;
    case ':':
      return Bad(std::string("option needs a value: ") + argv[optind - 1]);
    default:
      // Take has three answers: no value when the option is not a broker option, an empty text
      // when it was taken, and otherwise the text of the fault.
      if (const std::optional<std::string> Fault = QVRBrokerOptions::Take(Option, optarg, AOptions.Broker))
      {
        if (!Fault->empty())
          return Bad(*Fault);
        break;
      }
      return Bad(std::string("unknown option: ") + argv[optind - 1]);
    }
    // Only Numeric clears Good, so optarg is set here. For example, -q 3 gives "-q: invalid value
    // 3". The long option has no letter to print and is therefore named in full.
    if (!Good)
      return Bad((Option == optWarmup ? std::string("--warmup") : std::string("-") + static_cast<char>(Option)) +
                 ": invalid value " + optarg);
  }
  // Connect and RunIdle dereference these optionals without a check, so each of them needs a value
  // by the end of this function.
  if (!AOptions.Broker.Host)
    AOptions.Broker.Host = "127.0.0.1";
  if (!AOptions.Broker.Port)
    AOptions.Broker.Port = 1883;
  if (!AOptions.Broker.KeepAlive)
    AOptions.Broker.KeepAlive = 60;
  // What getopt left over is the command for "time"; in the other modes a leftover argument is an
  // error.
  for (int I = optind; I < argc; ++I)
    AOptions.Command.emplace_back(argv[I]);
  if (AOptions.Mode == "time")
  {
    if (AOptions.Command.empty() || AOptions.OutFile.empty())
      return Bad("time needs -o FILE and a command after --");
  }
  else if (!AOptions.Command.empty())
    return Bad("unexpected argument: " + AOptions.Command.front());
  return std::nullopt;
}

// Zero means there is no child yet. The type is one that a signal handler may read while the main
// flow writes it.
volatile sig_atomic_t GTimedChild = 0;

// The timed command ends with its wrapper.
extern "C" void ForwardSignal(int ASignal)
{
  // The test matters because kill with process id 0 would signal this program's whole process
  // group.
  if (GTimedChild > 0)
    ::kill(static_cast<pid_t>(GTimedChild), ASignal);
}

// Runs a command and writes its CPU time, taken from wait4 with microsecond
// resolution, to a file; returns the command's exit status.
int RunTimed(const TOptions& AOptions)
{
  // The pointers borrow the strings in AOptions.Command, which stay in place until the exec.
  // execvp wants pointers to non-const char, hence the cast, and a null pointer as the end mark.
  std::vector<char*> Arguments;
  for (const std::string& Argument : AOptions.Command)
    Arguments.push_back(const_cast<char*>(Argument.c_str()));
  Arguments.push_back(nullptr);
  // Taken before the fork, so the elapsed time includes starting the command.
  const TClock::time_point Start = TClock::now();
  const pid_t Child = ::fork();
  if (Child < 0)
  {
    std::perror("qvrbench: fork");
    return ecFailed;
  }
  // execvp returns only when it failed. The child then leaves through _exit, which skips the exit
  // handlers and stdio buffers inherited from the parent; 127 is the status a shell uses for a
  // command it cannot find.
  if (Child == 0)
  {
    ::execvp(Arguments[0], Arguments.data());
    std::perror("qvrbench: exec");
    ::_exit(127);
  }
  // Set before the handlers are installed, so that a signal they catch has a child to go to.
  GTimedChild = Child;
  struct sigaction Action
  {
  };
  // The braces zero the structure, so SA_RESTART is not set and a caught signal interrupts wait4.
  Action.sa_handler = ForwardSignal;
  ::sigaction(SIGTERM, &Action, nullptr);
  ::sigaction(SIGINT, &Action, nullptr);
  ::sigaction(SIGHUP, &Action, nullptr);
  int Status = 0;
  rusage Usage{};
  // EINTR only means that a signal was forwarded. The wait goes on, so the figures are still
  // written when the command ends because of that signal.
  while (::wait4(Child, &Status, 0, &Usage) < 0)
    if (errno != EINTR)
    {
      std::perror("qvrbench: wait4");
      return ecFailed;
    }
  const double Elapsed = bench::SecondsSince(Start);
  FILE* Out = std::fopen(AOptions.OutFile.c_str(), "w");
  if (!Out)
  {
    std::perror("qvrbench: open output");
    return ecFailed;
  }
  const std::int64_t User = bench::Micros(Usage.ru_utime);
  const std::int64_t Sys = bench::Micros(Usage.ru_stime);
  std::fprintf(Out, "user_us=%lld sys_us=%lld cpu_us=%lld elapsed_s=%.3f nvcsw=%ld nivcsw=%ld\n",
               static_cast<long long>(User), static_cast<long long>(Sys), static_cast<long long>(User + Sys), Elapsed,
               Usage.ru_nvcsw, Usage.ru_nivcsw);
  std::fclose(Out);
  if (WIFEXITED(Status))
    return WEXITSTATUS(Status);
  // The shell's convention for a death by signal: SIGTERM, number 15, gives 143.
  return 128 + (WIFSIGNALED(Status) ? WTERMSIG(Status) : 0);
}

// Binds to port 0, which makes the kernel choose an unused port, and reads the choice back with
// getsockname. The socket is closed before the number is printed, so that the caller can bind the
// port itself.
int PrintFreePort()
{
  const int Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t Size = sizeof Address;
  if (Fd < 0 || ::bind(Fd, reinterpret_cast<sockaddr*>(&Address), Size) != 0 ||
      ::getsockname(Fd, reinterpret_cast<sockaddr*>(&Address), &Size) != 0)
  {
    std::perror("qvrbench: freeport");
    return ecFailed;
  }
  ::close(Fd);
  std::printf("%d\n", ntohs(Address.sin_port));
  return ecOK;
}

// One measured run with one client. The order of the fields at the end is part of the design:
// destruction runs backwards through them, so the client goes before the lock, the counters and
// the logger that its handlers use.
class TBenchRun
{
public:
  // The deadline starts here and covers the whole run, connecting included: with 120 seconds
  // allowed and 5 spent on connecting, 115 are left for the rest. The cast to TQVRMQTTQoS relies
  // on ParseOptions having limited the number to 0, 1 or 2.
  explicit TBenchRun(const TOptions& AOptions)
      : FOptions(AOptions), FQoS(static_cast<TQVRMQTTQoS>(AOptions.QoS)),
        FPayload(static_cast<std::size_t>(AOptions.PayloadSize), 'x'),
        FDeadline(TClock::now() + std::chrono::seconds(AOptions.TimeoutSeconds))
  {
  }

  // Configure has to come before Connect, as the handlers must be bound before the client's
  // threads can raise events. A failed connection skips the measurement but still goes through the
  // teardown.
  int Run()
  {
    FClient = std::make_unique<TQVRMQTTClient>(nullptr);
    Configure();
    int Result = Connect();
    if (Result == ecOK)
    {
      if (FOptions.Mode == "sub")
        Result = RunSubscriber();
      else if (FOptions.Mode == "pub")
        Result = RunPublisher();
      else if (FOptions.Mode == "rtt")
        Result = RunRoundTrips();
      else
        Result = RunIdle();
    }
    // The handlers keep to this object's fields, which outlive the client.
    QVRBrokerOptions::TearDown(FClient);
    return Result;
  }

private:
  using TGuard = std::unique_lock<std::mutex>;

  // Binds the handlers that turn client events into the fields under FLock. With direct events
  // they run on the client's threads, so a handler must not touch shared fields outside the lock.
  void Configure()
  {
    TQVRMQTTClient& Client = *FClient;
    QVRBrokerOptions::Configure(Client, FOptions.Broker);
    Client.SetLogger(&FLogger);
    // A lost connection has to end the run as a failure; reconnecting would hide the gap inside
    // the figures.
    Client.KeepAliveSettings()->SetAutoReconnect(false);
    Client.SetDirectEvents(FOptions.Direct);
    // Only a wake-up: with direct events the client's status changes before
    // this handler runs, and Lost() reads it there.
    Client.OnConnectedStatusChanged = [this](TQVRObject*, bool, TQVRMQTTConnectionStatus)
    {
      // Taking the lock before notifying closes a gap: without it the status could change between
      // the main thread's test of Lost() and its going to sleep, and the wake-up would be missed.
      TGuard Guard(FLock);
      if (FOptions.Direct)
        FChanged.notify_one();
    };
    Client.OnSubscriptionAcknowledged = [this](TQVRObject*, std::uint16_t, const TQVRMQTTSubscriptions& ASubscriptions)
    {
      {
        TGuard Guard(FLock);
        // Both flags change within one hold of the lock, so whoever sees FSubscribed also sees
        // whether any subscription was refused.
        FSubscribed = true;
        for (const TQVRMQTTSubscription& Subscription : ASubscriptions)
          if (!Subscription.Accepted)
            FSubscriptionRefused = true;
        Changed();
      }
    };
    Client.OnPublishReceived = [this](TQVRObject*, std::uint16_t, const std::string& ATopic,
                                      const TQVRMQTTBytes& APayload) { PublishReceived(ATopic, APayload); };
    // However the broker ends the exchange (a QoS 1 broker ends QoS 2 with PUBACK).
    Client.OnPublishCompleted =
        [this](TQVRObject*, std::uint16_t AId, const std::string&, TQVRMQTTQoS, TQVRMQTTPacketType)
    {
      {
        TGuard Guard(FLock);
        // The acknowledgement may come before Publish has returned its identifier.
        if (FPending.erase(AId) > 0)
          ++FCompleted;
        else
          FEarlyCompleted.insert(AId);
        Changed();
        RoundTripStep(Guard);
      }
    };
    Client.OnPacketSent = [this](TQVRObject*, TQVRMQTTPacketInfo AInfo)
    {
      {
        // A QoS 0 publish gets no acknowledgement, so the publisher mode counts it as completed
        // when its packet was sent. FCountQos0Sends stays off in the other modes, which keeps
        // FCompleted unchanged at QoS 0 there.
        TGuard Guard(FLock);
        if (FCountQos0Sends && AInfo.PacketType == mtPUBLISH && AInfo.PacketQos == qosAtMostOnce)
          ++FCompleted;
        if (FRecordSends)
        {
          // The time is taken under the lock, so FSent is in ascending order, which the silence
          // calculation in RunIdle relies on.
          FSent.push_back(TClock::now());
          if (AInfo.PacketType == mtPINGREQ)
            FPings.push_back(FSent.back());
        }
        Changed();
      }
    };
    Client.OnPingResponse = [this](TQVRObject*)
    {
      TGuard Guard(FLock);
      ++FPingResponses;
    };
  }

  void PublishReceived(const std::string& ATopic, const TQVRMQTTBytes& APayload)
  {
    if (FOptions.Print)
    {
      std::fwrite(ATopic.data(), 1, ATopic.size(), stdout);
      std::fputc(' ', stdout);
      std::fwrite(APayload.data(), 1, APayload.size(), stdout);
      std::fputc('\n', stdout);
      std::fflush(stdout);
    }
    // Read before the lock is requested, so that waiting for the lock does not count as latency.
    const TClock::time_point Now = TClock::now();
    {
      TGuard Guard(FLock);
      FArrivedAt = Now;
      FArrived = true;
      // Equality, not "at least": the end time and CPU reading are taken once, at the message that
      // completes the count, and later messages do not move them.
      if (++FReceived == FOptions.Count)
      {
        FLast = Now;
        FLastCpu = bench::ProcessCpu();
      }
      Changed();
      RoundTripStep(Guard);
    }
  }

  // Under FLock: wakes a main thread waiting for direct events once what it
  // waits for holds, not for every event (a wake-up per message would be the
  // harness's cost, not the client's).
  void Changed()
  {
    // FAwaited is set only while the main thread sits in Pump with direct events. Calling it here
    // evaluates the main thread's condition on the handler's thread, which is sound because FLock
    // is held.
    if (FOptions.Direct && FAwaited && FAwaited())
      FChanged.notify_one();
  }

  // Marks a publish of ours, now that its identifier is known.
  void Published(std::uint16_t AId)
  {
    TGuard Guard(FLock);
    MarkPublished(AId);
  }
  // Needs FLock. Together with OnPublishCompleted it counts each acknowledged publish once,
  // whichever side comes first: if identifier 7 is acknowledged early, it waits in FEarlyCompleted
  // and is counted here; otherwise it waits in FPending and is counted by the handler. Identifier
  // 0 stands for a publish that has no acknowledgement to wait for.
  void MarkPublished(std::uint16_t AId)
  {
    if (AId == 0)
      return;
    if (FEarlyCompleted.erase(AId) > 0)
      ++FCompleted;
    else
      FPending.insert(AId);
  }

  // Direct round trips, under FLock: once the message under way came back
  // (and, at QoS 1, was acknowledged), the handler that saw it last records
  // the sample and publishes the next, as a program without an event loop
  // would; the main thread only waits for the end.
  void RoundTripStep(TGuard& AGuard)
  {
    // One completion is needed at QoS 2 as well as at QoS 1.
    const long AcksNeeded = FQoS == qosAtMostOnce ? 0 : 1;
    // This is a loop because the reply can arrive while Publish is still running. The handler that
    // sees it then finds FChainPublishing set and leaves, so this thread has to test again after
    // taking the lock back; otherwise the chain would stall.
    while (FChainActive && !FChainPublishing &&
           (FChainIndex < 0 || (FArrived && FCompleted - FChainCompletedBefore >= AcksNeeded)))
    {
      // FChainIndex is -1 on the first pass, when no message is under way. With 200 warm-up trips
      // and a count of 10000, indexes 0 to 199 give no sample, 200 to 10199 give one each, and
      // reaching 10200 ends the chain.
      if (FChainIndex >= FOptions.Warmup)
        FSamples.push_back(std::chrono::duration<double, std::micro>(FArrivedAt - FChainStart).count());
      if (++FChainIndex == FOptions.Warmup + FOptions.Count)
      {
        FChainActive = false;
        FChainDone = true;
        Changed();
        return;
      }
      // Reset before publishing, as the reply may come before Publish returns.
      FArrived = false;
      FChainCompletedBefore = FCompleted;
      FChainPublishing = true;
      FChainStart = TClock::now();
      std::uint16_t Id = 0;
      // The lock is released around Publish because handlers running meanwhile need it.
      // FChainPublishing keeps them from starting a second message in that time.
      AGuard.unlock();
      try
      {
        Id = FClient->Publish(FOptions.Topic, FPayloadBytes, FQoS, false);
      }
      catch (const std::exception& E)
      {
        // The exception is caught here so that it does not escape into the client's thread. The
        // chain is marked as done, and RunRoundTripsFromEvents notices the failure by the missing
        // samples.
        AGuard.lock();
        std::fprintf(stderr, "qvrbench: publish failed: %s\n", E.what());
        FChainPublishing = false;
        FChainActive = false;
        FChainDone = true;
        Changed();
        return;
      }
      AGuard.lock();
      FChainPublishing = false;
      // An acknowledgement that came early is counted here, before the loop tests its condition
      // again.
      MarkPublished(Id);
    }
  }

  bool TimedOut() const { return TClock::now() >= FDeadline; }

  bool Lost() const { return FClient->ConnectionStatus() != csConnected; }

  // Until ADone holds (asked under FLock), the connection is lost or AMs
  // passed, never past the deadline: serving hand-overs, or with direct
  // events waiting for a handler's news.
  template <typename TDone> void Pump(TDone&& ADone, int AMs = 100)
  {
    // Left turns negative once the deadline has passed, and the clamp makes that a wait of 0. With
    // AMs at 1000 and 250 ms left, the wait is 250 ms.
    const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(FDeadline - TClock::now()).count();
    const int Wait = static_cast<int>(std::max<long long>(0, std::min<long long>(AMs, Left)));
    if (!FOptions.Direct)
    {
      TQVRSynchronizer::CheckSynchronize(Wait);
      return;
    }
    TGuard Guard(FLock);
    // The stored function refers to ADone and this call's locals, so it is cleared below before
    // the lock is released; a handler calling it later would use dead references.
    FAwaited = [&] { return ADone() || Lost(); };
    FChanged.wait_for(Guard, std::chrono::milliseconds(Wait), FAwaited);
    FAwaited = nullptr;
  }
  void Pump(int AMs = 100)
  {
    Pump([] { return false; }, AMs);
  }

  // Runs ARead under FLock and returns its result by value, so nothing shared is used after the
  // lock is released. FLock is not recursive: ARead must not call anything that locks it again.
  template <typename TRead> auto Locked(TRead&& ARead)
  {
    TGuard Guard(FLock);
    return ARead();
  }

  int Fail(const char* AText, int ACode = ecFailed) const
  {
    std::fprintf(stderr, "qvrbench: %s\n", AText);
    return ACode;
  }

  // Pumps until ADone holds (asked under FLock): ecOK, or the failure when
  // the connection is lost or the deadline passes first.
  template <typename TDone> int AwaitOrFail(TDone&& ADone, const char* ATimedOutText, int APumpMs = 100)
  {
    // The condition is tested before the connection and the deadline, so a result that is already
    // complete counts even if the broker has just hung up. The lock is free again by the time Pump
    // runs.
    while (!Locked(ADone))
    {
      if (Lost())
        return Fail("connection lost");
      if (TimedOut())
        return Fail(ATimedOutText, ecTimedOut);
      Pump(ADone, APumpMs);
    }
    return ecOK;
  }

  int Connect()
  {
    FClient->SetConnAckTimeout(std::chrono::seconds(FOptions.TimeoutSeconds));
    const QVRBrokerOptions::TConnectResult Result = QVRBrokerOptions::ConnectAndWait(
        *FClient, true, QVRConnectMessages::Where(*FOptions.Broker.Host, *FOptions.Broker.Port), false, FDeadline);
    if (Result.Outcome == QVRBrokerOptions::coConnected)
      return ecOK;
    return Fail(Result.Text.c_str(), Result.Outcome == QVRBrokerOptions::coNoAnswer ? ecTimedOut : ecFailed);
  }

  int Subscribe()
  {
    FClient->Subscribe(FOptions.Topic, FQoS);
    if (const int Result = AwaitOrFail([this] { return FSubscribed; }, "timed out waiting for the subscription");
        Result != ecOK)
      return Result;
    // Read only after the acknowledgement is in, since the flag says nothing before that.
    if (Locked([this] { return FSubscriptionRefused; }))
      return Fail("subscription refused");
    return ecOK;
  }

  int RunSubscriber()
  {
    if (const int Result = Subscribe(); Result != ecOK)
      return Result;
    // The baselines are taken after the acknowledgement, which keeps the cost of connecting and
    // subscribing out of the figures per message.
    const TClock::time_point Start = TClock::now();
    const bench::TCpu StartCpu = bench::ProcessCpu();
    const std::int64_t StartSwitches = bench::ContextSwitches();
    auto Done = [this] { return FReceived >= FOptions.Count; };
    while (!Locked(Done))
    {
      if (Lost())
        return Fail("connection lost");
      // Written out here instead of using AwaitOrFail, so that the message can tell how far the
      // run got.
      if (TimedOut())
      {
        std::fprintf(stderr, "qvrbench: timed out after %ld of %ld messages\n", Locked([this] { return FReceived; }),
                     FOptions.Count);
        return ecTimedOut;
      }
      Pump(Done, 1000);
    }
    // With --print the result goes to stderr, out of the messages' way.
    TGuard Guard(FLock);
    const std::chrono::duration<double> Elapsed = FLast - Start;
    bench::PrintReceiveResult("qvr", FOptions.QoS, FReceived, Elapsed.count(), FLastCpu - StartCpu, bench::ProcessCpu(),
                              bench::ContextSwitches() - StartSwitches, FOptions.Print ? stderr : stdout);
    return ecOK;
  }

  int RunPublisher()
  {
    // Switched on before the first publish; a QoS 0 send missed here would leave the completed
    // count short and the loop waiting until the deadline.
    Locked([this] { return FCountQos0Sends = true; });
    const TQVRMQTTBytes Payload(FPayload.begin(), FPayload.end());
    const TClock::time_point Start = TClock::now();
    const bench::TCpu StartCpu = bench::ProcessCpu();
    long Published = 0;
    auto Completed = [this] { return Locked([this] { return FCompleted; }); };
    while (Completed() < FOptions.Count)
    {
      // Fills the window: with a limit of 1000 the first pass can publish 1000 messages at once,
      // and each completion then makes room for one more.
      while (Published < FOptions.Count && Published - Completed() < FOptions.MaxOutstanding)
      {
        // The local counter hides the method of the same name, hence the explicit this.
        this->Published(FClient->Publish(FOptions.Topic, Payload, FQoS, false));
        ++Published;
      }
      if (Lost())
        return Fail("connection lost");
      if (TimedOut())
      {
        std::fprintf(stderr, "qvrbench: timed out after %ld of %ld acknowledgements\n", Completed(), FOptions.Count);
        return ecTimedOut;
      }
      Pump(
          [&]
          {
            // Wakes when all is completed or when there is room to publish again. It reads
            // FCompleted directly because Pump asks it under FLock; calling Completed() here would
            // lock twice.
            return FCompleted >= FOptions.Count ||
                   (Published < FOptions.Count && Published - FCompleted < FOptions.MaxOutstanding);
          },
          1000);
    }
    const double Elapsed = bench::SecondsSince(Start);
    const bench::TCpu Cpu = bench::ProcessCpu() - StartCpu;
    bench::PrintPublishResult("qvr", FOptions.QoS, FOptions.Count, Elapsed, Cpu);
    return ecOK;
  }

  int RunRoundTrips()
  {
    if (const int Result = Subscribe(); Result != ecOK)
      return Result;
    if (FOptions.Direct)
      return RunRoundTripsFromEvents();
    const TQVRMQTTBytes Payload(FPayload.begin(), FPayload.end());
    std::vector<double> Samples;
    Samples.reserve(static_cast<std::size_t>(FOptions.Count));
    for (long I = 0; I < FOptions.Warmup + FOptions.Count; ++I)
    {
      long CompletedBefore = 0;
      {
        // The flag is cleared and the count noted before the publish, so that a quick reply is not
        // wiped out and the previous message's acknowledgement is not taken for this one's.
        TGuard Guard(FLock);
        FArrived = false;
        CompletedBefore = FCompleted;
      }
      const long AcksNeeded = FQoS == qosAtMostOnce ? 0 : 1;
      const TClock::time_point Start = TClock::now();
      Published(FClient->Publish(FOptions.Topic, Payload, FQoS, false));
      // The next message goes out once this one came back and, at QoS 1, the
      // broker acknowledged it, so that one message is under way at a time.
      auto Done = [&] { return FArrived && FCompleted - CompletedBefore >= AcksNeeded; };
      if (const int Result = AwaitOrFail(Done, "timed out waiting for a round trip", 1000); Result != ecOK)
        return Result;
      // The sample ends at the arrival time kept by the handler. Neither the wait for the
      // acknowledgement nor the main thread's wake-up is part of it.
      if (I >= FOptions.Warmup)
        Samples.push_back(
            std::chrono::duration<double, std::micro>(Locked([this] { return FArrivedAt; }) - Start).count());
    }
    bench::PrintRttResult("qvr", FOptions.QoS, std::move(Samples));
    return ecOK;
  }

  int RunRoundTripsFromEvents()
  {
    // Filled before the chain starts, because the client's threads then read it for every publish.
    FPayloadBytes.assign(FPayload.begin(), FPayload.end());
    FSamples.reserve(static_cast<std::size_t>(FOptions.Count));
    {
      TGuard Guard(FLock);
      FChainActive = true;
      // Publishes the first message from the main thread; after that the handlers carry the chain
      // on until FChainDone.
      RoundTripStep(Guard);
    }
    auto Done = [this] { return FChainDone; };
    if (const int Result = AwaitOrFail(Done, "timed out waiting for a round trip", 1000); Result != ecOK)
      return Result;
    TGuard Guard(FLock);
    // FChainDone is also set when a publish throws, so the number of samples tells a full run from
    // a broken one.
    if (static_cast<long>(FSamples.size()) != FOptions.Count)
      return Fail("round trips ended early");
    bench::PrintRttResult("qvr", FOptions.QoS, std::move(FSamples));
    return ecOK;
  }

  int RunIdle()
  {
    // Has to precede Subscribe, so that the time of the SUBSCRIBE packet is recorded as the start
    // of the first silence.
    Locked([this] { return FRecordSends = true; });
    if (const int Result = Subscribe(); Result != ecOK)
      return Result;
    // Measure from the subscription's acknowledgement; the sitting loop waits
    // out the whole remaining time in one call, so that it adds no wake-ups
    // of its own.
    const TClock::time_point Start = TClock::now();
    const TClock::time_point End = Start + std::chrono::seconds(FOptions.IdleSeconds);
    const std::int64_t StartSwitches = bench::ContextSwitches();
    const auto StartByThread = bench::ThreadSwitches();
    const bench::TCpu StartCpu = bench::ProcessCpu();
    if (FDeadline < End + std::chrono::seconds(1))
      FDeadline = End + std::chrono::seconds(1);
    while (TClock::now() < End)
    {
      if (Lost())
        return Fail("connection lost while idle");
      const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(End - TClock::now()).count();
      if (FOptions.Direct)
      {
        // Only a loss ends this wait early; a handler's news does not.
        TGuard Guard(FLock);
        // The minimum of 1 ms avoids a busy loop: with less than a millisecond left, Left is cut
        // to 0 and the wait would return at once, over and over.
        FChanged.wait_for(Guard, std::chrono::milliseconds(std::max<long long>(1, Left)), [this] { return Lost(); });
      }
      else
        TQVRSynchronizer::CheckSynchronize(static_cast<int>(std::max<long long>(1, Left)));
    }
    const std::int64_t EndSwitches = bench::ContextSwitches();
    // Per thread, in creation order: the application thread first, then the
    // workers as the client started them.
    std::string ByThread;
    for (const auto& [Tid, Count] : bench::ThreadSwitches())
    {
      // Stays 0 for a thread that started during the window, so its whole count belongs to the
      // window.
      std::int64_t Before = 0;
      for (const auto& [StartTid, StartCount] : StartByThread)
        if (StartTid == Tid)
          Before = StartCount;
      // The name stays "?" when the thread's entry can no longer be read, for instance because it
      // has just ended.
      char Name[64] = "?";
      if (FILE* File = std::fopen(("/proc/self/task/" + std::to_string(Tid) + "/comm").c_str(), "r"))
      {
        if (std::fgets(Name, sizeof Name, File))
          Name[std::strcspn(Name, "\n")] = '\0';
        std::fclose(File);
      }
      if (!ByThread.empty())
        ByThread += ',';
      ByThread.append(Name).append(":").append(std::to_string(Count - Before));
    }
    const bench::TCpu Cpu = bench::ProcessCpu() - StartCpu;
    const double Elapsed = bench::SecondsSince(Start);
    TGuard Guard(FLock);
    // The longest outgoing silence, counted from the last packet before the
    // window (the SUBSCRIBE): the keep-alive must end it in time.
    double LongestSilence = 0;
    TClock::time_point Previous = Start;
    for (const TClock::time_point& At : FSent)
    {
      if (At < Start)
      {
        Previous = At;
        continue;
      }
      LongestSilence = std::max(LongestSilence, std::chrono::duration<double>(At - Previous).count());
      Previous = At;
    }
    // The stretch after the last packet counts too. If the last packet before the window went out
    // 0.2 s ahead of it and others followed at 4 s and 9 s, a 10 s window has silences of 4.2, 5
    // and 1 s, and 5 is reported.
    LongestSilence = std::max(LongestSilence, std::chrono::duration<double>(TClock::now() - Previous).count());
    bench::TResultLine Line = bench::IdleResult("qvr", Elapsed, EndSwitches - StartSwitches);
    Line.Add("cpu_us", Cpu.TotalUs());
    Line.Add("keepalive_s", *FOptions.Broker.KeepAlive);
    Line.Add("pings", static_cast<int>(FPings.size()));
    Line.Add("ping_responses", FPingResponses);
    Line.Add("longest_silence_s", LongestSilence, 2);
    Line.Add("switches_by_thread", ByThread);
    Line.Print();
    return ecOK;
  }

  const TOptions& FOptions;
  TQVRMQTTQoS FQoS;
  std::string FPayload;
  TClock::time_point FDeadline;
  // Declared before the client, so the client lets go of it first.
  TQVRToolLogger FLogger{false};

  // What the handlers keep, for whichever mode runs; under FLock.
  std::mutex FLock;
  std::condition_variable FChanged;
  // What the main thread waits for, while it waits.
  std::function<bool()> FAwaited;
  bool FSubscribed = false;
  bool FSubscriptionRefused = false;
  long FReceived = 0;
  bool FArrived = false;
  TClock::time_point FArrivedAt;
  TClock::time_point FLast;
  bench::TCpu FLastCpu;
  long FCompleted = 0;
  bool FCountQos0Sends = false;
  // Identifiers published but not yet acknowledged.
  std::set<std::uint16_t> FPending;
  std::set<std::uint16_t> FEarlyCompleted;
  bool FRecordSends = false;
  bool FChainActive = false;
  bool FChainPublishing = false;
  bool FChainDone = false;
  // Number of the message under way, warm-up included; -1 before the first.
  long FChainIndex = -1;
  long FChainCompletedBefore = 0;
  TClock::time_point FChainStart;
  std::vector<double> FSamples;
  TQVRMQTTBytes FPayloadBytes;
  std::vector<TClock::time_point> FSent;
  std::vector<TClock::time_point> FPings;
  int FPingResponses = 0;

  // Last, so that it goes first: its threads may raise events until then.
  std::unique_ptr<TQVRMQTTClient> FClient;
};

} // namespace

int main(int argc, char** argv)
{
  TOptions Options;
  if (const std::optional<int> Exit = ParseOptions(argc, argv, Options))
    return *Exit;
  // The helper modes need no client, so they return before any client setup.
  if (Options.Mode == "time")
    return RunTimed(Options);
  if (Options.Mode == "freeport")
    return PrintFreePort();
  // Reached only with valid options, so a bad option is reported ahead of an unknown mode.
  if (Options.Mode != "sub" && Options.Mode != "pub" && Options.Mode != "rtt" && Options.Mode != "idle")
  {
    std::fprintf(stderr, "qvrbench: unknown mode: %s\nTry 'qvrbench --help'.\n", Options.Mode.c_str());
    return ecUsage;
  }
  TQVRSynchronizer::SetMainThread();
  try
  {
    // An exception on this thread, such as a failing Publish, skips the teardown in Run. The
    // client is then destroyed with the temporary object, before the fields its handlers use.
    return TBenchRun(Options).Run();
  }
  catch (const std::exception& Error)
  {
    std::fprintf(stderr, "qvrbench: %s\n", Error.what());
    return ecFailed;
  }
}
