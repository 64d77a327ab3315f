// The reference probes' command line: the same modes, options and defaults in
// each, so that bench/run-bench.sh drives them alike. Header-only, as the
// probes are built with a plain compiler line.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <getopt.h>
#include <optional>
#include <string>

namespace bench
{

// Holds one probe run's settings and fills them from the command line. ParseProbeOptions checks
// the mode word, then walks the options with getopt, passing number texts through ParseProbeNumber
// and storing the result over the defaults here. An empty result means go on; a value is the exit
// status, which ProbeUsage gives after printing the usage text to stderr.
struct TProbeOptions
{
  std::string Mode;
  std::string Host = "127.0.0.1";
  int Port = 1883;
  std::string Topic;
  int QoS = 0;
  long Count = 10000;
  int PayloadSize = 100;
  int TimeoutSeconds = 120;
  int KeepAlive = 60;
  int IdleSeconds = 10;
  long MaxOutstanding = 1000;
  int MaxInflight = 10;
  long Warmup = 200;
};

inline int ProbeUsage(const char* AName, const char* AText)
{
  std::fprintf(stderr,
               "%s: %s\n"
               "Usage: %s sub|pub|rtt|idle [-h HOST] [-p PORT] [-t TOPIC] [-q QOS] [-n COUNT]\n"
               "       [-s BYTES] [-k KEEPALIVE] [-S SECONDS] [-w OUTSTANDING] [-m MAX_INFLIGHT]\n"
               "       [-W TIMEOUT] [-u WARMUP]\n",
               AName, AText, AName);
  return 2;
}

// Accepts only a whole decimal text within the range: "12x" fails because End stops at the x, and
// an overflow fails through errno. AValue is written only on success.
inline bool ParseProbeNumber(const char* AText, long AMin, long AMax, long& AValue)
{
  char* End = nullptr;
  errno = 0;
  const long Value = std::strtol(AText, &End, 10);
  if (errno != 0 || End == AText || *End != '\0' || Value < AMin || Value > AMax)
    return false;
  AValue = Value;
  return true;
}

// Fills AOptions from the command line; on a mistake, says so and gives the
// exit status.
inline std::optional<int> ParseProbeOptions(const char* AName, int argc, char** argv, TProbeOptions& AOptions)
{
  if (argc < 2)
    return ProbeUsage(AName, "no mode given");
  AOptions.Mode = argv[1];
  if (AOptions.Mode != "sub" && AOptions.Mode != "pub" && AOptions.Mode != "rtt" && AOptions.Mode != "idle")
    return ProbeUsage(AName, "unknown mode");
  // Parsing starts after the program name and the mode.
  optind = 2;
  opterr = 0;
  int Option;
  long Number = 0;
  while ((Option = getopt(argc, argv, ":h:p:t:q:n:s:k:S:w:m:W:u:")) != -1)
  {
    if (Option == 'h' || Option == 't')
    {
      (Option == 'h' ? AOptions.Host : AOptions.Topic) = optarg;
      continue;
    }
    // The two leading tests must come first, as optarg is null when a value is missing. The upper
    // bound of 100000000 also keeps the casts to int below from overflowing.
    if (Option == ':' || Option == '?' || !ParseProbeNumber(optarg, 0, 100000000, Number))
      return ProbeUsage(AName, "bad option");
    switch (Option)
    {
    case 'p':
      AOptions.Port = static_cast<int>(Number);
      break;
    case 'q':
      // A larger number is lowered, not refused: -q 7 runs at QoS 2.
      AOptions.QoS = static_cast<int>(std::min(Number, 2L));
      break;
    case 'n':
      // At least one message, so -n 0 becomes 1.
      AOptions.Count = std::max(Number, 1L);
      break;
    case 's':
      AOptions.PayloadSize = static_cast<int>(Number);
      break;
    case 'k':
      AOptions.KeepAlive = static_cast<int>(Number);
      break;
    case 'S':
      AOptions.IdleSeconds = static_cast<int>(Number);
      break;
    case 'w':
      AOptions.MaxOutstanding = std::max(Number, 1L);
      break;
    case 'm':
      AOptions.MaxInflight = static_cast<int>(Number);
      break;
    case 'W':
      AOptions.TimeoutSeconds = static_cast<int>(Number);
      break;
    case 'u':
      AOptions.Warmup = Number;
      break;
    }
  }
  return std::nullopt;
}

} // namespace bench
