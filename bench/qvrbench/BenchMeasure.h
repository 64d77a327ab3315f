// Measurements shared by the benchmark client and the reference probe: CPU
// time of the process, context switches of all its threads, percentiles, and
// the one-line "key=value" result the bench script parses. Header-only, so the
// probe can be built with a plain compiler line.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/resource.h>
#include <utility>
#include <vector>

namespace bench
{

using TClock = std::chrono::steady_clock;

inline double SecondsSince(TClock::time_point AStart)
{
  return std::chrono::duration<double>(TClock::now() - AStart).count();
}

struct TCpu
{
  std::int64_t UserUs = 0;
  std::int64_t SysUs = 0;
  std::int64_t TotalUs() const { return UserUs + SysUs; }
};

inline std::int64_t Micros(const timeval& AValue)
{
  return static_cast<std::int64_t>(AValue.tv_sec) * 1000000 + AValue.tv_usec;
}

// All threads of this process, living and ended.
inline TCpu ProcessCpu()
{
  rusage Usage{};
  ::getrusage(RUSAGE_SELF, &Usage);
  return {Micros(Usage.ru_utime), Micros(Usage.ru_stime)};
}

inline TCpu operator-(const TCpu& A, const TCpu& B)
{
  return {A.UserUs - B.UserUs, A.SysUs - B.SysUs};
}

// Voluntary plus involuntary context switches summed over the live threads of
// process APid ("self" for this one): every wake-up of a sleeping thread ends
// in one. -1 when the process is gone.
inline std::int64_t ContextSwitches(const std::string& APid = "self")
{
  const std::string TaskDir = "/proc/" + APid + "/task";
  DIR* Dir = ::opendir(TaskDir.c_str());
  if (!Dir)
    return -1;
  std::int64_t Total = 0;
  while (const dirent* Entry = ::readdir(Dir))
  {
    if (Entry->d_name[0] == '.')
      continue;
    const std::string Path = TaskDir + "/" + Entry->d_name + "/status";
    FILE* File = std::fopen(Path.c_str(), "r");
    if (!File)
      continue;
    char Line[256];
    while (std::fgets(Line, sizeof Line, File))
    {
      long long Value = 0;
      if (std::sscanf(Line, "voluntary_ctxt_switches: %lld", &Value) == 1 ||
          std::sscanf(Line, "nonvoluntary_ctxt_switches: %lld", &Value) == 1)
        Total += Value;
    }
    std::fclose(File);
  }
  ::closedir(Dir);
  return Total;
}

// Context switches of each live thread of this process, by thread id (in
// creation order, as ids grow).
inline std::vector<std::pair<long, std::int64_t>> ThreadSwitches()
{
  std::vector<std::pair<long, std::int64_t>> Result;
  DIR* Dir = ::opendir("/proc/self/task");
  if (!Dir)
    return Result;
  while (const dirent* Entry = ::readdir(Dir))
  {
    if (Entry->d_name[0] == '.')
      continue;
    const std::string Path = std::string("/proc/self/task/") + Entry->d_name + "/status";
    FILE* File = std::fopen(Path.c_str(), "r");
    if (!File)
      continue;
    std::int64_t Total = 0;
    char Line[256];
    while (std::fgets(Line, sizeof Line, File))
    {
      long long Value = 0;
      if (std::sscanf(Line, "voluntary_ctxt_switches: %lld", &Value) == 1 ||
          std::sscanf(Line, "nonvoluntary_ctxt_switches: %lld", &Value) == 1)
        Total += Value;
    }
    std::fclose(File);
    Result.emplace_back(std::atol(Entry->d_name), Total);
  }
  ::closedir(Dir);
  std::sort(Result.begin(), Result.end());
  return Result;
}

inline int ThreadCount()
{
  DIR* Dir = ::opendir("/proc/self/task");
  if (!Dir)
    return 0;
  int Count = 0;
  while (const dirent* Entry = ::readdir(Dir))
    if (Entry->d_name[0] != '.')
      ++Count;
  ::closedir(Dir);
  return Count;
}

// Nearest-rank percentile of sorted samples, AP in [0, 100].
inline double Percentile(const std::vector<double>& ASorted, double AP)
{
  if (ASorted.empty())
    return 0;
  const auto Rank = static_cast<std::size_t>(std::ceil(AP / 100.0 * static_cast<double>(ASorted.size())));
  return ASorted[std::min(ASorted.size() - 1, Rank == 0 ? 0 : Rank - 1)];
}

// Collects "key=value" pairs and prints them as one line on stdout.
class TResultLine
{
public:
  explicit TResultLine(const char* AMode, const char* AClient)
  {
    Add("mode", AMode);
    Add("client", AClient);
  }
  void Add(const char* AKey, const std::string& AValue)
  {
    if (!FText.empty())
      FText += ' ';
    FText += AKey;
    FText += '=';
    FText += AValue;
  }
  void Add(const char* AKey, const char* AValue) { Add(AKey, std::string(AValue)); }
  void Add(const char* AKey, std::int64_t AValue) { Add(AKey, std::to_string(AValue)); }
  void Add(const char* AKey, int AValue) { Add(AKey, std::to_string(AValue)); }
  void Add(const char* AKey, double AValue, int ADecimals = 2)
  {
    char Buffer[64];
    std::snprintf(Buffer, sizeof Buffer, "%.*f", ADecimals, AValue);
    Add(AKey, std::string(Buffer));
  }
  void Print(FILE* AOut = stdout) const
  {
    std::fprintf(AOut, "%s\n", FText.c_str());
    std::fflush(AOut);
  }

private:
  std::string FText;
};

// The receive figures of a subscriber: counted from the subscription's
// acknowledgement to the last message (context switches of all threads to
// the end of the receive loop).
inline void PrintReceiveResult(const char* AClient, int AQos, long ACount, double AElapsed, const TCpu& ACpu,
                               const TCpu& AProcessCpu, std::int64_t ASwitches, FILE* AOut = stdout)
{
  TResultLine Line("sub", AClient);
  Line.Add("qos", AQos);
  Line.Add("count", static_cast<std::int64_t>(ACount));
  Line.Add("elapsed_s", AElapsed, 3);
  Line.Add("msg_per_s", AElapsed > 0 ? static_cast<double>(ACount) / AElapsed : 0.0, 0);
  Line.Add("cpu_us_per_msg", ACount > 0 ? static_cast<double>(ACpu.TotalUs()) / static_cast<double>(ACount) : 0.0);
  Line.Add("user_us", ACpu.UserUs);
  Line.Add("sys_us", ACpu.SysUs);
  Line.Add("process_cpu_us", AProcessCpu.TotalUs());
  Line.Add("switches_per_msg", ACount > 0 ? static_cast<double>(ASwitches) / static_cast<double>(ACount) : 0.0);
  Line.Print(AOut);
}

inline void PrintRttResult(const char* AClient, int AQos, std::vector<double> ASamplesUs)
{
  std::sort(ASamplesUs.begin(), ASamplesUs.end());
  TResultLine Line("rtt", AClient);
  Line.Add("qos", AQos);
  Line.Add("count", static_cast<std::int64_t>(ASamplesUs.size()));
  Line.Add("p50_us", Percentile(ASamplesUs, 50), 1);
  Line.Add("p90_us", Percentile(ASamplesUs, 90), 1);
  Line.Add("p99_us", Percentile(ASamplesUs, 99), 1);
  Line.Add("max_us", ASamplesUs.empty() ? 0.0 : ASamplesUs.back(), 1);
  Line.Print();
}

inline void PrintPublishResult(const char* AClient, int AQos, long ACount, double AElapsed, TCpu ACpu)
{
  TResultLine Line("pub", AClient);
  Line.Add("qos", AQos);
  Line.Add("count", static_cast<std::int64_t>(ACount));
  Line.Add("elapsed_s", AElapsed, 3);
  Line.Add("msg_per_s", static_cast<double>(ACount) / AElapsed, 0);
  Line.Add("cpu_us_per_msg", static_cast<double>(ACpu.TotalUs()) / static_cast<double>(ACount));
  Line.Print();
}

// The idle result's common part; a client adds what it knows besides.
inline TResultLine IdleResult(const char* AClient, double AElapsed, std::int64_t ASwitches)
{
  TResultLine Line("idle", AClient);
  Line.Add("seconds", AElapsed, 2);
  Line.Add("threads", ThreadCount());
  Line.Add("switches", ASwitches);
  Line.Add("wakeups_per_s", static_cast<double>(ASwitches) / AElapsed);
  return Line;
}

} // namespace bench
